#include "platform/http/server.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <streambuf>

#include "platform/http/request_head.h"
#include "platform/socket_wait.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace tavrin::http {
namespace {

using Clock = std::chrono::steady_clock;
using Poco::Net::StreamSocket;

// ---- Waiting connections ----------------------------------------------------------------------

// One live connection as the registry sees it. `state` moves idle -> busy when the connection
// takes up a request and idle -> closing when the registry closes it; whichever comes first wins.
struct Entry {
  enum State { idle, busy, closing };
  StreamSocket socket;
  std::atomic<int> state{idle};
  Clock::time_point idle_since = Clock::now();
};

// The live connections, so that waiting ones can be closed from the accept thread (to make
// room) and from stop(). A connection is in the registry from its first instruction to before
// its socket is closed, and the registry only touches a socket under `mutex_`, so it never acts
// on a closed (and possibly reused) descriptor.
class Registry {
 public:
  std::list<Entry>::iterator add(const StreamSocket& socket) {
    platform::MutexLock lock(mutex_);
    entries_.emplace_back();
    entries_.back().socket = socket;
    return std::prev(entries_.end());
  }
  void remove(std::list<Entry>::iterator entry) {
    platform::MutexLock lock(mutex_);
    entries_.erase(entry);
  }
  size_t size() const {
    platform::MutexLock lock(mutex_);
    return entries_.size();
  }
  // Marks the connection as waiting for its next request; false when the server stops.
  bool go_idle(Entry& entry) {
    platform::MutexLock lock(mutex_);
    if (stopping_) return false;
    entry.idle_since = Clock::now();
    entry.state = Entry::idle;
    return true;
  }
  // Closes up to `count` connections that have waited at least `min_wait`, longest waiting
  // first, and have no bytes of a request pending.
  void close_idle(size_t count, std::chrono::milliseconds min_wait) {
    platform::MutexLock lock(mutex_);
    std::vector<Entry*> waiting;
    const Clock::time_point cutoff = Clock::now() - min_wait;
    for (Entry& entry : entries_) {
      if (entry.state == Entry::idle && entry.idle_since <= cutoff) waiting.push_back(&entry);
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const Entry* a, const Entry* b) { return a->idle_since < b->idle_since; });
    for (Entry* entry : waiting) {
      if (count == 0) break;
      if (has_pending_bytes(entry->socket)) continue;
      close(*entry);
      --count;
    }
  }
  void stop() {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    for (Entry& entry : entries_) close(entry);
  }

 private:
  static bool has_pending_bytes(const StreamSocket& socket) {
    return platform::readable_within(socket, std::chrono::microseconds(0));
  }
  // A waiting connection's poll wakes up when its socket is shut down.
  static void close(Entry& entry) {
    int expected = Entry::idle;
    if (!entry.state.compare_exchange_strong(expected, Entry::closing)) return;
    try {
      entry.socket.shutdown();
    } catch (const Poco::Exception&) {
      // Already gone.
    }
  }

  mutable platform::Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// The Date header's text for the current second, formatted once per second and thread.
const std::string& http_date_now() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    text = Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(now),
                                           Poco::DateTimeFormat::HTTP_FORMAT);
  }
  return text;
}

// ---- Reading ----------------------------------------------------------------------------------

class ClientGone : public std::exception {};

// Bytes from the socket with deadlines; keeps what was read past one request for the next.
class SocketReader {
 public:
  explicit SocketReader(StreamSocket& socket) : socket_(socket) {}

  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
  void consume(size_t count) {
    start_ += count;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
  }

