/*
 * Carries the pictures of one folder's database over into the main database, matched by file_hash.
 * copy_directory_images reads the folder's images into memory, prepares one set of statements over
 * both connections, and then takes the images one by one: a savepoint inside a batch transaction,
 * the image found or inserted, then its file rows, tag pairs and ledger entries. Values travel as
 * rows of variants that are addressed by position, so the column tables, the select lists and the
 * parameter numbers have to change together. The ledger tables must exist before the statements
 * are prepared, because several of them write to those tables.
 */
#include "services/migration/copy.hpp"

#include "db/counts.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <limits>
#include <variant>

namespace varnica::services::migration {
namespace {

// How a source column must read; a row with a value that does not is left out.
enum class Kind { Text, OptText, OptI32, OptI64, OptReal, Bool, I32, I64 };

// `name` is pasted into the SQL text without quoting, so it must be a plain identifier; `kind`
// decides both whether NULL passes and which storage class is accepted.
struct Column {
  const char* name;
  Kind kind;
};

// The columns of `images` in copy order; the first one (`id`) is not written.
constexpr std::array<Column, 31> kImageColumns = {{
    {"id", Kind::I64},
    {"filename", Kind::Text},
    {"original_filename", Kind::OptText},
    {"file_hash", Kind::Text},
    {"perceptual_hash", Kind::OptText},
    {"width", Kind::OptI32},
    {"height", Kind::OptI32},
    {"file_size", Kind::OptI64},
    {"duration", Kind::OptReal},
    {"rating", Kind::Text},
    {"prompt", Kind::OptText},
    {"negative_prompt", Kind::OptText},
    {"model_name", Kind::OptText},
    {"sampler", Kind::OptText},
    {"seed", Kind::OptText},
    {"steps", Kind::OptI32},
    {"cfg_scale", Kind::OptReal},
    {"source_url", Kind::OptText},
    {"num_faces", Kind::OptI32},
    {"min_detected_age", Kind::OptI32},
    {"max_detected_age", Kind::OptI32},
    {"detected_ages", Kind::OptText},
    {"age_detection_data", Kind::OptText},
    {"is_favorite", Kind::Bool},
    {"import_source", Kind::OptText},
    {"view_count", Kind::I32},
    {"created_at", Kind::Text},
    {"updated_at", Kind::OptText},
    {"file_created_at", Kind::OptText},
    {"file_modified_at", Kind::OptText},
    {"metadata_read", Kind::I32},
}};

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

// The value of one column read as `kind`, or nothing when it cannot be.
std::optional<Value> read_value(const db::Statement& st, int col, Kind kind) {
  // SQLite types values rather than columns, so the value found in this row is examined and not
  // the declared type of the column.
  const int type = st.column_type(col);
  const bool optional =
      kind == Kind::OptText || kind == Kind::OptI32 || kind == Kind::OptI64 || kind == Kind::OptReal;
  // Two levels of absence are kept apart here: an engaged optional holding monostate is a
  // legitimate NULL to be copied, while an empty optional rejects the row.
  if (type == SQLITE_NULL) return optional ? std::optional<Value>(Value{}) : std::nullopt;
  switch (kind) {
    case Kind::Text:
    case Kind::OptText:
      if (type != SQLITE_TEXT) return std::nullopt;
      return Value(st.get_text(col));
    case Kind::OptReal:
      // An integer is accepted as well, so a stored 7 is read as 7.0 instead of costing the whole
      // row.
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
      return Value(st.get_double(col));
    case Kind::OptI32:
    case Kind::I32: {
      if (type != SQLITE_INTEGER) return std::nullopt;
      const std::int64_t v = st.get_int64(col);
      // A value outside 32 bits is refused and not cut down: 2147483647 passes, 2147483648 drops
      // the row. What passes stays an int64, the one integer alternative of Value.
      if (v < std::numeric_limits<std::int32_t>::min() ||
          v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
      return Value(v);
    }
    case Kind::Bool:
      if (type != SQLITE_INTEGER) return std::nullopt;
      // Normalizes to 0 or 1, so a stored 5 is written to the main database as 1.
      return Value(std::int64_t{st.get_int64(col) != 0});
    case Kind::OptI64:
    case Kind::I64:
      if (type != SQLITE_INTEGER) return std::nullopt;
      return Value(st.get_int64(col));
  }
  return std::nullopt;
}

// The position in `kinds` is the column index in the query, so the array must follow the order of
// the select list. One unreadable column gives up the row as a whole.
template <std::size_t N>
std::optional<Row> read_row(const db::Statement& st, const std::array<Kind, N>& kinds) {
  Row row;
  row.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    auto v = read_value(st, static_cast<int>(i), kinds[i]);
    if (!v) return std::nullopt;
    row.push_back(std::move(*v));
  }
  return row;
}

// Writes a value back with the type it was read as. `index` is SQLite's parameter number, which
// starts at 1, whereas positions in a Row start at 0. The monostate branch turns an absent value
// into NULL.
void bind_value(db::Statement& st, int index, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          st.bind(index, nullptr);
        } else {
          st.bind(index, x);
        }
      },
      v);
}

