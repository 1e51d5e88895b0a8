// A cheap answer to "may this file have changed since I last looked?", for readers that must see
// a hand edit on their very next call yet run far more often than the file changes (the custom
// profile index is checked on every parse). It asks the kernel's change notification (inotify)
// instead of stat-ing the path: one ask of a descriptor (the bytes queued), no path walk.
//
// Watched: the file (changes through any of its names), its folder (the file created, replaced,
// removed or written), and every folder above (moved or removed, which would make the path name
// another file). A folder missing from the path is watched from the nearest folder that exists,
// for its creation. The kernel queues an event before the change's own call returns, so a change
// that happened before `unchanged()` is called is always seen. Events that could mean the watches
// no longer cover the path (a watched folder moved or removed, a lost event) leave the watch
// `broken()`: the owner makes a new one and compares the file itself once.
//
// The answer is only a hint in one direction: false may be a change that did not touch the file
// (another file of the folder), so callers confirm with the file's own identity. Where the kernel
// offers no notification (another system, no descriptors left), the watch is not `usable()` and
// callers stat the file on every check.
//
// Thread safety: `unchanged()` is lock-free and may be called from any thread at once;
// `take_events()` must be called by one thread at a time (the owner's lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace tavrin::platform {

class FileWatch {
 public:
  explicit FileWatch(const std::filesystem::path& file);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool usable() const { return fd_ >= 0; }
  // Moves on with every batch of events taken; readers keep the value they last saw.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // True when no event arrived since the generation `seen` was read: nothing about the file
  // changed since then. Always false for a watch that is not usable or is broken.
  bool unchanged(uint64_t seen) const;
  // Takes every queued event; true when there was any. The generation moves on before the
  // queue is emptied, so a reader that finds the queue empty also finds the new generation.
  bool take_events();
  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  // The watch descriptor; -1, with the watch no longer usable, when the kernel refuses it.
  int add(const std::filesystem::path& path, uint32_t mask);

  int fd_ = -1;
  int file_watch_ = -1;
  std::atomic<uint64_t> generation_{1};
  std::atomic<bool> broken_{false};
};

}  // namespace tavrin::platform
