// PATCH /api/directories/{directory_id}.
#include "routes/directories/library_selection.hpp"
#include "routes/directories/record.hpp"
#include "routes/directories/routes.hpp"

#include <array>
#include <variant>
#include <vector>

namespace varnica::routes::directories {
namespace {

// The flag keys of the body in the order of their SET items, after "name".
constexpr std::array<std::string_view, 9> kFlagKeys = {
    "enabled",       "recursive",   "auto_tag",    "auto_age_detect", "public_access",
    "show_images",   "show_videos", "family_safe", "lan_visible"};

// Runs the UPDATE built from the given values; Database errors as they come.
AppResult<http::Response> apply_update(db::Library& library, std::int64_t directory_id,
                                       const std::optional<std::string>& name,
                                       const std::vector<std::pair<std::string_view, bool>>& flags) {
  auto conn = VARNICA_TRY(library.pool->get());
  std::string items;
  auto add_item = [&items](std::string_view column) {
    if (!items.empty()) items += ", ";
    items += std::string(column) + " = ?";
  };
  if (name) add_item("name");
  for (const auto& [key, value] : flags) add_item(key);
  if (items.empty()) return AppError::bad_request("No fields to update");

  auto st = VARNICA_TRY(conn->prepare("UPDATE watch_directories SET " + items + " WHERE id = ?"));
  int index = 0;
  if (name) st.bind(++index, *name);
  for (const auto& [key, value] : flags) st.bind(++index, value);
  st.bind(++index, directory_id);
  VARNICA_TRY_VOID(st.run());
  if (conn->changes() == 0) return AppError::not_found(std::string(kDirectoryNotFound));
  return http::json_response({{"id", directory_id}, {"updated", true}});
}

}  // namespace

AppResult<http::Response> update_directory(const http::Request& request, app::AppState& state,
                                           const Services& services) {
  const auto directory_id = VARNICA_TRY(http::path_i64(request, "directory_id"));
  const auto library_id = VARNICA_TRY(read_library_query(request));
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto name = VARNICA_TRY(body.optional_text("name"));
  std::vector<std::pair<std::string_view, bool>> flags;
  for (const auto key : kFlagKeys) {
    if (const auto value = VARNICA_TRY(body.optional_boolean(key))) flags.emplace_back(key, *value);
  }
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  const bool refresh = std::any_of(flags.begin(), flags.end(), [](const auto& f) {
    return f.first == "enabled" || f.first == "recursive";
  });

  auto answer = apply_update(*library, directory_id, name, flags);
  if (refresh) {
    if (auto watcher = services.current_watcher()) watcher->refresh();
  }
  return answer;
}

}  // namespace varnica::routes::directories
