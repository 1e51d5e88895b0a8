// The connectors that write on this machine: the file writer and the database writer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/delivery/connector_parts.h"
#include "hl7/codec/charset.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/json_values.h"
#include "platform/repositories/base.h"
#include "platform/repositories/message_search_index.h"
#include "platform/text.h"

namespace tavrin::engine::delivery {

namespace {

namespace fs = std::filesystem;
using platform::Config;

// Closes a descriptor when it leaves scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

[[noreturn]] void throw_errno(const std::string& what, int error) {
  throw std::system_error(error, std::generic_category(), what);
}

// The path of the file relative to the folder, "." and ".." resolved by name; refused when it
// leads outside the folder or names the folder itself.
fs::path relative_inside(const fs::path& folder, const std::string& filename) {
  const fs::path base = folder.lexically_normal();
  const fs::path joined =
      (fs::path(filename).is_absolute() ? fs::path(filename) : base / filename).lexically_normal();
  const fs::path relative = joined.lexically_relative(base);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    throw DeliveryRefused("File name '" + filename + "' leads outside the folder " + base.string() +
                          ".");
  }
  return relative;
}

// The folder that holds the file, reached from `folder` one name at a time without following
// any link on the way, so that a linked sub-folder cannot lead the write elsewhere.
Descriptor open_parent_below(const fs::path& folder, const fs::path& relative) {
  Descriptor current(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.fd < 0) throw_errno("Cannot open folder " + folder.string(), errno);
  const std::vector<fs::path> names(relative.begin(), relative.end());
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int next =
        ::openat(current.fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      throw_errno("Cannot open folder " + (folder / names[i]).string() +
                      " (a linked folder is not followed)",
                  errno);
    }
    ::close(current.fd);
    current.fd = next;
  }
  return current;
}

[[noreturn]] void refuse_link(const fs::path& path) {
  throw DeliveryRefused("File " + path.string() + " is a link; links are not written through.");
}

void write_all(int fd, const std::string& text, const fs::path& path) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("Cannot write " + path.string(), errno);
    }
    written += static_cast<size_t>(n);
  }
}

// Appends to the file standing under the name of `path` in the folder; false when there is
// none. A write that fails part way is cut off again, so that the file ends with the last whole
// message and a consumer never takes a piece of one for a message.
bool append_existing(int folder_fd, const fs::path& path, const std::string& text) {
  const int fd =
      ::openat(folder_fd, path.filename().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) refuse_link(path);
    throw_errno("Cannot open " + path.string(), errno);
  }
  Descriptor file(fd);
  // Writers of one file take turns, so that cutting off a failed write takes nothing another
  // writer added after it.
  while (::flock(file.fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw_errno("Cannot lock " + path.string(), errno);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw_errno("Cannot read " + path.string(), errno);
  try {
    write_all(file.fd, text, path);
    if (::fsync(file.fd) != 0) throw_errno("Cannot flush " + path.string(), errno);
  } catch (...) {
    if (::ftruncate(file.fd, info.st_size) != 0) {
      // Nothing more can be done here; the failure below is the one to report.
    }
    throw;
  }
  return true;
}

// Whether two paths name one file: the same file on disk (links resolved, hard links included)
// or, for a file not made yet, the same place once links are resolved.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) {
    const bool same = fs::equivalent(a, b, error);
    if (!error) return same;
  }
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

// The system's database file and its companions (the search index's among them), which a
// database writer never opens: writing there would let a channel rewrite users, sessions or the
// audit log, hide messages from the search, or corrupt the journal.
void refuse_system_database(const Config& config, const fs::path& target) {
  const std::string system = config.text("DATABASE_PATH");
  for (const std::string& file : {system, platform::search_index_path(system)}) {
    if (file.empty()) continue;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (same_file(target, fs::path(file + suffix))) {
        throw DeliveryRefused("database_writer may not write the system's own database.");
      }
    }
  }
}

