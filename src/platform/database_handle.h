// One open database file: the pool of connections to it and the group commit of its writes. The
// application opens its database once, before the schema is made, and attaches it to its
// configuration (`Config::attach_database`); every session, handed-over write and repository
// reaches it through `Config::database()`. Nothing else keeps connections to the file open, so a
// process (a test, a benchmark) may open and close as many databases as it likes, one after the
// other or side by side.
//
// Opening does not touch the file: connections are opened on first use. Destroying the handle
// closes its idle connections (the last one to close checkpoints the write-ahead log and removes
// the -wal and -shm files). Every lease of its pool and every operation of its group must have
// ended by then: one that outlives the handle is a programming error (a debug build stops on a
// lease still lent out). Configurations share the handle, so it goes with the last of them.
//
// Threads: any thread may use the pool and the group at any time (see connection_pool.h and
// group_commit.h); the handle itself does not change after construction.
#pragma once

#include <memory>
#include <string>

#include "platform/config.h"
#include "platform/connection_pool.h"
#include "platform/group_commit.h"
#include "platform/repositories/message_search_index.h"

namespace tavrin::platform {

class Database {
 public:
  // The database at `path`; the file is created by the first connection (see
  // `initialize_database`).
  explicit Database(std::string path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  static std::shared_ptr<Database> open(std::string path);
  // Opens the database at DATABASE_PATH of `config` and attaches it there; gives the handle.
  static std::shared_ptr<Database> open_for(Config& config);

  const std::string& path() const { return pool_.path(); }
  ConnectionPool& pool() { return pool_; }
  GroupCommit& group() { return group_; }
  // Keeps the message search's index file, attached to every pooled connection; started by
  // `initialize_database`.
  SearchIndexer& search_indexer() { return indexer_; }

 private:
  ConnectionPool pool_;  // declared first: the group gives its writer connection back to it
  GroupCommit group_;
  SearchIndexer indexer_;  // declared last: it writes through the group and reads the pool
};

}  // namespace tavrin::platform
