#include "editor/extension_bridge/bridge_connection.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/String.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "editor/extension_bridge/extension_bridge_service.h"
#include "platform/crypto.h"
#include "platform/event_broadcaster.h"
#include "platform/json_values.h"
#include "platform/text.h"

namespace tavrin::editor {
namespace {

using platform::OrderedJson;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Poco::Net::WebSocket;

constexpr const char* kProtocolVersion = "1";
constexpr const char* kAppId = "com.varnel.tavrin";
constexpr size_t kOpensPerSecond = 10;
// How long a connection waits for a message before it delivers ready results.
const Poco::Timespan kReceiveWait(0, 500000);
// How long the rest of a message that has begun may take to arrive.
const Poco::Timespan kFrameTimeout(60, 0);

// A server-side WebSocket that refuses a frame its client did not mask, before any of its
// payload is read: POCO reads the mask bit from the header but takes unmasked frames as well.
class MaskedFramesWebSocketImpl : public Poco::Net::WebSocketImpl {
 public:
  MaskedFramesWebSocketImpl(Poco::Net::StreamSocketImpl* socket, Poco::Net::HTTPSession& session)
      : WebSocketImpl(socket, session, false) {}

  using WebSocketImpl::receiveBytes;
  // POCO's own receive of one frame, with the mask bit checked between its header and payload.
  int receiveBytes(Poco::Buffer<char>& buffer, int, const Poco::Timespan&) override {
    char mask[4];
    bool masked = false;
    const int length = receiveHeader(mask, masked);
    if (length <= 0 && frameFlags() == 0) return length;  // the connection has ended
    if (!masked) {
      throw Poco::Net::WebSocketException("unmasked frame from the client",
                                          WebSocket::WS_PROTOCOL_ERROR);
    }
    if (length <= 0) return length;
    const size_t before = buffer.size();
    buffer.resize(before + static_cast<size_t>(length));
    return receivePayload(buffer.begin() + before, length, mask, masked);
  }
};

// Gives access to POCO's computation of the handshake's accept key.
struct HandshakeKey : WebSocket {
  using WebSocket::computeAccept;
};

// The server side of the opening handshake, as POCO's server WebSocket completes it, onto a
// socket that insists on masked frames. Throws a WebSocketException for a request that is not a
// WebSocket handshake, before anything is answered.
std::unique_ptr<WebSocket> accept_websocket(HTTPServerRequest& request,
                                            HTTPServerResponse& response) {
  if (!request.hasToken("Connection", "upgrade") ||
      Poco::icompare(request.get("Upgrade", ""), "websocket") != 0) {
    throw Poco::Net::WebSocketException("No WebSocket handshake", WebSocket::WS_ERR_NO_HANDSHAKE);
  }
  const std::string version = request.get("Sec-WebSocket-Version", "");
  if (version.empty()) {
    throw Poco::Net::WebSocketException("Missing Sec-WebSocket-Version in handshake request",
                                        WebSocket::WS_ERR_HANDSHAKE_NO_VERSION);
  }
  if (version != WebSocket::WEBSOCKET_VERSION) {
    throw Poco::Net::WebSocketException("Unsupported WebSocket version requested",
                                        WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION);
  }
  const std::string key = Poco::trim(request.get("Sec-WebSocket-Key", ""));
  if (key.empty()) {
    throw Poco::Net::WebSocketException("Missing Sec-WebSocket-Key in handshake request",
                                        WebSocket::WS_ERR_HANDSHAKE_NO_KEY);
  }
  response.setStatusAndReason(HTTPServerResponse::HTTP_SWITCHING_PROTOCOLS);
  response.set("Upgrade", "websocket");
  response.set("Connection", "Upgrade");
  response.set("Sec-WebSocket-Accept", HandshakeKey::computeAccept(key));
  response.setContentLength(HTTPServerResponse::UNKNOWN_CONTENT_LENGTH);
  response.send().flush();
  auto& server_request = static_cast<Poco::Net::HTTPServerRequestImpl&>(request);
  // The bytes the session has read beyond the request go with the socket to the WebSocket.
  const Poco::Net::StreamSocket detached = server_request.detachSocket();
  return std::make_unique<WebSocket>(Poco::Net::StreamSocket(new MaskedFramesWebSocketImpl(
      static_cast<Poco::Net::StreamSocketImpl*>(detached.impl()), server_request.session())));
}

void refuse(HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
            const std::string& body) {
  response.setStatusAndReason(status);
  response.setKeepAlive(false);
  response.setContentType("text/plain; charset=utf-8");
  response.setContentLength(static_cast<std::streamsize>(body.size()));
  response.send() << body;
}

bool is_allowed_origin(const BridgeSettings& settings, const std::string& origin) {
  if (origin.empty()) return false;
  const auto allowed = allowed_origins_for(settings.allowed_extension_ids);
  return std::find(allowed.begin(), allowed.end(), platform::to_lower(origin)) != allowed.end();
}

int64_t epoch_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One admitted WebSocket connection: its token, its recent opens and the keys of the edits it
// opened. Only its own thread touches it.
class BridgeSession {
 public:
  BridgeSession(ExtensionBridgeService& service, WebSocket& socket, std::string origin, uint64_t id,
                uint64_t run, int64_t max_message_bytes,
                std::chrono::steady_clock::time_point opened)
      : service_(service),
        socket_(socket),
        origin_(std::move(origin)),
        id_(id),
        run_(run),
        max_message_bytes_(max_message_bytes),
        last_heard_(opened) {}

