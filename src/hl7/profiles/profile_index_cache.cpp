#include "hl7/profiles/profile_index_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "hl7/profiles/detection.h"
#include "platform/file_watch.h"
#include "platform/thread_annotations.h"

namespace tavrin::hl7 {

namespace {

// What one stat says about the index file; equal stamps mean the file was not replaced or
// rewritten (an atomic rewrite makes a new inode; an edit in place moves the size or mtime).
struct FileStamp {
  int error = 0;  // errno of a failed stat (ENOENT: no index)
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  FileStamp stamp;
  if (::stat(path.c_str(), &st) != 0) {
    stamp.error = errno;
    return stamp;
  }
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_sec = st.st_mtim.tv_sec;
  stamp.mtime_nsec = st.st_mtim.tv_nsec;
  return stamp;
}

std::atomic<uint64_t> index_changes{1};

struct Cached {
  uint64_t changes = 0;
  FileStamp stamp;
  std::shared_ptr<const ProfileIndexSnapshot> snapshot;
  // Asked instead of a stat while it says nothing happened since `watch_generation`; none where
  // the kernel offers no watch, and then the file is stat-ed on every call.
  std::shared_ptr<const platform::FileWatch> watch;
  uint64_t watch_generation = 0;
};

// Every process-wide snapshot by index path. Test processes use many data directories; past a
// handful the map starts over, which only costs a rebuild.
constexpr size_t kMaxCachedIndexes = 32;
platform::Mutex cache_mutex;
std::unordered_map<std::string, Cached> cache GUARDED_BY(cache_mutex);
uint64_t snapshots_built GUARDED_BY(cache_mutex) = 0;

// The calling thread's last snapshot and the key it was found under: one for the default data
// directory, one for the last directory named explicitly.
struct ThreadView {
  bool valid = false;
  std::string data_dir;    // as passed (empty for the default)
  std::string index_path;  // resolved when the view was filled
  Cached cached;
};
thread_local ThreadView views[2];

std::shared_ptr<const ProfileIndexSnapshot> build_snapshot(const DataDir& data_dir,
                                                           uint64_t number) {
  auto snapshot = std::make_shared<ProfileIndexSnapshot>();
  snapshot->number = number;
  snapshot->entries = read_profile_index_entries(data_dir);
  snapshot->by_name = snapshot->entries;
  sort_profiles_by_name(snapshot->by_name);
  snapshot->detection = build_detection_table(snapshot->by_name);
  return snapshot;
}

}  // namespace

void note_profile_index_changed() { index_changes.fetch_add(1, std::memory_order_acq_rel); }

const ProfileIndexSnapshot& profile_index_snapshot(const DataDir& data_dir) {
  const bool default_dir = !data_dir || data_dir->empty();
  // Read the counter before the stat and the file: a write that lands after it moves the counter
  // again, so the next call rebuilds rather than keeping a stale snapshot.
  const uint64_t changes = index_changes.load(std::memory_order_acquire);
  ThreadView& view = views[default_dir ? 0 : 1];
  if (view.valid && view.cached.changes == changes &&
      (default_dir || view.data_dir == data_dir->native())) {
    const platform::FileWatch* watch = view.cached.watch.get();
    if (watch ? watch->unchanged(view.cached.watch_generation)
              : stamp_of(view.index_path) == view.cached.stamp) {
      return *view.cached.snapshot;
    }
  }

  const std::string index_path = (profile_root(data_dir) / kProfileIndexName).string();
  Cached found;
  {
    platform::MutexLock lock(cache_mutex);
    auto it = cache.find(index_path);
    // The watch is emptied (or made) before the file is looked at: a change after this point
    // leaves an event for the next call, one before it shows in the stat below.
    std::shared_ptr<platform::FileWatch> watch;
    if (it != cache.end() && it->second.watch) {
      watch = std::const_pointer_cast<platform::FileWatch>(it->second.watch);
      watch->take_events();
    }
    if (!watch || watch->broken()) {
      watch = std::make_shared<platform::FileWatch>(index_path);
      if (!watch->usable()) watch.reset();
    }
    const uint64_t watch_generation = watch ? watch->generation() : 0;
    const FileStamp stamp = stamp_of(index_path);
    if (it != cache.end() && it->second.changes == changes && it->second.stamp == stamp) {
      found = it->second;
    } else {
      found = Cached{changes, stamp, build_snapshot(data_dir, ++snapshots_built), nullptr, 0};
    }
    found.watch = watch;
    found.watch_generation = watch_generation;
    if (it == cache.end() && cache.size() >= kMaxCachedIndexes) cache.clear();
    cache[index_path] = found;
  }
  view.valid = true;
  view.data_dir = default_dir ? std::string() : data_dir->native();
  view.index_path = index_path;
  view.cached = std::move(found);
  return *view.cached.snapshot;
}

}  // namespace tavrin::hl7
