/*
 * Copies one picture out of a store, writes it into another, and repoints the rows elsewhere that
 * named it. read_record gathers the rows in memory, turning tag ids into names; write_record turns
 * those names into ids of the target's library and writes the rows in one transaction;
 * rebind_address then works on the primary's database in a transaction of its own. The functions
 * share no state: the caller carries the record between them, and the `to` address needs an image
 * id such as write_record returns. The source's picture, file and tag rows are only read here.
 */
#include "services/images/rehome.hpp"

#include "services/images/lookup.hpp"
#include "services/migration/copy.hpp"
#include "services/task_queue/payload.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <array>
#include <variant>

namespace varnica::services::images {
namespace {

namespace fstore = services::folder_store;
using fstore::ColumnValue;

// The file-row columns a record carries besides the path; the same in both stores.
constexpr std::array<std::string_view, 7> kFileStateColumns = {
    "file_extension",        "file_exists",      "file_status", "curation_original_path",
    "curation_discarded_at", "last_verified_at", "created_at"};

// Goes by the type of the stored value, not the column's declared one, since SQLite lets the two
// differ. Whatever is not an integer, a float or text becomes null.
ColumnValue column_value(const db::Statement& st, int col) {
  switch (st.column_type(col)) {
    case SQLITE_INTEGER:
      return st.get_int64(col);
    case SQLITE_FLOAT:
      return st.get_double(col);
    case SQLITE_TEXT:
      return st.get_text(col);
    default:
      return nullptr;
  }
}

// The visitor picks the bind overload for the type the variant holds, so a value from column_value
// is written back with the type it was read with.
void bind_value(db::Statement& st, int index, const ColumnValue& value) {
  std::visit([&](const auto& v) { st.bind(index, v); }, value);
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

// "?1, ?2, ..." for `count` parameters.
std::string placeholders(std::size_t count) {
  // SQLite numbers parameters from 1: a count of 3 gives "?1, ?2, ?3", and 0 gives an empty
  // string.
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) out += fmt::format("{}?{}", i > 1 ? ", " : "", i);
  return out;
}

// Done in two passes rather than a join, because the links are in the picture's store and the
// names in the library's main database, which may be separate files.
Result<std::vector<PictureRecord::Tag>> read_tags(db::Connection& conn, db::Connection& main,
                                                  std::int64_t image_id) {
  struct Link {
    std::int64_t tag_id;
    ColumnValue confidence;
    bool manual;
  };
  std::vector<Link> links;
  {
    auto st = VARNICA_TRY(
        conn.prepare("SELECT tag_id, confidence, is_manual FROM image_tags WHERE image_id = ?1"));
    st.bind(1, image_id);
    while (VARNICA_TRY(st.step())) {
      links.push_back({st.get_int64(0), column_value(st, 1), st.get_int64(2) != 0});
    }
  }
  std::vector<PictureRecord::Tag> tags;
  auto named = VARNICA_TRY(main.prepare("SELECT name, category FROM tags WHERE id = ?1"));
  for (const Link& link : links) {
    named.bind(1, link.tag_id);
    // A link to a tag the library no longer has names nothing to carry over.
    if (VARNICA_TRY(named.step())) {
      tags.push_back({named.get_text(0), named.get_text(1), link.confidence, link.manual});
    }
    // A statement that has been stepped must be reset before it takes a new binding; without this
    // the next link's bind would fail.
    named.reset();
  }
  return tags;
}

// The id of the tag `tag` names in the library of `main`, created when it has none.
Result<std::int64_t> tag_id_in(db::Connection& main, const PictureRecord::Tag& tag) {
  // The id is read back by name because an ignored insert adds no row, so last_insert_rowid would
  // not give the id of a tag that was already there. Such a tag keeps its own category.
  VARNICA_TRY(main.execute("INSERT OR IGNORE INTO tags (name, category) VALUES (?1, ?2)", tag.name,
                           tag.category));
  const auto id =
      VARNICA_TRY(main.query_value<std::int64_t>("SELECT id FROM tags WHERE name = ?1", tag.name));
  if (!id) return db::no_rows_error();
  return *id;
}

// Runs `write` between PRAGMA foreign_keys OFF and ON, in one transaction: the covers refer to
// the legacy images table of the primary, which need not hold the pictures they name.
template <class F>
Result<void> without_foreign_keys(db::Connection& conn, F&& write) {
  VARNICA_TRY_VOID(conn.exec("PRAGMA foreign_keys = OFF"));
  // The outcome is held instead of returned at once, so that enforcement is switched on again
  // after a failed write too.
  auto done = fstore::in_write_transaction(conn, write);
  (void)conn.exec("PRAGMA foreign_keys = ON");
  return done;
}

// Rewrites the waiting tasks of `from` in the primary's queue.
Result<void> rebind_tasks(db::Connection& conn, const std::string& primary_uuid,
                          const Address& from, const Address& to,
                          const std::map<std::string, std::string>& paths) {
  using task_queue::payload_int;
  using task_queue::payload_text;
  // New payloads are collected first and written once the SELECT has ended, so the table is not
  // changed while it is being scanned.
  std::vector<std::pair<std::int64_t, std::string>> rewritten;
  {
    // json_extract raises an error on malformed JSON, which would end the whole query. The CASE
    // gives NULL for such a payload instead, and NULL equals no image id, so the row is skipped.
    auto st = VARNICA_TRY(conn.prepare(
        "SELECT id, payload FROM task_queue WHERE status = ?1 AND CASE WHEN json_valid(payload) "
        "THEN json_extract(payload, '$.image_id') END = ?2"));
    st.bind_all(task_queue::kStatusPending, from.image_id);
    while (VARNICA_TRY(st.step())) {
      if (st.column_type(1) != SQLITE_TEXT) continue;
      nlohmann::json payload = task_queue::parse_payload(st.get_text(1));
      // An image id can repeat in another store, so library and folder must match as well. When
      // `from` is in the primary library, a task matches with no library_id, with the primary's
      // uuid or with kPrimaryLibraryId; for another library only its own uuid matches.
      const std::string library = payload_text(payload, "library_id").value_or(primary_uuid);
      const bool same_library = library == from.library_uuid || (library == db::kPrimaryLibraryId &&
                                                                 from.library_uuid == primary_uuid);
      if (!same_library || payload_int(payload, "directory_id") != from.directory_id) continue;
      payload["image_id"] = to.image_id;
      if (to.directory_id) payload["directory_id"] = *to.directory_id;
      payload["library_id"] = to.library_uuid;  // as the queue names every library
      if (const auto path = payload_text(payload, "image_path")) {
        if (const auto moved = paths.find(*path); moved != paths.end()) {
          payload["image_path"] = moved->second;
        }
      }
      rewritten.emplace_back(st.get_int64(0), task_queue::payload_to_text(payload));
    }
  }
  for (const auto& [id, payload] : rewritten) {
    // The status is tested again, so a task that is no longer waiting keeps its payload.
    VARNICA_TRY(conn.execute("UPDATE task_queue SET payload = ?1 WHERE id = ?2 AND status = ?3",
                             payload, id, task_queue::kStatusPending));
  }
  return ok();
}

}  // namespace

AppResult<PictureRecord> read_record(fstore::PictureStore& store, db::Connection& main,
                                     std::int64_t image_id) {
  // write_record asks for the same list, so position i in record.columns means the same column on
  // both sides.
  const std::vector<std::string> names = migration::copied_image_columns();
  auto row = VARNICA_TRY(fstore::read_picture(store, joined(names), image_id));
  if (!row) return AppError::not_found(std::string(kImageNotFound));
  PictureRecord record;
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    record.columns.push_back(column_value(*row, i));
    // These two are also kept by name: write_record looks for the same content by hash, and may
    // need the favourite flag without writing the other columns.
    if (names[i] == "file_hash") record.file_hash = row->get_text(i);
    if (names[i] == "is_favorite") record.favorite = row->get_int64(i) != 0;
  }
  row.reset();
  {
    std::vector<std::string> state(kFileStateColumns.begin(), kFileStateColumns.end());
    auto st = VARNICA_TRY(store.conn().prepare(fmt::format(
        "SELECT id, original_path, {} FROM image_files WHERE image_id = ?1{} ORDER BY id",
        joined(state), store.files_scope())));
    st.bind(1, image_id);
    while (VARNICA_TRY(st.step())) {
      PictureRecord::File file{st.get_int64(0), st.get_text(1), {}};
      for (int i = 0; i < static_cast<int>(state.size()); ++i) {
        // The id and the path take columns 0 and 1, so state i is in column i + 2: file_extension
        // in 2, created_at in 8.
        file.state.push_back(column_value(st, i + 2));
      }
      record.files.push_back(std::move(file));
    }
  }
  record.tags = VARNICA_TRY(read_tags(store.conn(), main, image_id));
  return record;
}

