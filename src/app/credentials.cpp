#include "app/credentials.hpp"

#include "app/settings.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "platform/dpapi.hpp"

#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <fstream>
#include <iterator>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCredentialsDir = ".credentials";
constexpr std::string_view kSecretFileName = "jwt-signing-secret";
constexpr std::string_view kLegacyKey = "jwt_secret";
// Bound into every sealed secret: a blob made for another purpose never opens as one. Every
// version that must read the others' files keeps this value.
constexpr std::string_view kApplicationLabel = "varnica.server.jwt-signing-secret.v1";
static_assert(kApplicationLabel.size() == 36);
constexpr std::size_t kSecretBytes = 32;

// The whole file; nothing when it does not exist.
Result<std::optional<std::string>> read_whole_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return std::optional<std::string>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::io("Failed to read " + file.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::io("Failed to read " + file.string());
  return std::optional<std::string>(std::move(data));
}

// The settings object, nothing when there is no file; read strictly, unlike the lenient
// settings readers, because a secret must not be settled over a file we could not read.
Result<std::optional<json>> read_settings_strictly(const fs::path& data_dir) {
  const fs::path file = data_dir / app::kSettingsFileName;
  const auto text = VARNICA_TRY(read_whole_file(file));
  if (!text) return std::optional<json>{};
  json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error::io("Failed to parse " + file.string());
  if (!value.is_object()) return Error::other("settings.json is not a JSON object");
  return std::optional<json>(std::move(value));
}

// The legacy member as the secret, when it is a non-empty text.
std::optional<std::string> legacy_secret(const std::optional<json>& settings) {
  if (!settings) return std::nullopt;
  auto it = settings->find(kLegacyKey);
  if (it == settings->end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

Result<std::string> new_secret() {
  std::string bytes(kSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(kSecretBytes)) !=
      1) {
    return Error::io("No random bytes available for the signing secret");
  }
  return hex_encode(bytes);
}

// Stores `secret`, reads it back and only then drops the legacy member, so that a failure
// part way leaves the legacy member for the next start to try again.
Result<std::string> settle(const fs::path& data_dir, std::string secret) {
  const fs::path file = signing_secret_path(data_dir);
  VARNICA_TRY_VOID(store_signing_secret(file, secret));
  VARNICA_TRY_VOID(verify_stored_signing_secret(file, secret));
  VARNICA_TRY_VOID(remove_legacy_jwt_secret(data_dir));
  return secret;
}

}  // namespace

fs::path signing_secret_path(const fs::path& data_dir) {
  return data_dir / kCredentialsDir / kSecretFileName;
}

Result<std::string> obtain_signing_secret(const fs::path& data_dir) {
  const auto settings = VARNICA_TRY(read_settings_strictly(data_dir));
  if (auto legacy = legacy_secret(settings)) return settle(data_dir, std::move(*legacy));

  auto stored = VARNICA_TRY(load_signing_secret(signing_secret_path(data_dir)));
  if (stored && !stored->empty()) {
    VARNICA_TRY_VOID(remove_legacy_jwt_secret(data_dir));
    return std::move(*stored);
  }
  return settle(data_dir, VARNICA_TRY(new_secret()));
}

Result<std::optional<std::string>> load_signing_secret(const fs::path& file) {
  const auto data = VARNICA_TRY(read_whole_file(file));
  if (!data) return std::optional<std::string>{};
  const platform::Bytes blob(data->begin(), data->end());
  const platform::Bytes plain = VARNICA_TRY(platform::unprotect_data(blob, kApplicationLabel));
  std::string secret(plain.begin(), plain.end());
  if (!is_valid_utf8(secret)) return Error::io("The stored signing credential is not valid UTF-8");
  return std::optional<std::string>(std::move(secret));
}

Result<void> store_signing_secret(const fs::path& file, std::string_view secret) {
  const platform::Bytes blob = VARNICA_TRY(platform::protect_data(secret, kApplicationLabel));
  std::error_code ec;
  if (fs::create_directories(file.parent_path(), ec)) {
    ::chmod(file.parent_path().c_str(), 0700);
  }
  if (ec) {
    return Error::io("Failed to create " + file.parent_path().string() + ": " + ec.message());
  }
  return write_file_atomically(
      file, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
      fs::perms::owner_read | fs::perms::owner_write);
}

Result<void> verify_stored_signing_secret(const fs::path& file, std::string_view secret) {
  const auto stored = VARNICA_TRY(load_signing_secret(file));
  if (!stored || *stored != secret) {
    return Error::io("stored signing credential could not be verified");
  }
  return ok();
}

Result<void> remove_legacy_jwt_secret(const fs::path& data_dir) {
  // A missing file reads as an empty object, which has nothing to remove, so none is made.
  auto updated = app::update_settings_file(data_dir, [](json& settings) -> Result<bool> {
    return settings.is_object() && settings.erase(std::string(kLegacyKey)) > 0;
  });
  if (!updated) return updated.error();
  return ok();
}

}  // namespace varnica::app
