/*
 * Runs the loopback listeners of the bridge, a thread per connection, and the store of edits that
 * wait for the editor. `start` binds the sockets and launches the accept threads and a reaper;
 * `stop` undoes this in a fixed order. An edit enters through `create_pending`, is read with
 * `get_pending`, answered with `submit_edited_hl7` and collected with `take_ready`. `mutex_`
 * guards run state, pairing and edits, `threads_mutex_` the sockets and thread count, and the
 * settings lock the file. A run number tells connections of a stopped run from those of the next.
 */
#include "editor/extension_bridge/extension_bridge_service.h"

#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>

#include "editor/extension_bridge/bridge_connection.h"
#include "platform/crypto.h"
#include "platform/repositories/base.h"
#include "platform/text.h"

namespace tavrin::editor {

using platform::OrderedJson;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kIpv4Loopback = "127.0.0.1";
constexpr const char* kIpv6Loopback = "::1";
constexpr const char* kThreadName = "hl7-extension-bridge";
constexpr const char* kIpv6ThreadName = "hl7-extension-bridge-ipv6";
constexpr const char* kReaperThreadName = "hl7-extension-bridge-reaper";
// Connections being answered at once (8 of them may be WebSockets); more are closed unanswered,
// so a flood of connects cannot pile up threads.
constexpr int kMaxConnectionThreads = 64;
// How long a stop gives the WebSockets of its run to close themselves before it cuts them.
constexpr std::chrono::seconds kStopGrace{5};

// The system limits thread names to 15 characters; the full name is the one in the comments and
// logs, the system shows its start.
void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Takes integers, booleans, finite floats and numeric strings; other input gives the default. The
// result is clamped, so a window that is too short or too long is adjusted, not refused.
int window_of(const OrderedJson& value) {
  std::optional<int64_t> seconds;
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_boolean()) {
    seconds = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // Clamped before the cast, because converting a double outside the range of int64_t is
    // undefined. 90.7 is cut to 90, and 1e300 becomes 1e9 before the final clamp.
    if (std::isfinite(d)) seconds = static_cast<int64_t>(std::clamp(d, -1e9, 1e9));
  } else if (value.is_string()) {
    seconds = platform::parse_integer(value.get<std::string>());
  }
  const int64_t n = seconds.value_or(kBridgeDefaultPairingWindow);
  return static_cast<int>(std::clamp<int64_t>(n, kBridgeMinPairingWindow, kBridgeMaxPairingWindow));
}

}  // namespace

// One message on its way through the editor, guarded by `mutex_`. It starts not ready, gains a
// result when the editor submits, and leaves the map when it is collected, replaced, expired or
// dropped by a stop.
struct ExtensionBridgeService::PendingEdit {
  // Can differ from the map key, when another connection already uses the id. This one goes back
  // to the extension; the key is what the editor uses.
  std::string request_id;  // the extension's id of the request
  std::string hl7;
  OrderedJson origin;      // the page object
  std::string ext_origin;  // the WebSocket Origin that opened it
  uint64_t owner = 0;      // the opening connection while it is open, else 0
  bool ready = false;
  std::optional<std::string> result;
  bool committed = false;
  Clock::time_point created;

  // Frees the texts at once, even while another shared pointer still holds the edit. It does not
  // touch the map: the caller erases or overwrites the entry.
  void drop() {
    hl7.clear();
    result.reset();
    ready = true;
  }
};

// One loopback listening socket with its accept thread.
struct ExtensionBridgeService::Server {
  Poco::Net::ServerSocket socket;
  std::thread thread;
  std::atomic<bool> stopping{false};
  uint64_t run = 0;  // the run whose connections it accepts

  // The order matters: the flag ends the accept loop, the join waits for it, and only then is the
  // socket closed, so the loop does not poll a closed one. The loop looks at the flag about every
  // 250 ms, so the join can take that long. A server without a thread skips the join.
  void shut_down() {
    stopping = true;
    if (thread.joinable()) thread.join();
    try {
      socket.close();
    } catch (const Poco::Exception&) {
    }
  }
};

// One accepted connection, while its thread runs.
struct ExtensionBridgeService::ConnectionSocket {
  // A POCO socket is a handle on a shared implementation, so this copy and the connection thread's
  // copy are the same connection. That lets another thread cut it.
  Poco::Net::StreamSocket socket;
  uint64_t run = 0;
  Clock::time_point accepted;
  bool admitted = false;  // its opening request has arrived whole
  bool cut = false;       // shut down from outside its thread

