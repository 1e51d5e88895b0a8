// The MLLP listeners and their registry. Each running listener has one accept thread, which wakes
// every second to notice a stop, and one thread per connection, at most `max_connections` at
// once (a connection thread stays a few seconds after its connection to take the next one); a
// connection carries any number of messages, each answered in order by one
// acknowledgement. What a message means is decided by the inbound
// handler installed by the application; what an audit row is, by its audit hook. Without either,
// a listener still answers every message with an accepting acknowledgement and audits nothing.
//
// Locks: the registry lock is held by `start` across the bind and by `stop` across the wake-up,
// the bounded wait for the accept thread and the removal; the wait for the messages a stopped
// listener is still handling comes after, without it. The listener log has a lock of its own
// and is never written under the registry lock, so a thread that logs while a stop waits is never
// held up by it.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/mllp/mllp.h"
#include "platform/event_broadcaster.h"
#include "platform/thread_annotations.h"

namespace Poco::Net {
class ServerSocket;
}  // namespace Poco::Net

namespace tavrin::engine {

// The peer of a connection: its IP text and port.
struct PeerAddress {
  std::string ip;
  int port = 0;
};

inline constexpr size_t kDefaultMaxListenerConnections = 1000;
// The listening socket's queue of connections not yet accepted.
inline constexpr int kListenBacklog = 1024;
// The pause after an accept that failed for want of resources before the next accept.
inline constexpr int kAcceptRetryPauseMs = 100;
// How long a connection thread waits for another connection before it ends.
inline constexpr int kIdleConnectionThreadSeconds = 5;
// The bytes each connection may buffer for an unfinished message outside the listeners' shared
// budget (ListenerLimits::max_buffered_bytes), so that the usual small messages never wait on it.
inline constexpr size_t kUnbudgetedBufferBytes = 64 * 1024;

// One listener as reported.
struct ListenerStatus {
  std::string host;
  int port = 0;
  bool running = false;
  OrderedJson to_json() const;  // {"host", "port", "running"}
};

// (message text, peer, listener port, channel) -> acknowledgement text, or none for the default
// one. The handler is given the received message as the listener read it: UTF-8 text with the
// character set it was read in, or the bytes as received with the reason they cannot be read;
// and the channel the listener was started for, none for a listener started by port alone.
// Its answer is UTF-8 text, written back in the message's character set.
using InboundHandler = std::function<std::optional<std::string>(
    const hl7::ReceivedText&, const PeerAddress&, int, std::optional<int64_t>)>;
// (action, detail).
using AuditHook = std::function<void(const std::string&, const std::string&)>;

// Bounds on what one accepted connection may cost.
struct ListenerLimits {
  // Bytes buffered for one message; a connection that goes past it is closed without a reply.
  // The buffer grows by doubling but never past this, so a message costs at most this much.
  size_t max_message_bytes = kDefaultMaxMllpMessageBytes;
  // How long a connection may stay silent before the end byte arrives; it is then closed without
  // a reply. Also bounds the write of the acknowledgement.
  double read_timeout_seconds = 30.0;
  // How long one message may take from its first byte to its end byte, however often its bytes
  // come; it is then closed without a reply.
  double message_timeout_seconds = 120.0;
  // Bytes that the unfinished messages of all connections of all listeners hold together beyond
  // the first kUnbudgetedBufferBytes of each; a connection whose message would need more is
  // closed without a reply and a line is logged.
  size_t max_buffered_bytes = 256 * 1024 * 1024;
  // Connections one listener serves at once; an accepted connection beyond them is closed at once.
  size_t max_connections = kDefaultMaxListenerConnections;
  // How long a stop waits for the messages its listener had already read to be handled; one
  // still under way then goes on, and a line is logged.
  double drain_timeout_seconds = 30.0;
};

// The in-memory ring of listener lines, newest first, with a lock of its own.
class ListenerLog {
 public:
  explicit ListenerLog(size_t max_lines) : max_lines_(max_lines) {}
  void append(std::string line);
  std::vector<std::string> lines() const;

