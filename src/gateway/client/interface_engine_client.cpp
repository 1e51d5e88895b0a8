#include "gateway/client/interface_engine_client.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/URI.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/net/tls_client.h"
#include "platform/http/http_message.h"
#include "platform/stop_token.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace tavrin::gateway {

namespace {

// An engine answer larger than this is not read: the gateway would hold it in memory whole.
constexpr size_t kMaxAnswerBytes = 256u * 1024u * 1024u;

constexpr std::string_view kNoUrl = "Interface engine URL is not configured.";

// Where the authority of a URL starts (after "scheme://", else 0) and ends (at the first "/",
// "?" or "#" after it).
std::pair<size_t, size_t> authority_span(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return {start, end};
}

using Clock = std::chrono::steady_clock;

// Shuts the call's connection down when its deadline passes, so that a read blocked on an
// answer that trickles in returns at once: the time-out bounds the whole call, where each read's
// own time-out would let such an answer take one time-out per byte. Must go before the session
// that owns the socket does, so that the socket is never shut after it was closed.
class CallDeadline {
 public:
  CallDeadline(Poco::Net::HTTPClientSession& session, Clock::time_point at) {
    const Poco::Net::StreamSocket& socket = session.socket();
    const poco_socket_t handle =
        socket.impl() == nullptr ? POCO_INVALID_SOCKET : socket.impl()->sockfd();
    if (handle == POCO_INVALID_SOCKET) return;
    watcher_ = std::jthread([this, handle, at](std::stop_token stop) {
      platform::MutexLock lock(mutex_);
      wake_.wait_until(lock.native(), stop, at, [] { return false; });
      if (stop.stop_requested()) return;
      passed_ = true;
      ::shutdown(handle, SHUT_RDWR);
    });
  }
  ~CallDeadline() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  bool passed() {
    platform::MutexLock lock(mutex_);
    return passed_;
  }

 private:
  platform::Mutex mutex_;
  std::condition_variable_any wake_;
  bool passed_ GUARDED_BY(mutex_) = false;
  std::jthread watcher_;
};

// "1 second", "2.5 seconds".
std::string seconds_text(double seconds) {
  std::string number = std::to_string(seconds);
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number + (number == "1" ? " second" : " seconds");
}

std::string value_text(const OrderedJson& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return platform::to_json_text(value);
}

}  // namespace

std::string url_without_user_info(std::string_view url) {
  const auto [start, end] = authority_span(url);
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

std::string encode_path_segment(std::string_view segment) { return http::url_encode(segment); }

bool is_safe_path_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != "..";
}

std::string engine_error_message(std::string_view body, std::string_view reason) {
  const std::string fallback =
      reason.empty() ? std::string("Interface engine request failed.") : std::string(reason);
  if (platform::trim_view(body).empty()) return fallback;
  const OrderedJson parsed = platform::parse_json_or_discarded(body);
  if (parsed.is_discarded() || !parsed.is_object()) return std::string(body);
  const auto error = parsed.find("error");
  if (error != parsed.end() && error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end()) {
      const std::string text = value_text(*message);
      if (!text.empty()) return text;
    }
    return fallback;
  }
  if (error != parsed.end()) {
    const std::string text = value_text(*error);
    if (!text.empty()) return text;
  }
  const auto message = parsed.find("message");
  if (message != parsed.end()) {
    const std::string text = value_text(*message);
    if (!text.empty()) return text;
  }
  return fallback;
}

InterfaceEngineClient::InterfaceEngineClient(const platform::Config& config)
    : InterfaceEngineClient(
          config.text("INTERFACE_ENGINE_URL"), config.text("INTERFACE_ENGINE_TOKEN"),
          static_cast<double>(config.integer("INTERFACE_ENGINE_TIMEOUT_SECONDS"))) {}

InterfaceEngineClient::InterfaceEngineClient(std::string base_url, std::string token,
                                             double timeout_seconds)
    : base_url_(platform::trim(base_url)),
      token_(std::move(token)),
      timeout_seconds_(timeout_seconds > 0 ? timeout_seconds : 10.0) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string InterfaceEngineClient::shown_base_url() const {
  return url_without_user_info(base_url_);
}

