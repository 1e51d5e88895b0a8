#include "platform/file_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#endif

#include <cstddef>
#include <cstring>

namespace tavrin::platform {

namespace fs = std::filesystem;

#if defined(__linux__)

namespace {

// What makes a folder or file stop naming what it named: moved or removed. These are reported
// for the watched entry only, never for what a folder holds, so the folders above cost nothing
// while they stay where they are.
constexpr uint32_t kItself = IN_DELETE_SELF | IN_MOVE_SELF;
// Entries of a folder appearing, going or being replaced.
constexpr uint32_t kEntries = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// Bytes written (in place or through another name).
constexpr uint32_t kContent = IN_MODIFY | IN_CLOSE_WRITE;

bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool symlink_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

FileWatch::FileWatch(const fs::path& file) {
  std::error_code ec;
  const fs::path target = fs::absolute(file, ec).lexically_normal();
  if (ec || !target.has_parent_path()) return;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;

  if (present(target)) file_watch_ = add(target, kItself | kContent | IN_ATTRIB);
  // The file's folder, or the nearest folder above it that exists, for the file (or a missing
  // folder) appearing; then every folder above, for being moved or removed.
  fs::path folder = target.parent_path();
  bool nearest = true;
  bool own_folder = true;
  while (fd_ >= 0) {
    if (nearest && present(folder)) {
      add(folder, kItself | kEntries | (own_folder ? kContent | IN_ATTRIB : 0));
      nearest = false;
    } else if (!nearest) {
      add(folder, kItself);
    }
    own_folder = false;
    if (symlink_at(folder)) add(folder, kItself | IN_DONT_FOLLOW);
    if (!folder.has_relative_path()) break;  // the root
    folder = folder.parent_path();
  }
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

int FileWatch::add(const fs::path& path, uint32_t mask) {
  if (fd_ < 0) return -1;
  const int watch = ::inotify_add_watch(fd_, path.c_str(), mask);
  if (watch < 0) {
    // A watch that does not cover the whole path would miss changes: none at all instead.
    ::close(fd_);
    fd_ = -1;
  }
  return watch;
}

bool FileWatch::unchanged(uint64_t seen) const {
  if (fd_ < 0 || broken()) return false;
  // The bytes of the events queued, a lost-events record included: the same question a poll
  // asks, at less cost on the path every parse takes.
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued != 0) return false;  // an event waits
  return generation() == seen;
}

bool FileWatch::take_events() {
  if (fd_ < 0) return false;
  // Nothing queued leaves the generation where it is, so readers on other threads keep theirs.
  struct pollfd pending {
    fd_, POLLIN, 0
  };
  if (::poll(&pending, 1, 0) == 0) return false;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  alignas(struct inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event {};
      std::memcpy(&event, buffer + at, sizeof event);
      const uint32_t mask = event.mask & ~IN_ISDIR;
      // Bytes written keep the watches as they are; anything else (an entry added, replaced or
      // removed, a watched folder moved, a lost event) may have changed what the path names.
      const uint32_t kept = event.wd == file_watch_ ? (kContent | IN_ATTRIB) : kContent;
      if ((mask & ~kept) != 0) broken_.store(true, std::memory_order_release);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event.len);
    }
  }
  return any;
}

#else

FileWatch::FileWatch(const fs::path&) {}
FileWatch::~FileWatch() = default;
int FileWatch::add(const fs::path&, uint32_t) { return -1; }
bool FileWatch::unchanged(uint64_t) const { return false; }
bool FileWatch::take_events() { return false; }

#endif

}  // namespace tavrin::platform