 private:
  const size_t max_lines_;
  mutable platform::Mutex mutex_;
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
};

class ListenerManager;
struct ListenerShared;

// One running listener. Created and owned by the manager's registry. A listener started for a
// channel hands every message to the handler with that channel, and once stopped refuses the
// messages it still reads with an AE saying the channel is not deployed.
class MLLPServer : public std::enable_shared_from_this<MLLPServer> {
 public:
  MLLPServer(std::string host, int port, std::shared_ptr<ListenerShared> shared,
             std::optional<int64_t> channel_id = std::nullopt);
  ~MLLPServer();
  MLLPServer(const MLLPServer&) = delete;
  MLLPServer& operator=(const MLLPServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::optional<int64_t>& channel_id() const { return channel_id_; }
  bool running() const { return running_.load(); }

  // Binds (IPv4, address reuse, backlog kListenBacklog) and starts the accept thread. Throws
  // std::runtime_error with the socket error's text when binding or listening fails.
  void start();
  // Clears `running` (no message starts being handled after it), wakes the accept thread, waits
  // for it at most STOP_JOIN_TIMEOUT_SECONDS and closes the listening socket, so that the port
  // can be bound again at once.
  void stop();
  // After `stop`: waits for the messages already being handled, at most the limits'
  // `drain_timeout_seconds`. Called without the registry lock, since a message being handled
  // may ask the manager for its listeners (a forward into another channel's listener).
  void drain();
  // After `stop`: waits, until `until` at most, for the connections being served to end (each
  // ends once the message it is reading or handling is answered); whether they all ended.
  bool wait_for_connections(std::chrono::steady_clock::time_point until) const;
  // After `stop`: waits, until `until` at most, for its connection threads to end (an idle one
  // ends as soon as it sees the stop); whether they all ended.
  bool wait_for_threads(std::chrono::steady_clock::time_point until) const;
  ListenerStatus status() const;

 private:
  void serve();
  // Hands the accepted connection to an idle connection thread, or starts one.
  void dispatch_client(Poco::Net::StreamSocket socket, PeerAddress peer);
  // A connection thread: serves its first connection, then the ones handed to it while it is
  // idle, and ends after kIdleConnectionThreadSeconds without one or when the listener stops.
  void connection_thread(Poco::Net::StreamSocket socket, PeerAddress peer);
  void handle_client(Poco::Net::StreamSocket socket, PeerAddress peer);
  std::string resolve_response(const hl7::ReceivedText& message, const PeerAddress& peer);
  // The AE for a message read once the listener was stopped.
  std::string refusal(const hl7::ReceivedText& message, const PeerAddress& peer);
  // Counts a message as being handled; false once the listener is stopped.
  bool admit();
  void finish_one();
  void wake_accept();
  void report(const std::string& action, const std::string& detail);
  void close_listening_socket();

  const std::string host_;
  const int port_;
  const std::optional<int64_t> channel_id_;
  std::shared_ptr<ListenerShared> shared_;
  std::atomic<bool> running_{false};
  std::unique_ptr<Poco::Net::ServerSocket> socket_ GUARDED_BY(socket_mutex_);
  platform::Mutex socket_mutex_;
  std::optional<std::shared_future<void>> accept_done_;
  std::atomic<std::thread::id> accept_thread_id_{};
  std::atomic<size_t> open_connections_{0};  // connections being served
  std::atomic<size_t> live_threads_{0};      // connection threads not yet ended

  // Admission of read messages: closed by `stop`, and the messages admitted before it, which
  // `drain` waits for.
  platform::Mutex flight_mutex_;
  std::condition_variable flight_done_;
  bool admitting_ GUARDED_BY(flight_mutex_) = true;
  size_t in_flight_ GUARDED_BY(flight_mutex_) = 0;

  // Connection threads waiting for a connection, and the connections handed to them, so that
  // connection-per-message senders do not cost a thread start per message.
  platform::Mutex idle_mutex_;
  std::condition_variable handed_;
  size_t idle_threads_ GUARDED_BY(idle_mutex_) = 0;
  std::deque<std::pair<Poco::Net::StreamSocket, PeerAddress>> handed_over_ GUARDED_BY(idle_mutex_);
};

class ListenerManager {
 public:
  ListenerManager(std::string host, std::shared_ptr<platform::EventBroadcaster> broadcaster,
                  size_t max_log_lines = 250, ListenerLimits limits = {});
  // Stops every listener still registered, so no accept thread outlives the manager.
  ~ListenerManager();
  ListenerManager(const ListenerManager&) = delete;
  ListenerManager& operator=(const ListenerManager&) = delete;