  void run() {
    socket_.setReceiveTimeout(kFrameTimeout);
    while (true) {
      if (!service_.serving(run_)) {
        // The bridge has been switched off: its connections end with it.
        close(WebSocket::WS_ENDPOINT_GOING_AWAY);
        return;
      }
      bool readable = false;
      try {
        readable = socket_.poll(kReceiveWait,
                                Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR);
      } catch (const Poco::Exception&) {
        return;
      }
      if (!readable) {
        if (!deliver_ready() || !keep_alive()) return;
        continue;
      }
      std::string message;
      const Received received = receive_message(message);
      if (received == Received::ended) return;
      last_heard_ = service_.now();
      ping_sent_.reset();
      if (received == Received::message) handle(message);
    }
  }

 private:
  enum class Received { message, control, ended };

  // Pings a connection that has been silent for the ping interval; false (having closed it) when
  // nothing came back within the pong time of the ping. Any frame counts as an answer.
  bool keep_alive() {
    const auto now = service_.now();
    const BridgeOptions& options = service_.options();
    if (ping_sent_) {
      if (now - *ping_sent_ < options.pong_timeout) return true;
      close(WebSocket::WS_ENDPOINT_GOING_AWAY);
      return false;
    }
    if (now - last_heard_ < options.ping_interval) return true;
    // Noted before it is sent, so that its answer can never come before the note.
    ping_sent_ = now;
    try {
      socket_.sendFrame(
          "", 0,
          static_cast<int>(WebSocket::FRAME_FLAG_FIN) | static_cast<int>(WebSocket::FRAME_OP_PING));
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // The next whole message into `message`; or a control frame between messages, so that the
  // loop gets back to its waits; or the end of the connection (closed by the peer, broken, an
  // unmasked frame or a message over the cap, the last two closing it).
  Received receive_message(std::string& message) {
    Poco::Buffer<char> buffer(0);
    try {
      while (true) {
        const size_t before = buffer.size();
        // The cap covers the whole message: each frame may bring only what is left of it, and a
        // frame declaring more is refused from its header, before any of it is read.
        const int64_t room =
            std::max<int64_t>(0, max_message_bytes_ - static_cast<int64_t>(before));
        socket_.setMaxPayloadSize(static_cast<int>(std::min<int64_t>(room, INT32_MAX)));
        int flags = 0;
        const int received = socket_.receiveFrame(buffer, flags);
        if (received == 0 && flags == 0) return Received::ended;
        const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
        if (opcode == WebSocket::FRAME_OP_CLOSE) {
          close(WebSocket::WS_NORMAL_CLOSE);
          return Received::ended;
        }
        if (opcode == WebSocket::FRAME_OP_PING || opcode == WebSocket::FRAME_OP_PONG) {
          const std::string control(buffer.begin() + before, buffer.size() - before);
          buffer.resize(before);
          if (opcode == WebSocket::FRAME_OP_PING) {
            socket_.sendFrame(control.data(), static_cast<int>(control.size()),
                              static_cast<int>(WebSocket::FRAME_FLAG_FIN) |
                                  static_cast<int>(WebSocket::FRAME_OP_PONG));
          }
          if (before == 0) return Received::control;
          continue;  // inside a message, whose rest follows
        }
        if (flags & WebSocket::FRAME_FLAG_FIN) {
          message.assign(buffer.begin(), buffer.size());
          return Received::message;
        }
      }
    } catch (const Poco::Net::WebSocketException& error) {
      if (error.code() == WebSocket::WS_ERR_PAYLOAD_TOO_BIG) close(WebSocket::WS_PAYLOAD_TOO_BIG);
      if (error.code() == WebSocket::WS_PROTOCOL_ERROR) close(WebSocket::WS_PROTOCOL_ERROR);
      return Received::ended;
    } catch (const std::exception&) {
      return Received::ended;
    }
  }

  void close(WebSocket::StatusCodes code) {
    try {
      socket_.shutdown(static_cast<Poco::UInt16>(code));
    } catch (const std::exception&) {
    }
  }

  bool send(const OrderedJson& frame) {
    const std::string text = platform::to_json_text(frame);
    try {
      socket_.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  static OrderedJson frame(const char* type, const OrderedJson& id, OrderedJson payload) {
    OrderedJson out = OrderedJson::object();
    out["type"] = type;
    out["v"] = kProtocolVersion;
    out["id"] = id;
    out["payload"] = std::move(payload);
    return out;
  }

  void send_error(const OrderedJson& id, const char* code, const char* message) {
    OrderedJson payload = OrderedJson::object();
    payload["code"] = code;
    payload["message"] = message;
    send(frame("error", id, std::move(payload)));  // a failed send is noticed by the next wait
  }

  bool deliver_ready() {
    const auto ready = service_.take_ready(id_, origin_, token_.has_value(), own_keys_);
    for (const auto& delivery : ready) {
      OrderedJson payload = OrderedJson::object();
      payload["hl7"] = delivery.hl7;
      payload["origin"] = delivery.origin;
      payload["committed"] = delivery.committed;
      if (!send(frame("edited-hl7", delivery.request_id, std::move(payload)))) return false;
    }
    return true;
  }

  void handle(const std::string& text) {
    const OrderedJson message = platform::parse_json_or_discarded(text);
    if (message.is_discarded() || !message.is_object()) {
      send_error(nullptr, "bad-request", "malformed frame");
      return;
    }
    const OrderedJson id = platform::json_member(message, "id");
    const OrderedJson type_value = platform::json_member(message, "type");
    const std::string type = type_value.is_string() ? type_value.get<std::string>() : "";
    OrderedJson payload = platform::json_member(message, "payload");
    if (!payload.is_object()) {
      if (platform::json_truth(payload) &&
          (type == "hello" || type == "ping" || type == "open-hl7")) {
        send_error(id, "bad-request", "malformed frame");
        return;
      }
      payload = OrderedJson::object();
    }
    const OrderedJson version = platform::json_member(message, "v");
    if (!version.is_null() && version != kProtocolVersion) {
      send_error(id, "protocol-mismatch", "unsupported protocol");
      return;
    }
    if (type == "hello") {
      hello(id, payload);
      return;
    }
    const OrderedJson token = platform::json_member(message, "token");
    if (!token_ || !token.is_string() ||
        !platform::constant_time_equals(token.get_ref<const std::string&>(), *token_)) {
      send_error(id, "unauthorized", "missing/invalid token");
      return;
    }
    if (type == "ping") {
      OrderedJson pong = OrderedJson::object();
      pong["sentAt"] = platform::json_member(payload, "sentAt");
      pong["recvAt"] = epoch_milliseconds();
      send(frame("pong", id, std::move(pong)));
      return;
    }
    if (type == "open-hl7") {
      open(id, payload);
      return;
    }
    send_error(id, "bad-request", "unknown type");
  }

  void hello(const OrderedJson& id, const OrderedJson& payload) {
    const std::string extension_id =
        platform::member_as_text(payload, "extensionId", platform::AsText::any);
    const BridgeSettings settings = load_bridge_settings(service_.config());
    const bool origin_proven = is_allowed_origin(settings, origin_);
    const bool secret_proven =
        service_.matches_repair_secret(platform::json_member(payload, "repairSecret"));
    if (!origin_proven && !secret_proven) {
      token_.reset();
      send_error(id, "unauthorized", "extension not allowed");
      return;
    }
    if (secret_proven && !origin_proven) {
      // A valid repair secret readmits the extension under its (new or removed) Origin id.
      if (const auto origin_id = extension_id_from_origin(origin_)) {
        service_.allow_extension_id(*origin_id);
        OrderedJson details = OrderedJson::object();
        details["extension_id"] = *origin_id;
        service_.audit("EXTENSION_BRIDGE_REPAIRED", details);
      }
    }
    std::optional<std::string> minted;
    if (origin_proven && !secret_proven) minted = service_.mint_repair_secret();
    token_ = platform::token_urlsafe(32);

    OrderedJson welcome = OrderedJson::object();
    welcome["token"] = *token_;
    welcome["protocol"] = kProtocolVersion;
    welcome["appId"] = kAppId;
    const auto& config = service_.config();
    welcome["appVersion"] =
        config.has("APP_VERSION")
            ? platform::json_as_text(config.get("APP_VERSION"), platform::AsText::any)
            : "";
    if (minted) welcome["repairSecret"] = *minted;
    send(frame("welcome", id, std::move(welcome)));

    OrderedJson details = OrderedJson::object();
    details["extensionId"] = platform::utf8_prefix(extension_id, 64);
    service_.audit("EXTENSION_BRIDGE_CONNECTED", details);
  }

  void open(const OrderedJson& id, const OrderedJson& payload) {
    const auto now = service_.now();
    while (!recent_opens_.empty() && now - recent_opens_.front() >= std::chrono::seconds(1)) {
      recent_opens_.pop_front();
    }
    if (recent_opens_.size() >= kOpensPerSecond) {
      send_error(id, "rate-limited", "too many open requests");
      return;
    }
    recent_opens_.push_back(now);

    const OrderedJson hl7 = platform::json_member(payload, "hl7");
    if (!hl7.is_string() || hl7.get_ref<const std::string&>().empty()) {
      send_error(id, "bad-request", "missing hl7");
      return;
    }
    OrderedJson page = platform::json_member(payload, "origin");
    if (!page.is_object()) page = OrderedJson::object();
    const std::string request_id = platform::json_truth(id)
                                       ? platform::json_as_text(id, platform::AsText::any)
                                       : platform::token_urlsafe(12);

    const BridgeOpenOutcome outcome =
        service_.create_pending(id_, run_, origin_, request_id, hl7.get_ref<const std::string&>(),
                                page, max_message_bytes_);
    switch (outcome.refusal) {
      case BridgeOpenRefusal::none:
        break;
      case BridgeOpenRefusal::too_many_edits:
        send_error(id, "rate-limited", "too many pending edits");
        return;
      case BridgeOpenRefusal::too_many_bytes:
        send_error(id, "rate-limited", "too many pending bytes");
        return;
      case BridgeOpenRefusal::stopped:
        return;  // the loop closes the connection at its next turn
    }
    const std::string& key = outcome.key;
    if (std::find(own_keys_.begin(), own_keys_.end(), key) == own_keys_.end()) {
      own_keys_.push_back(key);
    }
    OrderedJson event = OrderedJson::object();
    event["type"] = platform::broadcast_event_type::extension_open_hl7;
    event["request_id"] = key;
    event["origin"] = page;
    service_.publish(std::move(event));

    OrderedJson opened = OrderedJson::object();
    opened["id"] = request_id;
    send(frame("opened", id, std::move(opened)));

    OrderedJson details = OrderedJson::object();
    details["request_id"] = key;
    service_.audit("EXTENSION_BRIDGE_OPEN_HL7", details);
  }

  ExtensionBridgeService& service_;
  WebSocket& socket_;
  const std::string origin_;
  const uint64_t id_;
  const uint64_t run_;
  const int64_t max_message_bytes_;
  std::chrono::steady_clock::time_point last_heard_;
  std::optional<std::chrono::steady_clock::time_point> ping_sent_;
  std::optional<std::string> token_;
  std::deque<std::chrono::steady_clock::time_point> recent_opens_;
  std::vector<std::string> own_keys_;
};

class BridgeRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit BridgeRequestHandler(ExtensionBridgeService& service) : service_(service) {}

  void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
    try {
      serve(request, response);
    } catch (const std::exception&) {
      // The connection ends; nothing of it is kept.
    }
  }

 private:
  void serve(HTTPServerRequest& request, HTTPServerResponse& response) {
    // The whole opening request is in: the handshake deadline is met.
    const uint64_t run = service_.connection_admitted(
        static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket());
    const BridgeSettings settings = load_bridge_settings(service_.config());
    const std::string origin = request.get("Origin", "");
    // Pairing is tried before anything else is looked at, so any request of an extension
    // during an open window pairs it.
    const bool admitted =
        is_allowed_origin(settings, origin) || service_.pair_origin(origin).has_value() ||
        (!settings.pairing_secret_hashes.empty() && extension_id_from_origin(origin).has_value());
    if (!admitted) {
      OrderedJson details = OrderedJson::object();
      details["origin"] = platform::utf8_prefix(origin, 128);
      details["had_allowlist"] = !settings.allowed_extension_ids.empty();
      service_.audit("EXTENSION_BRIDGE_REJECTED_ORIGIN", details);
      refuse(response, HTTPServerResponse::HTTP_FORBIDDEN, "forbidden");
      return;
    }
    if (!service_.reserve_connection()) {
      refuse(response, HTTPServerResponse::HTTP_SERVICE_UNAVAILABLE, "busy");
      return;
    }
    const uint64_t id = service_.next_connection_id();
    std::unique_ptr<WebSocket> socket;
    // Its silence counts from before the handshake is answered, so from before the extension
    // can know it is open.
    const auto opened = service_.now();
    try {
      socket = accept_websocket(request, response);
    } catch (const Poco::Net::WebSocketException&) {
      // The slot is free again before the peer reads the refusal.
      service_.release_connection(id);
      refuse(response, HTTPServerResponse::HTTP_BAD_REQUEST, "expected websocket");
      return;
    }
    try {
      BridgeSession(service_, *socket, origin, id, run, settings.max_message_bytes, opened).run();
    } catch (const std::exception&) {
      // The connection ends like any other.
    }
    service_.release_connection(id);
  }

  ExtensionBridgeService& service_;
};

class BridgeHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit BridgeHandlerFactory(ExtensionBridgeService& service) : service_(service) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    return new BridgeRequestHandler(service_);
  }

 private:
  ExtensionBridgeService& service_;
};

}  // namespace

Poco::Net::HTTPRequestHandlerFactory::Ptr make_bridge_handler_factory(
    ExtensionBridgeService& service) {
  return new BridgeHandlerFactory(service);
}

}  // namespace tavrin::editor
