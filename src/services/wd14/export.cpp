/*
 * Writes one tag-text file for the media that share a sidecar name. The folder and any sidecar
 * already there are checked first, then load_export_tag_set reads each target's tags, the sets
 * must agree, and the names must fit the format before serialize_wd14_tags builds the text.
 * Writing is the last step, so a refusal from an earlier one leaves the sidecar as it was. The
 * folder is opened once, and its descriptor serves the checks on the sidecar and on the folder
 * itself.
 */
#include "services/wd14/export.hpp"

#include "core/errno_text.hpp"
#include "core/text.hpp"
#include "services/folder_store/folder_store.hpp"
#include "services/wd14/paths.hpp"
#include "services/wd14/resolve.hpp"
#include "services/wd14/sidecar_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace varnica::services::wd14 {
namespace {

// The first name that the tag-text format cannot carry, as its refusal.
std::optional<std::string> unwritable_name(const std::set<std::string>& tags) {
  for (const auto& name : tags) {
    // A comma inside a name would be lost among the separators: the single tag "a, b" and the two
    // tags "a" and "b" would give the same text. Spaces at either end would blur with the
    // separator's own space in the same way.
    if (name.empty() || trim_unicode_space(name).size() != name.size() ||
        name.find(',') != std::string::npos || has_control_character(name)) {
      return "Tag cannot be represented in WD14 text format: " + quoted_literal(name);
    }
    // The length is counted in bytes, not characters, and the message leaves the long name out.
    if (name.size() > kMaxTagBytes)
      return fmt::format("Tag exceeds the {}-byte export limit", kMaxTagBytes);
  }
  return std::nullopt;
}

}  // namespace