AppResult<WrittenRecord> write_record(fstore::FolderStore& target, const PictureRecord& record,
                                      const std::map<std::int64_t, std::string>& paths) {
  WrittenRecord written;
  {
    db::Connection& main = *VARNICA_TRY(target.main());
    // Runs before the write transaction, so a tag created here stays in the library even if that
    // transaction fails. tag_ids[i] belongs to record.tags[i], a pairing the link loop below
    // relies on.
    for (const PictureRecord::Tag& tag : record.tags) {
      written.tag_ids.push_back(VARNICA_TRY(tag_id_in(main, tag)));
    }
  }
  db::Connection& conn = target.conn();
  // Runs parallel to record.files: destinations[f] is where file f ends up.
  std::vector<std::string> destinations;
  for (const PictureRecord::File& file : record.files) {
    const auto moved = paths.find(file.row_id);
    destinations.push_back(moved == paths.end() ? file.path : moved->second);
  }
  const std::vector<std::string> names = migration::copied_image_columns();
  // Gives "a = ?1, b = ?2" for columns a and b, the same numbering as the INSERT's placeholders,
  // so one bind loop serves both statements.
  std::string sets;
  for (std::size_t i = 0; i < names.size(); ++i) {
    sets += fmt::format("{}{} = ?{}", i ? ", " : "", names[i], i + 1);
  }
  // Three cases: no picture with this hash, and a row is inserted; one whose file rows are all
  // among the destinations, and it is overwritten under its own id; one with some other file, and
  // it keeps its columns apart from the favourite. File rows and tags are then written the same
  // way in each case.
  const auto write = [&]() -> Result<WrittenRecord> {
    const auto present = VARNICA_TRY(target.store_image_by_hash(record.file_hash));
    // A scan or the watcher of the target may have imported a moved file meanwhile, as a
    // picture of its own: the record replaces that one.
    bool imported_meanwhile = false;
    if (present) {
      // Counts the file rows that lie outside the destinations. With the destination /b/x.jpg, a
      // picture holding just that file counts 0 and is replaced; one that also holds /b/y.jpg
      // counts 1 and is kept. A picture without file rows counts 0 too. The paths go in as one
      // JSON array, so the SQL stays the same for any number of them.
      auto others = VARNICA_TRY(
          conn.prepare("SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND original_path "
                       "NOT IN (SELECT value FROM json_each(?2))"));
      others.bind(1, *present).bind(2, nlohmann::json(destinations).dump());
      imported_meanwhile = VARNICA_TRY(others.step()) && others.get_int64(0) == 0;
    }
    if (present && !imported_meanwhile) {
      written.image_id = *present;
      // The flag is only ever switched on: a record that is not a favourite leaves the target's
      // flag alone.
      if (record.favorite) {
        VARNICA_TRY(conn.execute("UPDATE images SET is_favorite = 1 WHERE id = ?1", *present));
      }
    } else {
      auto put = VARNICA_TRY(conn.prepare(
          present ? fmt::format("UPDATE images SET {} WHERE id = ?{}", sets, names.size() + 1)
                  : fmt::format("INSERT INTO images ({}) VALUES ({})", joined(names),
                                placeholders(names.size()))));
      for (std::size_t i = 0; i < record.columns.size(); ++i) {
        bind_value(put, static_cast<int>(i) + 1, record.columns[i]);
      }
      if (present) put.bind(static_cast<int>(names.size()) + 1, *present);
      VARNICA_TRY_VOID(put.run());
      // Must be read before the file rows go in, as a later insert on this connection changes
      // last_insert_rowid. An UPDATE does not set it, hence the known id in that case.
      written.image_id = present ? *present : conn.last_insert_rowid();
    }
    std::string state;
    for (std::size_t i = 0; i < kFileStateColumns.size(); ++i) {
      // ?1 is the picture and ?2 the path, so state i binds at i + 3: file_extension at ?3,
      // created_at at ?9.
      state += fmt::format(", {} = ?{}", kFileStateColumns[i], i + 3);
    }
    for (std::size_t f = 0; f < record.files.size(); ++f) {
      const PictureRecord::File& file = record.files[f];
      // Relies on file_extension being first in kFileStateColumns. A null extension is passed as
      // an empty string.
      const auto* extension = std::get_if<std::string>(&file.state[0]);
      VARNICA_TRY(target.insert_file(written.image_id, destinations[f], extension ? *extension : "",
                                     /*or_ignore=*/true));
      // The row as it was in the source, apart from its place.
      auto update = VARNICA_TRY(conn.prepare(
          fmt::format("UPDATE image_files SET image_id = ?1{} WHERE original_path = ?2{}", state,
                      target.files_scope())));
      update.bind(1, written.image_id).bind(2, destinations[f]);
      for (std::size_t i = 0; i < file.state.size(); ++i) {
        bind_value(update, static_cast<int>(i) + 3, file.state[i]);
      }
      VARNICA_TRY_VOID(update.run());
    }
    // A link the picture already has is left with its own confidence and manual flag.
    for (std::size_t i = 0; i < record.tags.size(); ++i) {
      auto link = VARNICA_TRY(
          conn.prepare("INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) "
                       "VALUES (?1, ?2, ?3, ?4)"));
      link.bind(1, written.image_id).bind(2, written.tag_ids[i]);
      bind_value(link, 3, record.tags[i].confidence);
      link.bind(4, record.tags[i].manual);
      VARNICA_TRY_VOID(link.run());
    }
    return written;
  };
  return VARNICA_TRY(fstore::in_write_transaction(conn, write));
}

