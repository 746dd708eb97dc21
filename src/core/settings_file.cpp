/*
 * Reads and rewrites a folder's JSON settings file. Every change goes through one
 * read-modify-write that holds the file's lock from the first read to the finished write, and a
 * callback decides whether anything is written. Creating the library's UUID is built on that same
 * path, while plain loading takes no lock and turns each failure into an empty object.
 */
#include "core/settings_file.hpp"

#include "core/files.hpp"
#include "core/log.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varnica {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "varnica_lib::app::settings";
constexpr std::string_view kLibraryUuidKey = "library_uuid";

fs::path settings_path(const fs::path& folder) {
  return folder / kSettingsFileName;
}

// Missing and Failed are kept apart because an update may start afresh from a missing file, but
// must not overwrite one it could not read.
enum class ReadStatus { Ok, Missing, Failed };

// Reads the whole file; Missing when it does not exist.
ReadStatus read_text(const fs::path& file, std::string& out, std::string& error) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (!ec) return ReadStatus::Missing;
    error = fmt::format("Failed to read {}: {}", file.string(), ec.message());
    return ReadStatus::Failed;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = fmt::format("Failed to read {}: {}", file.string(), std::strerror(errno));
    return ReadStatus::Failed;
  }
  // An empty file sets the fail bit on `s`, not on `in`, so it still counts as Ok with empty text,
  // which then fails to parse as JSON.
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    error = fmt::format("Failed to read {}: {}", file.string(), std::strerror(errno));
    return ReadStatus::Failed;
  }
  out = std::move(s).str();
  return ReadStatus::Ok;
}

// Copies an unreadable settings file aside under a name that no earlier copy has taken.
Result<void> keep_corrupt_copy(const fs::path& file) {
  std::string stamp = utc_file_stamp(std::chrono::system_clock::now());
  // The first try has no number, the next ones end in -2, -3 and so on. With copy_options::none an
  // existing target is reported as file_exists, the one error that leads to another try, up to 100
  // names.
  for (int n = 1;; ++n) {
    std::string suffix = n == 1 ? "" : fmt::format("-{}", n);
    fs::path target = file;
    target += fmt::format(".corrupt-{}{}.bak", stamp, suffix);
    std::error_code ec;
    if (fs::copy_file(file, target, fs::copy_options::none, ec)) {
      log_warn(kLogTarget, fmt::format("[Settings] {} is not valid JSON; kept it as {}",
                                       file.string(), target.string()));
      return ok();
    }
    if (ec != std::errc::file_exists || n >= 100) {
      return Error::io(fmt::format("Failed to keep a copy of {}: {}", file.string(), ec.message()));
    }
  }
}

// A generator must not be shared between threads without locking, so each thread has its own.
std::string new_uuid() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

json load_settings_file(const fs::path& folder) {
  std::string text, error;
  if (read_text(settings_path(folder), text, error) != ReadStatus::Ok) return json::object();
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return json::object();
  return value;
}

std::string serialize_settings(const json& value) {
  // Replacing invalid UTF-8 instead of throwing keeps a write from failing on one bad text.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<json> update_settings_file(const fs::path& folder, const SettingsUpdate& update) {
  fs::path file = settings_path(folder);
  // Held until the function returns, so no other writer using this lock can change the file
  // between the read and the write.
  auto lock = lock_file(file);

  std::string text, error;
  ReadStatus status = read_text(file, text, error);
  if (status == ReadStatus::Failed) return Error::io(error);

  json value = json::object();
  bool corrupt = false;
  if (status == ReadStatus::Ok) {
    value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      value = json::object();
      corrupt = true;
    }
  }

  // json converts to nearly anything, so the result is built in place explicitly.
  auto held = [&value] { return Result<json>(boost::system::in_place_value, std::move(value)); };
  // `held` moves `value` out, so it may run only once and as the last step. Here it ends the call
  // before any copy or write is made.
  if (!VARNICA_TRY(update(value))) return held();
  // The copy comes before the write that replaces the bad text; if copying fails, the function
  // returns and the original stays in place.
  if (corrupt) VARNICA_TRY_VOID(keep_corrupt_copy(file));
  VARNICA_TRY_VOID(write_file_atomically(file, serialize_settings(value)));
  return held();
}

// Checking and creating happen inside one locked update, so concurrent first calls agree on a
// UUID: the later one finds the earlier one's value. The callback hands its result out through the
// captured `uuid`. A file holding [1] is valid JSON but no object, so it gives the error and is
// left untouched.
Result<std::string> ensure_library_uuid(const fs::path& root) {
  std::string uuid;
  auto held = update_settings_file(root, [&](json& settings) -> Result<bool> {
    if (!settings.is_object()) return Error::other("settings.json is not a JSON object");
    auto it = settings.find(kLibraryUuidKey);
    if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      uuid = it->get<std::string>();
      return false;
    }
    uuid = new_uuid();
    settings[std::string(kLibraryUuidKey)] = uuid;
    return true;
  });
  if (!held) return held.error();
  return uuid;
}

}  // namespace varnica
