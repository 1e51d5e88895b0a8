// The extension bridge's settings file, `extension_bridge_settings.json` in the data directory:
// whether the bridge runs, its port, the message size cap, the allow-list of browser-extension
// ids and the digests of the repair secrets handed to extensions (never the secrets).
//
// The file is read afresh at every call and rewritten whole through the atomic rewrite, keys
// sorted, keys this component does not know kept. Every read-modify-write holds the settings
// lock, which is re-entrant so that pairing and minting can hold it across their read and the
// save. Readers take no lock: the atomic rewrite never shows a half-written file.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config.h"
#include "platform/json_text.h"

namespace tavrin::editor {

using platform::OrderedJson;

inline constexpr std::string_view kBridgeSettingsFileName = "extension_bridge_settings.json";
inline constexpr int kBridgeDefaultPort = 7651;
inline constexpr int64_t kBridgeDefaultMaxMessageBytes = 64LL * 1024 * 1024;
inline constexpr int64_t kBridgeMinMaxMessageBytes = 64LL * 1024;
inline constexpr int64_t kBridgeMaxMaxMessageBytes = 512LL * 1024 * 1024;
inline constexpr size_t kBridgeSecretDigestsKept = 16;

// The settings with the read rules applied.
struct BridgeSettings {
  bool enabled = false;
  int port = kBridgeDefaultPort;
  int64_t max_message_bytes = kBridgeDefaultMaxMessageBytes;
  std::vector<std::string> allowed_extension_ids;
  std::vector<std::string> pairing_secret_hashes;  // oldest first, at most 16
};

// A save of some keys; an absent member leaves the stored key as it is.
struct BridgeSettingsChange {
  std::optional<OrderedJson> enabled;                // by its JSON truth
  std::optional<OrderedJson> port;                   // by the read rule
  std::optional<OrderedJson> max_message_bytes;      // by the read rule
  std::optional<OrderedJson> allowed_extension_ids;  // only when a list
  std::optional<OrderedJson> pairing_secret_hashes;  // only when a list
};

// Serialises every read-modify-write of the file.
std::recursive_mutex& bridge_settings_lock();

// The settings; a missing, unreadable or non-object file (or no DATA_DIR) reads as the defaults.
BridgeSettings load_bridge_settings(const platform::Config& config);
// Under the settings lock: reads the stored object, replaces each given key (cleaned by the read
// rules, so an invalid port is stored as 7651), writes the file whole and answers the settings.
// Throws std::runtime_error without a DATA_DIR and std::system_error when it cannot write.
BridgeSettings save_bridge_settings(const platform::Config& config,
                                    const BridgeSettingsChange& change);

// "chrome-extension://", "moz-extension://" and "safari-web-extension://" followed by each id,
// trimmed and lower-cased; blank ids give nothing.
std::vector<std::string> allowed_origins_for(const std::vector<std::string>& ids);
// The extension id of a browser-extension Origin (trimmed, lower-cased, up to the first "/"),
// or none for any other Origin.
std::optional<std::string> extension_id_from_origin(std::string_view origin);
// The stored form of a repair secret: SHA-256 of its bytes, 64 lower-case hexadecimal digits.
std::string repair_secret_digest(std::string_view secret);

}  // namespace tavrin::editor