  // Waits until `deadline` for more bytes; false when none came (time out or the peer closed;
  // `timed_out()` tells which).
  bool fill(Clock::time_point deadline) {
    timed_out_ = false;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    try {
      if (left.count() <= 0 || !platform::readable_within(socket_, left)) {
        timed_out_ = true;
        return false;
      }
      if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      char chunk[16384];
      const int n = socket_.receiveBytes(chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    } catch (const Poco::Exception&) {
      return false;
    }
  }

  bool timed_out() const { return timed_out_; }

  // Appends exactly `count` bytes to `out`; `more()` waits for further bytes or throws.
  template <class More>
  void read_exact(size_t count, std::string& out, More&& more) {
    while (count > 0) {
      if (pending().empty()) more();
      const size_t take = std::min(count, pending().size());
      out.append(pending().substr(0, take));
      consume(take);
      count -= take;
    }
  }

  // One line without its line end; none when it grows past `limit`.
  template <class More>
  std::optional<std::string> read_line(size_t limit, More&& more) {
    for (;;) {
      const size_t newline = pending().find('\n');
      if (newline != std::string_view::npos) {
        std::string line(pending().substr(0, newline));
        consume(newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (pending().size() > limit) return std::nullopt;
      more();
    }
  }

 private:
  StreamSocket& socket_;
  std::string buffer_;
  size_t start_ = 0;
  bool timed_out_ = false;
};

// A body that did not keep its pace (see BodyPace).
class BodyTooSlow : public std::exception {};

// The pace a body must keep: its bytes are due by `grace` after it began plus one second for
// every `rate` bytes that have come, so that the rate counts as an average over the whole body.
struct BodyPace {
  Clock::time_point began;
  std::chrono::seconds grace;
  int64_t rate;  // bytes per second, at least 1

  std::chrono::microseconds earned(size_t received) const {
    return std::chrono::microseconds(static_cast<int64_t>(received) * 1'000'000 / rate);
  }
  Clock::time_point due(size_t received) const { return began + grace + earned(received); }
  // Whether the body has been read for at least `after` and has fallen behind the rate.
  bool behind(size_t received, Clock::time_point now, std::chrono::milliseconds after) const {
    return now - began >= after && began + earned(received) < now;
  }
};

// Where the head ends in `text`: the offset of the empty line's end, and the head's length.
std::optional<std::pair<size_t, size_t>> find_head_end(std::string_view text) {
  for (size_t newline = text.find('\n'); newline != std::string_view::npos;
       newline = text.find('\n', newline + 1)) {
    size_t next = newline + 1;
    if (next < text.size() && text[next] == '\r') ++next;
    if (next < text.size() && text[next] == '\n') return std::make_pair(next + 1, newline);
  }
  return std::nullopt;
}

// ---- Writing ----------------------------------------------------------------------------------

void send_all(StreamSocket& socket, std::string_view data) {
  while (!data.empty()) {
    const int n =
        socket.sendBytes(data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) throw ClientGone();
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The head and the body of an answer in one gathered send (and as few more as the socket needs),
// without copying the body behind the head first.
void send_all(StreamSocket& socket, std::string_view head, std::string_view body) {
  constexpr size_t kMostPerSend = 1 << 20;
  while (!head.empty() || !body.empty()) {
    Poco::Net::SocketBufVec pieces;
    size_t room = kMostPerSend;
    for (const std::string_view piece : {head, body}) {
      if (piece.empty() || room == 0) continue;
      const size_t take = std::min(piece.size(), room);
      pieces.push_back(Poco::Net::Socket::makeBuffer(const_cast<char*>(piece.data()), take));
      room -= take;
    }
    const int n = socket.sendBytes(pieces);
    if (n <= 0) throw ClientGone();
    size_t sent = static_cast<size_t>(n);
    const size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(std::min(sent - from_head, body.size()));
  }
}

// The body of a streamed answer: chunked for HTTP/1.1, as is (ended by closing) for 1.0.
class StreamBody : public std::streambuf {
 public:
  StreamBody(StreamSocket& socket, bool chunked) : socket_(socket), chunked_(chunked) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  void finish() {
    flush_buffer();
    if (chunked_) send_all(socket_, "0\r\n\r\n");
  }

 protected:
  int_type overflow(int_type c) override {
    flush_buffer();
    if (c != traits_type::eof()) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    flush_buffer();
    return 0;
  }

 private:
  void flush_buffer() {
    const size_t size = static_cast<size_t>(pptr() - pbase());
    if (size == 0) return;
    setp(buffer_, buffer_ + sizeof buffer_);
    std::string out;
    if (chunked_) {
      char length[20];
      std::snprintf(length, sizeof length, "%zx\r\n", size);
      out = length;
    }
    out.append(buffer_, size);
    if (chunked_) out += "\r\n";
    send_all(socket_, out);
  }

  StreamSocket& socket_;
  bool chunked_;
  char buffer_[8192];
};

std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
}

bool has_no_body(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// A refusal written before any route sees the request; the connection closes after it.
void send_refusal(StreamSocket& socket, int status, std::string_view message) {
  OrderedJson body = OrderedJson::object();
  body["error"] = message;
  const std::string text = platform::to_json_text(body) + "\n";
  send_all(socket, status_line(status) + "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: Close\r\n\r\n" + text);
}

// ---- One connection ---------------------------------------------------------------------------

struct Shared {
  const Router& router;
  ServerOptions options;
  Registry registry;
  std::atomic<bool> stopping{false};
  Poco::Net::TCPServer* server = nullptr;  // set before it starts

  // Whether accepted connections wait with no thread to take them: every thread the server may
  // have is started (and so busy, or about to take the next). While it can start another, a
  // queued connection gets one at once, and closing kept connections then would only make their
  // clients connect again, queue in turn and close still others: under many clients, a cascade
  // of reconnections.
  bool others_waiting() const {
    return server && server->queuedConnections() > 0 &&
           server->currentThreads() >= server->maxThreads();
  }
};

class Connection : public Poco::Net::TCPServerConnection {
 public:
  Connection(const StreamSocket& socket, Shared& shared)
      : TCPServerConnection(socket), shared_(shared) {}

  void run() override {
    const Clock::time_point opened = Clock::now();
    auto entry = shared_.registry.add(socket());
    try {
      serve(opened, *entry);
      if (refused_) linger();
    } catch (...) {
      // The client went away or the connection failed; the others go on.
    }
    shared_.registry.remove(entry);
  }

 private:
  void serve(Clock::time_point opened, Entry& entry) {
    const ServerOptions& o = shared_.options;
    StreamSocket& sock = socket();
    try {
      sock.setNoDelay(true);
      sock.setSendTimeout(Poco::Timespan(o.receive_timeout_seconds, 0));
    } catch (const Poco::Exception&) {
      // Not fatal: the connection works without them.
    }
    SocketReader reader(sock);
    bool first = true;
    for (;;) {
      // Wait for the next request: the head deadline for a new connection (it counts from the
      // connection opening), the keep-alive time for a kept one.
      const Clock::time_point wait_until =
          first ? opened + std::chrono::seconds(o.head_timeout_seconds)
                : Clock::now() + std::chrono::seconds(o.keep_alive_seconds);
      if (!first && !shared_.registry.go_idle(entry)) return;
      if (!wait_for_request(reader, entry, wait_until)) return;
      int expected = Entry::idle;
      if (!entry.state.compare_exchange_strong(expected, Entry::busy)) return;

      const Clock::time_point head_deadline =
          first ? wait_until : Clock::now() + std::chrono::seconds(o.head_timeout_seconds);
      first = false;
      if (!serve_one(reader, head_deadline)) return;
    }
  }

  // Waits in short slices so that a connection that only waits gives its thread up when other
  // connections queue for one; false when the connection is to close.
  bool wait_for_request(SocketReader& reader, const Entry& entry, Clock::time_point until) {
    const auto grace = std::chrono::milliseconds(shared_.options.make_room_after_ms);
    while (reader.pending().empty()) {
      const Clock::time_point now = Clock::now();
      if (now >= until) return false;
      if (reader.fill(std::min(until, now + std::chrono::milliseconds(250)))) return true;
      if (!reader.timed_out()) return false;
      if (shared_.others_waiting() && Clock::now() - entry.idle_since >= grace) return false;
    }
    return true;
  }

  // One request and its answer; false when the connection must close.
  bool serve_one(SocketReader& reader, Clock::time_point head_deadline) {
    const ServerOptions& o = shared_.options;
    // Empty lines before a request line are skipped.
    for (;;) {
      const std::string_view pending = reader.pending();
      if (pending.starts_with("\r\n")) {
        reader.consume(2);
      } else if (pending.starts_with("\n")) {
        reader.consume(1);
      } else if (pending.empty() || pending == "\r") {
        if (!reader.fill(head_deadline)) return false;
      } else {
        break;
      }
    }
    std::optional<std::pair<size_t, size_t>> end;
    while (!(end = find_head_end(reader.pending()))) {
      if (static_cast<int64_t>(reader.pending().size()) > o.max_head_bytes) {
        refuse(431, "Request header fields too large.");
        return false;
      }
      if (!reader.fill(head_deadline)) {
        if (reader.timed_out()) refuse(408, "Request head not received in time.");
        return false;
      }
    }
    if (static_cast<int64_t>(end->second) > o.max_head_bytes) {
      refuse(431, "Request header fields too large.");
      return false;
    }
    HeadError error;
    const auto head = parse_request_head(reader.pending().substr(0, end->second), error);
    reader.consume(end->first);
    if (!head) {
      refuse(error.status, error.message);
      return false;
    }

    try {
      return answer(reader, *head);
    } catch (const std::bad_alloc&) {
      // This request asked for more memory than there is; the process goes on.
      refuse(500, "Internal Server Error");
      return false;
    }
  }

  bool answer(SocketReader& reader, const RequestHead& head) {
    const ServerOptions& o = shared_.options;
    const Router& router = shared_.router;
    StreamSocket& sock = socket();
    Request request;
    try {
      request.method = head.method;
      const std::string& uri = head.target;
      const size_t question = uri.find('?');
      const std::string raw_path = question == std::string::npos ? uri : uri.substr(0, question);
      request.query_string = question == std::string::npos ? "" : uri.substr(question + 1);
      request.path = url_decode(raw_path, false);
      if (request.path.empty()) request.path = "/";
      request.query = parse_query(request.query_string);
      request.headers = head.headers;
      if (const auto cookie = request.header("Cookie")) request.cookies = parse_cookies(*cookie);
      if (!addresses_) {
        addresses_.emplace(sock.peerAddress().host().toString(), sock.address().port());
      }
      request.remote_addr = addresses_->first;
      request.server_port = addresses_->second;
      request.server_stopping = &shared_.stopping;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      refuse(400, "Bad Request");
      return false;
    }

    const BodyPace pace{Clock::now(), std::chrono::seconds(o.body_grace_seconds),
                        std::max<int64_t>(1, o.min_body_bytes_per_second)};
    const auto more = [&] { wait_for_body(reader, pace, request.body.size()); };
    const auto send_continue = [&] {
      if (head.expect_continue && head.minor_version == 1) {
        send_all(sock, "HTTP/1.1 100 Continue\r\n\r\n");
      }
    };
    Response out;
    bool answered = false;
    try {
      if (!read_body(reader, head, request, out, answered, send_continue, more)) return false;
    } catch (const BodyTooSlow&) {
      refuse(408, "Request body not received in time.");
      return false;
    }
    if (!answered) out = router.handle(request);

    const bool keep_alive = head.keep_alive && !out.close_connection && !out.stream &&
                            !shared_.stopping && !shared_.others_waiting();
    write_answer(request, head, out, keep_alive);
    Response::recycle_body(std::move(out.body));
    return keep_alive;
  }

  // Reads the request's body, or sets `out` to the refusal of one that is too large; false when
  // the connection must close at once.
  template <class Continue, class More>
  bool read_body(SocketReader& reader, const RequestHead& head, Request& request, Response& out,
                 bool& answered, Continue&& send_continue, More&& more) {
    const ServerOptions& o = shared_.options;
    const Router& router = shared_.router;
    if (head.body == RequestHead::Body::length) {
      if (head.content_length > o.max_content_length) {
        out = router.too_large(request);
        answered = true;
        refused_ = true;
      } else {
        if (head.content_length > 0) send_continue();
        reader.read_exact(static_cast<size_t>(head.content_length), request.body, more);
      }
    } else if (head.body == RequestHead::Body::chunked) {
      send_continue();
      switch (read_chunked(reader, request.body, more)) {
        case Chunks::ok:
          break;
        case Chunks::too_large:
          out = router.too_large(request);
          answered = true;
          refused_ = true;
          break;
        case Chunks::malformed:
          refuse(400, "Malformed chunked body.");
          return false;
      }
    }
    return true;
  }

  // Waits for more bytes of a body, each wait at most the read time-out and never past the
  // body's pace. The wait goes in short slices so that a body behind its pace gives its thread up
  // while other connections queue for one.
  void wait_for_body(SocketReader& reader, const BodyPace& pace, size_t received) {
    const ServerOptions& o = shared_.options;
    const Clock::time_point read_until =
        Clock::now() + std::chrono::seconds(o.receive_timeout_seconds);
    const auto shed_after = std::chrono::milliseconds(o.shed_slow_body_after_ms);
    for (;;) {
      const Clock::time_point now = Clock::now();
      const Clock::time_point due = pace.due(received);
      if (now >= due) throw BodyTooSlow();
      if (now >= read_until) throw ClientGone();
      if (pace.behind(received, now, shed_after) && shared_.others_waiting()) throw ClientGone();
      if (reader.fill(std::min({due, read_until, now + std::chrono::milliseconds(250)}))) return;
      if (!reader.timed_out()) throw ClientGone();
    }
  }

  enum class Chunks { ok, too_large, malformed };

  template <class More>
  Chunks read_chunked(SocketReader& reader, std::string& body, More&& more) {
    const int64_t limit = shared_.options.max_content_length;
    for (;;) {
      const auto line = reader.read_line(4096, more);
      if (!line) return Chunks::malformed;
      std::string_view size_text = *line;
      if (const size_t ext = size_text.find(';'); ext != std::string_view::npos) {
        size_text = size_text.substr(0, ext);
      }
      size_text = platform::trim_view(size_text);
      if (size_text.empty() || size_text.size() > 15) return Chunks::malformed;
      int64_t size = 0;
      for (char c : size_text) {
        int digit;
        if (c >= '0' && c <= '9') {
          digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
          digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
          digit = c - 'A' + 10;
        } else {
          return Chunks::malformed;
        }
        size = size * 16 + digit;
      }
      if (size == 0) break;
      if (static_cast<int64_t>(body.size()) + size > limit) return Chunks::too_large;
      reader.read_exact(static_cast<size_t>(size), body, more);
      const auto rest = reader.read_line(2, more);
      if (!rest || !rest->empty()) return Chunks::malformed;
    }
    // Trailer fields are read and dropped.
    for (int fields = 0;; ++fields) {
      const auto line = reader.read_line(8192, more);
      if (!line || fields > 100) return Chunks::malformed;
      if (line->empty()) return Chunks::ok;
    }
  }

  void write_answer(const Request& request, const RequestHead& head, const Response& out,
                    bool keep_alive) {
    StreamSocket& sock = socket();
    std::string text = status_line(out.status);
    text += "Date: ";
    text += http_date_now();
    text += "\r\n";
    for (const auto& [name, value] : out.headers) {
      if (platform::iequals(name, "Content-Length") ||
          platform::iequals(name, "Transfer-Encoding") || platform::iequals(name, "Connection")) {
        continue;
      }
      text += name + ": " + value + "\r\n";
    }
    const bool chunked = out.stream && head.minor_version == 1;
    if (chunked) {
      text += "Transfer-Encoding: chunked\r\n";
    } else if (!out.stream && !has_no_body(out.status)) {
      text += "Content-Length: " + std::to_string(out.body.size()) + "\r\n";
    }
    if (!keep_alive) {
      text += "Connection: Close\r\n";
    } else if (head.minor_version == 0) {
      text += "Connection: Keep-Alive\r\n";
    }
    text += "\r\n";
    const bool with_body = request.method != "HEAD" && !has_no_body(out.status);
    if (out.stream) {
      send_all(sock, text);
      if (!with_body) return;
      StreamBody body(sock, chunked);
      std::ostream os(&body);
      out.stream(os);
      body.finish();
      return;
    }
    send_all(sock, text, with_body ? std::string_view(out.body) : std::string_view());
  }

  // After a refusal the client may still be sending what was not read. Closing with unread
  // bytes would reset the connection and could destroy the answer before the client reads it, so
  // the sending side is closed first and the rest read and dropped for a short while.
  void linger() {
    StreamSocket& sock = socket();
    sock.shutdownSend();
    const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
    char sink[16384];
    size_t dropped = 0;
    while (dropped < 1024 * 1024) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0 || !platform::readable_within(sock, left)) {
        return;
      }
      const int n = sock.receiveBytes(sink, sizeof sink);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  void refuse(int status, std::string_view message) {
    refused_ = true;
    send_refusal(socket(), status, message);
  }

  Shared& shared_;
  bool refused_ = false;
  // The peer's host and the local port, asked of the socket once per connection.
  std::optional<std::pair<std::string, uint16_t>> addresses_;
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  explicit ConnectionFactory(Shared& shared) : shared_(shared) {}
  Poco::Net::TCPServerConnection* createConnection(const StreamSocket& socket) override {
    return new Connection(socket, shared_);
  }

 private:
  Shared& shared_;
};

// Runs on the accept thread before a connection is queued: when it would find every thread
// taken, waiting connections make room for it.
class MakeRoom : public Poco::Net::TCPServerConnectionFilter {
 public:
  explicit MakeRoom(Shared& shared) : shared_(shared) {}
  bool accept(const StreamSocket&) override {
    if (shared_.stopping) return false;
    const size_t live = shared_.registry.size();
    const size_t queued =
        shared_.server ? static_cast<size_t>(shared_.server->queuedConnections()) : 0;
    const size_t threads = static_cast<size_t>(shared_.options.max_threads);
    if (live + queued + 1 > threads) {
      shared_.registry.close_idle(live + queued + 1 - threads,
                                  std::chrono::milliseconds(shared_.options.make_room_after_ms));
    }
    return true;
  }

 private:
  Shared& shared_;
};

}  // namespace

struct HttpServer::Impl {
  Shared shared;
  std::unique_ptr<Poco::ThreadPool> pool;
  std::unique_ptr<Poco::Net::TCPServer> server;
  uint16_t bound_port = 0;
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(new Impl{Shared{router, std::move(options), {}, {}, nullptr}, nullptr, nullptr, 0}) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  const ServerOptions& o = impl_->shared.options;
  Poco::Net::ServerSocket socket;
  // Reuse the address (restarts over TIME_WAIT) but never the port: a second listener on a
  // port that is in use must fail, not share it.
  socket.bind(Poco::Net::SocketAddress(o.host, o.port), true, false);
  socket.listen(o.backlog);
  impl_->bound_port = socket.address().port();

  Poco::Net::TCPServerParams::Ptr params = new Poco::Net::TCPServerParams;
  params->setMaxThreads(o.max_threads);
  params->setMaxQueued(o.max_queued);
  // A thread without a connection waits this long for the next before it ends. stop() waits
  // for such threads too (the dispatcher's stop does not wake every one of them), so it is short;
  // starting a thread again costs far less than a connection's life.
  params->setThreadIdleTime(Poco::Timespan(1, 0));

  impl_->pool = std::make_unique<Poco::ThreadPool>("http", 2, o.max_threads);
  // A peer that disconnects while an answer is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->server = std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(impl_->shared),
                                                         *impl_->pool, socket, params);
  impl_->shared.server = impl_->server.get();
  impl_->server->setConnectionFilter(new MakeRoom(impl_->shared));
  impl_->server->start();
}

void HttpServer::stop() {
  if (impl_ && impl_->server) {
    impl_->shared.stopping = true;
    impl_->server->stop();
    impl_->shared.registry.stop();
    impl_->pool->joinAll();
    impl_->shared.server = nullptr;
    impl_->server.reset();
    impl_->pool.reset();
  }
}

uint16_t HttpServer::port() const { return impl_->bound_port; }

}  // namespace tavrin::http