EngineAnswer InterfaceEngineClient::request(std::string_view method, std::string_view path,
                                            const std::optional<OrderedJson>& payload,
                                            const EngineQuery& query) const {
  if (base_url_.empty()) throw InterfaceEngineClientError(std::string(kNoUrl), 502, false);
  const std::string shown = shown_base_url();
  const auto unreachable = [&shown](std::string_view reason) {
    return InterfaceEngineClientError(
        "Unable to reach interface engine at " + shown + ": " + std::string(reason), 502, false);
  };

  std::string scheme;
  std::string host;
  uint16_t port = 0;
  try {
    const Poco::URI uri(base_url_);
    scheme = platform::to_lower(uri.getScheme());
    host = uri.getHost();
    port = uri.getPort();
  } catch (const Poco::Exception& error) {
    throw unreachable(error.displayText());
  }
  if ((scheme != "http" && scheme != "https") || host.empty()) {
    throw unreachable("only http and https URLs with a host are supported");
  }
  const bool send_token = !token_.empty();
  if (send_token && scheme == "http" && !is_loopback_host(host)) {
    throw InterfaceEngineClientError(
        "The interface engine token is sent only over https or to a loopback host; " + shown +
            " uses plain http.",
        502, false);
  }

  // The request target: the base URL's own path as written, the path with one leading "/", and
  // the non-empty query entries. Written out raw, so percent-encoded segments stay encoded.
  const auto [authority_start, authority_end] = authority_span(base_url_);
  (void)authority_start;
  std::string target = base_url_.substr(authority_end);
  const size_t cut = target.find_first_of("?#");
  if (cut != std::string::npos) target.erase(cut);
  std::string_view relative = path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  target += "/";
  target += relative;
  std::string query_text;
  for (const auto& [key, value] : query) {
    if (value.empty()) continue;
    query_text += query_text.empty() ? "?" : "&";
    query_text += http::url_encode(key) + "=" + http::url_encode(value);
  }
  target += query_text;

  const std::string verb = platform::to_upper(method);
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds_));
  const Clock::time_point deadline = Clock::now() + timeout;
  const auto out_of_time = [&] {
    return unreachable("it gave no whole answer within " + seconds_text(timeout_seconds_));
  };
  try {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (scheme == "https") {
      session = std::make_unique<Poco::Net::HTTPSClientSession>(host, port,
                                                                engine::tls_client_context(host));
    } else {
      session = std::make_unique<Poco::Net::HTTPClientSession>(host, port);
    }
    session->setKeepAlive(false);
    session->setTimeout(
        Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(timeout_seconds_ * 1e6)));

    Poco::Net::HTTPRequest request(verb, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Accept", "application/json");
    if (send_token) request.set("Authorization", "Bearer " + token_);
    std::string body;
    if (payload) {
      body = platform::to_json_text(*payload);
      request.setContentType("application/json");
      request.setContentLength64(static_cast<Poco::UInt64>(body.size()));
    } else if (verb == "POST" || verb == "PUT" || verb == "PATCH") {
      request.setContentLength64(0);
    }
    std::ostream& out = session->sendRequest(request);
    out << body;

    // Declared after the session, so that they go first; a stop of the process cuts the wait
    // for the answer as the deadline does.
    CallDeadline watch(*session, deadline);
    const platform::CutOnStop cut(platform::process_stop(), session->socket());
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) throw out_of_time();
    session->socket().setReceiveTimeout(
        Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    Poco::Net::HTTPResponse response;
    std::istream& in = [&]() -> std::istream& {
      try {
        return session->receiveResponse(response);
      } catch (const Poco::Exception&) {
        if (watch.passed()) throw out_of_time();
        throw;
      }
    }();
    std::string answer;
    char buffer[16384];
    while (in) {
      in.read(buffer, sizeof buffer);
      answer.append(buffer, static_cast<size_t>(in.gcount()));
      if (answer.size() > kMaxAnswerBytes) {
        throw InterfaceEngineClientError("The interface engine's answer exceeded the size limit.",
                                         502, false);
      }
      if (in.gcount() == 0) break;
    }
    // A connection shut at the deadline ends the body early, which reads as its end; a read that
    // timed out at the deadline leaves the stream bad.
    if (watch.passed() || (in.bad() && Clock::now() >= deadline)) throw out_of_time();
    // The stream swallows a failure inside the body (a time-out, a dropped socket) as bad state.
    if (in.bad()) throw unreachable("the answer was cut off");
    const int status = static_cast<int>(response.getStatus());
    if (status >= 400) {
      throw InterfaceEngineClientError(engine_error_message(answer, response.getReason()), status,
                                       true);
    }
    EngineAnswer result;
    result.status = status;
    if (!platform::trim_view(answer).empty()) {
      OrderedJson parsed = platform::parse_json_or_discarded(answer);
      // A success answer that is not JSON is passed on as its text.
      result.body = parsed.is_discarded() ? OrderedJson(answer) : std::move(parsed);
    }
    return result;
  } catch (const InterfaceEngineClientError&) {
    throw;
  } catch (const Poco::TimeoutException&) {
    throw out_of_time();
  } catch (const Poco::Exception& error) {
    throw unreachable(error.displayText());
  } catch (const std::exception& error) {
    throw unreachable(error.what());
  }
}

}  // namespace tavrin::gateway
