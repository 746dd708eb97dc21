/*
 * Lists the downloadable models, reports how far each has come, and fetches their files over HTTP.
 * A start request marks the model's entry in a shared progress map and hands the work to a spawned
 * task, which streams each missing file to a ".part" name, checks it where size or hash is known,
 * and renames it into place. Status queries combine that map with what is on disk. Since the final
 * name appears only after a complete download, a file's mere presence counts as downloaded.
 */
#include "addons/models.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "services/http_client.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModelsTarget = "varnica_lib::addons::models";
constexpr std::string_view kDefaultModelHost = "https://huggingface.co";
constexpr std::string_view kBaseUrlVariable = "VARNICA_MODEL_BASE_URL";
constexpr std::string_view kTaggerAccount = "SmilingWolf";
constexpr std::string_view kAgeAccount = "onnx-community";
constexpr std::string_view kModelFile = "model.onnx";
constexpr std::string_view kTagsFile = "selected_tags.csv";
// Model files run to gigabytes: pieces this large keep the hand-over between the receiving
// and the writing thread rare.
constexpr std::size_t kReceiveBuffer = 1 << 20;

// The views point at string literals, so rows can be constants. `folder` is relative to the models
// directory, while `account` and `repository` only go into the URL.
struct TableRow {
  std::string_view id, display_name, description, folder, account, repository;
  bool with_tags;
};

// The ids and "tagger/" folders are also what the Auto Tagger's environment is built from, so
// renaming one here needs the same change in manager_sidecars.cpp.
constexpr TableRow kTable[] = {
    {"vit-v3", "ViT V3", "WD14 ViT V3 image tagger", "tagger/vit-v3", kTaggerAccount,
     "wd-vit-tagger-v3", true},
    {"eva02-large-v3", "EVA02 Large V3", "Higher-quality WD14 EVA02 Large V3 image tagger",
     "tagger/eva02-large-v3", kTaggerAccount, "wd-eva02-large-tagger-v3", true},
    {"swinv2-v3", "SwinV2 V3", "WD14 SwinV2 V3 image tagger", "tagger/swinv2-v3", kTaggerAccount,
     "wd-swinv2-tagger-v3", true},
    {"age-detector", "Age Detection Model", "Deep learning model for apparent age detection",
     "age-detector", kAgeAccount, "age-detection-onnx", false},
};

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  // Symbolic links are followed, so a link to a regular file counts. Missing or unreadable paths
  // give false instead of throwing.
  return fs::is_regular_file(fs::status(path, ec)) && !ec;
}

std::optional<std::uint64_t> content_length(const services::ResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    // Header names are case-insensitive in HTTP.
    if (!iequals(name, "content-length")) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    // The whole value must be a number in range: "120" gives 120, while "120x", an empty value or
    // an overflow is passed over. Without a length the download still runs, but progress within a
    // file is not shown.
    if (errno == 0 && end != value.c_str() && *end == '\0') return n;
  }
  return std::nullopt;
}

}  // namespace

// True only with a revision and with both size and hash for every file; one missing value makes
// the whole model unpinned.
bool ModelDefinition::pinned() const {
  if (!revision) return false;
  for (const auto& f : files) {
    if (!f.size || !f.sha256) return false;
  }
  return true;
}

