/*
 * Keeps named search filters in the `saved_searches` array of the settings file, and lists, adds
 * and deletes them. Listing loads the file directly; adding and deleting go through edit_settings,
 * whose callback changes the stored value and causes no write when it returns an error. Checks on
 * the request alone run before that callback, while the entry count and the id match are decided
 * inside it, on the value as stored at that moment.
 */
#include "routes/settings/routes.hpp"

#include "app/settings.hpp"
#include "app/state.hpp"
#include "core/text.hpp"
#include "http/readers.hpp"
#include "routes/settings/sections.hpp"
#include "services/events.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr const char* kMember = "saved_searches";
// Every client may write them, and each lives in the settings file that every request reads
// whole: the list and its entries are bounded.
constexpr std::size_t kMaxSearches = 200;
constexpr std::size_t kMaxSearchBytes = 64 * 1024;

// 12 lower-case hex digits: the first 6 bytes of a fresh version-4 UUID.
std::string new_search_id() {
  // The generator may not be shared between threads without a lock, so each thread keeps its own.
  thread_local boost::uuids::random_generator gen;
  const auto uuid = gen();
  std::string id;
  // Zero padding keeps two digits per byte and so the length at 12: 0x0a gives "0a", not "a".
  for (std::size_t i = 0; i < 6; ++i) id += fmt::format("{:02x}", uuid.data[i]);
  return id;
}

}  // namespace

AppResult<http::Response> list_saved_searches(const http::Request&, app::AppState& state) {
  const json stored = app::load_settings_file(state.data_dir());
  json searches = json::array();
  if (stored.is_object() && stored.contains(kMember)) searches = stored[kMember];
  return http::json_response({{"searches", searches}});
}

AppResult<http::Response> create_saved_search(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto name = fields->text("name");
  if (!name) return name.error();
  auto filters = fields->value("filters");
  if (!filters) return filters.error();
  if (trim_unicode_space(*name).empty()) {
    return AppError::bad_request("Saved search name cannot be empty");
  }
  const json search = {{"created_at", services::rfc3339_utc(state.clock->now())},
                       {"filters", *filters},
                       {"id", new_search_id()},
                       {"name", *name}};
  // The size is that of the whole entry as compact JSON, id and timestamp included, so 200 entries
  // come to at most 200 * 64 KiB = 12.5 MiB in that form.
  if (search.dump().size() > kMaxSearchBytes) {
    return AppError::bad_request("Saved search is too large");
  }
  auto written = edit_settings(state.data_dir(), [&](json& stored) -> AppResult<bool> {
    if (!stored.is_object()) return AppError::internal(std::string(kSettingsNotObject));
    // operator[] adds a null member when the key is absent, so a first save starts from an empty
    // array here.
    json& list = stored[kMember];
    if (!list.is_array()) list = json::array();
    // Counted under the file's lock: with 199 stored, two simultaneous requests cannot both take
    // the last place.
    if (list.size() >= kMaxSearches) {
      return AppError::bad_request(fmt::format("Too many saved searches ({})", kMaxSearches));
    }
    list.push_back(search);
    return true;
  });
  if (!written) return written.error();
  return http::json_response({{"search", search}});
}

AppResult<http::Response> delete_saved_search(const http::Request& request, app::AppState& state) {
  auto id = http::path_text(request, "search_id");
  if (!id) return id.error();
  auto written = edit_settings(state.data_dir(), [&](json& stored) -> AppResult<bool> {
    std::size_t removed = 0;
    if (stored.is_object() && stored.contains(kMember) && stored[kMember].is_array()) {
      json kept = json::array();
      for (auto& entry : stored[kMember]) {
        // The type checks come first because get_ref throws on a value that is not a string.
        // Entries without a string id never match and are kept.
        const bool match = entry.is_object() && entry.contains("id") && entry["id"].is_string() &&
                           entry["id"].get_ref<const std::string&>() == *id;
        if (match) {
          ++removed;
        } else {
          kept.push_back(std::move(entry));
        }
      }
      stored[kMember] = std::move(kept);
    }
    // The error also stops the write, so an unknown id leaves the file as it was.
    if (removed == 0) return AppError::not_found(fmt::format("Saved search '{}' not found", *id));
    return true;
  });
  if (!written) return written.error();
  return http::json_response({{"success", true}});
}

}  // namespace varnica::routes::settings
