#include "engine/mllp/listener_manager.h"

#include <map>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/socket_wait.h"
#include "platform/text.h"

namespace tavrin::engine {

// The state a manager shares with its listeners and their connection threads: connection
// threads are never joined, so what they touch lives as long as the last of them.
struct ListenerShared {
  std::string host;
  std::shared_ptr<platform::EventBroadcaster> broadcaster;
  ListenerLimits limits;
  ListenerLog log;

  mutable platform::Mutex callbacks_mutex;
  InboundHandler handler GUARDED_BY(callbacks_mutex);
  AuditHook hook GUARDED_BY(callbacks_mutex);

  // The registry, in registration order, under its lock.
  mutable platform::Mutex registry_mutex;
  std::vector<std::pair<std::pair<std::string, int>, std::shared_ptr<MLLPServer>>> registry
      GUARDED_BY(registry_mutex);
  // The listener started for each channel, under the registry lock. An entry counts only while
  // its listener is still registered: a listener stopped by port, or whose accept loop died, no
  // longer belongs to its channel.
  std::map<int64_t, std::weak_ptr<MLLPServer>> channel_listeners GUARDED_BY(registry_mutex);

  // The channel's registered listener, or none; under the registry lock.
  std::shared_ptr<MLLPServer> listener_of_channel(int64_t channel_id) const
      REQUIRES(registry_mutex) {
    const auto found = channel_listeners.find(channel_id);
    if (found == channel_listeners.end()) return nullptr;
    std::shared_ptr<MLLPServer> listener = found->second.lock();
    if (!listener) return nullptr;
    const bool registered = std::any_of(registry.begin(), registry.end(), [&](const auto& entry) {
      return entry.second == listener;
    });
    return registered ? listener : nullptr;
  }

  // Stops the listener and removes its registration; under the registry lock.
  void stop_registered(const std::shared_ptr<MLLPServer>& listener) REQUIRES(registry_mutex) {
    listener->stop();
    std::erase_if(registry, [&](const auto& entry) { return entry.second == listener; });
  }

  ListenerShared(std::string h, std::shared_ptr<platform::EventBroadcaster> b, size_t lines,
                 ListenerLimits l)
      : host(std::move(h)), broadcaster(std::move(b)), limits(l), log(lines) {}

  void audit(const std::string& action, const std::string& detail) {
    AuditHook current;
    {
      platform::MutexLock lock(callbacks_mutex);
      current = hook;
    }
    if (current) current(action, detail);
  }

  std::optional<std::string> handle_inbound(const hl7::ReceivedText& message,
                                            const PeerAddress& peer, int listener_port,
                                            std::optional<int64_t> channel_id) {
    if (broadcaster) {
      OrderedJson event;
      event["type"] = platform::broadcast_event_type::message_received;
      event["source"] = peer.ip + ":" + std::to_string(peer.port);
      event["listener_port"] = listener_port;
      // Bytes that could not be read are shown as ISO 8859-1, which keeps every one of them.
      event["message_preview"] =
          message.refused()
              ? hl7::read_text_or_latin1(utf8_prefix(message.text, MESSAGE_PREVIEW_CHARS))
              : utf8_prefix(message.text, MESSAGE_PREVIEW_CHARS);
      broadcaster->publish(std::move(event));
    }
    log.append("Received message on " + std::to_string(listener_port) + " from " + peer.ip + ":" +
               std::to_string(peer.port));
    InboundHandler current;
    {
      platform::MutexLock lock(callbacks_mutex);
      current = handler;
    }
    if (!current) return std::nullopt;
    return current(message, peer, listener_port, channel_id);
  }