  // Call with `threads_mutex_` held, which guards `cut`. It shuts the socket down instead of
  // closing it: a thread blocked on it wakes, and the descriptor stays valid until that thread
  // lets go of it.
  void cut_off() {
    if (cut) return;
    cut = true;
    try {
      socket.shutdown();
    } catch (const Poco::Exception&) {
    }
  }
};

// The accept loop and the connection threads, outside the class so that the header names no
// POCO server type.
class BridgeServerAccess {
 public:
  static void accept_loop(ExtensionBridgeService& service, ExtensionBridgeService::Server& server,
                          const std::string& name) {
    name_this_thread(name);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // One request per connection, so the thread ends with its exchange instead of waiting for
    // another request.
    params->setKeepAlive(false);
    // Limits each single wait on the socket. The total time a handshake may take is bounded by
    // `close_stalled_handshakes`.
    params->setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers = make_bridge_handler_factory(service);
    while (!server.stopping) {
      try {
        // Runs on every pass, also when nobody connects, because the poll below gives up after 250
        // ms. The same limit makes the loop notice `stopping` soon.
        service.close_stalled_handshakes();
        if (!server.socket.poll(Poco::Timespan(0, 250000), Poco::Net::Socket::SELECT_READ)) {
          continue;
        }
        Poco::Net::StreamSocket client = server.socket.acceptConnection();
        spawn(service, server.run, std::move(client), params, handlers);
      } catch (const std::exception&) {
        // A failed accept (a peer gone before it was taken, no descriptors left) is passing;
        // pause briefly so that a persistent failure does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

 private:
  static void spawn(ExtensionBridgeService& service, uint64_t run, Poco::Net::StreamSocket client,
                    Poco::Net::HTTPServerParams::Ptr params,
                    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers) {
    uint64_t id = 0;
    const auto accepted = service.clock_();
    {
      platform::MutexLock guard(service.threads_mutex_);
      if (service.connection_threads_ >= kMaxConnectionThreads) {
        client.close();
        return;
      }
      // Counted here and not in the new thread, so that the destructor cannot find a count of zero
      // while a thread is still starting.
      ++service.connection_threads_;
      id = ++service.last_socket_id_;
      auto entry = std::make_unique<ExtensionBridgeService::ConnectionSocket>();
      entry->socket = client;
      entry->run = run;
      entry->accepted = accepted;
      service.sockets_[id] = std::move(entry);
    }
    // The thread is detached and may outlive the accept loop, so it copies the socket handle and
    // both counted pointers. The service is held by reference, which is why its destructor has to
    // wait.
    std::thread([&service, client, id, params, handlers]() {
      name_this_thread("hl7-bridge-conn");
      try {
        Poco::Net::HTTPServerConnection connection(client, params, handlers);
        connection.run();
      } catch (...) {
        // A connection's failure ends that connection only.
      }
      // The last touch of the service: its destructor waits for this count.
      platform::MutexLock guard(service.threads_mutex_);
      service.sockets_.erase(id);
      --service.connection_threads_;
      // Notified with the mutex still held. If it were released first, the destructor could see a
      // count of zero and destroy the condition variable before this call.
      service.threads_done_.notify_all();
    }).detach();
  }
};

// Opens no socket and starts no thread; that is left to `start`. Members are initialised in the
// order of their declaration, so `options_` must be declared before `clock_`, which reads it.
ExtensionBridgeService::ExtensionBridgeService(
    std::shared_ptr<const platform::Config> config,
    std::shared_ptr<platform::EventBroadcaster> broadcaster, BridgeOptions options)
    : config_(std::move(config)),
      broadcaster_(std::move(broadcaster)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : BridgeClock([] { return Clock::now(); })) {
  // A peer that leaves while a frame is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

// `stop` deals with the current run. Connections that outlasted its grace periods are cut here,
// and the wait has no time limit, because their threads still use this object.
ExtensionBridgeService::~ExtensionBridgeService() {
  stop();
  platform::MutexLock lock(threads_mutex_);
  for (auto& [id, connection] : sockets_) connection->cut_off();
  threads_done_.wait(lock.native(),
                     [this]() REQUIRES(threads_mutex_) { return connection_threads_ == 0; });
}

bool ExtensionBridgeService::is_running() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // The IPv4 listener alone decides whether the bridge runs, since the IPv6 one is optional.
  return ipv4_ != nullptr;
}

int ExtensionBridgeService::active_connections() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return active_connections_;
}

std::optional<int> ExtensionBridgeService::current_port() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return port_;
}

// The caller must hold `mutex_`. No timer closes the pairing window: a deadline that has passed is
// cleared when the status is next read, so a read can change state.
OrderedJson ExtensionBridgeService::pairing_status_locked() {
  int64_t remaining = 0;
  if (pairing_deadline_) {
    const auto left = *pairing_deadline_ - clock_();
    if (left <= Clock::duration::zero()) {
      pairing_deadline_.reset();
    } else {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      // Rounds up to whole seconds: 1500 ms left gives 2499 / 1000 = 2, and 1 ms gives 1.
      remaining = (ms + 999) / 1000;
    }
  }
  OrderedJson status = OrderedJson::object();
  status["pairing"] = pairing_deadline_.has_value();
  status["pairing_remaining_seconds"] = remaining;
  status["running"] = ipv4_ != nullptr;
  return status;
}

OrderedJson ExtensionBridgeService::pairing_status() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return pairing_status_locked();
}

