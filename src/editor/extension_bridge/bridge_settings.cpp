/*
 * Loads, cleans and saves the bridge's settings, and converts between extension ids and browser
 * Origins. Values pass through the same small readers on load and on save, so a file edited by
 * hand and an API request end up under the same limits. Bad values are replaced, clamped or
 * dropped instead of raising an error. A save overlays the given keys on the stored object under
 * the lock and answers from what it wrote.
 */
#include "editor/extension_bridge/bridge_settings.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::editor {

using platform::Config;
using platform::Json;

namespace {

constexpr std::array<std::string_view, 3> kExtensionSchemes = {
    "chrome-extension://", "moz-extension://", "safari-web-extension://"};

// An empty DATA_DIR counts as unset; joined to the file name it would give a path relative to the
// working directory.
std::optional<std::filesystem::path> settings_file(const Config& config) {
  if (!config.has("DATA_DIR")) return std::nullopt;
  const std::string dir = config.text("DATA_DIR");
  if (dir.empty()) return std::nullopt;
  return std::filesystem::path(dir) / kBridgeSettingsFileName;
}

// The stored object, kept sorted so that the rewritten file lists its keys in order.
Json read_stored(const std::filesystem::path& file) {
  return Json(platform::read_json_object_file(file));
}

// Takes whole JSON numbers only: 7651.0 and "7651" give none, and the caller then uses its
// default.
std::optional<int64_t> whole(const OrderedJson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  }
  return std::nullopt;
}

// Out of range means the default, not the nearest bound: 0 and 70000 both become 7651.
int port_of(const OrderedJson& value) {
  const auto n = whole(value);
  return n && *n >= 1 && *n <= 65535 ? static_cast<int>(*n) : kBridgeDefaultPort;
}

// Unlike the port, an out-of-range cap is clamped: 1000 becomes 65536, and 1 GiB becomes 512 MiB.
// Only a value that is no whole number gives the 64 MiB default.
int64_t cap_of(const OrderedJson& value) {
  const auto n = whole(value);
  if (!n) return kBridgeDefaultMaxMessageBytes;
  return std::clamp(*n, kBridgeMinMaxMessageBytes, kBridgeMaxMaxMessageBytes);
}

// Drops blank entries but keeps the others as written, spaces, case and duplicates included;
// `allowed_origins_for` trims and lower-cases them on use.
std::vector<std::string> ids_of(const OrderedJson& value) {
  std::vector<std::string> ids;
  if (!value.is_array()) return ids;
  for (const auto& item : value) {
    std::string id = platform::json_as_text(item);
    if (!platform::trim(id).empty()) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> digests_of(const OrderedJson& value) {
  std::vector<std::string> digests;
  if (!value.is_array()) return digests;
  for (const auto& item : value) {
    std::string digest = platform::trim(platform::json_as_text(item));
    if (!digest.empty()) digests.push_back(std::move(digest));
  }
  // New digests are appended, so the front holds the oldest: of 18 entries the first two go and
  // the last 16 stay.
  if (digests.size() > kBridgeSecretDigestsKept) {
    digests.erase(digests.begin(), digests.end() - kBridgeSecretDigestsKept);
  }
  return digests;
}

BridgeSettings settings_from(const Json& stored_sorted) {
  const OrderedJson stored(stored_sorted);
  BridgeSettings settings;
  settings.enabled = platform::json_truth(platform::json_member(stored, "enabled"));
  // The key is tested first because `[]` on a const object must not be given a missing key.
  // Without the key, the struct's default stands.
  if (stored.contains("port")) settings.port = port_of(stored["port"]);
  if (stored.contains("max_message_bytes")) {
    settings.max_message_bytes = cap_of(stored["max_message_bytes"]);
  }
  settings.allowed_extension_ids = ids_of(platform::json_member(stored, "allowed_extension_ids"));
  settings.pairing_secret_hashes =
      digests_of(platform::json_member(stored, "pairing_secret_hashes"));
  return settings;
}

}  // namespace

// A function-local static is built on first use, even when several threads arrive at once. It
// orders the threads of this process only.
std::recursive_mutex& bridge_settings_lock() {
  static std::recursive_mutex lock;
  return lock;
}

BridgeSettings load_bridge_settings(const Config& config) {
  const auto file = settings_file(config);
  if (!file) return BridgeSettings{};
  return settings_from(read_stored(*file));
}

BridgeSettings save_bridge_settings(const Config& config, const BridgeSettingsChange& change) {
  const auto file = settings_file(config);
  if (!file) {
    throw std::runtime_error(
        "Cannot persist extension bridge settings: DATA_DIR is not configured.");
  }
  std::lock_guard<std::recursive_mutex> guard(bridge_settings_lock());
  // Read inside the lock; a copy read earlier could write back old values over another thread's
  // save.
  Json stored = read_stored(*file);
  if (change.enabled) stored["enabled"] = platform::json_truth(*change.enabled);
  if (change.port) stored["port"] = port_of(*change.port);
  if (change.max_message_bytes) stored["max_message_bytes"] = cap_of(*change.max_message_bytes);
  if (change.allowed_extension_ids && change.allowed_extension_ids->is_array()) {
    stored["allowed_extension_ids"] = ids_of(*change.allowed_extension_ids);
  }
  if (change.pairing_secret_hashes && change.pairing_secret_hashes->is_array()) {
    stored["pairing_secret_hashes"] = digests_of(*change.pairing_secret_hashes);
  }
  // On a first save the directory may not exist yet, and the write needs it.
  platform::create_private_directories(file->parent_path());
  platform::write_file_atomic(*file, platform::to_json_file_text(stored));
  // Answers from the object just written, so a later save by another thread cannot slip into this
  // answer.
  return settings_from(stored);
}

// A stored id does not say which browser it belongs to, so it yields one Origin per scheme: two
// ids give six entries.
std::vector<std::string> allowed_origins_for(const std::vector<std::string>& ids) {
  std::vector<std::string> origins;
  for (const auto& raw : ids) {
    const std::string id = platform::to_lower(platform::trim(raw));
    if (id.empty()) continue;
    for (const auto scheme : kExtensionSchemes) origins.push_back(std::string(scheme) + id);
  }
  return origins;
}

std::optional<std::string> extension_id_from_origin(std::string_view origin) {
  const std::string lowered = platform::to_lower(platform::trim(origin));
  for (const auto scheme : kExtensionSchemes) {
    // Accepts the scheme at position 0 only, so an ordinary web address that merely contains one
    // is no match.
    if (lowered.rfind(scheme, 0) != 0) continue;
    std::string id = lowered.substr(scheme.size());
    id = id.substr(0, id.find('/'));
    if (id.empty()) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// The secret is hashed exactly as given, without trimming, so one extra space makes a different
// digest.
std::string repair_secret_digest(std::string_view secret) {
  return platform::hex_encode(platform::sha256(secret));
}

}  // namespace tavrin::editor