// Every readable row of a prepared query, read before anything is written; a failure while
// stepping ends the list there.
template <std::size_t N>
std::vector<Row> read_rows(db::Statement& st, const std::array<Kind, N>& kinds) {
  std::vector<Row> rows;
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    // A row that cannot be read is passed over and the loop goes on; what ends the loop is the end
    // of the result or a failing step.
    if (auto row = read_row(st, kinds)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Follows the select list of `file_rows`: original_path, file_exists, file_status,
// last_verified_at, created_at. Of these, last_verified_at alone may be NULL.
constexpr std::array<Kind, 5> kFileKinds = {Kind::Text, Kind::Bool, Kind::Text, Kind::OptText,
                                            Kind::Text};
// Follows the select list of `tag_rows`: tag_id, confidence, is_manual. A pair without a
// confidence is still copied.
constexpr std::array<Kind, 3> kTagKinds = {Kind::I64, Kind::OptReal, Kind::Bool};

// Derived from kImageColumns, so the kinds cannot drift from the order in which image_select_sql
// names the columns.
std::array<Kind, kImageColumns.size()> image_kinds() {
  std::array<Kind, kImageColumns.size()> kinds{};
  for (std::size_t i = 0; i < kImageColumns.size(); ++i) kinds[i] = kImageColumns[i].kind;
  return kinds;
}

// Selects the columns in table order, which fixes the positions used elsewhere: 0 is the id, 1 the
// filename, 3 the file_hash.
std::string image_select_sql() {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < kImageColumns.size(); ++i) {
    sql += (i ? ", " : "") + std::string(kImageColumns[i].name);
  }
  return sql + " FROM images";
}

// Starts at 1 to leave out `id`, so that the main database assigns its own. Parameter numbers
// thereby equal positions in the row: ?1 takes filename, ?3 file_hash, and the last of the 31
// columns is ?30.
std::string image_insert_sql() {
  std::string columns, values;
  for (std::size_t i = 1; i < kImageColumns.size(); ++i) {
    columns += (i > 1 ? ", " : "") + std::string(kImageColumns[i].name);
    values += fmt::format("{}?{}", i > 1 ? ", " : "", i);
  }
  return fmt::format("INSERT INTO images ({}) VALUES ({})", columns, values);
}

// ", a, b, ..." over the user value columns, each with `prefix`.
std::string user_value_list(std::string_view prefix = {}) {
  // The list begins with a comma so that it can be appended directly to fixed leading columns; a
  // prefix of "m." would give ", m.rating, m.is_favorite" and so on.
  std::string out;
  for (const char* c : kUserValueColumns) out += fmt::format(", {}{}", prefix, c);
  return out;
}

// Where each user value column lies in a row read by image_select_sql().
std::array<int, kUserValueColumns.size()> user_value_positions() {
  // Finds the positions by name because the two lists are ordered differently: rating lies at 9
  // and is_favorite at 23, though they are neighbours among the user values.
  std::array<int, kUserValueColumns.size()> positions{};
  for (std::size_t v = 0; v < kUserValueColumns.size(); ++v) {
    for (std::size_t i = 0; i < kImageColumns.size(); ++i) {
      // Comparing through string_view compares the text and not the pointers. A name without a
      // match would stay at position 0, the id, so a new user value column needs an entry in
      // kImageColumns as well.
      if (std::string_view(kImageColumns[i].name) == kUserValueColumns[v])
        positions[v] = static_cast<int>(i);
    }
  }
  return positions;
}

// The statements of one copy, prepared once and reset after each use; the `note_` ones
// record in the ledger what the copy inserted, and what the pictures held when copied.
struct CopyStatements {
  // `file_rows` and `tag_rows` belong to the folder's connection and the rest to the main one, so
  // both connections must outlive this struct.
  db::Statement find_image, insert_image, file_rows, count_path, insert_file, tag_rows, insert_tag;
  db::Statement note_image, note_file, note_tag;
  db::Statement note_values, note_main_values, note_tag_value;
};

// Stops at the first statement that cannot be prepared and hands its error on; no data has been
// written at that point.
Result<CopyStatements> prepare_statements(db::Connection& dir, db::Connection& main) {
  CopyStatements s;
  s.find_image = VARNICA_TRY(main.prepare("SELECT id FROM images WHERE file_hash = ?1"));
  s.insert_image = VARNICA_TRY(main.prepare(image_insert_sql()));
  s.file_rows = VARNICA_TRY(dir.prepare(
      "SELECT original_path, file_exists, file_status, last_verified_at, created_at "
      "FROM image_files WHERE image_id = ?1"));
  // Looks for the path together with the folder, so the same path recorded for another folder does
  // not count as present.
  s.count_path = VARNICA_TRY(main.prepare(
      "SELECT COUNT(*) FROM image_files WHERE original_path = ?1 AND watch_directory_id = ?2"));
  s.insert_file = VARNICA_TRY(main.prepare(
      "INSERT INTO image_files (image_id, original_path, file_exists, file_status, "
      "last_verified_at, watch_directory_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  s.tag_rows = VARNICA_TRY(
      dir.prepare("SELECT tag_id, confidence, is_manual FROM image_tags WHERE image_id = ?1"));
  // OR IGNORE leaves a pair the main database already has as it is, with its own confidence and
  // is_manual.
  s.insert_tag = VARNICA_TRY(main.prepare(
      "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) "
      "VALUES (?1, ?2, ?3, ?4)"));
  s.note_image =
      VARNICA_TRY(main.prepare("INSERT INTO migration_copied_images (image_id) VALUES (?1)"));
  s.note_file =
      VARNICA_TRY(main.prepare("INSERT INTO migration_copied_files (file_id) VALUES (?1)"));
  s.note_tag = VARNICA_TRY(
      main.prepare("INSERT INTO migration_copied_tags (image_id, tag_id) VALUES (?1, ?2)"));
  // The user values follow image_id and directory_id, so the 14 columns take ?3 to ?16.
  std::string values;
  for (std::size_t i = 0; i < kUserValueColumns.size(); ++i) values += fmt::format(", ?{}", i + 3);
  s.note_values = VARNICA_TRY(main.prepare(
      fmt::format("INSERT OR IGNORE INTO migration_copied_values (image_id, directory_id{}) "
                  "VALUES (?1, ?2{})",
                  user_value_list(), values)));
  // Takes the main database's values straight from its own row. The key is the image alone, so the
  // first copy to reach an image, from whichever folder, sets this snapshot and later ones leave
  // it.
  s.note_main_values = VARNICA_TRY(main.prepare(
      fmt::format("INSERT OR IGNORE INTO migration_copied_main_values (image_id{0}) SELECT id{0} "
                  "FROM images WHERE id = ?1",
                  user_value_list())));
  s.note_tag_value = VARNICA_TRY(main.prepare(
      "INSERT OR IGNORE INTO migration_copied_tag_values (image_id, directory_id, tag_id, "
      "confidence, is_manual) VALUES (?1, ?2, ?3, ?4, ?5)"));
  return s;
}

// Runs a prepared write and resets it; the error text on failure.
std::optional<std::string> run_once(db::Statement& st) {
  // The statement is reset after a failure too, so that the next image can use it again. An empty
  // result means success, which is why callers test for an error with a plain `if`.
  auto r = st.run();
  st.reset();
  return r ? std::nullopt : std::optional<std::string>(r.error().message);
}

// The id is fetched before the reset, since the reset ends the row it is read from.
std::optional<std::int64_t> find_image(CopyStatements& s, const std::string& hash) {
  s.find_image.bind(1, hash);
  auto row = s.find_image.step();
  std::optional<std::int64_t> id;
  if (row && *row && !s.find_image.is_null(0)) id = s.find_image.get_int64(0);
  s.find_image.reset();
  return id;
}

// Records what the folder's picture `image` (with its `tags`) held when first copied into the
// main database's `target_id`, and the main database's values then.
std::optional<std::string> note_copied_values(db::Connection& main, CopyStatements& s,
                                              const Row& image, const std::vector<Row>& tags,
                                              std::int64_t target_id, std::int64_t directory_id) {
  // Worked out on the first call and then reused, as both column tables are fixed at compile time.
  static const auto positions = user_value_positions();
  s.note_main_values.bind(1, target_id);
  if (auto error = run_once(s.note_main_values)) return error;
  s.note_values.bind(1, target_id);
  s.note_values.bind(2, directory_id);
  for (std::size_t v = 0; v < positions.size(); ++v) {
    // Parameters 1 and 2 are the ids, hence the offset: for v = 0, rating goes from position 9 of
    // the image row to ?3.
    bind_value(s.note_values, static_cast<int>(v) + 3, image[positions[v]]);
  }
  if (auto error = run_once(s.note_values)) return error;
  // Reads the row count of the insert just run, so no other write on `main` may come between. Zero
  // means this folder already has an entry for this picture.
  if (main.changes() == 0) return std::nullopt;  // copied before: the first copy's stand
  // The tag entries refer to the migration_copied_values row by foreign key, so they can follow
  // only once that row is in place.
  for (const Row& t : tags) {
    s.note_tag_value.bind(1, target_id);
    s.note_tag_value.bind(2, directory_id);
    for (int i = 0; i < 3; ++i) bind_value(s.note_tag_value, i + 3, t[i]);
    if (auto error = run_once(s.note_tag_value)) return error;
  }
  return std::nullopt;
}

// Adds the image's missing file rows and tag pairs and records each in the ledger; the text of
// a failure to record one (the row is then not known as the copy's own).
std::optional<std::string> copy_files_and_tags(db::Connection& main, CopyStatements& s,
                                               const Row& image, std::int64_t target_id,
                                               std::int64_t directory_id) {
  // The get cannot fail: `id` is of Kind::I64, so a row with anything but an integer there was
  // dropped while reading.
  const std::int64_t source_id = std::get<std::int64_t>(image[0]);
  s.file_rows.bind(1, source_id);
  const auto files = read_rows(s.file_rows, kFileKinds);
  s.file_rows.reset();
  for (const Row& f : files) {
    s.count_path.bind(1, std::get<std::string>(f[0]));
    s.count_path.bind(2, directory_id);
    auto counted = s.count_path.step();
    const bool present = counted && *counted && s.count_path.get_int64(0) > 0;
    s.count_path.reset();
    // The existing row is kept whichever image it belongs to. Two source rows with the same path
    // end up as one, because the count for the second sees the row inserted for the first.
    if (present) continue;
    s.insert_file.bind(1, target_id);
    // Fields 0 to 3 go to ?2 to ?5. The folder id then takes ?6, which pushes created_at, field 4,
    // to ?7.
    for (int i = 0; i < 4; ++i) bind_value(s.insert_file, i + 2, f[i]);
    s.insert_file.bind(6, directory_id);
    bind_value(s.insert_file, 7, f[4]);
    if (run_once(s.insert_file)) continue;  // a file row that cannot be added is passed over
    // The new id must be picked up right after the insert, before another insert on this
    // connection replaces it.
    s.note_file.bind(1, main.last_insert_rowid());
    if (auto error = run_once(s.note_file)) return error;
  }
  s.tag_rows.bind(1, source_id);
  const auto tags = read_rows(s.tag_rows, kTagKinds);
  s.tag_rows.reset();
  // Tag ids are carried over unchanged, so they have to stand for the same tags in both databases.
  for (const Row& t : tags) {
    s.insert_tag.bind(1, target_id);
    for (int i = 0; i < 3; ++i) bind_value(s.insert_tag, i + 2, t[i]);
    // A pair that cannot be added (e.g. a tag id the main database does not know) or is there
    // already is passed over.
    if (run_once(s.insert_tag) || main.changes() == 0) continue;
    // Reached only for a pair this copy has just added. The ledger entry refers to that pair by
    // foreign key, so the pair must be there first.
    s.note_tag.bind(1, target_id);
    bind_value(s.note_tag, 2, t[0]);
    if (auto error = run_once(s.note_tag)) return error;
  }
  // Hands over the full list of tags, including pairs passed over above: the snapshot describes
  // what the folder held, not what was inserted.
  return note_copied_values(main, s, image, tags, target_id, directory_id);
}

// Counts images that went in, not failed ones. With 600 good images, commits come after 256 and
// 512, and the last 88 are left to the final commit.
constexpr std::int64_t kBatchImages = 256;

// The open write transaction of a copy and what it holds.
struct Batch {
  Batch(db::Connection& main, const std::string& name) : main(main), name(name) {}
  // Covers leaving the copy with a transaction still open; after a commit attempt `open` is false
  // and nothing happens here. The object must be destroyed before the connection it refers to is
  // given back.
  ~Batch() {
    if (open) (void)main.exec("ROLLBACK");
  }

  void begin_if_needed() {
    if (open) return;
    // IMMEDIATE takes the write lock now, so a conflict shows here and not halfway through a
    // batch. If it fails, `open` stays false, the image's savepoint acts as a transaction of its
    // own, and the next image tries to begin again.
    open = static_cast<bool>(main.exec("BEGIN IMMEDIATE"));  // else: statement by statement
    images = migrated = skipped = 0;
  }

  void commit(DirectoryCopyOutcome& out) {
    // Without an open batch there is nothing to commit, as releasing an outermost savepoint has
    // already committed its image.
    if (!open) return;
    // Cleared before the COMMIT so that the destructor does not roll back a second time, whatever
    // the outcome.
    open = false;
    auto committed = main.exec("COMMIT");
    if (committed) return;
    (void)main.exec("ROLLBACK");
    out.errors.push_back(fmt::format("Failed to commit {} images of '{}': {}", migrated, name,
                                     committed.error().message));
    // Takes back what the loop has already counted. For a lost batch of 256 images, 40 of them
    // present before, `migrated` falls by 256, `skipped` by 40 and `failed` rises by 256, since
    // `migrated` includes the skipped ones.
    out.migrated -= migrated;
    out.skipped -= skipped;
    out.failed += migrated;
  }

  db::Connection& main;
  const std::string& name;
  bool open = false;
  std::int64_t images = 0, migrated = 0, skipped = 0;
};

}  // namespace

// Leaves out the id, so entry 0 here is entry 1 of kImageColumns.
std::vector<std::string> copied_image_columns() {
  std::vector<std::string> names;
  for (std::size_t i = 1; i < kImageColumns.size(); ++i) names.emplace_back(kImageColumns[i].name);
  return names;
}

// Can be run before each copy, since existing tables are left untouched. For the same reason a
// column added to kUserValueColumns does not reach a ledger that was created earlier. The user
// value columns are declared without a type, so SQLite stores the values without converting them.
Result<void> ensure_copy_ledger(db::Connection& main) {
  // The foreign keys drop an entry with its row, so an entry never names a later row.
  return main.exec(
      "CREATE TABLE IF NOT EXISTS migration_copied_images (image_id INTEGER PRIMARY KEY "
      "REFERENCES images(id) ON DELETE CASCADE);"
      "CREATE TABLE IF NOT EXISTS migration_copied_files (file_id INTEGER PRIMARY KEY "
      "REFERENCES image_files(id) ON DELETE CASCADE);"
      "CREATE TABLE IF NOT EXISTS migration_copied_tags (image_id INTEGER NOT NULL, tag_id "
      "INTEGER NOT NULL, PRIMARY KEY (image_id, tag_id), FOREIGN KEY (image_id, tag_id) "
      "REFERENCES image_tags(image_id, tag_id) ON DELETE CASCADE);" +
      fmt::format(
          "CREATE TABLE IF NOT EXISTS migration_copied_values (image_id INTEGER NOT NULL "
          "REFERENCES images(id) ON DELETE CASCADE, directory_id INTEGER NOT NULL{0}, PRIMARY "
          "KEY (image_id, directory_id));"
          "CREATE TABLE IF NOT EXISTS migration_copied_main_values (image_id INTEGER PRIMARY KEY "
          "REFERENCES images(id) ON DELETE CASCADE{0});",
          user_value_list()) +
      "CREATE TABLE IF NOT EXISTS migration_copied_tag_values (image_id INTEGER NOT NULL, "
      "directory_id INTEGER NOT NULL, tag_id INTEGER NOT NULL, confidence REAL, is_manual "
      "INTEGER, PRIMARY KEY (image_id, directory_id, tag_id), FOREIGN KEY (image_id, "
      "directory_id) REFERENCES migration_copied_values(image_id, directory_id) ON DELETE "
      "CASCADE)");
}

std::int64_t count_directory_images(db::Library& library, const std::vector<std::int64_t>& ids) {
  std::int64_t total = 0;
  for (std::int64_t id : ids) {
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    // Tests two things: whether looking up the pool failed, and whether the folder has a database
    // at all, which an empty pool denies.
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    total += db::count_or_zero(**conn, "SELECT COUNT(*) FROM images");
  }
  return total;
}

std::optional<DirectoryName> read_directory_name(db::Library& library, std::int64_t id) {
  auto conn = library.pool->get();
  if (!conn) return std::nullopt;
  auto st = (*conn)->prepare("SELECT path, name FROM watch_directories WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, id);
  auto row = st->step();
  // The path is required, whereas a name that is NULL or not text simply leaves `name` empty.
  if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
  DirectoryName d{st->get_text(0), std::nullopt};
  if (st->column_type(1) == SQLITE_TEXT) d.name = st->get_text(1);
  return d;
}

// A name that is set wins even when it is an empty string. Without one, "/data/pics" is shown as
// "pics", while "/data/pics/" has an empty last component and is shown whole, as is a path ending
// in "..".
std::string display_name(const DirectoryName& directory) {
  if (directory.name) return *directory.name;
  const std::filesystem::path path(directory.path);
  const std::string last = path.filename().string();
  if (!last.empty() && last != "..") return last;
  return directory.path;
}

// A failure before the loop returns a single error text with the counters still at 0; from the
// loop on, a failure costs one image or one batch and the copy continues.
DirectoryCopyOutcome copy_directory_images(db::Library& library, std::int64_t id,
                                           const std::string& name) {
  DirectoryCopyOutcome out;
  auto pool = library.directory_dbs.get_existing_directory_pool(id);
  if (!pool) {
    out.errors.push_back(
        fmt::format("Failed to open DB for directory '{}': {}", name, pool.error().message));
    return out;
  }
  if (!*pool) return out;  // no database: nothing to copy
  auto dir = (*pool)->get();
  if (!dir) {
    out.errors.push_back(fmt::format("Failed to get connection for directory '{}': {}", name,
                                     dir.error().message));
    return out;
  }
  auto main = library.pool->get();
  if (!main) {
    out.errors.push_back(fmt::format("Failed to get main DB connection: {}", main.error().message));
    return out;
  }
  // The block ends the select before any writing starts, so no read stays open on the folder's
  // images during the copy. The price is that all image rows are held in memory at once.
  std::vector<Row> images;
  {
    auto select = (*dir)->prepare(image_select_sql());
    if (!select) {
      out.errors.push_back(
          fmt::format("Failed to prepare query for '{}': {}", name, select.error().message));
      return out;
    }
    images = read_rows(*select, image_kinds());
  }
  auto ledger = ensure_copy_ledger(**main);
  // Without a ledger nothing is prepared; its error is passed into the same result, so that one
  // check covers both steps.
  auto statements =
      ledger ? prepare_statements(**dir, **main) : Result<CopyStatements>(ledger.error());
  if (!statements) {
    out.errors.push_back(
        fmt::format("Failed to prepare query for '{}': {}", name, statements.error().message));
    return out;
  }
  CopyStatements& s = *statements;
  // Images are written in batches, each one transaction: a commit per statement would cost
  // most of the copy's time. A failing statement undoes only itself, so the batch goes on;
  // a batch whose commit fails is undone whole and counted as failed.
  Batch batch(**main, name);
  for (const Row& image : images) {
    batch.begin_if_needed();
    // Positions 3 and 1 are file_hash and filename in kImageColumns. Both are of Kind::Text, so
    // the row holds strings there.
    const auto& hash = std::get<std::string>(image[3]);
    const auto& filename = std::get<std::string>(image[1]);
    // Each image's rows and their ledger entries go in together or not at all.
    if (auto savepoint = (*main)->exec("SAVEPOINT copy_image"); !savepoint) {
      out.errors.push_back(fmt::format("Failed to insert image '{}' (hash={}): {}", filename,
                                       hash, savepoint.error().message));
      ++out.failed;
      continue;
    }
    // Sees the uncommitted rows of this connection too, so a second picture with the same hash in
    // one folder joins the first instead of being inserted again.
    std::optional<std::int64_t> target = find_image(s, hash);
    std::optional<std::string> error;
    const bool existed = target.has_value();
    // A picture already present keeps its columns in the main database; the folder's differing
    // values go into the ledger alone.
    if (!existed) {
      for (std::size_t i = 1; i < image.size(); ++i)
        bind_value(s.insert_image, static_cast<int>(i), image[i]);
      error = run_once(s.insert_image);
      if (!error) {
        target = (*main)->last_insert_rowid();
        s.note_image.bind(1, *target);
        error = run_once(s.note_image);
      }
    }
    // `target` holds a value here: either the image was found, or its insert succeeded, as a
    // failed insert would have set `error`.
    if (!error) {
      error = copy_files_and_tags(**main, s, image, *target, id);
    }
    // ROLLBACK TO undoes the image's rows but leaves the savepoint on the stack, so it is released
    // as well; otherwise the savepoints would pile up within the batch.
    if (error) {
      (void)(*main)->exec("ROLLBACK TO copy_image; RELEASE copy_image");
      out.errors.push_back(
          fmt::format("Failed to insert image '{}' (hash={}): {}", filename, hash, *error));
      ++out.failed;
      continue;
    }
    (void)(*main)->exec("RELEASE copy_image");
    // A picture found present counts in both totals: 10 images with 3 present give `migrated` 10
    // and `skipped` 3. The batch keeps the same counts in case its commit fails.
    if (existed) {
      ++out.skipped;
      ++batch.skipped;
    }
    ++out.migrated;
    ++batch.migrated;
    if (++batch.images == kBatchImages) batch.commit(out);
  }
  // Writes the last, partly filled batch; does nothing when the loop has just committed or there
  // were no images.
  batch.commit(out);
  return out;
}

}  // namespace varnica::services::migration