OrderedJson ExtensionBridgeService::open_pairing(const OrderedJson& window_seconds) {
  const int window = window_of(window_seconds);
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (!ipv4_) {
    OrderedJson status = OrderedJson::object();
    status["pairing"] = false;
    status["pairing_remaining_seconds"] = 0;
    status["running"] = false;
    return status;
  }
  // Replaces an earlier deadline instead of adding to it, so a second call restarts the window and
  // can also shorten it.
  pairing_deadline_ = clock_() + std::chrono::seconds(window);
  return pairing_status_locked();
}

OrderedJson ExtensionBridgeService::cancel_pairing() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  pairing_deadline_.reset();
  return pairing_status_locked();
}

// Tries the wanted port, then the range from the base port, and keeps the first one that binds.
// `mutex_` is held throughout, so two calls cannot both start a run and no status shows a
// half-built one. The caller must read the port from the outcome or `current_port`, as it may not
// be the one asked for.
ExtensionBridgeService::Outcome ExtensionBridgeService::start(std::optional<int> port) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (ipv4_) return {false, "Bridge already running."};

  std::vector<int> candidates;
  if (port && *port != 0) candidates.push_back(*port);
  // Port 0 or none means no preference. The wanted port is left out of the range so that it is not
  // tried twice: with base 7651 and 7652 wanted, the order begins 7652, 7651.
  for (int p = options_.base_port; p < options_.base_port + kBridgePortsTried; ++p) {
    if (!port || p != *port) candidates.push_back(p);
  }
  std::string last_error;
  for (const int candidate : candidates) {
    if (candidate < 1 || candidate > 65535) continue;
    auto server = std::make_unique<Server>();
    try {
      const Poco::Net::SocketAddress address(kIpv4Loopback, static_cast<Poco::UInt16>(candidate));
      // Reuse the address (restarts over TIME_WAIT) but never the port: a port another program
      // listens on must be refused, not shared.
      server->socket.bind(address, true, false);
      server->socket.listen(64);
    } catch (const Poco::Exception& error) {
      last_error = error.displayText();
      continue;
    } catch (const std::exception& error) {
      last_error = error.what();
      continue;
    }
    ipv4_ = std::move(server);
    port_ = candidate;
    // Set before the accept threads start, so that the sockets they take carry this run's number.
    // 0 is kept for a stopped bridge.
    run_ = ++last_run_;
    ipv4_->run = run_;
    ipv4_->thread = std::thread(&BridgeServerAccess::accept_loop, std::ref(*this), std::ref(*ipv4_),
                                std::string(kThreadName));

    // IPv6 is a bonus on the same port number. If "::1" cannot be bound, the failure is audited
    // and the bridge goes on with IPv4 alone.
    auto v6 = std::make_unique<Server>();
    v6->run = run_;
    try {
      const Poco::Net::SocketAddress address(kIpv6Loopback, static_cast<Poco::UInt16>(candidate));
      v6->socket.bind6(address, true, false, true);
      v6->socket.listen(64);
      ipv6_ = std::move(v6);
      ipv6_->thread = std::thread(&BridgeServerAccess::accept_loop, std::ref(*this),
                                  std::ref(*ipv6_), std::string(kIpv6ThreadName));
    } catch (const std::exception& error) {
      // For a POCO exception `what()` gives only the kind of error; `displayText()` adds the
      // details.
      const auto* poco = dynamic_cast<const Poco::Exception*>(&error);
      OrderedJson details = OrderedJson::object();
      details["port"] = candidate;
      details["error"] = platform::utf8_prefix(poco ? poco->displayText() : error.what(), 128);
      audit("EXTENSION_BRIDGE_IPV6_BIND_FAILED", details);
    }

    // Each run has a flag of its own, shared with its reaper. A later start puts a new flag in the
    // member, and the old one stays true for the old thread.
    std::shared_ptr<bool> stop_flag;
    {
      platform::MutexLock reaper_guard(reaper_mutex_);
      reaper_stop_ = std::make_shared<bool>(false);
      stop_flag = reaper_stop_;
    }
    reaper_ = std::thread([this, stop_flag] {
      name_this_thread(kReaperThreadName);
      // The mutex itself, for the wait: under it the thread reads only its own copy of the flag.
      std::unique_lock<std::mutex> lock(reaper_mutex_.native());
      while (!*stop_flag) {
        // Ends after the interval or at once on a stop. The predicate keeps a spurious wake-up
        // from starting a sweep early.
        reaper_wake_.wait_for(lock, options_.reaper_interval, [&] { return *stop_flag; });
        if (*stop_flag) break;
        // `start` takes the reaper mutex while it holds `mutex_`, and `reap_expired` takes
        // `mutex_`. Keeping this lock over the sweep would reverse that order and could deadlock.
        lock.unlock();
        reap_expired();
        lock.lock();
      }
    });

    OrderedJson details = OrderedJson::object();
    details["port"] = candidate;
    audit("EXTENSION_BRIDGE_STARTED", details);
    return {true, "started on 127.0.0.1:" + std::to_string(candidate)};
  }
  return {false, "Could not bind loopback port: " +
                     (last_error.empty() ? "no port available" : last_error)};
}