// Rows changed as counted for statements that change rows (INSERT, UPDATE, DELETE, REPLACE by
// their first word, blanks and comments skipped); -1 for every other statement.
bool counts_rows(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    if (platform::is_blank_char(sql[i])) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  for (std::string_view word : {"insert", "update", "delete", "replace"}) {
    if (platform::starts_with_icase(sql.substr(i), word)) return true;
  }
  return false;
}

// Whether `path` is `root` or lies below it, both already canonical.
bool is_within(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

fs::path canonical_or_normal(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved.lexically_normal();
}

}  // namespace

ConnectorResult write_file(const Config& config, const OrderedJson& destination_config,
                           const std::string& message, const ConnectorRun& run) {
  // Checked again here, not only on save: the row may have been written by an older version,
  // an import or the main API.
  const fs::path folder(
      file_destination_folder(config, config_text(destination_config, "directory")));
  const std::string given_name = config_text(destination_config, "filename");
  assert_visible_file_name(given_name);
  const bool append = platform::json_truth(platform::field(destination_config, "append"));
  const std::string default_stem = "channel_" + std::to_string(run.channel_id) + "_" +
                                   platform::format_utc(platform::Clock::now(), "%Y%m%d%H%M%S");
  const bool unique_name = given_name.empty() && !append;
  fs::path relative =
      relative_inside(folder, given_name.empty() ? default_stem + ".hl7" : given_name);
  platform::create_private_directories(folder);

  // Written in the character set the message's MSH-18 names (else the one it came in), its line
  // end too, before any file is opened.
  std::string text = message;
  if (text.empty() || text.back() != '\n') text += '\n';
  if (std::optional<std::string> encoded = hl7::encoded_for_sending(text, run.received_form)) {
    text = std::move(*encoded);
  }
  const Descriptor parent = open_parent_below(folder, relative);
  fs::path path = folder / relative;
  struct stat standing {};
  if (::fstatat(parent.fd, path.filename().c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(standing.st_mode)) {
    refuse_link(path);
  }
  // A new file or a replacement is written whole beside its name and renamed into place, so a
  // consumer polling the folder sees the whole message or none; a failed write leaves nothing.
  // A default name is never reused: a second file in the same second gets a numbered name.
  const platform::Replace replace =
      unique_name || append ? platform::Replace::never : platform::Replace::allowed;
  for (int n = 2;; ++n) {
    if (append && append_existing(parent.fd, path, text)) break;
    try {
      platform::write_file_atomic_at(parent.fd, path, text, platform::kOwnerOnlyFile, replace);
      break;
    } catch (const std::system_error& error) {
      // Only a name taken meanwhile is tried again: appended to, or the next number.
      if (error.code() != std::errc::file_exists || n >= 10000) throw;
      if (unique_name) {
        relative = fs::path(default_stem + "_" + std::to_string(n) + ".hl7");
        path = folder / relative;
      }
    }
  }
  return {"stored", path.string(), path.string(), std::nullopt};
}

namespace {

// The statements of a channel's own SQL that may not run: ATTACH and DETACH would reach any
// other file (the system's database among them) from a connection opened on an allowed one,
// and an attachment would outlive the run on the pooled connection. With no database allowed to
// be attached either, VACUUM INTO, which attaches its target, cannot write a file elsewhere.
int refuse_attachments(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// Judges the file the connection really has open, whatever its name led to: never the system's
// database or one of its companions, and inside the allowed folders.
void refuse_opened_file(const Config& config, sqlite3* db) {
  const char* opened = sqlite3_db_filename(db, "main");
  if (opened == nullptr || *opened == '\0') {
    throw DeliveryRefused("database_writer writes a database file.");
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    refuse_system_database(config, fs::path(std::string(opened) + suffix));
  }
  file_destination_folder(config, fs::path(opened).parent_path().string());
}

}  // namespace

ConnectorResult write_database(const Config& config, const OrderedJson& destination_config) {
  const std::string sql = config_text(destination_config, "sql");
  if (platform::trim(sql).empty()) {
    throw DeliveryRefused("database_writer requires a SQL statement.");
  }
  std::string db_path = config_text(destination_config, "db_path");
  if (db_path.empty()) db_path = config.text("DATABASE_PATH");
  const std::string path = database_destination_file(config, db_path);

  const OrderedJson params = platform::field(destination_config, "params");
  if (!params.is_null() && !params.is_array()) {
    throw DeliveryRefused("database_writer params must be a list.");
  }
  // The statement is the user's own: it runs on a connection of its own file outside the
  // shared transaction of the system's writes, so that a COMMIT or ROLLBACK in it can touch no
  // other write. The connection is opened for this delivery alone and closed at its end (which
  // rolls back a transaction the statement left open), so the user's file is not held open
  // between deliveries; it is judged before anything runs on it.
  platform::Connection conn = platform::get_connection(path);
  sqlite3* const db = conn.handle();
  refuse_opened_file(config, db);
  sqlite3_set_authorizer(db, refuse_attachments, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  const auto refuse_denied = [](const platform::DatabaseError& failure) {
    if ((failure.code() & 0xff) == SQLITE_AUTH) {
      throw DeliveryRefused("database_writer may not attach or detach databases.");
    }
  };
  conn.exec("BEGIN IMMEDIATE");
  int64_t changed = -1;
  {
    std::optional<platform::Statement> statement;
    try {
      statement.emplace(conn.prepare(sql));
    } catch (const platform::DatabaseError& failure) {
      if (failure.code() == SQLITE_MISUSE) {
        throw DeliveryRefused("database_writer runs exactly one SQL statement.");
      }
      refuse_denied(failure);
      throw;
    }
    if (params.is_array()) {
      int index = 1;
      for (const OrderedJson& value : params) statement->bind(index++, value);
    }
    try {
      while (statement->step()) {
      }
    } catch (const platform::DatabaseError& failure) {
      refuse_denied(failure);
      throw;
    }
    if (counts_rows(sql)) changed = conn.changes();
  }
  if (conn.in_transaction()) conn.exec("COMMIT");
  return {"stored", "Database write complete", std::to_string(changed), std::nullopt};
}

}  // namespace tavrin::engine::delivery

namespace tavrin::engine {

std::string file_destination_folder(const platform::Config& config, std::string_view directory) {
  const std::filesystem::path outgoing(config.text("OUTGOING_DIR"));
  const std::string given = platform::trim(directory);
  std::filesystem::path folder = given.empty() ? outgoing : std::filesystem::path(given);
  if (folder.is_relative()) folder = outgoing / folder;
  const std::filesystem::path resolved = delivery::canonical_or_normal(folder);
  std::vector<std::string> roots = config.list("FILE_DESTINATION_ROOTS");
  roots.insert(roots.begin(), outgoing.string());
  for (const std::string& root : roots) {
    if (delivery::is_within(delivery::canonical_or_normal(std::filesystem::path(root)), resolved))
      return folder.lexically_normal().string();
  }
  throw DeliveryRefused(
      "Output directory " + folder.lexically_normal().string() +
      " is outside the outgoing folder and the configured file destination roots.");
}

std::string database_destination_file(const platform::Config& config, std::string_view db_path) {
  namespace fs = std::filesystem;
  const fs::path given(platform::trim(db_path));
  const fs::path outgoing(config.text("OUTGOING_DIR"));
  const fs::path path =
      fs::absolute(given.is_relative() ? outgoing / given : given).lexically_normal();
  delivery::refuse_system_database(config, path);
  if (!path.has_filename()) {
    throw DeliveryRefused("Database file " + path.string() + " names a folder, not a file.");
  }
  const fs::path folder(file_destination_folder(config, path.parent_path().string()));
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    throw DeliveryRefused("Database file " + path.string() +
                          " is a link; links are not written through.");
  }
  return (folder / path.filename()).string();
}

void assert_visible_file_name(std::string_view filename) {
  const std::filesystem::path name = std::filesystem::path(std::string(filename)).filename();
  if (!name.empty() && name.string().front() == '.' && name != "." && name != "..") {
    throw DeliveryRefused("File name '" + std::string(filename) + "' may not start with \".\".");
  }
}

}  // namespace tavrin::engine
