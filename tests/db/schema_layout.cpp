#include "db/schema_layout.hpp"

#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnica::test {
namespace {

// Runs `sql` with `arg` bound and joins each row's columns with "|".
std::vector<std::string> rows(db::Connection& conn, const std::string& sql,
                              const std::string& arg) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  // A failed prepare marks the running test as failed and gives an empty list. The SQL needs a
  // parameter ?1 for `arg`.
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return out;
  st->bind(1, arg);
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < st->column_count(); ++c) {
      if (c) line += "|";
      line += st->is_null(c) ? "NULL" : st->get_text(c);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace

std::vector<std::string> schema_layout(db::Connection& conn) {
  std::vector<std::string> layout;
  for (const auto& table : table_names(conn)) {
    for (const auto& col :
         rows(conn, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
              table)) {
      layout.push_back("column " + table + "." + col);
    }
    for (const auto& fk : rows(
             conn, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)",
             table)) {
      layout.push_back("foreign key " + table + "." + fk);
    }
    // Unique constraints and named indexes, with their columns ("<expr>" for expressions).
    for (const auto& idx :
         rows(conn, "SELECT name, \"unique\", origin FROM pragma_index_list(?1)", table)) {
      // A row reads like "ix_b|0|c": the name ends at the first "|", and the rest is added to the
      // line below.
      std::string name = idx.substr(0, idx.find('|'));
      std::string cols;
      // key = 1 leaves out the columns SQLite appends itself, such as the rowid.
      for (const auto& c :
           rows(conn,
                "SELECT COALESCE(name, '<expr>'), \"desc\" FROM pragma_index_xinfo(?1) "
                "WHERE key = 1 ORDER BY seqno",
                name)) {
        cols += "(" + c + ")";
      }
      // SQLite numbers its automatic indexes, so their names can differ between equal layouts. A
      // unique column a of t gives "index t <auto> |1|u (a|0)".
      bool automatic = name.rfind("sqlite_autoindex_", 0) == 0;
      layout.push_back("index " + table + " " + (automatic ? "<auto>" : name) + " " +
                       idx.substr(idx.find('|')) + " " + cols);
    }
  }
  std::sort(layout.begin(), layout.end());
  return layout;
}

}  // namespace varnica::test