// Moves the run's state out of the members under `mutex_`, then joins and waits without it,
// because the reaper and the connection threads need that mutex to finish. From the moment it is
// released, status calls report a stopped bridge and the dropped edits can no longer be submitted.
ExtensionBridgeService::Outcome ExtensionBridgeService::stop() {
  std::unique_ptr<Server> v4;
  std::unique_ptr<Server> v6;
  std::optional<int> port;
  std::thread reaper;
  std::vector<std::shared_ptr<PendingEdit>> dropped;
  uint64_t run = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    v4 = std::move(ipv4_);
    v6 = std::move(ipv6_);
    port = std::exchange(port_, std::nullopt);
    run = std::exchange(run_, 0);
    reaper = std::move(reaper_);
    pairing_deadline_.reset();
    for (auto& [key, edit] : pending_) {
      edit->drop();
      dropped.push_back(edit);
    }
    pending_.clear();
  }
  {
    platform::MutexLock reaper_guard(reaper_mutex_);
    // Set under the reaper's mutex, so the change cannot fall between the reaper's test of the
    // flag and its wait, where the wake-up would be lost.
    if (reaper_stop_) *reaper_stop_ = true;
  }
  reaper_wake_.notify_all();
  if (reaper.joinable()) reaper.join();
  if (v6) v6->shut_down();
  if (v4) v4->shut_down();
  if (!v4) return {false, "Bridge not running."};
  // No accept loop of the run is left, so no connection joins it from here on.
  close_connections(run);
  OrderedJson details = OrderedJson::object();
  details["port"] = port ? OrderedJson(*port) : OrderedJson();
  audit("EXTENSION_BRIDGE_STOPPED", details);
  return {true, "stopped"};
}

// The id here is the map key, which the editor must send back with its edit. Reading does not
// consume the edit, so it can be read again until it leaves the map.
std::optional<OrderedJson> ExtensionBridgeService::get_pending(
    const std::string& request_id) const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto it = pending_.find(request_id);
  if (it == pending_.end()) return std::nullopt;
  OrderedJson answer = OrderedJson::object();
  answer["request_id"] = request_id;
  answer["hl7"] = it->second->hl7;
  answer["origin"] = it->second->origin;
  return answer;
}