// `from` and `to` must differ: with equal addresses the updates change nothing, and the deletes
// after them would remove the very rows to be kept.
Result<void> rebind_address(db::Connection& conn, const std::string& primary_uuid,
                            const Address& from, const Address& to,
                            const std::map<std::string, std::string>& paths) {
  // IS also matches NULL, which = never does, so an address without a folder finds its rows. The
  // clause uses ?1 to ?3 for `from`, leaving ?4 to ?6 for `to` in the updates.
  constexpr std::string_view kFrom = "library_id = ?1 AND directory_id IS ?2 AND image_id = ?3";
  VARNICA_TRY_VOID(without_foreign_keys(conn, [&]() -> Result<void> {
    // A collection that holds the target already keeps that item alone.
    VARNICA_TRY(conn.execute(
        fmt::format("UPDATE OR IGNORE collection_items SET library_id = ?4, directory_id = ?5, "
                    "image_id = ?6 WHERE {}",
                    kFrom),
        from.library_uuid, from.directory_id, from.image_id, to.library_uuid, to.directory_id,
        to.image_id));
    // Rows still at the old address are those the update skipped because of a conflict. Deleting
    // them shrinks a collection, so the counts are taken again only when something was deleted.
    if (VARNICA_TRY(conn.execute(fmt::format("DELETE FROM collection_items WHERE {}", kFrom),
                                 from.library_uuid, from.directory_id, from.image_id)) > 0) {
      VARNICA_TRY(conn.execute(
          "UPDATE collections SET item_count = (SELECT COUNT(*) FROM collection_items c WHERE "
          "c.collection_id = collections.id)"));
    }
    VARNICA_TRY(conn.execute(
        "UPDATE collections SET cover_library_id = ?4, cover_directory_id = ?5, "
        "cover_image_id = ?6 WHERE cover_library_id = ?1 AND cover_directory_id IS ?2 AND "
        "cover_image_id = ?3",
        from.library_uuid, from.directory_id, from.image_id, to.library_uuid, to.directory_id,
        to.image_id));
    // The target's own history, when it has one, is the newer record of that picture.
    VARNICA_TRY(conn.execute(
        fmt::format("UPDATE OR IGNORE watch_history SET library_id = ?4, directory_id = ?5, "
                    "image_id = ?6 WHERE {}",
                    kFrom),
        from.library_uuid, from.directory_id, from.image_id, to.library_uuid, to.directory_id,
        to.image_id));
    // Clears the history row left behind when the target already had one.
    VARNICA_TRY(conn.execute(fmt::format("DELETE FROM watch_history WHERE {}", kFrom),
                             from.library_uuid, from.directory_id, from.image_id));
    // Runs inside the same transaction, so the tasks change together with the collections and the
    // history.
    return rebind_tasks(conn, primary_uuid, from, to, paths);
  }));
  return ok();
}

}  // namespace varnica::services::images
