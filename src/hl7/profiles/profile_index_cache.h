// The decoded custom profile index kept in memory for the readers that run on every parse
// (detection) and on every profile look-up. One immutable snapshot per index file, rebuilt only
// when the index changed: the store bumps a write counter after each write, and a change made by
// hand is seen by the file's device, inode, size and modification time. That stat is made only
// when the kernel's change notification for the file (platform/file_watch.h) reports an event, so
// the usual call costs one ask of a descriptor and no path walk; without notification, one stat
// per call. Any thread calls it. The calling thread keeps the snapshot it used last, so the common
// call takes no lock and touches no shared reference count; a rebuild takes the cache's one
// mutex (then the store's lock, to read the file).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/profiles/profile_store.h"

namespace tavrin::hl7 {

struct DetectionTable;  // detection.h: the approved profiles' rules, decoded once per snapshot

struct ProfileIndexSnapshot {
  uint64_t number = 0;  // differs for every snapshot built in this process
  std::vector<OrderedJson>
      entries;  // the index's records in file order (none: missing, unreadable)
  std::vector<OrderedJson> by_name;  // the same, ordered by name as the profile list shows them
  std::shared_ptr<const DetectionTable> detection;
};

// The snapshot of the index under `data_dir` (absent: the store's default data directory). The
// reference stays valid on the calling thread until its next call.
const ProfileIndexSnapshot& profile_index_snapshot(const DataDir& data_dir = std::nullopt);

// Called by the store after it wrote an index.
void note_profile_index_changed();

}  // namespace tavrin::hl7