// Two databases take part: the directory's own store gives the tag ids, and the main one gives
// their names.
AppResult<std::set<std::string>> load_export_tag_set(const db::LibraryRegistry& registry,
                                                     const MediaTarget& target) {
  const auto library = VARNICA_TRY(selection_library(registry, target.library_id));
  auto store = VARNICA_TRY(folder_store::FolderStore::open(*library, target.directory_id));
  // A set drops repeated ids, so the later comparison with the names counts distinct tags.
  std::set<std::int64_t> ids;
  {
    auto st = VARNICA_TRY(store.conn().prepare(
        "SELECT tag_id FROM image_tags WHERE image_id = ?1 ORDER BY tag_id LIMIT ?2"));
    // One row beyond the limit is asked for: 10001 distinct ids prove that the set is too large
    // without reading the rest.
    st.bind(1, target.image_id).bind(2, static_cast<std::int64_t>(kMaxExportTags + 1));
    while (VARNICA_TRY(st.step())) ids.insert(st.get_int64(0));
  }
  if (ids.size() > kMaxExportTags) {
    return AppError::bad_request(
        fmt::format("Tag set exceeds the {}-tag export limit", kMaxExportTags));
  }
  std::set<std::string> names;
  // Returning here keeps an untagged image from needing the main database at all.
  if (ids.empty()) return names;
  db::Connection* conn = VARNICA_TRY(store.main());
  std::vector<std::int64_t> run;
  // Looks up the ids gathered in `run` with one placeholder each, so two ids give "IN (?,?)", then
  // empties `run` for the next batch. The order of the batches does not matter, as `names` sorts
  // by itself.
  const auto fetch = [&]() -> AppResult<void> {
    std::string sql = "SELECT name FROM tags WHERE id IN (";
    for (std::size_t i = 0; i < run.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ") ORDER BY name";
    auto st = VARNICA_TRY(conn->prepare(sql));
    for (std::size_t i = 0; i < run.size(); ++i) st.bind(static_cast<int>(i + 1), run[i]);
    while (VARNICA_TRY(st.step())) names.insert(st.get_text(0));
    run.clear();
    return {};
  };
  for (const std::int64_t id : ids) {
    run.push_back(id);
    // Full batches go out at once and the remainder after the loop: 1200 ids make queries of 500,
    // 500 and 200.
    if (run.size() == kTagNamesPerQuery) VARNICA_TRY_VOID(fetch());
  }
  if (!run.empty()) VARNICA_TRY_VOID(fetch());
  // Each id must add a name of its own. Three ids that yield two names stop the export here,
  // instead of producing a list that lacks a tag.
  if (names.size() < ids.size())
    return AppError::internal("Image references a missing global tag definition");
  return names;
}

std::string serialize_wd14_tags(const std::set<std::string>& tags) {
  std::string text;
  for (const auto& name : tags) {
    // Empty text marks the first name, which works because unwritable_name refuses empty names
    // before the export gets here.
    if (!text.empty()) text += ", ";
    text += name;
  }
  if (!tags.empty()) text += "\n";
  return text;
}

SidecarResult export_sidecar_group(const db::LibraryRegistry& registry, const SidecarGroup& group,
                                   bool overwrite) {
  // `parsed` stays 0 for refusals that come before the tag sets are loaded and compared.
  const auto refused = [&](SidecarStatus status, std::string error, std::uint64_t parsed = 0) {
    SidecarResult r = result_for(group, status, std::move(error));
    r.tags_parsed = parsed;
    return r;
  };
  const auto invalid = [&](std::string error, std::uint64_t parsed = 0) {
    return refused(SidecarStatus::FailedValidation, std::move(error), parsed);
  };
  if (!group.sidecar_path.has_parent_path()) return invalid("Sidecar path has no parent directory");
  auto folder = open_sidecar_folder(group.sidecar_path);
  if (!folder) {
    if (folder.error() == ENOTDIR) return invalid("Sidecar parent is not a directory");
    return invalid("Could not resolve sidecar directory: " + errno_text(folder.error()));
  }
  const std::string name = group.sidecar_path.filename().native();
  const int dir = folder->fd.fd;

  // An existing sidecar is opened without following a link and without blocking, so that
  // neither a link nor a FIFO nor a folder is ever written through.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    platform::UniqueFd fd{
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    // ELOOP is what O_NOFOLLOW reports for a link, so it passes on to the next test and is
    // answered as not a regular file, not as a failed inspection.
    if (fd.fd < 0 && errno != ELOOP)
      return invalid("Could not inspect sidecar: " + errno_text(errno));
    // This fstat replaces the facts read by name with those of the opened file, so the type tested
    // belongs to the object actually opened.
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
      return invalid(std::string(kNotRegularSidecar));
  } else if (errno != ENOENT) {
    // A missing sidecar is the normal case for a first export; other errors leave its state
    // unknown and refuse the group.
    return invalid("Could not inspect sidecar: " + errno_text(errno));
  }
  // The folder's real path covers the sidecar's too: the name in it is no link.
  auto inside = folder_inside_roots(*folder, group.targets);
  // The outer result says whether the question could be answered, the inner one whether the folder
  // lies within the roots.
  if (!inside) return invalid("Could not resolve sidecar directory: " + inside.error());
  if (!*inside) return invalid("Sidecar directory escapes a registered directory");
  struct stat dir_st {};
  if (::fstat(dir, &dir_st) != 0)
    return invalid("Could not inspect sidecar directory: " + errno_text(errno));
  if (!S_ISDIR(dir_st.st_mode)) return invalid("Sidecar parent is not a directory");

  // Unset means that no target has been read yet, which differs from a first target without tags:
  // an empty set followed by {"a"} must count as a conflict.
  std::optional<std::set<std::string>> first;
  for (const auto& target : group.targets) {
    auto tags = load_export_tag_set(registry, target);
    if (!tags) return refused(SidecarStatus::FailedDatabase, tags.error().text());
    if (!first) {
      first = std::move(*tags);
    } else if (*tags != *first) {
      return refused(SidecarStatus::ConflictingMediaStem,
                     "Media sharing this sidecar stem have different tag sets");
    }
  }
  const std::set<std::string> tags = first.value_or(std::set<std::string>{});
  const std::uint64_t parsed = tags.size();
  if (auto bad = unwritable_name(tags)) return invalid(*bad, parsed);
  const std::string text = serialize_wd14_tags(tags);
  // The limit applies to the finished text, with separators and line feed included, so many short
  // names can exceed it too.
  if (text.size() > kMaxSidecarBytes) {
    return invalid(fmt::format("Serialized tags exceed the {}-byte export limit", kMaxSidecarBytes),
                   parsed);
  }
  // Without tags the text is empty, and it is still passed on to be written.
  auto written = write_sidecar_file(*folder, name, text, overwrite, modified_nanos(dir_st),
                                    static_cast<std::uint64_t>(dir_st.st_size));
  if (!written) return refused(SidecarStatus::FailedWrite, written.error(), parsed);
  SidecarResult r =
      result_for(group, *written == WriteOutcome::Written ? SidecarStatus::Exported
                                                          : SidecarStatus::SkippedExists);
  r.tags_parsed = parsed;
  return r;
}

}  // namespace varnica::services::wd14
