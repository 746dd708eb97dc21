// One snapshot for several reads on a connection: a read transaction, opened unless the
// connection is in a transaction already and ended when the holder goes. Every read between
// sees the database as of one commit, so rows that a writer changes together (a picture and
// its file rows) are read together. Not thread-safe: it is used where its connection is.
#pragma once
#include "db/sqlite.hpp"

namespace varnica::db {

class ReadSnapshot {
 public:
  // A failed BEGIN leaves each read to see the latest commit, as without a snapshot.
  explicit ReadSnapshot(Connection& conn)
      : conn_(conn), open_(!conn.in_transaction() && conn.exec("BEGIN").has_value()) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    if (open_) (void)conn_.exec("COMMIT");
  }

 private:
  Connection& conn_;
  bool open_;
};

}  // namespace varnica::db
