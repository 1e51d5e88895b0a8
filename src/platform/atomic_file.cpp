#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <istream>
#include <string>
#include <system_error>

#include "platform/crypto.h"

namespace tavrin::platform {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Closes the temporary file and removes it, keeping the errno of the failure being reported.
void discard(int fd, int folder_fd, const std::string& temporary) {
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  ::unlinkat(folder_fd, temporary.c_str(), 0);
  errno = saved;
}

// A new file under a hidden name beside `name`, 0600, its name in `temporary`. Long names are
// cut in the temporary one, which must stay within the file system's limit.
int create_temporary(int folder_fd, const std::string& name, std::string& temporary) {
  const std::string stem = name.substr(0, kMaxStoredNameBytes);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = "." + stem + ".tmp-" + hex_encode(identifier_bytes(4));
    const int fd = ::openat(folder_fd, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Moves the temporary file to its name; with `Replace::never` only where no file stands.
int move_into_place(int folder_fd, const std::string& temporary, const std::string& name,
                    Replace replace) {
  if (replace == Replace::allowed) {
    return ::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str());
  }
#if defined(__linux__)
  if (::renameat2(folder_fd, temporary.c_str(), folder_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the exclusive rename: a hard link is made only where no name stands.
#endif
  if (::linkat(folder_fd, temporary.c_str(), folder_fd, name.c_str(), 0) != 0) return -1;
  ::unlinkat(folder_fd, temporary.c_str(), 0);
  return 0;
}

// Writes all of `content`; false with errno set when the file takes no more.
bool write_all(int fd, std::string_view content) {
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

// The one rewrite: `fill` writes the content into the temporary file (false, with errno set, when
// it could not), which is then flushed and moved over `path`.
void write_atomic_with(int folder_fd, const std::filesystem::path& path,
                       std::optional<std::filesystem::perms> mode, Replace replace,
                       const std::function<bool(int)>& fill) {
  const std::string name = path.filename().string();
  std::string temporary;
  const int fd = create_temporary(folder_fd, name, temporary);
  if (fd < 0) fail("cannot create a temporary file beside", path);
  if (!fill(fd)) {
    discard(fd, folder_fd, temporary);
    fail("cannot write", path);
  }
  // A rewrite keeps the permissions of the file it replaces; a new file is 0600 (also under a
  // umask that would take the owner's own rights), which suits files that may hold patient data
  // or credentials.
  struct stat old_stat {};
  mode_t permissions = 0600;
  if (mode) {
    permissions = static_cast<mode_t>(*mode) & 07777;
  } else if (replace == Replace::allowed && ::fstatat(folder_fd, name.c_str(), &old_stat, 0) == 0) {
    permissions = old_stat.st_mode & 07777;
  }
  if (::fchmod(fd, permissions) != 0 && mode) {
    discard(fd, folder_fd, temporary);
    fail("cannot set the permissions of", path);
  }
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    if (!synced) errno = sync_error;
    discard(-1, folder_fd, temporary);
    fail("cannot flush", path);
  }
  if (move_into_place(folder_fd, temporary, name, replace) != 0) {
    discard(-1, folder_fd, temporary);
    fail("cannot replace", path);
  }
  // Make the rename itself durable.
  ::fsync(folder_fd);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<std::filesystem::perms> mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) fail("cannot create a temporary file beside", path);
  try {
    write_file_atomic_at(folder_fd, path, content, mode);
  } catch (...) {
    ::close(folder_fd);
    throw;
  }
  ::close(folder_fd);
}

void write_file_atomic(const std::filesystem::path& path, std::istream& content,
                       std::optional<std::filesystem::perms> mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) fail("cannot create a temporary file beside", path);
  try {
    write_atomic_with(folder_fd, path, mode, Replace::allowed, [&](int fd) {
      std::array<char, 64 * 1024> chunk{};
      while (content) {
        content.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = content.gcount();
        if (got > 0 && !write_all(fd, {chunk.data(), static_cast<size_t>(got)})) return false;
      }
      if (content.bad()) {
        errno = EIO;
        return false;
      }
      return true;
    });
  } catch (...) {
    ::close(folder_fd);
    throw;
  }
  ::close(folder_fd);
}

void write_file_atomic_at(int folder_fd, const std::filesystem::path& path,
                          std::string_view content, std::optional<std::filesystem::perms> mode,
                          Replace replace) {
  write_atomic_with(folder_fd, path, mode, replace, [&](int fd) { return write_all(fd, content); });
}

void create_private_directories(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return;
    errno = ENOTDIR;
    fail("cannot create the folder", folder);
  }
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) create_private_directories(parent);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Made meanwhile by another thread or process.
    if (errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    fail("cannot create the folder", folder);
  }
  // The umask may have taken rights off the owner too.
  ::chmod(folder.c_str(), 0700);
}

bool create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail("cannot create", path);
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return true;
}

bool restrict_to_owner(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  const mode_t permissions = info.st_mode & 07777;
  if ((permissions & 077) == 0) return false;
  return ::chmod(path.c_str(), permissions & ~static_cast<mode_t>(077)) == 0;
}

}  // namespace tavrin::platform
