/*
 * Ties one pool, its group commit and the search indexer to a single database path, and hands the
 * shared handle to the configuration.
 */
#include "platform/database_handle.h"

#include <utility>

namespace tavrin::platform {

namespace {

std::vector<ConnectionPool::Attachment> attachments_of(const std::string& path) {
  const std::string index = search_index_path(path);
  if (index.empty()) return {};
  return {{kSearchSchema, index}};
}

}  // namespace

// The path is copied into the pool, not moved, because the indexer's initializer still reads it.
Database::Database(std::string path)
    : pool_(path, ConnectionPool::kDefaultMaxIdle, attachments_of(path)),
      group_(pool_),
      indexer_(pool_, group_, search_index_path(path)) {}

// The group goes first and gives its writer connection back; the pool then closes every idle
// connection.
Database::~Database() = default;

std::shared_ptr<Database> Database::open(std::string path) {
  return std::make_shared<Database>(std::move(path));
}

std::shared_ptr<Database> Database::open_for(Config& config) {
  auto database = open(config.text("DATABASE_PATH"));
  config.attach_database(database);
  return database;
}

void Config::attach_database(std::shared_ptr<Database> database) {
  // Read before the move below empties the pointer; a null handle leaves an empty path.
  database_file_ = database ? database->path() : std::string();
  database_ = std::move(database);
  track_database_path();
}

}  // namespace tavrin::platform