bool ExtensionBridgeService::submit_edited_hl7(const std::string& request_id,
                                               const std::string& hl7, bool committed) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto it = pending_.find(request_id);
  if (it == pending_.end()) return false;
  // The three fields change under one lock, so `take_ready` sees them together. A second
  // submission before delivery overwrites the first.
  it->second->result = hl7;
  it->second->committed = committed;
  it->second->ready = true;
  return true;
}

size_t ExtensionBridgeService::reap_expired() {
  std::vector<std::shared_ptr<PendingEdit>> expired;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const auto now = clock_();
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Age counts from creation, not from the last use, so an edit that was submitted but not
      // collected expires too.
      if (now - it->second->created > kBridgePendingTtl) {
        it->second->drop();
        expired.push_back(it->second);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Audited after `mutex_` is released, so that writing the log does not hold up the connections.
  if (!expired.empty()) {
    OrderedJson details = OrderedJson::object();
    details["count"] = expired.size();
    audit("EXTENSION_BRIDGE_REAPED", details);
  }
  return expired.size();
}

std::optional<std::string> ExtensionBridgeService::pair_origin(const std::string& origin) {
  const auto id = extension_id_from_origin(origin);
  if (!id) return std::nullopt;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Reading the status also clears a deadline that has passed, so an expired window counts as
    // closed here.
    if (!pairing_status_locked()["pairing"].get<bool>()) return std::nullopt;
    // Closed at once: of two extensions knocking together, exactly one is paired.
    pairing_deadline_.reset();
  }
  // Done without `mutex_`, since it waits for the settings lock and writes a file. The window is
  // already closed, so if the save throws, a new one has to be opened.
  allow_extension_id(*id);
  OrderedJson details = OrderedJson::object();
  details["extension_id"] = *id;
  audit("EXTENSION_BRIDGE_PAIRED", details);
  return id;
}

// Holds the settings lock from the read to the save, so that two additions at once cannot lose
// one. The save takes the lock again, which works because it is re-entrant. The list is rewritten
// trimmed even when the id is already there.
void ExtensionBridgeService::allow_extension_id(const std::string& id) {
  std::lock_guard<std::recursive_mutex> guard(bridge_settings_lock());
  const BridgeSettings settings = load_bridge_settings(*config_);
  OrderedJson ids = OrderedJson::array();
  bool present = false;
  for (const auto& entry : settings.allowed_extension_ids) {
    const std::string trimmed = platform::trim(entry);
    // Compared without regard to case, so a stored "ABC" and a new "abc" count as one extension.
    present = present || platform::iequals(trimmed, id);
    ids.push_back(trimmed);
  }
  if (!present) ids.push_back(id);
  BridgeSettingsChange change;
  change.allowed_extension_ids = std::move(ids);
  save_bridge_settings(*config_, change);
}

std::string ExtensionBridgeService::mint_repair_secret() {
  // The plain secret exists only in the value returned; the file gets its digest, so it cannot be
  // read back later.
  std::string secret = platform::token_urlsafe(32);
  size_t evicted = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(bridge_settings_lock());
    const BridgeSettings settings = load_bridge_settings(*config_);
    OrderedJson digests = OrderedJson::array();
    for (const auto& digest : settings.pairing_secret_hashes) digests.push_back(digest);
    digests.push_back(repair_secret_digest(secret));
    // Only counts for the audit; the cut itself happens inside the save. With 16 digests stored,
    // the new one makes 17, so one, the oldest, falls out.
    if (digests.size() > kBridgeSecretDigestsKept)
      evicted = digests.size() - kBridgeSecretDigestsKept;
    BridgeSettingsChange change;
    change.pairing_secret_hashes = std::move(digests);
    save_bridge_settings(*config_, change);
  }
  if (evicted > 0) {
    OrderedJson details = OrderedJson::object();
    details["count"] = evicted;
    audit("EXTENSION_BRIDGE_SECRET_EVICTED", details);
  }
  return secret;
}

bool ExtensionBridgeService::matches_repair_secret(const OrderedJson& secret) const {
  if (!secret.is_string() || secret.get_ref<const std::string&>().empty()) return false;
  const std::string digest = repair_secret_digest(secret.get_ref<const std::string&>());
  bool matched = false;
  // Every stored digest is compared, so the time taken does not tell which one matched.
  for (const auto& stored : load_bridge_settings(*config_).pairing_secret_hashes) {
    // The comparison stands left of `||`, so it still runs after a match; the other way round it
    // would be skipped.
    matched = platform::constant_time_equals(digest, stored) || matched;
  }
  return matched;
}