  void set_inbound_handler(InboundHandler handler);
  void set_audit_hook(AuditHook hook);
  // Calls the hook when one is installed.
  void audit(const std::string& action, const std::string& detail);

  // The listener log: a new line goes to the front; never takes the registry lock.
  void append_log(std::string line);
  std::vector<std::string> logs() const;

  // One entry per registered listener, in registration order.
  std::vector<ListenerStatus> status() const;
  // True when a listener is registered under (host, port) or under any key with that port.
  bool is_listening(int port, std::optional<std::string_view> host = std::nullopt) const;
  // (true, "started"), or (false, "Listener already running on this port."), or
  // (false, "Listener failed to start on {host}:{port}: {error}").
  std::pair<bool, std::string> start(int port, std::optional<std::string_view> host = std::nullopt);
  // (true, "stopped") or (false, "No listener is running on this port."). A listener registered
  // under another host but the same port is stopped too.
  std::pair<bool, std::string> stop(int port, std::optional<std::string_view> host = std::nullopt);
  // A channel's listener is started and stopped under the channel's id, so that a stop finds
  // the port the listener really runs on even after the channel's stored port has changed.
  // `start_for_channel` answers as `start`; when the channel's own listener already runs on that
  // port it answers (true, "started") and changes nothing, and when it runs on another port it is
  // stopped once the new one is bound (a failed start leaves it running). A stop (here and in
  // `stop` and `stop_for_channel`) returns once the messages the listener had already read are
  // handled, within the limits' `drain_timeout_seconds`; later ones are refused.
  std::pair<bool, std::string> start_for_channel(
      int64_t channel_id, int port, std::optional<std::string_view> host = std::nullopt);
  // (true, "stopped") once the channel's listener is stopped and its port released, or
  // (false, "No listener is running for this channel.").
  std::pair<bool, std::string> stop_for_channel(int64_t channel_id);
  // The end of the process: every listener stops taking connections, then the messages already
  // read are answered; waits until `until` at most for their connections to end. The listeners
  // stay registered (as stopped), since nothing deploys them again in this process.
  void wind_down(std::chrono::steady_clock::time_point until);
  // The port of the listener running for the channel, if one is.
  std::optional<int> channel_port(int64_t channel_id) const;
  // Removes the registration whose value is that very listener.
  void deregister(const MLLPServer* listener);

  // Publishes "message_received", logs the receipt and returns the inbound handler's answer
  // (none without a handler).
  std::optional<std::string> handle_inbound(const hl7::ReceivedText& message,
                                            const PeerAddress& peer, int listener_port,
                                            std::optional<int64_t> channel_id = std::nullopt);

  const std::string& host() const;
  const ListenerLimits& limits() const;
  // The bytes now taken from the shared budget of unfinished messages.
  size_t buffered_bytes() const;

 private:
  std::string normalize_host(std::optional<std::string_view> host) const;
  std::shared_ptr<ListenerShared> shared_;
};

}  // namespace tavrin::engine
