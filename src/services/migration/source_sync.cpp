#include "services/migration/source_sync.hpp"

#include "db/directory_db.hpp"
#include "db/pool.hpp"
#include "services/migration/copy.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <span>
#include <string_view>

namespace varnica::services::migration {
namespace fs = std::filesystem;

namespace {

// How a value compares when one side may lack it.
enum class ValueKind {
  Required,  // always set (rating): where the source is not the newer side, a difference conflicts
  Flag,      // 0 or 1 (is_favorite): 0 counts as unset, so a merge never loses a favourite
  Nullable,  // NULL counts as unset
};

struct UserField {
  const char* name;
  ValueKind kind;
};

using Fields = std::span<const UserField>;

// The values a user changes on a picture (kUserValueColumns) with how each compares.
Fields picture_fields() {
  static const std::vector<UserField> fields = [] {
    std::vector<UserField> out;
    for (const char* c : kUserValueColumns) {
      const std::string_view name(c);
      out.push_back({c, name == "rating"        ? ValueKind::Required
                        : name == "is_favorite" ? ValueKind::Flag
                                                : ValueKind::Nullable});
    }
    return out;
  }();
  return fields;
}
// The curation state of a file row.
constexpr UserField kFileFields[] = {
    {"curation_original_path", ValueKind::Nullable},
    {"curation_discarded_at", ValueKind::Nullable},
};

// Comparison codes, per field: equal; the main database's value stands (the source's is not
// known to be newer); the source's value is newer; both changed, or neither is known newer.
enum FieldCode { kSameValue = 0, kMainStands = 1, kSourceNewer = 2, kBothDiffer = 3 };

// What the source's picture `s` and the main picture `m` held when the copy was made: the
// ledger rows `b` (this folder's) and `bm` (the main database's), joined where p.based.
constexpr std::string_view kCopiedValuesJoin =
    " LEFT JOIN main.migration_copied_values b ON b.image_id = p.main_id AND b.directory_id = ?1"
    " LEFT JOIN main.migration_copied_main_values bm ON bm.image_id = p.main_id";

std::string field_value(const UserField& f, std::string_view table) {
  return f.kind == ValueKind::Flag ? fmt::format("({}.{} != 0)", table, f.name)
                                   : fmt::format("{}.{}", table, f.name);
}

std::string field_unset(const UserField& f, std::string_view table) {
  switch (f.kind) {
    case ValueKind::Required:
      return "0";
    case ValueKind::Flag:
      return fmt::format("{}.{} = 0", table, f.name);
    case ValueKind::Nullable:
      return fmt::format("{}.{} IS NULL", table, f.name);
  }
  return "0";
}

// A field's comparison code between `s` (the source) and `m`. Without what both held at the
// copy, a side that has a value where the other has none is taken as the newer one.
std::string field_code(const UserField& f, std::string_view s, std::string_view m) {
  return fmt::format("CASE WHEN {0} IS {1} THEN 0 WHEN {2} THEN 1 WHEN {3} THEN 2 ELSE 3 END",
                     field_value(f, s), field_value(f, m), field_unset(f, s), field_unset(f, m));
}

// A picture field's comparison code: where the copy's values are known (p.based) and a side
// changed the value after the copy, that side is the newer one, and both changing it
// conflicts. A difference both sides held already at the copy compares as without them.
std::string picture_code(const UserField& f, std::string_view m) {
  return fmt::format(
      "CASE WHEN {0} IS {1} THEN 0 WHEN p.based AND NOT ({0} IS {2} AND {1} IS {3}) THEN CASE "
      "WHEN {0} IS {2} THEN 1 WHEN {1} IS {3} THEN 2 ELSE 3 END ELSE {4} END",
      field_value(f, "s"), field_value(f, m), field_value(f, "b"), field_value(f, "bm"),
      field_code(f, "s", m));
}

// ", CASE ... END" per field: its comparison code between `s` (the source) and `m`.
std::string field_codes(Fields fields, std::string_view s, std::string_view m) {
  std::string sql;
  for (const UserField& f : fields) sql += ", " + field_code(f, s, m);
  return sql;
}

// "a IS NOT b OR ...": whether any field differs.
std::string fields_differ(Fields fields, std::string_view s, std::string_view m) {
  std::string sql;
  for (const UserField& f : fields) {
    sql += fmt::format("{}{} IS NOT {}", sql.empty() ? "" : " OR ", field_value(f, s),
                       field_value(f, m));
  }
  return sql;
}

// The value a merge gives the main row `m` of a file row: the main database's where it has
// one, else the source's `s`.
std::string field_merged(const UserField& f, std::string_view s, std::string_view m) {
  return fmt::format("COALESCE({}.{}, {}.{})", m, f.name, s, f.name);
}

std::string field_names(Fields fields) {
  std::string sql;
  for (const UserField& f : fields) sql += fmt::format("{}{}", sql.empty() ? "" : ", ", f.name);
  return sql;
}

// A file URI that opens `file` with `mode` ("ro" or "rw"), which never creates it.
std::string source_file_uri(const fs::path& file, std::string_view mode) {
  std::string uri = "file:";
  for (const unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri + "?mode=" + std::string(mode);
}

// The source's pictures with the main database's picture of the same content, and whether
// the source is the newer side for all of it ("owned"): it is the folder's store, the main
// picture was copied from this very row (the copy keeps created_at) and no other folder
// holds it. Anything else is reconciled value by value: where the copy recorded what both
// sides held ("based"), each takes the side that changed it since; else the main database
// keeps its values and gains the ones it lacks. Also the tags of based, shared pictures that
// the source changed since the copy ("changed_tags").
Result<void> pair_pictures(db::Connection& conn, std::int64_t id, SourceRole role) {
  VARNICA_TRY_VOID(conn.exec(
      "DROP TABLE IF EXISTS temp.source_pictures;"
      "CREATE TEMP TABLE source_pictures (src_id INTEGER PRIMARY KEY, main_id INTEGER NOT NULL "
      "UNIQUE, filename TEXT, owned INTEGER NOT NULL, based INTEGER NOT NULL);"
      "DROP TABLE IF EXISTS temp.changed_tags;"
      "CREATE TEMP TABLE changed_tags (main_id INTEGER NOT NULL, src_id INTEGER NOT NULL, "
      "tag_id INTEGER NOT NULL, PRIMARY KEY (main_id, tag_id))"));
  VARNICA_TRY(conn.execute(
      "INSERT INTO temp.source_pictures (src_id, main_id, filename, owned, based) "
      "SELECT s.id, m.id, s.filename, ?2 AND s.created_at IS m.created_at AND NOT EXISTS "
      "(SELECT 1 FROM main.image_files x WHERE x.image_id = m.id AND "
      "x.watch_directory_id IS NOT ?1), EXISTS (SELECT 1 FROM main.migration_copied_values b "
      "WHERE b.image_id = m.id AND b.directory_id = ?1) AND EXISTS (SELECT 1 FROM "
      "main.migration_copied_main_values bm WHERE bm.image_id = m.id) "
      "FROM src.images s JOIN main.images m ON m.file_hash = s.file_hash",
      id, role == SourceRole::Store));
  VARNICA_TRY(conn.execute(
      "INSERT OR IGNORE INTO temp.changed_tags SELECT p.main_id, p.src_id, t.tag_id FROM "
      "temp.source_pictures p JOIN src.image_tags t ON t.image_id = p.src_id WHERE p.based AND "
      "NOT p.owned AND t.tag_id IN (SELECT id FROM main.tags) AND NOT EXISTS (SELECT 1 FROM "
      "main.migration_copied_tag_values b WHERE b.image_id = p.main_id AND b.directory_id = ?1 "
      "AND b.tag_id = t.tag_id AND b.confidence IS t.confidence AND b.is_manual IS "
      "t.is_manual)",
      id));
  VARNICA_TRY(conn.execute(
      "INSERT OR IGNORE INTO temp.changed_tags SELECT p.main_id, p.src_id, b.tag_id FROM "
      "temp.source_pictures p JOIN main.migration_copied_tag_values b ON b.image_id = "
      "p.main_id AND b.directory_id = ?1 WHERE p.based AND NOT p.owned AND NOT EXISTS (SELECT "
      "1 FROM src.image_tags t WHERE t.image_id = p.src_id AND t.tag_id = b.tag_id)",
      id));
  return ok();
}

std::string quoted_subject(const std::string& subject) {
  return "'" + subject + "'";
}

// What one row of a field comparison asks for: fields the main database takes over, fields
// in which the main database's value stands over the source's, and fields that differ with
// neither side known to be newer.
struct FieldsOutcome {
  std::vector<std::string> taken, kept, conflicting;
};

FieldsOutcome fields_outcome(const db::Statement& st, int first, bool owned, Fields fields) {
  FieldsOutcome out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto code = st.get_int64(first + static_cast<int>(i));
    if (code == kSameValue) continue;
    if (owned || code == kSourceNewer) {
      out.taken.emplace_back(fields[i].name);
    } else if (code == kMainStands) {
      out.kept.emplace_back(fields[i].name);
    } else {
      out.conflicting.emplace_back(fields[i].name);
    }
  }
  return out;
}

std::string comma_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Records the outcome for `subject` (a file row's when `file_row`, else a picture's, whose
// tags count as "tags"); in a leftover everything to take over is a conflict and nothing of it
// is kept, since the main database is the folder's live store.
void note_outcome(SourceComparison& out, SourceRole role, const std::string& subject,
                  FieldsOutcome outcome, bool file_row = false) {
  if (role == SourceRole::Leftover) {
    outcome.conflicting.insert(outcome.conflicting.end(), outcome.taken.begin(),
                               outcome.taken.end());
    outcome.taken.clear();
    outcome.kept.clear();
  }
  for (const auto* names : {&outcome.taken, &outcome.kept, &outcome.conflicting}) {
    for (const std::string& name : *names) {
      if (file_row) {
        out.files_differ = true;
      } else if (name == "tags") {
        out.tags_differ = true;
      } else {
        out.values_differ = true;
      }
    }
  }
  if (!outcome.taken.empty()) {
    out.differences.push_back(
        {quoted_subject(subject) + ": " + comma_joined(outcome.taken), false});
  }
  if (!outcome.kept.empty()) {
    out.differences.push_back({quoted_subject(subject) + ": " + comma_joined(outcome.kept) +
                                   ": the main database's values are kept",
                               false});
  }
  if (!outcome.conflicting.empty()) {
    out.differences.push_back({quoted_subject(subject) + ": " + comma_joined(outcome.conflicting) +
                                   ": the main database holds other values, and neither side "
                                   "is known to be newer",
                               true});
  }
}

// The first column of every row as text.
Result<std::vector<std::string>> first_texts(db::Connection& conn, std::string_view sql,
                                             std::int64_t id) {
  auto st = VARNICA_TRY(conn.prepare(sql));
  if (sqlite3_bind_parameter_count(st.handle()) > 0) st.bind(1, id);
  std::vector<std::string> out;
  while (VARNICA_TRY(st.step())) out.push_back(st.get_text(0));
  return out;
}

bool folder_reachable(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

bool file_gone(const std::string& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  return !exists && !ec;
}

}  // namespace

bool SourceComparison::has_conflict() const {
  return std::any_of(differences.begin(), differences.end(),
                     [](const Difference& d) { return d.conflict; });
}

Result<db::Connection> attach_source(db::Library& library, std::int64_t id, bool writable) {
  auto conn = VARNICA_TRY(db::Connection::open_existing(library.root / db::kMainDatabaseFileName));
  VARNICA_TRY_VOID(conn.exec(db::CONNECTION_PRAGMAS));
  auto attach = VARNICA_TRY(conn.prepare("ATTACH DATABASE ?1 AS src"));
  attach.bind(1, source_file_uri(db::directory_db_path(library.directory_dbs.directories_dir(), id),
                                 writable ? "rw" : "ro"));
  VARNICA_TRY_VOID(attach.run());
  return conn;
}

Result<void> insert_missing_pictures(db::Connection& conn) {
  const std::string columns = comma_joined(copied_image_columns());
  VARNICA_TRY_VOID(
      conn.exec(fmt::format("INSERT INTO main.images ({0}) SELECT {0} FROM src.images "
                            "WHERE file_hash NOT IN (SELECT file_hash FROM main.images)",
                            columns)));
  return ok();
}

Result<SourceComparison> compare_source(db::Connection& conn, std::int64_t id, SourceRole role,
                                        const std::string& folder_path) {
  VARNICA_TRY_VOID(pair_pictures(conn, id, role));
  const bool store = role == SourceRole::Store;
  SourceComparison out;

  for (const auto& name :
       VARNICA_TRY(first_texts(conn,
                               "SELECT filename FROM src.images WHERE id NOT IN "
                               "(SELECT src_id FROM temp.source_pictures) ORDER BY id",
                               id))) {
    out.differences.push_back({quoted_subject(name) + ": not in the main database", !store});
    out.pictures_differ = true;
  }

  {
    // Tags count by (tag, confidence, manual) where the source wins or the copy's tags are
    // known, by the tag alone (and a manual mark) in a merge; a link to a tag the library
    // does not know names nothing.
    constexpr std::string_view kTagsDiffer =
        "EXISTS (SELECT tag_id, confidence, is_manual FROM src.image_tags WHERE image_id = "
        "p.src_id AND tag_id IN (SELECT id FROM main.tags) EXCEPT SELECT tag_id, confidence, "
        "is_manual FROM main.image_tags WHERE image_id = p.main_id) OR EXISTS (SELECT tag_id, "
        "confidence, is_manual FROM main.image_tags WHERE image_id = p.main_id EXCEPT SELECT "
        "tag_id, confidence, is_manual FROM src.image_tags WHERE image_id = p.src_id)";
    constexpr std::string_view kTagsLacking =
        "EXISTS (SELECT 1 FROM src.image_tags t WHERE t.image_id = p.src_id AND t.tag_id IN "
        "(SELECT id FROM main.tags) AND NOT EXISTS (SELECT 1 FROM main.image_tags y WHERE "
        "y.image_id = p.main_id AND y.tag_id = t.tag_id AND (y.is_manual != 0 OR "
        "t.is_manual = 0)))";
    // A tag the source changed after the copy that the main database does not hold as the
    // source does.
    constexpr std::string_view kTagsChanged =
        "EXISTS (SELECT 1 FROM temp.changed_tags c LEFT JOIN src.image_tags t ON t.image_id = "
        "c.src_id AND t.tag_id = c.tag_id LEFT JOIN main.image_tags y ON y.image_id = c.main_id "
        "AND y.tag_id = c.tag_id WHERE c.main_id = p.main_id AND (t.tag_id IS NOT y.tag_id OR "
        "t.confidence IS NOT y.confidence OR t.is_manual IS NOT y.is_manual))";
    // A tag of the source that the main database does not hold as the source does.
    constexpr std::string_view kTagsMissing =
        "EXISTS (SELECT tag_id, confidence, is_manual FROM src.image_tags WHERE image_id = "
        "p.src_id AND tag_id IN (SELECT id FROM main.tags) EXCEPT SELECT tag_id, confidence, "
        "is_manual FROM main.image_tags WHERE image_id = p.main_id)";
    std::string codes;
    for (const UserField& f : picture_fields()) codes += ", " + picture_code(f, "m");
    auto st = VARNICA_TRY(conn.prepare(fmt::format(
        "SELECT p.filename, p.owned, ({0}), CASE WHEN p.based THEN ({1}) ELSE ({2}) END, ({3}){4} "
        "FROM temp.source_pictures p JOIN src.images s ON s.id = p.src_id JOIN main.images m ON "
        "m.id = p.main_id{5} WHERE {6} OR ({0}) ORDER BY p.src_id",
        kTagsDiffer, kTagsChanged, kTagsLacking, kTagsMissing, codes, kCopiedValuesJoin,
        fields_differ(picture_fields(), "s", "m"))));
    st.bind(1, id);
    while (VARNICA_TRY(st.step())) {
      const bool owned = st.get_int64(1) != 0;
      FieldsOutcome outcome = fields_outcome(st, 5, owned, picture_fields());
      if (st.get_int64(owned ? 2 : 3) != 0) {
        outcome.taken.emplace_back("tags");
      } else if (!owned && st.get_int64(4) != 0) {
        outcome.kept.emplace_back("tags");
      }
      note_outcome(out, role, st.get_text(0), std::move(outcome));
    }
  }

  for (const auto& path : VARNICA_TRY(
           first_texts(conn,
                       "SELECT f.original_path FROM src.image_files f WHERE f.image_id IN "
                       "(SELECT src_id FROM temp.source_pictures) AND NOT EXISTS (SELECT 1 FROM "
                       "main.image_files x WHERE x.original_path = f.original_path AND "
                       "x.watch_directory_id IS ?1) ORDER BY f.id",
                       id))) {
    out.differences.push_back({quoted_subject(path) + ": file not in the main database", !store});
    out.files_differ = true;
  }
  for (const auto& path : VARNICA_TRY(first_texts(
           conn,
           "SELECT f.original_path FROM src.image_files f JOIN temp.source_pictures p ON "
           "p.src_id = f.image_id JOIN main.image_files x ON x.original_path = "
           "f.original_path WHERE x.watch_directory_id IS ?1 AND x.image_id != p.main_id "
           "ORDER BY f.id",
           id))) {
    out.differences.push_back(
        {quoted_subject(path) + ": the file holds another picture in the main database", !store});
    out.files_differ = true;
  }
  {
    // A file row was copied from this very row when the copy kept its created_at.
    auto st = VARNICA_TRY(conn.prepare(fmt::format(
        "SELECT x.original_path, ?2 AND f.created_at IS x.created_at{} FROM src.image_files f "
        "JOIN main.image_files x ON x.original_path = f.original_path WHERE "
        "x.watch_directory_id IS ?1 AND ({}) ORDER BY f.id",
        field_codes(kFileFields, "f", "x"), fields_differ(kFileFields, "f", "x"))));
    st.bind_all(id, store);
    while (VARNICA_TRY(st.step())) {
      note_outcome(out, role, st.get_text(0),
                   fields_outcome(st, 2, st.get_int64(1) != 0, kFileFields), /*file_row=*/true);
    }
  }
  if (store) {
    // Files the source no longer lists: deleted or moved after the copy when they are gone
    // from the disk too; otherwise the source may have been replaced, and the copy keeps them.
    const bool reachable = folder_reachable(folder_path);
    auto st = VARNICA_TRY(conn.prepare(
        "SELECT x.id, x.original_path FROM main.image_files x WHERE x.watch_directory_id = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM src.image_files f WHERE f.original_path = "
        "x.original_path) ORDER BY x.id"));
    st.bind(1, id);
    while (VARNICA_TRY(st.step())) {
      const std::string path = st.get_text(1);
      out.files_differ = true;
      if (reachable && file_gone(path)) {
        out.stale_files.push_back(st.get_int64(0));
        out.differences.push_back({quoted_subject(path) + ": no longer in the folder", false});
      } else {
        out.differences.push_back(
            {quoted_subject(path) + ": not in the folder's database, but still on disk; kept",
             false});
      }
    }
  }
  return out;
}

Result<BroughtOver> bring_over(db::Connection& conn, std::int64_t id,
                               const SourceComparison& comparison) {
  BroughtOver out;
  {
    auto st = VARNICA_TRY(conn.prepare(
        "SELECT tag_id FROM src.image_tags WHERE tag_id IN (SELECT id FROM main.tags) UNION "
        "SELECT tag_id FROM main.image_tags WHERE image_id IN (SELECT main_id FROM "
        "temp.source_pictures) OR image_id IN (SELECT image_id FROM main.image_files WHERE "
        "watch_directory_id = ?1)"));
    st.bind(1, id);
    while (VARNICA_TRY(st.step())) out.tag_ids.push_back(st.get_int64(0));
  }
  {
    auto st = VARNICA_TRY(conn.prepare(
        "SELECT DISTINCT watch_directory_id FROM main.image_files WHERE image_id IN (SELECT "
        "main_id FROM temp.source_pictures) AND watch_directory_id IS NOT ?1 AND "
        "watch_directory_id IS NOT NULL"));
    st.bind(1, id);
    while (VARNICA_TRY(st.step())) out.sharing_folders.push_back(st.get_int64(0));
  }

  // Pictures that may lose their last file row here.
  VARNICA_TRY_VOID(
      conn.exec("DROP TABLE IF EXISTS temp.loose_pictures;"
                "CREATE TEMP TABLE loose_pictures (image_id INTEGER PRIMARY KEY)"));
  for (const std::int64_t file_id : comparison.stale_files) {
    VARNICA_TRY(conn.execute(
        "INSERT OR IGNORE INTO temp.loose_pictures SELECT image_id FROM main.image_files "
        "WHERE id = ?1",
        file_id));
    VARNICA_TRY(conn.execute("DELETE FROM main.image_files WHERE id = ?1", file_id));
  }
  constexpr std::string_view kSourcePicture =
      "(SELECT p.main_id FROM src.image_files f JOIN temp.source_pictures p ON p.src_id = "
      "f.image_id WHERE f.original_path = image_files.original_path)";
  VARNICA_TRY(conn.execute(
      "INSERT OR IGNORE INTO temp.loose_pictures SELECT x.image_id FROM src.image_files f JOIN "
      "temp.source_pictures p ON p.src_id = f.image_id JOIN main.image_files x ON "
      "x.original_path = f.original_path WHERE x.watch_directory_id = ?1 AND "
      "x.image_id != p.main_id",
      id));
  VARNICA_TRY(conn.execute(fmt::format("UPDATE main.image_files SET image_id = {0} WHERE "
                                       "watch_directory_id = ?1 AND image_id != COALESCE({0}, "
                                       "image_id)",
                                       kSourcePicture),
                           id));
  VARNICA_TRY(conn.execute(
      "INSERT INTO main.image_files (image_id, original_path, file_extension, file_exists, "
      "file_status, curation_original_path, curation_discarded_at, last_verified_at, "
      "watch_directory_id, created_at) SELECT p.main_id, f.original_path, f.file_extension, "
      "f.file_exists, f.file_status, f.curation_original_path, f.curation_discarded_at, "
      "f.last_verified_at, ?1, f.created_at FROM src.image_files f JOIN temp.source_pictures p "
      "ON p.src_id = f.image_id WHERE NOT EXISTS (SELECT 1 FROM main.image_files x WHERE "
      "x.original_path = f.original_path AND x.watch_directory_id = ?1)",
      id));

  {
    std::string set;
    for (const UserField& f : kFileFields) {
      set += fmt::format("{}CASE WHEN f.created_at IS image_files.created_at THEN f.{} ELSE {} END",
                         set.empty() ? "" : ", ", f.name, field_merged(f, "f", "image_files"));
    }
    VARNICA_TRY(conn.execute(
        fmt::format("UPDATE main.image_files SET ({0}) = (SELECT {1} FROM src.image_files f "
                    "WHERE f.original_path = image_files.original_path) WHERE "
                    "watch_directory_id = ?1 AND EXISTS (SELECT 1 FROM src.image_files f WHERE "
                    "f.original_path = image_files.original_path AND ({2}))",
                    field_names(kFileFields), set, fields_differ(kFileFields, "f", "image_files")),
        id));
  }

  constexpr std::string_view kSourceRow =
      "FROM src.images s JOIN temp.source_pictures p ON p.src_id = s.id WHERE p.main_id = "
      "images.id";
  {
    // Where the source is the newer side, the picture takes all of the source row.
    std::vector<std::string> columns;
    for (auto& c : copied_image_columns())
      if (c != "file_hash") columns.push_back(std::move(c));
    std::string source, differs;
    for (const auto& c : columns) {
      source += fmt::format("{}s.{}", source.empty() ? "" : ", ", c);
      differs += fmt::format("{}s.{} IS NOT images.{}", differs.empty() ? "" : " OR ", c, c);
    }
    VARNICA_TRY_VOID(conn.exec(fmt::format(
        "UPDATE main.images SET ({0}) = (SELECT {1} {2}) WHERE id IN (SELECT main_id FROM "
        "temp.source_pictures WHERE owned = 1) AND EXISTS (SELECT 1 {2} AND ({3}))",
        comma_joined(columns), source, kSourceRow, differs)));
  }
  {
    // Elsewhere each value the source holds as the newer side is taken over.
    std::string set, takes;
    for (const UserField& f : picture_fields()) {
      const std::string newer = fmt::format("({}) = {}", picture_code(f, "images"), +kSourceNewer);
      set += fmt::format("{}CASE WHEN {} THEN s.{} ELSE images.{} END", set.empty() ? "" : ", ",
                         newer, f.name, f.name);
      takes += (takes.empty() ? "" : " OR ") + newer;
    }
    const std::string row = fmt::format(
        "FROM src.images s JOIN temp.source_pictures p ON p.src_id = s.id{} WHERE p.main_id = "
        "images.id",
        kCopiedValuesJoin);
    VARNICA_TRY(conn.execute(
        fmt::format(
            "UPDATE main.images SET ({0}) = (SELECT {1} {2}) WHERE id IN (SELECT main_id "
            "FROM temp.source_pictures WHERE owned = 0) AND EXISTS (SELECT 1 {2} AND ({3}))",
            field_names(picture_fields()), set, row, takes),
        id));
  }
  // Tags: a shared picture whose copy's tags are known takes the source's form of each tag the
  // source changed since; one without them gains the source's tags and manual marks.
  VARNICA_TRY_VOID(conn.exec(
      "DELETE FROM main.image_tags WHERE EXISTS (SELECT 1 FROM temp.changed_tags c WHERE "
      "c.main_id = image_tags.image_id AND c.tag_id = image_tags.tag_id);"
      "INSERT INTO main.image_tags (image_id, tag_id, confidence, is_manual) SELECT c.main_id, "
      "t.tag_id, t.confidence, t.is_manual FROM temp.changed_tags c JOIN src.image_tags t ON "
      "t.image_id = c.src_id AND t.tag_id = c.tag_id;"
      "DELETE FROM main.image_tags WHERE image_id IN (SELECT main_id FROM temp.source_pictures "
      "WHERE owned = 1) AND NOT EXISTS (SELECT 1 FROM src.image_tags t JOIN "
      "temp.source_pictures p ON p.src_id = t.image_id WHERE p.main_id = image_tags.image_id "
      "AND t.tag_id = image_tags.tag_id AND t.confidence IS image_tags.confidence AND "
      "t.is_manual IS image_tags.is_manual);"
      "INSERT OR IGNORE INTO main.image_tags (image_id, tag_id, confidence, is_manual) SELECT "
      "p.main_id, t.tag_id, t.confidence, t.is_manual FROM src.image_tags t JOIN "
      "temp.source_pictures p ON p.src_id = t.image_id WHERE (p.owned = 1 OR p.based = 0) AND "
      "t.tag_id IN (SELECT id FROM main.tags);"
      "UPDATE main.image_tags SET is_manual = 1 WHERE is_manual = 0 AND EXISTS (SELECT 1 FROM "
      "src.image_tags t JOIN temp.source_pictures p ON p.src_id = t.image_id WHERE p.owned = 0 "
      "AND p.based = 0 AND p.main_id = image_tags.image_id AND t.tag_id = image_tags.tag_id AND "
      "t.is_manual != 0)"));

  {
    auto st = VARNICA_TRY(conn.prepare(
        "SELECT id, file_hash FROM main.images WHERE id IN (SELECT image_id FROM "
        "temp.loose_pictures) AND id NOT IN (SELECT main_id FROM temp.source_pictures) AND NOT "
        "EXISTS (SELECT 1 FROM main.image_files x WHERE x.image_id = images.id)"));
    std::vector<std::int64_t> orphans;
    while (VARNICA_TRY(st.step())) {
      orphans.push_back(st.get_int64(0));
      out.removed_hashes.push_back(st.get_text(1));
    }
    st = db::Statement();
    for (const std::int64_t image_id : orphans) {
      VARNICA_TRY(conn.execute("DELETE FROM main.images WHERE id = ?1", image_id));
    }
  }
  return out;
}

Result<bool> collect_folder_tasks(db::Connection& conn, const std::string& uuid, std::int64_t id) {
  // A payload names the library by "primary", by its uuid or not at all. Only a valid JSON
  // object is looked into.
  VARNICA_TRY_VOID(conn.exec(
      "DROP TABLE IF EXISTS temp.folder_tasks;"
      "CREATE TEMP TABLE folder_tasks (id INTEGER PRIMARY KEY, image_id INTEGER NOT NULL, "
      "running INTEGER NOT NULL)"));
  VARNICA_TRY(conn.execute(
      "INSERT INTO temp.folder_tasks (id, image_id, running) SELECT id, json_extract(payload, "
      "'$.image_id'), status = 'processing' FROM main.task_queue WHERE status IN ('pending', "
      "'processing') AND CASE WHEN json_valid(payload) AND json_type(payload) = 'object' THEN "
      "json_type(payload, '$.image_id') = 'integer' AND json_type(payload, '$.directory_id') = "
      "'integer' AND json_extract(payload, '$.directory_id') = ?1 AND (json_type(payload, "
      "'$.library_id') IS NOT 'text' OR json_extract(payload, '$.library_id') IN ('primary', "
      "?2)) ELSE 0 END",
      id, uuid));
  const auto running = VARNICA_TRY(
      conn.query_value<std::int64_t>("SELECT COUNT(*) FROM temp.folder_tasks WHERE running"));
  return running.value_or(0) > 0;
}

Result<void> rebind_addresses(db::Connection& conn, const std::string& uuid, std::int64_t id) {
  constexpr std::string_view kNewId =
      "(SELECT main_id FROM temp.source_pictures WHERE src_id = image_id)";
  constexpr std::string_view kOldIds = "(SELECT src_id FROM temp.source_pictures)";
  struct Entries {
    std::string_view table, where;
  };
  // The primary library's history from before libraries were named carries no library id.
  constexpr Entries kEntries[] = {
      {"collection_items", " WHERE directory_id = ?1 AND library_id = ?2"},
      {"watch_history", " WHERE directory_id = ?1 AND (library_id = ?2 OR library_id IS NULL)"}};
  for (const Entries& e : kEntries) {
    // Items and entries are unique per address, so they pass through negative ids, never
    // taking an id another one still holds; the ones left positive named no picture.
    const std::string table = "main." + std::string(e.table);
    VARNICA_TRY(conn.execute(fmt::format("UPDATE {} SET image_id = -{}{} AND image_id IN {}", table,
                                         kNewId, e.where, kOldIds),
                             id, uuid));
    if (e.table == "collection_items") {
      VARNICA_TRY(conn.execute(
          "UPDATE main.collections SET item_count = MAX(0, item_count - (SELECT COUNT(*) FROM "
          "main.collection_items i WHERE i.collection_id = collections.id AND i.directory_id = "
          "?1 AND i.library_id = ?2 AND i.image_id > 0)) WHERE id IN (SELECT collection_id FROM "
          "main.collection_items WHERE directory_id = ?1 AND library_id = ?2 AND image_id > 0)",
          id, uuid));
    }
    VARNICA_TRY(
        conn.execute(fmt::format("DELETE FROM {}{} AND image_id > 0", table, e.where), id, uuid));
    VARNICA_TRY(conn.execute(
        fmt::format("UPDATE {} SET image_id = -image_id{} AND image_id < 0", table, e.where), id,
        uuid));
  }
  VARNICA_TRY(conn.execute(
      "UPDATE main.collections SET cover_image_id = NULL, cover_library_id = NULL, "
      "cover_directory_id = NULL WHERE cover_directory_id = ?1 AND cover_library_id = ?2 AND "
      "cover_image_id NOT IN (SELECT src_id FROM temp.source_pictures)",
      id, uuid));
  VARNICA_TRY(conn.execute(
      "UPDATE main.collections SET cover_image_id = (SELECT main_id FROM temp.source_pictures "
      "WHERE src_id = cover_image_id) WHERE cover_directory_id = ?1 AND cover_library_id = ?2",
      id, uuid));

  VARNICA_TRY_VOID(conn.exec(
      "UPDATE main.task_queue SET payload = json_set(payload, '$.image_id', (SELECT p.main_id "
      "FROM temp.folder_tasks t JOIN temp.source_pictures p ON p.src_id = t.image_id WHERE "
      "t.id = task_queue.id)) WHERE id IN (SELECT t.id FROM temp.folder_tasks t JOIN "
      "temp.source_pictures p ON p.src_id = t.image_id);"
      "UPDATE main.task_queue SET status = 'cancelled', completed_at = datetime('now'), "
      "error_message = 'Its picture was removed before the folder moved into the main "
      "database' WHERE status = 'pending' AND id IN (SELECT id FROM temp.folder_tasks WHERE "
      "image_id NOT IN (SELECT src_id FROM temp.source_pictures))"));
  return ok();
}

Result<void> forget_copied_rows(db::Connection& conn, std::int64_t id) {
  VARNICA_TRY_VOID(ensure_copy_ledger(conn));
  VARNICA_TRY(
      conn.execute("DELETE FROM main.migration_copied_files WHERE file_id IN (SELECT id FROM "
                   "main.image_files WHERE watch_directory_id = ?1)",
                   id));
  VARNICA_TRY(conn.execute("DELETE FROM main.migration_copied_values WHERE directory_id = ?1", id));
  VARNICA_TRY_VOID(
      conn.exec("DELETE FROM main.migration_copied_tags WHERE image_id IN (SELECT main_id FROM "
                "temp.source_pictures);"
                "DELETE FROM main.migration_copied_images WHERE image_id IN (SELECT main_id FROM "
                "temp.source_pictures);"
                "DELETE FROM main.migration_copied_main_values WHERE image_id NOT IN (SELECT "
                "image_id FROM main.migration_copied_values)"));
  return ok();
}

}  // namespace varnica::services::migration