// Call it only once the run's accept loops have ended, or new sockets could join while it waits.
// Threads erase their entry as they end, so no entry with this run number means that they are
// done.
void ExtensionBridgeService::close_connections(uint64_t run) {
  platform::MutexLock lock(threads_mutex_);
  const auto none_left = [&]() REQUIRES(threads_mutex_) {
    return std::none_of(sockets_.begin(), sockets_.end(),
                        [&](const auto& entry) { return entry.second->run == run; });
  };
  // A connection still in its handshake has nothing to be told; a WebSocket closes itself, with
  // its close frame, within one receive wait.
  for (auto& [id, connection] : sockets_) {
    if (connection->run == run && !connection->admitted) connection->cut_off();
  }
  // Waiting releases `threads_mutex_`, which the connection threads need to remove their entries.
  // With the second wait below, this takes up to about 10 seconds; the destructor waits for
  // whatever is left then.
  if (threads_done_.wait_for(lock.native(), kStopGrace, none_left)) return;
  // One stuck in a send or in the middle of a frame is cut.
  for (auto& [id, connection] : sockets_) {
    if (connection->run == run) connection->cut_off();
  }
  threads_done_.wait_for(lock.native(), kStopGrace, none_left);
}

// Counts from the moment of acceptance, so a peer that sends its request a little at a time gains
// nothing. Admitted sockets are exempt, as a WebSocket may stay open for long. The entry stays
// until the connection's own thread removes it.
void ExtensionBridgeService::close_stalled_handshakes() {
  const auto now = clock_();
  platform::MutexLock guard(threads_mutex_);
  for (auto& [id, connection] : sockets_) {
    if (!connection->admitted && now - connection->accepted >= options_.handshake_timeout) {
      connection->cut_off();
    }
  }
}

bool ExtensionBridgeService::serving(uint64_t run) const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // While the bridge is stopped `run_` is 0 too, so without the first test a connection with run 0
  // would pass as being served.
  return run != 0 && run == run_;
}

// Finds the entry by the shared implementation, because the caller holds a different handle on the
// same socket. Marking it ends the handshake timeout for it. The answer 0 means that the socket is
// not registered, and `serving` and `create_pending` refuse that run.
uint64_t ExtensionBridgeService::connection_admitted(const Poco::Net::Socket& socket) {
  platform::MutexLock guard(threads_mutex_);
  for (auto& [id, connection] : sockets_) {
    if (connection->socket.impl() == socket.impl()) {
      connection->admitted = true;
      return connection->run;
    }
  }
  return 0;
}

// Tests and counts under one lock, so two connections cannot both take the last place. A true
// answer must be matched by one `release_connection`; after a false one there is nothing to
// release.
bool ExtensionBridgeService::reserve_connection() {
  int active = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (active_connections_ < kBridgeMaxConnections) {
      ++active_connections_;
      return true;
    }
    active = active_connections_;
  }
  OrderedJson details = OrderedJson::object();
  details["active"] = active;
  audit("EXTENSION_BRIDGE_REJECTED_BUSY", details);
  return false;
}

// The connection's edits outlive it. With owner 0 they can still be submitted, and a later
// connection of the same extension can collect them until they expire.
void ExtensionBridgeService::release_connection(uint64_t connection_id) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  for (auto& [key, edit] : pending_) {
    if (edit->owner == connection_id) edit->owner = 0;
  }
  if (active_connections_ > 0) --active_connections_;
}

uint64_t ExtensionBridgeService::next_connection_id() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Incremented before use, because an owner of 0 means that the opening connection has closed.
  return ++last_connection_id_;
}

