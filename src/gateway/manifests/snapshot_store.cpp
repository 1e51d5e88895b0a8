#include "gateway/manifests/snapshot_store.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace tavrin::gateway {

namespace fs = std::filesystem;

namespace {

// One lock for every store object of the process: stores are built per request, the folder is
// one.
std::mutex& snapshot_write_lock() {
  static std::mutex lock;
  return lock;
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// The order of ids: by the second they were taken in, then by the number a later snapshot of the
// same second carries ("-2" after none, "-10" after "-9").
struct IdOrder {
  std::string second;
  int64_t sequence = 1;
};

IdOrder id_order(const std::string& id) {
  const size_t dash = id.rfind('-');
  if (dash != std::string::npos && dash + 1 < id.size()) {
    if (const auto number = platform::parse_integer(std::string_view(id).substr(dash + 1));
        number && *number > 1 && std::to_string(*number) == id.substr(dash + 1)) {
      return {id.substr(0, dash), *number};
    }
  }
  return {id, 1};
}

bool newer(const std::string& a, const std::string& b) {
  const IdOrder left = id_order(a);
  const IdOrder right = id_order(b);
  if (left.second != right.second) return left.second > right.second;
  if (left.sequence != right.sequence) return left.sequence > right.sequence;
  return a > b;
}

size_t list_length(const OrderedJson& manifest, const char* key) {
  if (!manifest.is_object()) return 0;
  const auto it = manifest.find(key);
  return it != manifest.end() && it->is_array() ? it->size() : 0;
}

std::string text_member(const OrderedJson& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

EngineSnapshotStore::EngineSnapshotStore(const platform::Config& config)
    : folder_(fs::path(config.text("DATA_DIR")) / std::string(kSnapshotFolder)) {
  // Made when it can be; a write into a folder that is missing fails on its own.
  try {
    platform::create_private_directories(folder_);
  } catch (const std::system_error&) {
  }
}

bool EngineSnapshotStore::is_safe_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > platform::kMaxStoredNameBytes)
    return false;
  if (id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

std::vector<OrderedJson> EngineSnapshotStore::list() const {
  std::vector<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".json" && it->is_regular_file(error)) {
      ids.push_back(it->path().stem().string());
    }
  }
  std::sort(ids.begin(), ids.end(), newer);
  std::vector<OrderedJson> summaries;
  for (const auto& id : ids) {
    const auto snapshot = platform::read_json_object(folder_ / (id + ".json"));
    if (!snapshot) continue;
    const std::string name = text_member(*snapshot, "name");
    const OrderedJson manifest = snapshot->value("manifest", OrderedJson(nullptr));
    summaries.push_back(OrderedJson{{"id", id},
                                    {"name", name.empty() ? id : name},
                                    {"createdAt", text_member(*snapshot, "createdAt")},
                                    {"channelCount", list_length(manifest, "channels")},
                                    {"routeCount", list_length(manifest, "routes")}});
  }
  return summaries;
}

OrderedJson EngineSnapshotStore::create(const std::string& name, const OrderedJson& manifest) {
  const std::lock_guard lock(snapshot_write_lock());
  const platform::TimePoint now = platform::Clock::now();
  const std::string second = platform::format_utc(now, "%Y%m%dT%H%M%SZ");
  std::string id = second;
  std::error_code error;
  // A snapshot of the same second already stands there: the new one takes the next number.
  for (int sequence = 2; fs::exists(folder_ / (id + ".json"), error); ++sequence) {
    id = second + "-" + std::to_string(sequence);
  }
  OrderedJson snapshot = OrderedJson::object();
  snapshot["id"] = id;
  snapshot["name"] = name.empty() ? "Snapshot " + id : name;
  snapshot["createdAt"] = platform::utc_iso(now);
  snapshot["manifest"] = manifest;
  // The folder the constructor could not make (a full disk, say) fails here for its own reason.
  platform::create_private_directories(folder_);
  platform::write_file_atomic(folder_ / (id + ".json"), platform::to_json_file_text(snapshot),
                              kOwnerOnly);
  return snapshot;
}

std::optional<OrderedJson> EngineSnapshotStore::get(std::string_view id) const {
  if (!is_safe_id(id)) return std::nullopt;
  const fs::path file = folder_ / (std::string(id) + ".json");
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  return platform::read_json_object(file);
}

}  // namespace tavrin::gateway
