// `ExtensionBridgeService` (registry name "extension_bridge"): the loopback WebSocket server
// through which the companion browser extension hands a message to the desktop editor and
// receives the edited message back.
//
// It owns the two loopback servers (127.0.0.1 and ::1, each with its accept thread), the reaper
// thread, the pending edits, the active connection count and the pairing window. Trust in
// extensions lives in the settings file (bridge_settings.h): the allow-list, and the digests of
// the repair secrets. The WebSocket conversation itself is bridge_connection.cpp.
//
// A pending edit belongs to the connection that opened it: the editor addresses it by a key that
// is unique in the bridge, an extension reusing another connection's request id gets an edit of
// its own under a new key, and a result goes to the opening connection, or, once that connection
// has closed, to the next connection of the same extension Origin.
//
// Threads: "hl7-extension-bridge" and "hl7-extension-bridge-ipv6" accept connections, one thread
// per connection runs its HTTP request and WebSocket loop, "hl7-extension-bridge-reaper" expires
// edits, and request threads of the editor routes call the public operations. The bridge lock
// (`mutex_`, re-entrant) guards the servers, the port, the pending map, the active count and the
// pairing deadline; the settings lock guards the settings file. The two are never held together,
// and no socket is written under either. Message text is never written to a log or audit row.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "editor/extension_bridge/bridge_settings.h"
#include "platform/config.h"
#include "platform/event_broadcaster.h"
#include "platform/json_text.h"
#include "platform/thread_annotations.h"

namespace Poco::Net {
class Socket;
class StreamSocket;
}  // namespace Poco::Net

namespace tavrin::editor {

using BridgeClock = std::function<std::chrono::steady_clock::time_point()>;

struct BridgeOptions {
  // The first of the ten ports tried after the configured one.
  int base_port = kBridgeDefaultPort;
  std::chrono::milliseconds reaper_interval{std::chrono::seconds(30)};
  // A WebSocket that has sent nothing for this long is pinged...
  std::chrono::milliseconds ping_interval{std::chrono::seconds(20)};
  // ...and closed when nothing at all comes back within this time of the ping.
  std::chrono::milliseconds pong_timeout{std::chrono::seconds(10)};
  // A connection must have sent its whole opening request within this time of being accepted.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
  // The message text of all pending edits together (their returned results included); a bound
  // below the message cap of the settings counts as that cap, so one message of the largest
  // allowed size always fits when nothing else is pending.
  int64_t max_pending_bytes = 256LL * 1024 * 1024;
  // The monotonic clock of pending edits, the pairing window, the open-rate window, the pings and
  // the handshake deadline.
  BridgeClock clock;
};

inline constexpr int kBridgePortsTried = 10;
inline constexpr int kBridgeMaxConnections = 8;
inline constexpr size_t kBridgeMaxPendingEdits = 64;
inline constexpr std::chrono::seconds kBridgePendingTtl{300};
inline constexpr int kBridgeDefaultPairingWindow = 120;
inline constexpr int kBridgeMinPairingWindow = 15;
inline constexpr int kBridgeMaxPairingWindow = 600;

// Why a new pending edit was not stored.
enum class BridgeOpenRefusal { none, too_many_edits, too_many_bytes, stopped };

struct BridgeOpenOutcome {
  std::string key;  // the key the editor addresses the edit by, when stored
  BridgeOpenRefusal refusal = BridgeOpenRefusal::none;
};

// One result taken for delivery to a connection.
struct BridgeDelivery {
  std::string request_id;  // the extension's own id of the request
  std::string hl7;
  OrderedJson origin;  // the page object sent with the request
  bool committed = true;
};

class ExtensionBridgeService {
 public:
  using Outcome = std::pair<bool, std::string>;

  ExtensionBridgeService(std::shared_ptr<const platform::Config> config,
                         std::shared_ptr<platform::EventBroadcaster> broadcaster,
                         BridgeOptions options = {});
  // Stops the servers, closes open connections and waits for their threads.
  ~ExtensionBridgeService();
  ExtensionBridgeService(const ExtensionBridgeService&) = delete;
  ExtensionBridgeService& operator=(const ExtensionBridgeService&) = delete;

  const platform::Config& config() const { return *config_; }
  const BridgeOptions& options() const { return options_; }

  bool is_running() const;
  // WebSocket connections open (or being opened) now.
  int active_connections() const;
  std::optional<int> current_port() const;
  // {"pairing", "pairing_remaining_seconds" (rounded up, 0 when closed), "running"}; clears a
  // deadline that has passed.
  OrderedJson pairing_status();
  // The window (read as a whole number, 120 when it cannot be, clamped to 15..600) opens only
  // while running, replacing any open window.
  OrderedJson open_pairing(const OrderedJson& window_seconds);
  OrderedJson cancel_pairing();