// Refuses for a stopped run, then for too many edits, then for too many bytes, and changes nothing
// until all three tests have passed. The key it returns addresses the edit from then on and may
// differ from `request_id`.
BridgeOpenOutcome ExtensionBridgeService::create_pending(uint64_t connection_id, uint64_t run,
                                                         const std::string& ext_origin,
                                                         const std::string& request_id,
                                                         const std::string& hl7,
                                                         const OrderedJson& page_origin,
                                                         int64_t message_cap) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // A connection of a stopped run may not leave an edit behind that no reaper would expire.
  if (run == 0 || run != run_) return {{}, BridgeOpenRefusal::stopped};
  if (pending_.size() >= kBridgeMaxPendingEdits) return {{}, BridgeOpenRefusal::too_many_edits};
  // The larger of the total limit and the message cap, so that one message the cap allows fits
  // into an empty store. The 0 keeps a negative setting from turning into a huge unsigned number.
  const uint64_t limit =
      static_cast<uint64_t>(std::max<int64_t>({options_.max_pending_bytes, message_cap, 0}));
  uint64_t held = 0;
  for (const auto& [key, edit] : pending_) {
    // The edit this one replaces leaves room for it.
    if (key == request_id && edit->owner == connection_id) continue;
    // A returned text that waits for collection takes memory as well, so it counts.
    held += edit->hl7.size() + (edit->result ? edit->result->size() : 0);
  }
  // Written as a subtraction so that the sum cannot overflow; the first test keeps the subtraction
  // from wrapping. With a limit of 100 and 70 held, 30 more fit (70 > 70 is false) and 40 do not
  // (70 > 60).
  if (hl7.size() > limit || held > limit - hl7.size()) {
    return {{}, BridgeOpenRefusal::too_many_bytes};
  }
  std::string key = request_id;
  const auto existing = pending_.find(key);
  if (existing != pending_.end()) {
    if (existing->second->owner == connection_id) {
      // The connection replaces its own edit.
      existing->second->drop();
    } else {
      // Another connection's edit keeps its id: this one is addressed by a key of its own.
      do {
        key = platform::token_urlsafe(12);
      } while (pending_.count(key) > 0);
    }
  }
  auto edit = std::make_shared<PendingEdit>();
  edit->request_id = request_id;
  edit->hl7 = hl7;
  edit->origin = page_origin.is_object() ? page_origin : OrderedJson::object();
  edit->ext_origin = ext_origin;
  edit->owner = connection_id;
  edit->created = clock_();
  pending_[key] = std::move(edit);
  return {key, BridgeOpenRefusal::none};
}

// Collects in two passes: first the connection's own edits by key, then finished ones whose
// connection has closed. `own_keys` is also an output: keys that were delivered or no longer
// belong to the connection are removed. A collected edit leaves the map, so it is handed out once.
std::vector<BridgeDelivery> ExtensionBridgeService::take_ready(uint64_t connection_id,
                                                               const std::string& ext_origin,
                                                               bool has_token,
                                                               std::vector<std::string>& own_keys) {
  std::vector<BridgeDelivery> taken;
  // Runs only with `mutex_` held and a result present. The result is moved out before `drop`
  // resets it, and the iterator returned lets the second loop go on after the erase.
  auto take = [&](std::map<std::string, std::shared_ptr<PendingEdit>>::iterator it) {
    PendingEdit& edit = *it->second;
    taken.push_back({edit.request_id, std::move(*edit.result), edit.origin, edit.committed});
    edit.drop();
    return pending_.erase(it);
  };
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  for (auto key = own_keys.begin(); key != own_keys.end();) {
    const auto it = pending_.find(*key);
    if (it == pending_.end() || it->second->owner != connection_id) {
      key = own_keys.erase(key);  // expired, dropped or never this connection's
      continue;
    }
    if (it->second->ready && it->second->result) {
      take(it);
      key = own_keys.erase(key);
    } else {
      ++key;
    }
  }
  // Needs the token as well as the same Origin. The owner test in the loop keeps results of a
  // connection that is still open for that connection.
  if (has_token && !ext_origin.empty()) {
    // Results of an earlier connection of the same extension that has closed meanwhile.
    for (auto it = pending_.begin(); it != pending_.end();) {
      const PendingEdit& edit = *it->second;
      if (edit.owner == 0 && edit.ready && edit.result &&
          platform::iequals(edit.ext_origin, ext_origin)) {
        it = take(it);
      } else {
        ++it;
      }
    }
  }
  return taken;
}

void ExtensionBridgeService::audit(std::string_view action, const OrderedJson& details) const {
  try {
    // Logged as "system" because the service does not know which user is behind a call; the routes
    // log the user themselves.
    platform::log_audit(*config_, action, platform::to_json_text(details), "system");
  } catch (const std::exception&) {
    // The bridge keeps working when the audit log cannot be written.
  }
}

void ExtensionBridgeService::publish(OrderedJson event) const {
  // Without a broadcaster the event is dropped, so the service also works with none.
  if (broadcaster_) broadcaster_->publish(std::move(event));
}

}  // namespace tavrin::editor