  // The bytes of unfinished messages taken from `limits.max_buffered_bytes`.
  std::atomic<size_t> buffered{0};
  bool take_buffer(size_t bytes) {
    size_t used = buffered.load();
    do {
      if (bytes > limits.max_buffered_bytes || used > limits.max_buffered_bytes - bytes)
        return false;
    } while (!buffered.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give_buffer(size_t bytes) { buffered.fetch_sub(bytes); }

  void deregister(const MLLPServer* listener) {
    platform::MutexLock lock(registry_mutex);
    std::erase_if(registry, [&](const auto& entry) { return entry.second.get() == listener; });
  }
};

namespace {

std::string error_text(const std::exception& e) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
  return e.what();
}

Poco::Timespan seconds_span(double seconds) {
  return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(seconds * 1000000.0));
}

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Accept failures that say nothing about the listening socket itself.
bool is_transient_accept_error(int code) {
  return code == EMFILE || code == ENFILE || code == ECONNABORTED || code == EINTR ||
         code == ENOBUFS || code == ENOMEM || code == EAGAIN;
}

std::chrono::microseconds wait_of(double seconds) {
  return std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

// The allocator of message buffers: a large buffer gets pages of its own from the system and gives
// them back when it is freed, so that the memory of refused, closed and answered messages returns
// to the system at once instead of staying on the allocator's free lists, and what the process
// holds follows what the buffer budget allows.
template <class T>
struct MessageBufferAllocator {
  using value_type = T;
  static constexpr size_t kOwnPagesFrom = 64 * 1024;
  MessageBufferAllocator() = default;
  template <class U>
  MessageBufferAllocator(const MessageBufferAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) < kOwnPagesFrom) return std::allocator<T>().allocate(n);
    void* pages =
        mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kOwnPagesFrom) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    munmap(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const MessageBufferAllocator<U>&) const {
    return true;
  }
};
using MessageBuffer = std::basic_string<char, std::char_traits<char>, MessageBufferAllocator<char>>;

// "3.0" for three seconds, as the log line writes the wait.
std::string seconds_text(double seconds) {
  std::string text = std::to_string(seconds);
  while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

OrderedJson ListenerStatus::to_json() const {
  OrderedJson out;
  out["host"] = host;
  out["port"] = port;
  out["running"] = running;
  return out;
}

void ListenerLog::append(std::string line) {
  platform::MutexLock lock(mutex_);
  lines_.push_front(std::move(line));
  while (lines_.size() > max_lines_) lines_.pop_back();
}

std::vector<std::string> ListenerLog::lines() const {
  platform::MutexLock lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

// ---------------------------------------------------------------------------------------------

MLLPServer::MLLPServer(std::string host, int port, std::shared_ptr<ListenerShared> shared,
                       std::optional<int64_t> channel_id)
    : host_(std::move(host)), port_(port), channel_id_(channel_id), shared_(std::move(shared)) {}

MLLPServer::~MLLPServer() { close_listening_socket(); }

void MLLPServer::start() {
  ignore_broken_pipe_signal();
  auto socket = std::make_unique<Poco::Net::ServerSocket>();
  try {
    const Poco::Net::SocketAddress address(Poco::Net::IPAddress::IPv4, host_,
                                           static_cast<Poco::UInt16>(port_));
    // Address reuse lets a stopped port be bound again at once; port sharing stays off so that
    // no second socket can take the same port.
    socket->bind(address, true, false);
    // Connection-per-message senders open connections in bursts; a short queue drops SYNs and
    // costs each dropped sender a retransmission (a second or more).
    socket->listen(kListenBacklog);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error(e.displayText());
  }
  {
    platform::MutexLock lock(socket_mutex_);
    socket_ = std::move(socket);
  }
  running_.store(true);
  auto done = std::make_shared<std::promise<void>>();
  accept_done_ = done->get_future().share();
  std::shared_ptr<MLLPServer> self = shared_from_this();
  std::thread accept([self, done] {
    self->accept_thread_id_.store(std::this_thread::get_id());
    self->serve();
    done->set_value();
  });
  // Background thread: the process never waits for it; `stop` waits through the future.
  accept.detach();
}

void MLLPServer::serve() {
  Poco::Net::ServerSocket* socket = nullptr;
  {
    platform::MutexLock lock(socket_mutex_);
    socket = socket_.get();
  }
  try {
    while (running_.load() && socket != nullptr) {
      if (!platform::readable_within(*socket, wait_of(ACCEPT_TIMEOUT_SECONDS))) continue;
      if (!running_.load()) break;
      Poco::Net::SocketAddress client_address;
      Poco::Net::StreamSocket client;
      try {
        client = socket->acceptConnection(client_address);
      } catch (const Poco::Exception& e) {
        if (!is_transient_accept_error(e.code()) || !running_.load()) throw;
        // Out of descriptors or a connection gone before it was taken: the listener stays up.
        shared_->log.append("Accept error on " + host_ + ":" + std::to_string(port_) + ": " +
                            e.displayText() + "; retrying");
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryPauseMs));
        continue;
      }
      if (open_connections_.load() >= shared_->limits.max_connections) {
        // Over the cap the connection is closed unanswered; the sender may try again. The log
        // line comes first, so whoever sees the close also finds the reason in the log.
        shared_->log.append("Connection from " + client_address.toString() + " on port " +
                            std::to_string(port_) +
                            " refused: " + std::to_string(shared_->limits.max_connections) +
                            " connections already open");
        try {
          client.close();
        } catch (...) {
        }
        continue;
      }
      open_connections_.fetch_add(1);
      dispatch_client(std::move(client),
                      PeerAddress{client_address.host().toString(), client_address.port()});
    }
  } catch (const Poco::Net::NetException& e) {
    if (running_.load()) {
      shared_->log.append("Listener error on " + host_ + ":" + std::to_string(port_) + ": " +
                          e.displayText());
    }
  } catch (const Poco::IOException& e) {
    if (running_.load()) {
      shared_->log.append("Listener error on " + host_ + ":" + std::to_string(port_) + ": " +
                          e.displayText());
    }
  } catch (const std::exception& e) {
    shared_->log.append("Listener error on port " + std::to_string(port_) + ": " + error_text(e));
  }
  const bool died = running_.exchange(false);
  if (died) {
    close_listening_socket();
    try {
      shared_->deregister(this);
    } catch (...) {
    }
  }
}

void MLLPServer::dispatch_client(Poco::Net::StreamSocket socket, PeerAddress peer) {
  {
    platform::MutexLock lock(idle_mutex_);
    if (handed_over_.size() < idle_threads_) {
      handed_over_.emplace_back(std::move(socket), std::move(peer));
      handed_.notify_one();
      return;
    }
  }
  std::shared_ptr<MLLPServer> self = shared_from_this();
  live_threads_.fetch_add(1);
  try {
    std::thread([self, socket, peer]() mutable {
      self->connection_thread(std::move(socket), std::move(peer));
      // Last, so that a stop that waited for the thread finds nothing of it left behind.
      platform::release_thread_crypto_state();
      self->live_threads_.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the connection is dropped, the listener goes on.
    live_threads_.fetch_sub(1);
    open_connections_.fetch_sub(1);
    shared_->log.append("Client handling error on port " + std::to_string(port_) + ": " + e.what());
  }
}

void MLLPServer::connection_thread(Poco::Net::StreamSocket socket, PeerAddress peer) {
  while (true) {
    handle_client(std::move(socket), std::move(peer));
    platform::MutexLock lock(idle_mutex_);
    ++idle_threads_;
    const bool handed = handed_.wait_for(
        lock.native(), std::chrono::seconds(kIdleConnectionThreadSeconds),
        [&]() REQUIRES(idle_mutex_) { return !handed_over_.empty() || !running_.load(); });
    --idle_threads_;
    if (!handed || handed_over_.empty()) break;
    socket = std::move(handed_over_.front().first);
    peer = std::move(handed_over_.front().second);
    handed_over_.pop_front();
  }
  // A stopping listener may still have handed over a connection nobody took: it is closed, as
  // the accept loop's own would be. Its place under the cap is given back.
  platform::MutexLock lock(idle_mutex_);
  if (idle_threads_ == 0) {
    while (!handed_over_.empty()) {
      try {
        handed_over_.front().first.close();
      } catch (...) {
      }
      handed_over_.pop_front();
      open_connections_.fetch_sub(1);
    }
  }
}

void MLLPServer::handle_client(Poco::Net::StreamSocket socket, PeerAddress peer) {
  const ListenerLimits& limits = shared_->limits;
  // Frees this connection's place under the cap however the connection ends.
  struct Slot {
    std::atomic<size_t>& open;
    ~Slot() { open.fetch_sub(1); }
  } slot{open_connections_};
  MessageBuffer buffer;
  // What the buffer has taken from the listeners' shared budget, given back however the
  // connection ends.
  struct Charge {
    ListenerShared& shared;
    size_t bytes = 0;
    ~Charge() {
      if (bytes > 0) shared.give_buffer(bytes);
    }
  } charge{*shared_};
  // One byte past the limit tells an oversized message; the buffer never holds more.
  const size_t cap = limits.max_message_bytes + 1;
  // Grows the buffer for `more` bytes by doubling, never past `cap`, and beyond the unbudgeted
  // part of each connection only with bytes from the shared budget; false when it has none left.
  // While the bytes move, the old buffer and the new one are both held, so both are charged.
  const auto make_room = [&](size_t more) {
    const size_t needed = buffer.size() + more;
    if (needed <= buffer.capacity()) return true;
    const size_t target =
        std::max(needed, std::min(cap, std::max(buffer.capacity() * 2, 2 * MLLP_READ_CHUNK_BYTES)));
    const size_t over = target > kUnbudgetedBufferBytes ? target - kUnbudgetedBufferBytes : 0;
    if (over > 0 && !shared_->take_buffer(over)) return false;
    buffer.reserve(target);
    shared_->give_buffer(charge.bytes);
    charge.bytes = over;
    return true;
  };
  using SteadyClock = std::chrono::steady_clock;
  const auto seconds_since = [](SteadyClock::time_point since) {
    return std::chrono::duration<double>(SteadyClock::now() - since).count();
  };
  try {
    socket.setSendTimeout(seconds_span(limits.read_timeout_seconds));
    std::vector<char> chunk(MLLP_READ_CHUNK_BYTES);
    // A connection may carry many messages one after another, as persistent senders do: each
    // framed message is handled and answered in order, and bytes after a message's end bytes are
    // the start of the next one. A frame ends only at 0x1C 0x0D, so that a 0x1C inside a wide
    // character never cuts a message in two.
    while (true) {
      // The buffer of a large message is given back once that message is answered.
      if (buffer.capacity() > kUnbudgetedBufferBytes && buffer.size() <= kUnbudgetedBufferBytes) {
        MessageBuffer kept(buffer);
        buffer.swap(kept);
        shared_->give_buffer(charge.bytes);
        charge.bytes = 0;
      }
      std::string incomplete;  // why reading ended before the end byte, when it did
      auto idle_since = SteadyClock::now();
      // A message's deadline counts from its first byte.
      std::optional<SteadyClock::time_point> first_byte;
      const auto note_first_byte = [&] {
        if (!first_byte && !buffer.empty()) first_byte = SteadyClock::now();
      };
      note_first_byte();
      size_t end = mllp_frame_end(buffer);
      while (end == std::string::npos) {
        if (buffer.size() > limits.max_message_bytes) {
          incomplete = "message exceeds " + std::to_string(limits.max_message_bytes) +
                       " bytes; connection closed without a reply";
          break;
        }
        if (!running_.load()) {
          incomplete = "the listener stopped before the end of the message";
          break;
        }
        double wait = ACCEPT_TIMEOUT_SECONDS;
        if (first_byte) {
          const double left = limits.message_timeout_seconds - seconds_since(*first_byte);
          if (left <= 0) {
            incomplete = "message not whole within " +
                         seconds_text(limits.message_timeout_seconds) +
                         "s of its first byte; connection closed without a reply";
            break;
          }
          wait = std::min(wait, left);
        }
        // Waits in one-second slices so that a stop is noticed while the peer is silent.
        if (!platform::readable_within(socket, wait_of(wait))) {
          if (seconds_since(idle_since) >= limits.read_timeout_seconds) {
            incomplete = "no end of message within " + seconds_text(limits.read_timeout_seconds) +
                         "s; connection closed without a reply";
            break;
          }
          continue;
        }
        const size_t room = cap - buffer.size();
        const int n =
            socket.receiveBytes(chunk.data(), static_cast<int>(std::min(chunk.size(), room)));
        if (n <= 0) {
          incomplete = "the peer closed the connection before the end of the message";
          break;
        }
        if (!make_room(static_cast<size_t>(n))) {
          incomplete = "unfinished messages of all connections hold their budget of " +
                       std::to_string(limits.max_buffered_bytes) +
                       " bytes; connection closed without a reply";
          break;
        }
        idle_since = SteadyClock::now();
        // The end bytes may come apart, the 0x1C last of one read.
        const size_t searched = buffer.empty() ? 0 : buffer.size() - 1;
        buffer.append(chunk.data(), static_cast<size_t>(n));
        note_first_byte();
        end = mllp_frame_end(buffer, searched);
      }
      if (end == std::string::npos) {
        const std::string message = unwrap_mllp(buffer);
        // Nothing, or only framing bytes (a sender that closes after its last reply): no reply,
        // no event, no line. A message cut short is never handed on as if it were whole.
        if (!message.empty()) {
          shared_->log.append("Client handling error on port " + std::to_string(port_) + ": " +
                              incomplete + " (" + std::to_string(buffer.size()) +
                              " bytes discarded)");
        }
        break;
      }
      const size_t consumed = end + 2;
      const hl7::ReceivedText message =
          hl7::read_received_text(unwrap_mllp(std::string_view(buffer).substr(0, consumed)));
      buffer.erase(0, consumed);
      if (message.text.empty()) continue;
      // A message read once the listener stopped is not handled: its channel is no longer
      // deployed, and the stop waits only for the messages admitted before it.
      std::string reply;
      if (admit()) {
        struct Admitted {
          MLLPServer& server;
          ~Admitted() { server.finish_one(); }
        } admitted{*this};
        reply = resolve_response(message, peer);
      } else {
        reply = refusal(message, peer);
      }
      // The reply goes in the character set the message was read in.
      if (std::optional<std::string> encoded = hl7::encoded_reply(reply, message)) {
        reply = std::move(*encoded);
      }
      reply = frame_mllp(reply);
      try {
        size_t sent = 0;
        while (sent < reply.size()) {
          const int w = socket.sendBytes(reply.data() + sent, static_cast<int>(reply.size() - sent),
                                         MSG_NOSIGNAL);
          if (w <= 0) throw Poco::IOException("connection closed");
          sent += static_cast<size_t>(w);
        }
      } catch (const std::exception& e) {
        report("MLLP_ACK_DELIVERY_FAILED", "ACK could not be delivered on port " +
                                               std::to_string(port_) + " to " + peer.ip + ":" +
                                               std::to_string(peer.port) + ": " + error_text(e));
        break;
      }
    }
  } catch (const std::exception& e) {
    shared_->log.append("Client handling error on port " + std::to_string(port_) + ": " +
                        error_text(e));
  } catch (...) {
    shared_->log.append("Client handling error on port " + std::to_string(port_) +
                        ": unknown error");
  }
  try {
    socket.close();
  } catch (...) {
  }
}

std::string MLLPServer::resolve_response(const hl7::ReceivedText& received,
                                         const PeerAddress& peer) {
  const std::string& message = received.text;
  std::string reason;
  try {
    std::optional<std::string> answer = shared_->handle_inbound(received, peer, port_, channel_id_);
    if (answer && !answer->empty()) return *answer;
    if (received.refused()) {
      return hl7::build_ack(message, "AR",
                            sanitize_ack_text(received.refusal, hl7::field_separator_of(message)));
    }
    return hl7::build_ack(message);
  } catch (const std::exception& e) {
    report("MLLP_INBOUND_HANDLER_ERROR", "Inbound handler failed on port " + std::to_string(port_) +
                                             " from " + peer.ip + ":" + std::to_string(peer.port) +
                                             ": " + error_text(e) + " \u2014 responding MSA|AE");
    reason = "Receiver error: " + error_text(e);
  } catch (...) {
    report("MLLP_INBOUND_HANDLER_ERROR", "Inbound handler failed on port " + std::to_string(port_) +
                                             " from " + peer.ip + ":" + std::to_string(peer.port) +
                                             ": unknown error \u2014 responding MSA|AE");
    reason = "Receiver error: unknown error";
  }
  try {
    return hl7::build_ack(message, "AE",
                          sanitize_ack_text(reason, hl7::field_separator_of(message)));
  } catch (const std::exception& e) {
    report("MLLP_ACK_BUILD_FAILED", "Could not build an AE ACK on port " + std::to_string(port_) +
                                        ": " + error_text(e) +
                                        " \u2014 sending parse-free fallback");
  } catch (...) {
    report("MLLP_ACK_BUILD_FAILED", "Could not build an AE ACK on port " + std::to_string(port_) +
                                        ": unknown error \u2014 sending parse-free fallback");
  }
  return build_fallback_ack(reason);
}

std::string MLLPServer::refusal(const hl7::ReceivedText& received, const PeerAddress& peer) {
  const std::string reason = channel_id_
                                 ? "Channel " + std::to_string(*channel_id_) + " is not deployed."
                                 : "The listener on port " + std::to_string(port_) + " is stopped.";
  shared_->log.append("Refused message on " + std::to_string(port_) + " from " + peer.ip + ":" +
                      std::to_string(peer.port) + " \u2014 " + reason + " (MSA|AE)");
  const std::string& message = received.text;
  try {
    return hl7::build_ack(message, "AE",
                          sanitize_ack_text(reason, hl7::field_separator_of(message)));
  } catch (...) {
    return build_fallback_ack(reason);
  }
}

bool MLLPServer::admit() {
  platform::MutexLock lock(flight_mutex_);
  if (!admitting_) return false;
  ++in_flight_;
  return true;
}

void MLLPServer::finish_one() {
  platform::MutexLock lock(flight_mutex_);
  if (--in_flight_ == 0) flight_done_.notify_all();
}

void MLLPServer::drain() {
  platform::MutexLock lock(flight_mutex_);
  const auto wait = std::chrono::duration<double>(shared_->limits.drain_timeout_seconds);
  if (flight_done_.wait_for(lock.native(), wait,
                            [&]() REQUIRES(flight_mutex_) { return in_flight_ == 0; })) {
    return;
  }
  const size_t left = in_flight_;
  lock.unlock();
  shared_->log.append("Listener on " + host_ + ":" + std::to_string(port_) + " stopped with " +
                      std::to_string(left) + " message(s) still being handled after " +
                      seconds_text(shared_->limits.drain_timeout_seconds) + "s");
}

void MLLPServer::report(const std::string& action, const std::string& detail) {
  shared_->log.append(detail);
  try {
    shared_->audit(action, detail);
  } catch (...) {
    // A failing audit hook never disturbs the connection.
  }
}

void MLLPServer::wake_accept() {
  const std::string target = (host_.empty() || host_ == "0.0.0.0") ? "127.0.0.1" : host_;
  try {
    Poco::Net::StreamSocket wake;
    wake.connect(Poco::Net::SocketAddress(target, static_cast<Poco::UInt16>(port_)),
                 seconds_span(ACCEPT_TIMEOUT_SECONDS));
    wake.close();
  } catch (...) {
    // The one-second accept wait ends the loop anyway.
  }
}

void MLLPServer::close_listening_socket() {
  platform::MutexLock lock(socket_mutex_);
  if (socket_) {
    try {
      socket_->close();
    } catch (...) {
    }
  }
}

void MLLPServer::stop() {
  {
    platform::MutexLock lock(flight_mutex_);
    admitting_ = false;
  }
  running_.store(false);
  {
    platform::MutexLock lock(idle_mutex_);
    handed_.notify_all();
  }
  if (!accept_done_ || accept_thread_id_.load() == std::this_thread::get_id()) {
    close_listening_socket();
    return;
  }
  const bool alive = accept_done_->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  if (alive) {
    wake_accept();
    const auto wait = std::chrono::duration<double>(STOP_JOIN_TIMEOUT_SECONDS);
    const bool ended = accept_done_->wait_for(wait) == std::future_status::ready;
    close_listening_socket();
    if (!ended) {
      shared_->log.append("Listener thread on " + host_ + ":" + std::to_string(port_) +
                          " did not exit within " + seconds_text(STOP_JOIN_TIMEOUT_SECONDS) +
                          "s; port may still be bound");
      return;
    }
  } else {
    close_listening_socket();
  }
  accept_done_.reset();
}

bool MLLPServer::wait_for_connections(std::chrono::steady_clock::time_point until) const {
  while (open_connections_.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool MLLPServer::wait_for_threads(std::chrono::steady_clock::time_point until) const {
  while (live_threads_.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ListenerStatus MLLPServer::status() const { return {host_, port_, running_.load()}; }

// ---------------------------------------------------------------------------------------------

ListenerManager::ListenerManager(std::string host,
                                 std::shared_ptr<platform::EventBroadcaster> broadcaster,
                                 size_t max_log_lines, ListenerLimits limits)
    : shared_(std::make_shared<ListenerShared>(std::move(host), std::move(broadcaster),
                                               max_log_lines, limits)) {}

ListenerManager::~ListenerManager() {
  std::vector<std::shared_ptr<MLLPServer>> listeners;
  {
    platform::MutexLock lock(shared_->registry_mutex);
    for (auto& entry : shared_->registry) listeners.push_back(entry.second);
    shared_->registry.clear();
  }
  for (auto& listener : listeners) {
    try {
      listener->stop();
    } catch (...) {
    }
  }
  // Idle connection threads end as soon as they see the stop; one still serving a connection is
  // not waited for long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& listener : listeners) listener->wait_for_threads(until);
}

void ListenerManager::wind_down(std::chrono::steady_clock::time_point until) {
  std::vector<std::shared_ptr<MLLPServer>> listeners;
  {
    platform::MutexLock lock(shared_->registry_mutex);
    for (auto& entry : shared_->registry) listeners.push_back(entry.second);
  }
  for (auto& listener : listeners) {
    try {
      listener->stop();
    } catch (...) {
    }
  }
  for (auto& listener : listeners) listener->wait_for_connections(until);
  for (auto& listener : listeners) listener->wait_for_threads(until);
}

void ListenerManager::set_inbound_handler(InboundHandler handler) {
  platform::MutexLock lock(shared_->callbacks_mutex);
  shared_->handler = std::move(handler);
}

void ListenerManager::set_audit_hook(AuditHook hook) {
  platform::MutexLock lock(shared_->callbacks_mutex);
  shared_->hook = std::move(hook);
}

void ListenerManager::audit(const std::string& action, const std::string& detail) {
  shared_->audit(action, detail);
}

void ListenerManager::append_log(std::string line) { shared_->log.append(std::move(line)); }

std::vector<std::string> ListenerManager::logs() const { return shared_->log.lines(); }

std::vector<ListenerStatus> ListenerManager::status() const {
  platform::MutexLock lock(shared_->registry_mutex);
  std::vector<ListenerStatus> out;
  out.reserve(shared_->registry.size());
  for (const auto& [key, listener] : shared_->registry) {
    ListenerStatus s = listener->status();
    s.host = key.first;
    out.push_back(std::move(s));
  }
  return out;
}

std::string ListenerManager::normalize_host(std::optional<std::string_view> host) const {
  std::string chosen;
  if (host && !host->empty()) {
    chosen = std::string(*host);
  } else if (!shared_->host.empty()) {
    chosen = shared_->host;
  } else {
    chosen = "127.0.0.1";
  }
  chosen = platform::trim(chosen);
  return chosen.empty() ? std::string("127.0.0.1") : chosen;
}

namespace {

// A new listener on the port, started; none, with the reason in `failure`, when it cannot start.
std::shared_ptr<MLLPServer> start_listener(const std::string& host, int port,
                                           const std::shared_ptr<ListenerShared>& shared,
                                           std::string& failure,
                                           std::optional<int64_t> channel_id = std::nullopt) {
  auto listener = std::make_shared<MLLPServer>(host, port, shared, channel_id);
  try {
    if (port < 0 || port > 65535) throw std::runtime_error("port out of range");
    listener->start();
  } catch (const std::exception& e) {
    failure =
        "Listener failed to start on " + host + ":" + std::to_string(port) + ": " + error_text(e);
    return nullptr;
  }
  return listener;
}

}  // namespace

bool ListenerManager::is_listening(int port, std::optional<std::string_view> host) const {
  // The exact (host, port) key is one of the keys with that port, so the port alone decides.
  (void)host;
  platform::MutexLock lock(shared_->registry_mutex);
  return std::any_of(shared_->registry.begin(), shared_->registry.end(),
                     [&](const auto& entry) { return entry.first.second == port; });
}

std::pair<bool, std::string> ListenerManager::start(int port,
                                                    std::optional<std::string_view> host) {
  const std::string key_host = normalize_host(host);
  {
    platform::MutexLock lock(shared_->registry_mutex);
    for (const auto& entry : shared_->registry) {
      if (entry.first.second == port) return {false, "Listener already running on this port."};
    }
    std::string failure;
    auto listener = start_listener(key_host, port, shared_, failure);
    if (!listener) return {false, failure};
    shared_->registry.emplace_back(std::make_pair(key_host, port), std::move(listener));
  }
  shared_->log.append("Started listener on " + key_host + ":" + std::to_string(port));
  return {true, "started"};
}

std::pair<bool, std::string> ListenerManager::stop(int port, std::optional<std::string_view> host) {
  const std::string key_host = normalize_host(host);
  std::shared_ptr<MLLPServer> listener;
  {
    platform::MutexLock lock(shared_->registry_mutex);
    auto& registry = shared_->registry;
    auto it = std::find_if(registry.begin(), registry.end(), [&](const auto& entry) {
      return entry.first.first == key_host && entry.first.second == port;
    });
    if (it == registry.end()) {
      it = std::find_if(registry.begin(), registry.end(),
                        [&](const auto& entry) { return entry.first.second == port; });
    }
    if (it == registry.end()) return {false, "No listener is running on this port."};
    listener = it->second;
    shared_->stop_registered(listener);
  }
  listener->drain();
  shared_->log.append("Stopped listener on " + listener->host() + ":" + std::to_string(port));
  return {true, "stopped"};
}

std::pair<bool, std::string> ListenerManager::start_for_channel(
    int64_t channel_id, int port, std::optional<std::string_view> host) {
  const std::string key_host = normalize_host(host);
  std::shared_ptr<MLLPServer> replaced;
  {
    platform::MutexLock lock(shared_->registry_mutex);
    const std::shared_ptr<MLLPServer> own = shared_->listener_of_channel(channel_id);
    for (const auto& entry : shared_->registry) {
      if (entry.first.second != port) continue;
      if (entry.second == own) return {true, "started"};
      return {false, "Listener already running on this port."};
    }
    std::string failure;
    auto listener = start_listener(key_host, port, shared_, failure, channel_id);
    if (!listener) return {false, failure};
    shared_->registry.emplace_back(std::make_pair(key_host, port), listener);
    shared_->channel_listeners[channel_id] = listener;
    // The channel now listens on the new port only: its listener on the old one goes.
    if (own) {
      shared_->stop_registered(own);
      replaced = own;
    }
  }
  if (replaced) {
    replaced->drain();
    shared_->log.append("Stopped listener on " + replaced->host() + ":" +
                        std::to_string(replaced->port()));
  }
  shared_->log.append("Started listener on " + key_host + ":" + std::to_string(port));
  return {true, "started"};
}

std::pair<bool, std::string> ListenerManager::stop_for_channel(int64_t channel_id) {
  std::shared_ptr<MLLPServer> listener;
  {
    platform::MutexLock lock(shared_->registry_mutex);
    listener = shared_->listener_of_channel(channel_id);
    shared_->channel_listeners.erase(channel_id);
    if (!listener) return {false, "No listener is running for this channel."};
    shared_->stop_registered(listener);
  }
  listener->drain();
  shared_->log.append("Stopped listener on " + listener->host() + ":" +
                      std::to_string(listener->port()));
  return {true, "stopped"};
}

std::optional<int> ListenerManager::channel_port(int64_t channel_id) const {
  platform::MutexLock lock(shared_->registry_mutex);
  const std::shared_ptr<MLLPServer> listener = shared_->listener_of_channel(channel_id);
  if (!listener) return std::nullopt;
  return listener->port();
}

void ListenerManager::deregister(const MLLPServer* listener) { shared_->deregister(listener); }

std::optional<std::string> ListenerManager::handle_inbound(const hl7::ReceivedText& message,
                                                           const PeerAddress& peer,
                                                           int listener_port,
                                                           std::optional<int64_t> channel_id) {
  return shared_->handle_inbound(message, peer, listener_port, channel_id);
}

const std::string& ListenerManager::host() const { return shared_->host; }
const ListenerLimits& ListenerManager::limits() const { return shared_->limits; }
size_t ListenerManager::buffered_bytes() const { return shared_->buffered.load(); }

}  // namespace tavrin::engine