  // Binds the given port (none or 0: none), else the first free of the ten ports from the base
  // port upwards, on 127.0.0.1, then the same port on ::1 when it can.
  Outcome start(std::optional<int> port);
  // Ends the accept loops, drops every pending edit and closes every connection of the run: a
  // WebSocket with the close code 1001 (going away) once its loop sees the stop, a connection
  // still in its handshake at once, and whatever is left after 5 seconds by force.
  Outcome stop();

  // {"request_id", "hl7", "origin"} of a pending edit, or none.
  std::optional<OrderedJson> get_pending(const std::string& request_id) const;
  // Stores the editor's result; false when the id is not pending. A second return before the
  // delivery replaces the first.
  bool submit_edited_hl7(const std::string& request_id, const std::string& hl7, bool committed);
  // Drops every edit opened more than 300 seconds ago; gives how many. The reaper calls it every
  // interval.
  size_t reap_expired();

  // ---- Used by the WebSocket protocol -------------------------------------------------------

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // Trust on first use: pairs the Origin's extension id while the window is open, closing the
  // window at once. The id, or none.
  std::optional<std::string> pair_origin(const std::string& origin);
  // Adds an extension id to the allow-list unless an entry equals it in any case.
  void allow_extension_id(const std::string& id);
  // A new repair secret: its digest is stored (the last 16 kept), the secret itself never.
  std::string mint_repair_secret();
  // Whether the text's digest equals a stored one, comparing every digest in constant time.
  bool matches_repair_secret(const OrderedJson& secret) const;
  // Whether the bridge is still running the run a connection was accepted in.
  bool serving(uint64_t run) const;
  // Marks the connection on this socket as past its opening request, so that the handshake
  // deadline no longer applies to it; gives the run it was accepted in (0 when unknown).
  uint64_t connection_admitted(const Poco::Net::Socket& socket);
  // Counts a connection as active; false when 8 already are (then audited).
  bool reserve_connection();
  // The connection's edits become unclaimed and it stops counting as active.
  void release_connection(uint64_t connection_id);
  uint64_t next_connection_id();
  // Stores a new pending edit opened by a connection of the run, unless the run has ended, 64 are
  // pending, or the text would take the pending edits past their total bytes (the options'
  // bound, or the message cap when that is larger). Gives the key by which the editor addresses
  // it: the extension's request id, unless another connection's edit is pending under that id.
  BridgeOpenOutcome create_pending(uint64_t connection_id, uint64_t run,
                                   const std::string& ext_origin, const std::string& request_id,
                                   const std::string& hl7, const OrderedJson& page_origin,
                                   int64_t message_cap);
  // Takes the ready results of the connection's own edits (removing their keys from `own_keys`)
  // and, for a connection holding a token with an Origin, those of unclaimed edits of the same
  // Origin.
  std::vector<BridgeDelivery> take_ready(uint64_t connection_id, const std::string& ext_origin,
                                         bool has_token, std::vector<std::string>& own_keys);
  void audit(std::string_view action, const OrderedJson& details) const;
  void publish(OrderedJson event) const;

 private:
  struct PendingEdit;
  struct Server;

  struct ConnectionSocket;

  OrderedJson pairing_status_locked();
  // Cuts the connections accepted more than the handshake time ago that have not sent their
  // whole opening request; the accept loops call it on every turn.
  void close_stalled_handshakes();
  // Closes the connections of a run that has stopped; see stop().
  void close_connections(uint64_t run);
  friend class BridgeServerAccess;

  std::shared_ptr<const platform::Config> config_;
  std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  BridgeOptions options_;
  BridgeClock clock_;

  mutable std::recursive_mutex mutex_;  // the bridge lock
  std::unique_ptr<Server> ipv4_;
  std::unique_ptr<Server> ipv6_;
  std::optional<int> port_;
  uint64_t run_ = 0;  // the current run of the servers, 0 while stopped
  uint64_t last_run_ = 0;
  std::map<std::string, std::shared_ptr<PendingEdit>> pending_;
  int active_connections_ = 0;
  uint64_t last_connection_id_ = 0;
  std::optional<std::chrono::steady_clock::time_point> pairing_deadline_;
  std::thread reaper_;
  std::shared_ptr<bool> reaper_stop_ GUARDED_BY(reaper_mutex_);
  platform::Mutex reaper_mutex_;
  std::condition_variable reaper_wake_;

  // Connection threads and their sockets, so that the service never goes away under them: its
  // destructor shuts the sockets down and waits for the threads. Also how a stop and the
  // handshake deadline reach connections.
  platform::Mutex threads_mutex_;
  std::condition_variable threads_done_;
  int connection_threads_ GUARDED_BY(threads_mutex_) = 0;
  uint64_t last_socket_id_ GUARDED_BY(threads_mutex_) = 0;
  std::map<uint64_t, std::unique_ptr<ConnectionSocket>> sockets_ GUARDED_BY(threads_mutex_);
};

}  // namespace tavrin::editor