std::string model_base_url() {
  const char* env = std::getenv(std::string(kBaseUrlVariable).c_str());
  // An unset and an empty variable both mean the default host. Trailing slashes are dropped
  // because model_table adds its own after the base.
  std::string base = env && *env ? env : std::string(kDefaultModelHost);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::vector<ModelDefinition> model_table(std::string_view base_url) {
  std::vector<ModelDefinition> models;
  for (const auto& row : kTable) {
    ModelDefinition m{std::string(row.id),
                      std::string(row.display_name),
                      std::string(row.description),
                      std::string(row.folder),
                      {},
                      std::nullopt};
    // No row has pinned values yet: its files come from "main" and are not checked.
    const std::string_view revision = "main";
    // Gives "vit-v3" two files and "age-detector" one. The two empty values are size and hash, so
    // download_file skips both checks for these entries.
    for (const auto name : {kModelFile, kTagsFile}) {
      if (name == kTagsFile && !row.with_tags) continue;
      m.files.push_back({fmt::format("{}/{}/{}/resolve/{}/{}", base_url, row.account,
                                     row.repository, revision, name),
                         std::string(name), std::nullopt, std::nullopt});
    }
    models.push_back(std::move(m));
  }
  return models;
}

std::string_view model_status_name(ModelDownloadStatus status) {
  switch (status) {
    case ModelDownloadStatus::NotDownloaded:
      return "not_downloaded";
    case ModelDownloadStatus::Downloading:
      return "downloading";
    case ModelDownloadStatus::Downloaded:
      return "downloaded";
    case ModelDownloadStatus::Failed:
      // Failed shares the return below the switch, which also covers a value outside the
      // enumeration. With no default label, compilers can warn about an enumerator that was
      // forgotten.
      break;
  }
  return "failed";
}

// Looks at presence only, not at size or hash, and a model with no files would count as
// downloaded.
bool is_model_downloaded(const fs::path& data_dir, const ModelDefinition& model) {
  const fs::path dir = data_dir / "models" / model.folder;
  for (const auto& f : model.files) {
    if (!regular_file_at(dir / f.file_name)) return false;
  }
  return true;
}

ModelDownloads::ModelDownloads(ModelDownloadsOptions options) : options_(std::move(options)) {}

const ModelDefinition* ModelDownloads::find_model(std::string_view id) const {
  for (const auto& m : options_.models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

std::optional<ModelDownloadProgress> ModelDownloads::progress_of(std::string_view id) const {
  std::optional<ModelDownloadProgress> out;
  // Copied inside the read callback, so the caller gets a consistent snapshot while a download
  // goes on updating the entry.
  progress_.read(id, [&](const ModelDownloadProgress& p) { out = p; });
  return out;
}

fs::path ModelDownloads::model_dir(const ModelDefinition& model) const {
  return options_.data_dir / "models" / model.folder;
}

nlohmann::json ModelDownloads::model_status_json(const ModelDefinition& model) const {
  const bool on_disk = is_model_downloaded(options_.data_dir, model);
  const auto entry = progress_of(model.id);
  // An entry in the map outranks the disk, so a failed attempt shows as "failed" even while
  // on_disk is true. The disk decides only for models without an entry in this process.
  const std::string_view status =
      entry ? model_status_name(entry->status) : (on_disk ? "downloaded" : "not_downloaded");
  const double progress = entry ? entry->progress : (on_disk ? 100.0 : 0.0);
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : model.files) files.push_back(f.file_name);
  return {{"name", model.id},
          {"display_name", model.display_name},
          {"description", model.description},
          {"status", status},
          {"progress", std::isfinite(progress) ? nlohmann::json(progress) : nlohmann::json()},
          {"on_disk", on_disk},
          {"model_dir", path_text(model_dir(model))},
          {"files", std::move(files)},
          {"error", entry && entry->error ? nlohmann::json(*entry->error) : nlohmann::json()}};
}

nlohmann::json ModelDownloads::list_models() const {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& m : options_.models) models.push_back(model_status_json(m));
  return {{"models", std::move(models)}};
}

AppResult<nlohmann::json> ModelDownloads::model_progress(std::string_view name) const {
  const auto* model = find_model(name);
  if (!model) return AppError::bad_request(fmt::format("Unknown model '{}'", name));
  return model_status_json(*model);
}

AppResult<nlohmann::json> ModelDownloads::start_model_download(std::string_view name,
                                                               const DownloadSpawner& spawn) {
  const auto* model = find_model(name);
  if (!model) return AppError::bad_request(fmt::format("Unknown model '{}'", name));
  const auto answer = [&](std::string_view status) -> nlohmann::json {
    return {{"model_name", model->id}, {"status", status}};
  };
  // The entry is overwritten too, which clears the error of an earlier failed attempt once the
  // files are there.
  if (is_model_downloaded(options_.data_dir, *model)) {
    progress_.upsert(model->id, [](ModelDownloadProgress& p) {
      p = {ModelDownloadStatus::Downloaded, 100.0, std::nullopt, 0, std::nullopt};
    });
    return answer("downloaded");
  }
  // The check and the mark under one hold: one download task per model at most.
  const bool running = progress_.upsert(model->id, [](ModelDownloadProgress& p) {
    // A running download is left as it is and the caller still gets "downloading". Any other
    // status, Failed included, is reset and starts a new task.
    if (p.status == ModelDownloadStatus::Downloading) return true;
    p = {ModelDownloadStatus::Downloading, 0.0, std::nullopt, 0, std::nullopt};
    return false;
  });
  if (!running) {
    // The task may outlive the request, so it holds its own reference to this object and a copy of
    // the model. shared_from_this requires the object to be owned by a shared_ptr.
    spawn([self = shared_from_this(), model = *model] {
      try {
        self->download_model_files(model);
      } catch (const std::exception& e) {
        // Without this the entry would stay at Downloading after an exception, and later requests
        // would never start a new task.
        self->update(model.id, [&](ModelDownloadProgress& p) {
          p.status = ModelDownloadStatus::Failed;
          p.error = std::string("Task join error: ") + e.what();
        });
      }
    });
  }
  return answer("downloading");
}

void ModelDownloads::update(std::string_view id,
                            const std::function<void(ModelDownloadProgress&)>& change) {
  progress_.upsert(id, change);
}

void ModelDownloads::download_model_files(const ModelDefinition& model) {
  // Logs before the text is moved into the entry. Progress and byte counts stay where the download
  // stopped.
  const auto fail = [&](std::string text) {
    log_warn(kModelsTarget,
             fmt::format("[Models] Download of model '{}' failed: {}", model.id, text));
    update(model.id, [&](ModelDownloadProgress& p) {
      p.status = ModelDownloadStatus::Failed;
      p.error = std::move(text);
    });
  };
  if (!model.pinned()) {
    log_warn(kModelsTarget,
             fmt::format("[Models] Model '{}' has no pinned revision, size and SHA-256: its "
                         "files come from \"main\" unchecked",
                         model.id));
  }
  std::error_code ec;
  fs::create_directories(model_dir(model), ec);
  if (ec) return fail(ec.message());
  services::HttpClient::Options client_options;
  client_options.receive_buffer = kReceiveBuffer;
  const services::HttpClient client(client_options);
  for (std::size_t i = 0; i < model.files.size(); ++i) {
    // A retry fetches only what is missing. Skipped files still count towards progress: with the
    // first of two present, the second starts at 50 percent.
    if (regular_file_at(model_dir(model) / model.files[i].file_name)) continue;
    if (auto r = download_file(model, i, client); !r) return fail(r.error());
  }
  update(model.id, [](ModelDownloadProgress& p) {
    p.status = ModelDownloadStatus::Downloaded;
    p.progress = 100.0;
    p.error.reset();
  });
  log_info(kModelsTarget, fmt::format("[Models] Model '{}' downloaded", model.id));
}

// Streams one file to its ".part" name and returns an error text, or nothing on success. Nothing
// has been written before the file is opened, so the earlier failures return directly; later ones
// in the transfer and the checks go through `discard`.
Result<void, std::string> ModelDownloads::download_file(const ModelDefinition& model,
                                                        std::size_t index,
                                                        const services::HttpClient& client) {
  const ModelFile& file = model.files[index];
  const fs::path final_path = model_dir(model) / file.file_name;
  const fs::path part_path = model_dir(model) / (file.file_name + ".part");
  services::OutgoingRequest request;
  request.url = file.url;
  request.timeout = options_.request_timeout;
  auto opened = client.open(request);
  if (!opened) return opened.error().message;
  auto& body = **opened;
  const int status = body.head().status;
  if (status < 200 || status > 299) {
    return fmt::format("HTTP {} downloading {}", services::status_with_reason(status),
                       file.file_name);
  }
  const auto length = content_length(body.head());
  // Mode "wb" empties a ".part" left by an interrupted attempt, so a download starts from the
  // first byte.
  std::FILE* out = std::fopen(part_path.c_str(), "wb");
  if (!out) return errno_text(errno);
  const auto discard = [&](std::string text) -> Result<void, std::string> {
    if (out) std::fclose(out);
    std::error_code ignored;
    fs::remove(part_path, ignored);
    return text;
  };
  std::optional<Sha256> digest;
  if (file.sha256) digest.emplace();
  const double n = static_cast<double>(model.files.size());
  std::uint64_t downloaded = 0;
  while (auto chunk = body.next_chunk()) {
    if (std::fwrite(chunk->data(), 1, chunk->size(), out) != chunk->size()) {
      // The errno text is built as the argument, before `discard` closes the file and may change
      // errno.
      return discard(errno_text(errno));
    }
    if (digest) digest->update(*chunk);
    downloaded += chunk->size();
    const double f =
        length && *length > 0 ? static_cast<double>(downloaded) / static_cast<double>(*length) : 0;
    update(model.id, [&](ModelDownloadProgress& p) {
      // Each file has an equal share whatever its size. Halfway through the second of two files
      // this is 100 * (1 + 0.5) / 2 = 75. The cap of 99 leaves 100 for download_model_files, once
      // every file is in place.
      p.progress = std::min(99.0, 100.0 * (static_cast<double>(index) + f) / n);
      p.downloaded_bytes = downloaded;
      p.total_bytes = length;
    });
  }
  // The loop ends the same way at the end of the body and on a broken transfer; only this tells
  // them apart.
  if (auto failure = body.failure()) return discard(std::move(*failure));
  // Buffered data may fail to reach the disk only now, for example when it is full, so both the
  // flush and the close are checked before the file is accepted.
  if (std::fflush(out) != 0) return discard(errno_text(errno));
  const bool closed = std::fclose(out) == 0;
  // Cleared even if the close failed, because `discard` must not close the same stream twice.
  out = nullptr;
  if (!closed) return discard(errno_text(errno));
  if (file.size && downloaded != *file.size) {
    return discard(fmt::format("Size mismatch for {}: expected {} bytes, got {}", file.file_name,
                               *file.size, downloaded));
  }
  if (digest) {
    const std::string got = hex_encode(digest->finish());
    // The expected hash may be written in either case; it is lowered to compare with the computed
    // hex text.
    if (got != ascii_lower(*file.sha256)) {
      return discard(fmt::format("SHA-256 mismatch for {}: expected {}, got {}", file.file_name,
                                 *file.sha256, got));
    }
  }
  std::error_code ec;
  // Both names are in the same folder, so the finished file appears under its final name in one
  // step and readers do not see a partial one.
  fs::rename(part_path, final_path, ec);
  if (ec) return ec.message();
  return {};
}

}  // namespace varnica::addons
