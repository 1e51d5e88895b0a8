// `EngineSnapshotStore`: named copies of the engine configuration as files in the folder
// "interface-engine-snapshots" of the data directory, one "{id}.json" per snapshot, written once
// and never rewritten. Files hold credentials as stored (a restore writes them back), so each is
// created readable by the owner alone.
//
// Built per request over the configuration. Creations take one process-wide lock, so two
// snapshots made in the same second get distinct ids ("{second}", then "{second}-2", ...) and
// never overwrite each other; reads take no lock, since a file is there whole or not at all.
//
// An id names a file directly inside the folder: an empty id, ".", "..", or one holding anything
// but letters, digits, ".", "-" and "_" is not found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::gateway {

using platform::OrderedJson;

inline constexpr std::string_view kSnapshotFolder = "interface-engine-snapshots";

class EngineSnapshotStore {
 public:
  // Creates the folder with its parents.
  explicit EngineSnapshotStore(const platform::Config& config);

  // The summaries {id, name, createdAt, channelCount, routeCount}, newest first; files that
  // cannot be read or parsed are left out.
  std::vector<OrderedJson> list() const;
  // Writes and gives a new `EngineSnapshot` {id, name, createdAt, manifest}; `name` empty gives
  // "Snapshot {id}". Throws std::system_error when the file cannot be written.
  OrderedJson create(const std::string& name, const OrderedJson& manifest);
  // The stored snapshot; none when there is no such file or the id is unsafe.
  std::optional<OrderedJson> get(std::string_view id) const;

  static bool is_safe_id(std::string_view id);

 private:
  std::filesystem::path folder_;
};

}  // namespace tavrin::gateway
