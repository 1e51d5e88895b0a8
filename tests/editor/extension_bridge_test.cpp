/*
 * Exercises the extension bridge end to end: a WebSocket client plays the browser extension while
 * HTTP calls play the editor. A message opened over the socket becomes a pending edit, is
 * announced through the broadcaster, fetched and returned over the routes, and comes back on the
 * socket as an edited message. The fixture replaces the bridge's clock, so time limits are reached
 * by moving an offset instead of sleeping. Raw sockets and plain HTTP requests cover the cases
 * that a regular WebSocket client cannot produce or would hide behind an exception.
 */
#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_factory.h"
#include "editor/editor_fixture.h"
#include "editor/extension_bridge/bridge_routes.h"
#include "editor/extension_bridge/bridge_settings.h"
#include "editor/extension_bridge/extension_bridge_service.h"
#include "platform/crypto.h"
#include "platform/database.h"
#include "platform/event_broadcaster.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/recorders.h"

namespace tavrin::editor {
namespace {

using platform::Json;
using platform::OrderedJson;
using testing::EditorApp;
using Clock = std::chrono::steady_clock;

// The id is in lower case while start() allows "ABCDEFGH" by default, so the tests that use both
// also rely on ids being matched without regard to case.
constexpr const char* kAllowedOrigin = "chrome-extension://abcdefgh";
constexpr const char* kMessage = "MSH|^~\\&|WEB|PAGE|||20260101000000||ADT^A01|W1|P|2.5\rPID|1||42";

// A WebSocket client of the bridge, sending the Origin an extension would send.
class Extension {
 public:
  // Poco performs the whole handshake in the WebSocket constructor and throws when the bridge
  // answers with anything but an upgrade. An Extension that exists is therefore a connection the
  // bridge has accepted, though it has not yet said hello. An empty origin sends no Origin header
  // at all.
  Extension(int port, const std::string& origin) {
    session_ = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1",
                                                              static_cast<Poco::UInt16>(port));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/bridge",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (!origin.empty()) request.set("Origin", origin);
    Poco::Net::HTTPResponse response;
    socket_ = std::make_unique<Poco::Net::WebSocket>(*session_, request, response);
    // A bridge that stays silent for 60 seconds raises Poco's TimeoutException. That is not a
    // NetException, so receive_frame() lets it through and the test fails instead of taking the
    // silence for a closed connection.
    socket_->setReceiveTimeout(Poco::Timespan(60, 0));
  }

  void send_text(const std::string& text) {
    socket_->sendFrame(text.data(), static_cast<int>(text.size()),
                       Poco::Net::WebSocket::FRAME_TEXT);
  }
  void send(const OrderedJson& frame) { send_text(frame.dump()); }
  // The next frame of any kind: its opcode (-1 when the connection ended) and payload.
  std::pair<int, std::string> receive_frame() {
    // Poco stores a received frame after whatever the buffer already holds, so it starts out
    // empty; a preset size would put filler bytes before the payload.
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    try {
      const int n = socket_->receiveFrame(buffer, flags);
      // Zero bytes alone do not mean the end: an empty frame also has no payload, but its flags
      // carry the FIN bit and the opcode. Both being zero means that the peer closed the
      // connection.
      if (n == 0 && flags == 0) return {-1, ""};
    } catch (const Poco::Net::NetException&) {
      return {-1, ""};
    }
    return {flags & Poco::Net::WebSocket::FRAME_OP_BITMASK,
            std::string(buffer.begin(), buffer.size())};
  }
  // A pong has to repeat the payload of the ping it answers, so callers pass on what they
  // received. FIN is set because control frames may not be fragmented.
  void send_pong(const std::string& payload) {
    socket_->sendFrame(payload.data(), static_cast<int>(payload.size()),
                       static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                           static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PONG));
  }
  // The next frame from the bridge, or null when the bridge closed the connection. Pings are
  // answered on the way, as a browser does.
  OrderedJson receive() {
    while (true) {
      const auto [opcode, payload] = receive_frame();
      if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
        send_pong(payload);
        continue;
      }
      // A close frame and a connection that simply ended both give null here; a test that must
      // tell them apart uses close_code().
      if (opcode == -1 || opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) return nullptr;
      return OrderedJson::parse(payload);
    }
  }
  // The status code of the bridge's close frame (skipping anything before it); -1 when the
  // connection ended without one.
  int close_code() {
    while (true) {
      const auto [opcode, payload] = receive_frame();
      if (opcode == -1) return -1;
      if (opcode != Poco::Net::WebSocket::FRAME_OP_CLOSE) continue;
      // A close frame may lawfully come without a status. It is reported as 0, distinct from the
      // -1 for a connection that ended with no close frame.
      if (payload.size() < 2) return 0;
      // The status is sent high byte first: 0x03 0xE9 gives 3 * 256 + 233 = 1001. Without the
      // casts a signed char would turn 0xE9 into a negative number and spoil the result.
      return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    }
  }
  // Takes the next frame as the answer without comparing ids. An edit that the bridge has
  // delivered in the meantime must be read with receive() first, or it would be mistaken for the
  // reply.
  OrderedJson call(const OrderedJson& frame) {
    send(frame);
    return receive();
  }
  // Says hello and keeps the connection token.
  OrderedJson hello(OrderedJson payload = OrderedJson::object()) {
    OrderedJson answer = call({{"type", "hello"}, {"id", "h"}, {"payload", payload}});
    // A refused hello leaves the earlier token in place on the client side, so a test can go on
    // sending it and check that the bridge no longer accepts it.
    if (answer["type"] == "welcome") token_ = answer["payload"]["token"].get<std::string>();
    return answer;
  }
  // A null id asks the bridge to make one up, which the caller then finds in the answer's payload.
  // The token is the one from the last accepted hello, and empty before that, so hello() has to
  // come first.
  OrderedJson open(const OrderedJson& id, const std::string& hl7 = kMessage) {
    return call({{"type", "open-hl7"},
                 {"id", id},
                 {"token", token_},
                 {"payload", {{"hl7", hl7}, {"origin", {{"url", "https://ehr.example/p/1"}}}}}});
  }
  const std::string& token() const { return token_; }
  void close() { socket_->shutdown(); }

 private:
  std::unique_ptr<Poco::Net::HTTPClientSession> session_;
  std::unique_ptr<Poco::Net::WebSocket> socket_;
  std::string token_;
};

OrderedJson error_payload(const char* code, const char* message) {
  return {{"code", code}, {"message", message}};
}

// TCP may hand over fewer bytes than asked for, so reading goes on until the count is reached. A
// close in between throws, since a shortened result would be parsed as if it were a whole frame.
std::string read_exactly(Poco::Net::StreamSocket& socket, size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    const int n = socket.receiveBytes(bytes.data() + got, static_cast<int>(count - got));
    if (n <= 0) throw Poco::Net::ConnectionAbortedException("closed");
    got += static_cast<size_t>(n);
  }
  return bytes;
}

// Whether the peer has closed the connection (reading gives its end, or a reset).
bool closed_by_peer(Poco::Net::StreamSocket& socket) {
  // Bytes still waiting are read and dropped, because the end of the stream shows only after them.
  // A receive timeout is not caught, so a connection that stays open fails the test instead of
  // counting as closed.
  char byte = 0;
  try {
    while (true) {
      if (socket.receiveBytes(&byte, 1) <= 0) return true;
    }
  } catch (const Poco::Net::NetException&) {
    return true;
  }
}

using tavrin::testing::eventually;

// The pending edits' total in the tests: small, and above the smallest message cap.
constexpr int64_t kTestPendingBytes = 200000;

// Runs the bridge inside an editor application with a clock, a port range and a byte bound chosen
// by the tests. Members are initialised in the order written, and app_ stands last because its
// callback uses the clock parts, the broadcaster and the base port. Anything else the callback
// comes to need must be declared above it.
class BridgeTest : public ::testing::Test {
 protected:
  // The bridge's monotonic clock stands still unless a test moves it.
  std::shared_ptr<std::atomic<int64_t>> offset_ms_ = std::make_shared<std::atomic<int64_t>>(0);
  // How often the bridge has read its clock: a test that moves the clock waits for the bridge
  // to have looked at it.
  std::shared_ptr<std::atomic<int64_t>> clock_reads_ = std::make_shared<std::atomic<int64_t>>(0);
  const Clock::time_point epoch_ = Clock::now();
  std::shared_ptr<platform::EventBroadcaster> broadcaster_ =
      std::make_shared<platform::EventBroadcaster>();
  // Subscribed before the application exists, so no event of the bridge can be published ahead of
  // the queue.
  std::shared_ptr<platform::SubscriberQueue> events_ = broadcaster_->register_subscriber();
  // The whole range of fallback ports is asked for, not just its first, because the bridge may
  // move to a later one when the first is taken.
  int base_port_ = tavrin::testing::reserved_port(kBridgePortsTried);
  EditorApp app_{Json::object(),
                 [this](platform::ServiceRegistry& services, http::RouteGroup& editor_api,
                        const web::WebContext& context) {
                   BridgeOptions options;
                   options.base_port = base_port_;
                   options.max_pending_bytes = kTestPendingBytes;
                   // The clock captures shared pointers and a copy of the epoch rather than the
                   // fixture itself, so bridge threads can read it without touching fixture
                   // members. The reading is counted before the offset is loaded: a reading
                   // counted after the offset moved is sure to see the new time.
                   options.clock = [offset = offset_ms_, reads = clock_reads_, epoch = epoch_] {
                     ++*reads;
                     return epoch + std::chrono::milliseconds(offset->load());
                   };
                   services.put("extension_bridge", std::make_shared<ExtensionBridgeService>(
                                                        context.config, broadcaster_, options));
                   add_extension_bridge_routes(editor_api, context);
                 }};

  // The settings and pairing routes refuse anyone below admin, so every test of this fixture
  // starts signed in as one.
  void SetUp() override { app_.sign_in_as(app_.add_user("root", "admin")); }

  ExtensionBridgeService& bridge() {
    return *app_.services().get<ExtensionBridgeService>("extension_bridge");
  }
  void advance(std::chrono::milliseconds by) { *offset_ms_ += by.count(); }
  // Switches the bridge on through the settings route, as an administrator would, and replaces the
  // allow-list with the given ids. Connect to the returned port rather than the requested one,
  // since the bridge may have had to fall back to another.
  int start(OrderedJson ids = OrderedJson::array({"ABCDEFGH"})) {
    const auto answer = app_.post("/api/editor/extension-bridge/settings",
                                  {{"enabled", true},
                                   {"port", tavrin::testing::reserved_port()},
                                   {"allowed_extension_ids", ids}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["running"], true) << answer.body;
    return answer.json()["active_port"].get<int>();
  }
  std::vector<OrderedJson> events_of(std::string_view type) {
    return tavrin::testing::take_events(*events_, type);
  }
  std::string settings_file() const {
    return app_.config().text("DATA_DIR") + "/" + std::string(kBridgeSettingsFileName);
  }
};

TEST(BridgeSettingsFile, ReadRulesCleanSavesAndKeepUnknownKeys) {
  tavrin::testing::TempDir dir;
  platform::Config config = tavrin::testing::test_settings(dir.str());
  const std::string file = config.text("DATA_DIR") + "/" + std::string(kBridgeSettingsFileName);
  std::filesystem::create_directories(config.text("DATA_DIR"));
  EXPECT_EQ(load_bridge_settings(config).port, 7651);  // no file: the defaults

  struct Case {
    const char* stored;
    int port;
    int64_t cap;
    bool enabled;
  };
  // A port of the wrong type or out of range gives the default, while a message cap out of range
  // is pulled to the nearest limit: 10 becomes 65536 and 1000000000000 becomes 536870912. A cap
  // that is not a whole number gives the default. The enabled flag goes by truthiness, so the text
  // "no" is true, and 0 and an empty list are false. A file that holds no JSON object reads as if
  // it were absent.
  const Case cases[] = {
      {R"({"port": "8000", "max_message_bytes": 10, "enabled": "no"})", 7651, 65536, true},
      {R"({"port": 70000, "max_message_bytes": 1000000000000, "enabled": 0})", 7651, 536870912,
       false},
      {R"({"port": 9100, "max_message_bytes": 2.5, "enabled": []})", 9100, 67108864, false},
      {R"([1, 2])", 7651, 67108864, false},
      {"not json", 7651, 67108864, false},
  };
  for (const auto& c : cases) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is read back. Opening it also empties what the previous case wrote.
    std::ofstream(file) << c.stored;
    const BridgeSettings settings = load_bridge_settings(config);
    EXPECT_EQ(settings.port, c.port) << c.stored;
    EXPECT_EQ(settings.max_message_bytes, c.cap) << c.stored;
    EXPECT_EQ(settings.enabled, c.enabled) << c.stored;
  }

  OrderedJson digests = OrderedJson::array();
  // Twenty digests against a limit of sixteen: d0 to d3 are dropped and d4 becomes the first. The
  // spaces around each one check that digests are trimmed.
  for (int i = 0; i < 20; ++i) digests.push_back(" d" + std::to_string(i) + " ");
  OrderedJson stored = {{"zeta", "kept"},
                        {"allowed_extension_ids", {" Abc ", "", "  ", 5}},
                        {"pairing_secret_hashes", digests}};
  std::ofstream(file) << stored.dump();
  BridgeSettings settings = load_bridge_settings(config);
  // Blank ids are dropped and the number becomes text, but " Abc " keeps its spaces and capitals
  // here. Trimming and lower case are applied only when origins are built from the ids, as checked
  // further down.
  EXPECT_EQ(settings.allowed_extension_ids, (std::vector<std::string>{" Abc ", "5"}));
  ASSERT_EQ(settings.pairing_secret_hashes.size(), 16u);
  EXPECT_EQ(settings.pairing_secret_hashes.front(), "d4");

  BridgeSettingsChange change;
  // Saving applies the same limits as loading: port 0 is out of range and gives the default, and 2
  // to the power of 40 is cut to the largest cap. A value that is not a list leaves the stored ids
  // as they were.
  change.port = OrderedJson(0);
  change.max_message_bytes = OrderedJson(1LL << 40);
  change.allowed_extension_ids = OrderedJson("not a list");
  settings = save_bridge_settings(config, change);
  EXPECT_EQ(settings.port, 7651);
  EXPECT_EQ(settings.max_message_bytes, 536870912);
  EXPECT_EQ(settings.allowed_extension_ids.size(), 2u);
  const OrderedJson written = platform::read_json_object_file(file);
  EXPECT_EQ(written["zeta"], "kept");
  EXPECT_EQ(written["port"], 7651);
  EXPECT_EQ(written.begin().key(), "allowed_extension_ids");  // keys sorted

  // Each usable id yields one origin for each of the three extension schemes, trimmed and in lower
  // case; a blank id yields none.
  EXPECT_EQ(allowed_origins_for({" AbC ", " "}),
            (std::vector<std::string>{"chrome-extension://abc", "moz-extension://abc",
                                      "safari-web-extension://abc"}));
  // The way back from an origin to an id ignores case and surrounding spaces and cuts off a path.
  // A scheme with no id behind it, a web origin and an empty text give no id.
  EXPECT_EQ(extension_id_from_origin(" Moz-Extension://XyZ/page "), "xyz");
  EXPECT_FALSE(extension_id_from_origin("chrome-extension://"));
  EXPECT_FALSE(extension_id_from_origin("https://xyz"));
  EXPECT_FALSE(extension_id_from_origin(""));
}

// Follows one message through its whole life, then a second one whose connection is lost before
// the edit comes back.
TEST_F(BridgeTest, MessageGoesToTheEditorAndTheEditBackToTheExtension) {
  const int port = start();
  Extension extension(port, kAllowedOrigin);
  const OrderedJson welcome = extension.hello({{"extensionId", "abcdefgh"}});
  EXPECT_EQ(welcome["type"], "welcome");
  EXPECT_EQ(welcome["v"], "1");
  EXPECT_EQ(welcome["id"], "h");
  EXPECT_EQ(welcome["payload"]["protocol"], "1");
  EXPECT_EQ(welcome["payload"]["token"].get<std::string>().size(), 43u);
  // The Origin alone proved the extension, so it is handed a repair secret, stored as a digest.
  const std::string secret = welcome["payload"]["repairSecret"].get<std::string>();
  EXPECT_EQ(load_bridge_settings(app_.config()).pairing_secret_hashes,
            std::vector<std::string>{repair_secret_digest(secret)});

  // The id was sent as a number and must return as a number; it is the client's own mark, passed
  // back unchanged.
  const OrderedJson pong = extension.call(
      {{"type", "ping"}, {"id", 7}, {"token", extension.token()}, {"payload", {{"sentAt", 5}}}});
  EXPECT_EQ(pong["type"], "pong");
  EXPECT_EQ(pong["id"], 7);
  EXPECT_EQ(pong["payload"]["sentAt"], 5);
  EXPECT_TRUE(pong["payload"]["recvAt"].is_number_integer());

  const OrderedJson opened = extension.open("req-1");
  // The answer is compared as a whole, so an additional member in it would fail the test as well.
  EXPECT_EQ(opened,
            OrderedJson::parse(
                R"({"type": "opened", "v": "1", "id": "req-1", "payload": {"id": "req-1"}})"));
  const auto events = events_of("extension_open_hl7");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["request_id"], "req-1");
  EXPECT_EQ(events[0]["origin"]["url"], "https://ehr.example/p/1");

  const auto pending = app_.request("GET", "/api/editor/extension-bridge/pending/req-1");
  ASSERT_EQ(pending.status, 200);
  EXPECT_EQ(pending.json()["hl7"], kMessage);
  EXPECT_EQ(pending.json()["origin"]["url"], "https://ehr.example/p/1");

  const std::string edited = std::string(kMessage) + "\rNTE|1||edited";
  const auto returned =
      app_.post("/api/editor/extension-bridge/return",
                {{"request_id", "req-1"}, {"hl7", edited}, {"committed", "false"}});
  ASSERT_EQ(returned.status, 200) << returned.body;
  EXPECT_EQ(returned.json(), OrderedJson({{"ok", true}}));

  const OrderedJson delivered = extension.receive();
  EXPECT_EQ(delivered["type"], "edited-hl7");
  EXPECT_EQ(delivered["id"], "req-1");
  EXPECT_EQ(delivered["payload"]["hl7"], edited);
  EXPECT_EQ(delivered["payload"]["committed"], true);  // the text "false" is true
  // Delivery ends the pending edit, so the same request id can no longer be fetched.
  EXPECT_EQ(app_.request("GET", "/api/editor/extension-bridge/pending/req-1").status, 404);

  // An edit opened by a connection that then closed goes to the extension's next connection.
  const OrderedJson generated = extension.open(nullptr);
  const std::string request_id = generated["payload"]["id"].get<std::string>();
  EXPECT_EQ(request_id.size(), 16u);
  extension.close();
  // The bridge lets go of the closed connection's edits once it has seen the close.
  eventually([&] { return bridge().active_connections() == 0; });
  // Returning succeeds although no connection is there to receive the edit; the bridge holds it
  // for the extension instead of refusing it.
  ASSERT_EQ(app_.post("/api/editor/extension-bridge/return",
                      {{"request_id", request_id}, {"hl7", "MSH|x"}})
                .status,
            200);
  Extension again(port, kAllowedOrigin);
  // This hello proves itself with the stored secret, so no new one is handed out. Since hello()
  // takes the next frame as its answer, the held edit has to follow the welcome and must not
  // overtake it.
  EXPECT_EQ(again.hello({{"repairSecret", secret}})["payload"].contains("repairSecret"), false);
  const OrderedJson handed_over = again.receive();
  EXPECT_EQ(handed_over["id"], request_id);
  EXPECT_EQ(handed_over["payload"]["hl7"], "MSH|x");

  // No audit row carries message text.
  auto conn = platform::get_connection(app_.config().text("DATABASE_PATH"));
  for (const auto& row : conn.query("SELECT action, details FROM audit_log")) {
    // The details column can be null, which has no text to search.
    const std::string details = row["details"].is_string() ? row["details"].get<std::string>() : "";
    EXPECT_EQ(details.find("MSH"), std::string::npos) << row.dump();
  }
  EXPECT_EQ(app_.audit_rows("EXTENSION_BRIDGE_OPEN_HL7").size(), 2u);
  EXPECT_EQ(app_.audit_rows("EXTENSION_BRIDGE_RETURN_HL7")[0]["details"],
            R"({"request_id": "req-1", "committed": true})");
}

// Uses plain HTTP requests because a WebSocket client would only throw, while here the status, the
// body and the audit rows matter.
TEST_F(BridgeTest, RequestsAreRefusedBeforeTheHandshake) {
  const int port = start();
  using tavrin::testing::http_request;
  // A complete and valid upgrade, so that a refusal can only come from the origin or from the
  // number of connections, not from a missing header.
  const std::map<std::string, std::string> upgrade = {
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with_origin = [&](const std::string& origin) {
    auto headers = upgrade;
    if (!origin.empty()) headers["Origin"] = origin;
    return headers;
  };
  for (const std::string origin : {"", "https://evil.example", "chrome-extension://other"}) {
    const auto refused = http_request(port, "GET", "/any/path", "", with_origin(origin));
    EXPECT_EQ(refused.status, 403) << origin;
    EXPECT_EQ(refused.body, "forbidden");
  }
  const auto rejected = app_.audit_rows("EXTENSION_BRIDGE_REJECTED_ORIGIN");
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(rejected[0]["details"], R"({"origin": "", "had_allowlist": true})");

  // An allowed origin without the upgrade headers gets past the origin check and fails on the next
  // one, so the answer is 400 and not 403.
  const auto plain = http_request(port, "GET", "/", "", {{"Origin", kAllowedOrigin}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "expected websocket");

  // The clients are kept in the vector so that their connections stay open while the next request
  // is made. None of them says hello: a place is taken from the handshake on.
  std::vector<std::unique_ptr<Extension>> open;
  for (int i = 0; i < kBridgeMaxConnections; ++i) {
    open.push_back(std::make_unique<Extension>(port, kAllowedOrigin));
  }
  const auto busy = http_request(port, "GET", "/", "", with_origin(kAllowedOrigin));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(app_.audit_rows("EXTENSION_BRIDGE_REJECTED_BUSY")[0]["details"], R"({"active": 8})");
}

TEST_F(BridgeTest, BadFramesAreAnsweredWithErrorsAndTheConnectionStays) {
  const int port = start();
  Extension extension(port, kAllowedOrigin);
  // Sends raw text, since some frames are not valid JSON, and expects exactly one error in return.
  // The id is the one from the frame, or null where none could be read. Using the same connection
  // throughout shows that an error does not end it.
  const auto expect_error = [&](const std::string& text, const OrderedJson& id, const char* code,
                                const char* message) {
    extension.send_text(text);
    const OrderedJson answer = extension.receive();
    EXPECT_EQ(answer["type"], "error") << text;
    EXPECT_EQ(answer["id"], id) << text;
    EXPECT_EQ(answer["payload"], error_payload(code, message)) << text;
  };
  expect_error("[1, 2]", nullptr, "bad-request", "malformed frame");
  expect_error("{not json", nullptr, "bad-request", "malformed frame");
  expect_error(R"({"type": "ping", "id": 1})", 1, "unauthorized", "missing/invalid token");
  // The version is the text "1", so the number 1 does not match. The other hellos leave it out,
  // which is accepted.
  expect_error(R"({"type": "hello", "id": 2, "v": 1})", 2, "protocol-mismatch",
               "unsupported protocol");
  expect_error(R"({"type": "hello", "id": 3, "payload": "x"})", 3, "bad-request",
               "malformed frame");

  ASSERT_EQ(extension.hello()["type"], "welcome");
  const std::string token = extension.token();
  // The token is valid here, so the unknown type itself is what gets refused; with no token the
  // answer would be "unauthorized".
  expect_error(R"({"type": "frobnicate", "id": 4, "token": ")" + token + "\"}", 4, "bad-request",
               "unknown type");
  // An empty message counts as missing.
  expect_error(
      R"({"type": "open-hl7", "id": 5, "token": ")" + token + R"(", "payload": {"hl7": ""}})", 5,
      "bad-request", "missing hl7");
  expect_error(R"({"type": "ping", "id": 6, "token": "wrong"})", 6, "unauthorized",
               "missing/invalid token");

  // A refused hello takes the token away, even after an accepted one.
  {
    // The settings are changed behind the running bridge's back. The lock keeps this save from
    // mixing with one of the bridge's own, and the block releases it before the next frame is
    // sent.
    std::lock_guard<std::recursive_mutex> guard(bridge_settings_lock());
    BridgeSettingsChange change;
    change.allowed_extension_ids = OrderedJson::array();
    save_bridge_settings(app_.config(), change);
  }
  // The connection was admitted under the old list, yet this hello is judged by the emptied one,
  // without a restart.
  expect_error(R"({"type": "hello", "id": 7})", 7, "unauthorized", "extension not allowed");
  expect_error(R"({"type": "ping", "id": 8, "token": ")" + token + "\"}", 8, "unauthorized",
               "missing/invalid token");
}

TEST_F(BridgeTest, MessagesOverTheCapEndTheConnection) {
  ASSERT_EQ(
      app_.post("/api/editor/extension-bridge/settings", {{"max_message_bytes", 65536}}).status,
      200);
  const int port = start();
  Extension within(port, kAllowedOrigin);
  within.hello();
  // The message has 60,004 bytes and the JSON around it adds little, so the frame stays under the
  // cap of 65,536.
  EXPECT_EQ(within.open("big", "MSH|" + std::string(60000, 'x'))["type"], "opened");

  Extension over(port, kAllowedOrigin);
  over.hello();
  // 70,000 bytes exceed the cap, and size alone decides: the connection ends without the error
  // frame that malformed text of an allowed size would get.
  over.send_text(std::string(70000, ' '));
  EXPECT_TRUE(over.receive().is_null());
}

TEST_F(BridgeTest, OpensAreLimitedPerSecondAndPendingEditsOverall) {
  const int port = start();
  Extension extension(port, kAllowedOrigin);
  extension.hello();
  // The clock stands still, so all ten opens fall into the same instant and use up the allowance.
  // The eleventh is refused until a second has passed, and its id stays free for the second try.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(extension.open("r" + std::to_string(i))["type"], "opened") << i;
  }
  EXPECT_EQ(extension.open("r10")["payload"],
            error_payload("rate-limited", "too many open requests"));
  advance(std::chrono::seconds(1));
  EXPECT_EQ(extension.open("r10")["type"], "opened");

  for (int i = 11; i < 64; ++i) {
    // Each second takes ten opens: r10 to r19 share the first, r20 moves the clock, and so on up
    // to r63. That leaves r0 to r63, 64 edits, pending. Only about seven seconds pass, so none of
    // them has expired.
    if (i % 10 == 0) advance(std::chrono::seconds(1));
    ASSERT_EQ(extension.open("r" + std::to_string(i))["type"], "opened") << i;
  }
  // Moving the clock once more rules out the limit per second, so the refusal must come from the
  // number of pending edits.
  advance(std::chrono::seconds(1));
  EXPECT_EQ(extension.open("r64")["payload"],
            error_payload("rate-limited", "too many pending edits"));
}

TEST_F(BridgeTest, ReusedRequestIdNeitherReplacesNorReceivesAnotherConnectionsEdit) {
  const int port = start(OrderedJson::array({"abcdefgh", "intruder"}));
  Extension owner(port, kAllowedOrigin);
  owner.hello();
  Extension other(port, "chrome-extension://intruder");
  other.hello();
  ASSERT_EQ(owner.open("same", "MSH|owner")["type"], "opened");
  // Takes the event of the owner's open out of the queue, so that the single one found below
  // belongs to the other connection.
  events_of("");
  const OrderedJson second = other.open("same", "MSH|other");
  EXPECT_EQ(second["payload"]["id"], "same");
  const auto events = events_of("extension_open_hl7");
  ASSERT_EQ(events.size(), 1u);
  // The bridge keeps the second edit under a key of its own and tells it to the editor through the
  // event. The extension still sees the id it chose, both in the answer and in the delivery.
  const std::string other_key = events[0]["request_id"].get<std::string>();
  EXPECT_NE(other_key, "same");

  EXPECT_EQ(app_.request("GET", "/api/editor/extension-bridge/pending/same").json()["hl7"],
            "MSH|owner");
  EXPECT_EQ(app_.request("GET", "/api/editor/extension-bridge/pending/" + other_key).json()["hl7"],
            "MSH|other");

  app_.post("/api/editor/extension-bridge/return",
            {{"request_id", "same"}, {"hl7", "MSH|edited-owner"}});
  EXPECT_EQ(owner.receive()["payload"]["hl7"], "MSH|edited-owner");
  // The editor names the edit by the bridge's key, and the bridge turns it back into "same" for
  // the connection that opened it.
  app_.post("/api/editor/extension-bridge/return",
            {{"request_id", other_key}, {"hl7", "MSH|edited-other"}});
  const OrderedJson delivered = other.receive();
  EXPECT_EQ(delivered["id"], "same");
  EXPECT_EQ(delivered["payload"]["hl7"], "MSH|edited-other");
}

TEST_F(BridgeTest, PairingWindowRepairSecretsAndTheirDigests) {
  // Not running: no window can open.
  EXPECT_EQ(app_.post("/api/editor/extension-bridge/pair", OrderedJson::object()).status, 409);
  const int port = start(OrderedJson::array());

  struct Window {
    OrderedJson asked;
    int opened;
  };
  // The window is held between 15 and 600 seconds, and anything that is not a number gives 120.
  // Each request replaces the window before it, so the last one leaves 120 seconds for the pairing
  // below.
  for (const auto& w :
       {Window{5, 15}, Window{1000, 600}, Window{"abc", 120}, Window{nullptr, 120}}) {
    const auto answer =
        app_.post("/api/editor/extension-bridge/pair", {{"window_seconds", w.asked}});
    EXPECT_EQ(answer.json()["pairing_remaining_seconds"], w.opened) << w.asked;
  }
  EXPECT_EQ(app_.audit_rows("EXTENSION_BRIDGE_PAIRING_OPENED")[0]["details"],
            R"({"window_seconds": 15})");

  // A web page never pairs; the first extension does and closes the window; the second is refused.
  using tavrin::testing::http_request;
  // This request has no upgrade headers either, yet the answer is 403 and not 400: the origin is
  // checked first, and an open window does not change that for a web page.
  EXPECT_EQ(http_request(port, "GET", "/", "", {{"Origin", "https://page.example"}}).status, 403);
  Extension first(port, "chrome-extension://First");
  const OrderedJson welcome = first.hello();
  EXPECT_EQ(welcome["type"], "welcome");
  const std::string secret = welcome["payload"]["repairSecret"].get<std::string>();
  // The id was sent as "First" and is stored in lower case.
  EXPECT_EQ(load_bridge_settings(app_.config()).allowed_extension_ids,
            std::vector<std::string>{"first"});
  EXPECT_EQ(app_.request("GET", "/api/editor/extension-bridge/pair").json()["pairing"], false);
  // With a digest stored, an unknown extension gets a connection but must prove a secret.
  Extension second(port, "moz-extension://second");
  // The constructor did not throw, so the handshake was accepted; the refusal comes with the
  // hello.
  EXPECT_EQ(second.hello()["payload"], error_payload("unauthorized", "extension not allowed"));

  // A window that runs out closes by itself.
  app_.post("/api/editor/extension-bridge/pair", {{"window_seconds", 15}});
  // One second more than the 15 of the window. Nothing connects in between, so the time alone must
  // have closed it.
  advance(std::chrono::seconds(16));
  const auto status = app_.request("GET", "/api/editor/extension-bridge/pair").json();
  EXPECT_EQ(status["pairing"], false);
  EXPECT_EQ(status["allowed_extension_ids"], OrderedJson::array({"first"}));

  // Removed from the allow-list, the first extension is readmitted by its repair secret alone.
  ASSERT_EQ(app_.post("/api/editor/extension-bridge/settings",
                      {{"allowed_extension_ids", OrderedJson::array()}})
                .status,
            200);
  Extension returning(port, "chrome-extension://first");
  // The secret from the first pairing is enough: the id goes back on the allow-list, and since the
  // extension already holds a secret, the welcome carries none.
  const OrderedJson readmitted = returning.hello({{"repairSecret", secret}});
  EXPECT_EQ(readmitted["type"], "welcome");
  EXPECT_FALSE(readmitted["payload"].contains("repairSecret"));
  EXPECT_EQ(app_.audit_rows("EXTENSION_BRIDGE_REPAIRED")[0]["details"],
            R"({"extension_id": "first"})");
  EXPECT_EQ(load_bridge_settings(app_.config()).allowed_extension_ids,
            std::vector<std::string>{"first"});

  // Sixteen digests are kept; the seventeenth drops the oldest.
  for (int i = 0; i < 16; ++i) bridge().mint_repair_secret();
  const auto digests = load_bridge_settings(app_.config()).pairing_secret_hashes;
  EXPECT_EQ(digests.size(), 16u);
  EXPECT_EQ(std::count(digests.begin(), digests.end(), repair_secret_digest(secret)), 0);
  EXPECT_EQ(app_.audit_rows("EXTENSION_BRIDGE_SECRET_EVICTED")[0]["details"], R"({"count": 1})");

  const auto shown = app_.request("GET", "/api/editor/extension-bridge/settings");
  // The route shows the settings but must leave out even the name of the digest list.
  EXPECT_EQ(shown.body.find("pairing_secret_hashes"), std::string::npos);
  ASSERT_EQ(app_.request("DELETE", "/api/editor/extension-bridge/pairings").json()["cleared"],
            true);
  const BridgeSettings cleared = load_bridge_settings(app_.config());
  EXPECT_TRUE(cleared.allowed_extension_ids.empty());
  EXPECT_TRUE(cleared.pairing_secret_hashes.empty());
}

// Expiry is reached by moving the clock and then calling the reaper directly. The second part
// shows that a stop discards edits that are not yet due.
TEST_F(BridgeTest, PendingEditsExpireAndAStopDropsThem) {
  const int port = start();
  Extension extension(port, kAllowedOrigin);
  extension.hello();
  extension.open("old");
  advance(std::chrono::seconds(200));
  extension.open("young");
  // The clock is now at 301 seconds, so "old" is 301 seconds old and past its limit, while "young"
  // is 101 seconds old and stays.
  advance(std::chrono::seconds(101));
  EXPECT_EQ(bridge().reap_expired(), 1u);
  EXPECT_EQ(app_.request("GET", "/api/editor/extension-bridge/pending/old").status, 404);
  EXPECT_EQ(app_.post("/api/editor/extension-bridge/return", {{"request_id", "old"}, {"hl7", "x"}})
                .status,
            404);
  EXPECT_EQ(app_.audit_rows("EXTENSION_BRIDGE_REAPED")[0]["details"], R"({"count": 1})");

  const auto stopped = app_.post("/api/editor/extension-bridge/settings", {{"enabled", false}});
  EXPECT_EQ(stopped.json()["running"], false);
  // "young" had time left, so this 404 is due to the stop. The last request below lacks its id
  // altogether, which is a bad request and not an unknown edit.
  EXPECT_EQ(
      app_.post("/api/editor/extension-bridge/return", {{"request_id", "young"}, {"hl7", "x"}})
          .status,
      404);
  EXPECT_EQ(app_.post("/api/editor/extension-bridge/return", {{"hl7", "x"}}).status, 400);
}

TEST_F(BridgeTest, TakenPortsFallBackWithinTheRangeAndRoutesReportTheBoundOne) {
  // The test holds the first port of the range and the configured one.
  Poco::Net::ServerSocket held_base(Poco::Net::SocketAddress("127.0.0.1", base_port_), true);
  const int configured = tavrin::testing::reserved_port();
  Poco::Net::ServerSocket held_configured(Poco::Net::SocketAddress("127.0.0.1", configured), true);
  const auto answer =
      app_.post("/api/editor/extension-bridge/settings", {{"enabled", true}, {"port", configured}});
  const int bound = answer.json()["active_port"].get<int>();
  EXPECT_GT(bound, base_port_);
  EXPECT_LT(bound, base_port_ + kBridgePortsTried);
  // The settings keep reporting the configured port, and active_port tells where the bridge really
  // listens. Clients need the second.
  EXPECT_EQ(answer.json()["port"], configured);

  // Another port while running: saved, used from the next start on.
  const auto moved = app_.post("/api/editor/extension-bridge/settings", {{"port", 65000}});
  EXPECT_EQ(moved.json()["port"], 65000);
  EXPECT_EQ(moved.json()["active_port"], bound);
  // Starting a running bridge is refused with a message and does not move it to the newly saved
  // port.
  EXPECT_EQ(bridge().start(std::nullopt),
            (ExtensionBridgeService::Outcome{false, "Bridge already running."}));
  // The audit row names the bound port, not the configured one.
  EXPECT_EQ(app_.audit_rows("EXTENSION_BRIDGE_STARTED")[0]["details"],
            "{\"port\": " + std::to_string(bound) + "}");
}

TEST(BridgeRoutes, AdministrationNeedsAdminAndTheEditorSideAnOperator) {
  // Builds its own application because authentication has to be required and the first request
  // must come from nobody. The bridge is not started and has no broadcaster; role checks need
  // neither.
  EditorApp app({{"AUTH_REQUIRED", true}},
                [](platform::ServiceRegistry& services, http::RouteGroup& editor_api,
                   const web::WebContext& context) {
                  services.put("extension_bridge",
                               std::make_shared<ExtensionBridgeService>(context.config, nullptr));
                  add_extension_bridge_routes(editor_api, context);
                });
  EXPECT_EQ(app.request("GET", "/api/editor/extension-bridge/settings").status, 401);
  app.sign_in_as(app.add_user("op", "operator"));
  EXPECT_EQ(app.request("GET", "/api/editor/extension-bridge/settings").status, 403);
  EXPECT_EQ(app.post("/api/editor/extension-bridge/pair", OrderedJson::object()).status, 403);
  EXPECT_EQ(app.request("DELETE", "/api/editor/extension-bridge/pairings").status, 403);
  // An operator gets 404, which shows that the role was accepted and the edit merely does not
  // exist. The viewer below gets 403 for the same address.
  EXPECT_EQ(app.request("GET", "/api/editor/extension-bridge/pending/x").status, 404);
  app.sign_in_as(app.add_user("watcher", "viewer"));
  EXPECT_EQ(app.request("GET", "/api/editor/extension-bridge/pending/x").status, 403);
  EXPECT_EQ(
      app.post("/api/editor/extension-bridge/return", {{"request_id", "x"}, {"hl7", "y"}}).status,
      403);
  app.sign_in_as(app.add_user("boss", "admin"));
  EXPECT_EQ(app.request("GET", "/api/editor/extension-bridge/settings").status, 200);
}

TEST(BridgeStart, TheFactoryStartsAnEnabledBridge) {
  tavrin::testing::TempDir dir;
  platform::Config settings = tavrin::testing::test_settings(dir.str());
  std::filesystem::create_directories(settings.text("DATA_DIR"));
  const int port = tavrin::testing::reserved_port();
  // The settings have to be on disk before the factory runs, as it starts the bridge from them.
  // The temporary stream closes the file at the end of the statement.
  std::ofstream(settings.text("DATA_DIR") + "/" + std::string(kBridgeSettingsFileName))
      << OrderedJson({{"enabled", true}, {"port", port}}).dump();
  auto app = app::create_app(settings, Json{{"TAVRIN_START_BACKGROUND_SERVICES", true}});
  const auto bridge = app->services().get<ExtensionBridgeService>("extension_bridge");
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(bridge->is_running());
  EXPECT_EQ(bridge->current_port(), port);
}

TEST_F(BridgeTest, SwitchingTheBridgeOffClosesItsConnectionsAndEndsTheirEdits) {
  const int port = start();
  Extension extension(port, kAllowedOrigin);
  extension.hello();
  ASSERT_EQ(extension.open("before")["type"], "opened");
  // A connection without a hello has no token and no edits, but a stop has to close it like the
  // others.
  Extension silent(port, kAllowedOrigin);  // never says hello

  const auto stopped = app_.post("/api/editor/extension-bridge/settings", {{"enabled", false}});
  EXPECT_EQ(stopped.json()["running"], false);
  // By the time the switch answers, its connections are closed, each as "going away".
  EXPECT_EQ(bridge().active_connections(), 0);
  EXPECT_EQ(extension.close_code(), 1001);
  EXPECT_EQ(silent.close_code(), 1001);
  EXPECT_EQ(app_.request("GET", "/api/editor/extension-bridge/pending/before").status, 404);

  // Switched on again, it serves new connections; a connection of the earlier run (the first
  // run of this service) that had not yet seen the stop can leave no edit behind.
  const int again_port = start();
  Extension again(again_port, kAllowedOrigin);
  EXPECT_EQ(again.hello()["type"], "welcome");
  // Calls the service directly to play a connection thread that is late. The second argument is
  // the run it belongs to: 1, while the bridge is by now in its second run, so the edit is refused
  // as stopped.
  const auto late = bridge().create_pending(1, 1, kAllowedOrigin, "late", kMessage,
                                            OrderedJson::object(), kBridgeMinMaxMessageBytes);
  EXPECT_EQ(late.refusal, BridgeOpenRefusal::stopped);
  EXPECT_EQ(app_.request("GET", "/api/editor/extension-bridge/pending/late").status, 404);
}

TEST_F(BridgeTest, UnmaskedClientFramesEndTheConnectionWithAProtocolError) {
  const int port = start();
  // The masked round is the control. It sends the same text correctly and gets an ordinary error,
  // so the close in the other round can only come from the missing mask. A raw socket is used
  // because Poco's client masks its frames by itself.
  for (const bool masked : {true, false}) {
    Poco::Net::StreamSocket raw(
        Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    raw.setReceiveTimeout(Poco::Timespan(60, 0));
    const std::string request =
        "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: chrome-extension://abcdefgh\r\n"
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    raw.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string head;
    // Reads one byte at a time and stops right after the blank line, so that no byte of a
    // following frame is swallowed.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      head += read_exactly(raw, 1);
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    // The accept value is computed from the key in the request, so this proves a real WebSocket
    // handshake and not just a 101 status.
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;

    const std::string text = "[1, 2]";
    // 0x81 is the FIN bit with opcode 1, a text frame. The second byte holds the mask bit and the
    // length: six characters give 0x86 masked and 0x06 unmasked.
    std::string frame = {static_cast<char>(0x81),
                         static_cast<char>((masked ? 0x80 : 0) | static_cast<int>(text.size()))};
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) {
      frame.append(key, 4);
      // Masking is an XOR with the four key bytes in turn, so the first character, "[" or 0x5B, is
      // sent as 0x5B ^ 0x11 = 0x4A.
      for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ key[i % 4]);
    } else {
      frame += text;
    }
    raw.sendBytes(frame.data(), static_cast<int>(frame.size()));

    const std::string header = read_exactly(raw, 2);
    const int opcode = header[0] & 0x0f;
    // The low seven bits hold the length up to 125; the value 126 says that the real length
    // follows in two bytes, high byte first. The longer form marked by 127 is not handled, as the
    // answers here are short.
    size_t length = static_cast<unsigned char>(header[1]) & 0x7f;
    if (length == 126) {
      const std::string extended = read_exactly(raw, 2);
      length =
          (static_cast<unsigned char>(extended[0]) << 8) | static_cast<unsigned char>(extended[1]);
    }
    const std::string payload = read_exactly(raw, length);
    if (masked) {
      EXPECT_EQ(opcode, 1);
      EXPECT_EQ(OrderedJson::parse(payload)["payload"],
                error_payload("bad-request", "malformed frame"));
    } else {
      EXPECT_EQ(opcode, 8);
      ASSERT_GE(payload.size(), 2u);
      // 1002 is the status for a protocol error. The bridge must also close the socket itself, not
      // just send the frame.
      EXPECT_EQ(
          (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]),
          1002);
      EXPECT_TRUE(closed_by_peer(raw));
    }
  }
}

TEST_F(BridgeTest, SilentWebSocketsAreClosedWhenTheyAnswerNoPing) {
  const int port = start();
  std::vector<std::unique_ptr<Extension>> silent;
  // Leaves one place for the client that will answer its ping, so that all places are taken. The
  // 503 below confirms it: connections that have sent nothing can keep a real extension out.
  for (int i = 0; i < kBridgeMaxConnections - 1; ++i) {
    silent.push_back(std::make_unique<Extension>(port, kAllowedOrigin));
  }
  Extension awake(port, kAllowedOrigin);
  const std::map<std::string, std::string> upgrade = {
      {"Origin", kAllowedOrigin},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  EXPECT_EQ(tavrin::testing::http_request(port, "GET", "/", "", upgrade).status, 503);

  // Silent for the ping interval, every connection is pinged.
  advance(BridgeOptions{}.ping_interval);
  for (auto& extension : silent) {
    // Uses receive_frame() because receive() would answer the ping, and these clients must stay
    // silent.
    EXPECT_EQ(extension->receive_frame().first, Poco::Net::WebSocket::FRAME_OP_PING);
  }
  const auto ping = awake.receive_frame();
  ASSERT_EQ(ping.first, Poco::Net::WebSocket::FRAME_OP_PING);
  awake.send_pong(ping.second);
  // Frames of one connection are handled in order, so the welcome proves that the pong before it
  // was read. Without this step the clock could move on first and the connection would be closed
  // as well.
  ASSERT_EQ(awake.hello()["type"], "welcome");  // answered after the pong: the pong was read

  // Those that answered nothing within the pong time are closed; the one that answered stays.
  advance(BridgeOptions{}.pong_timeout);
  for (auto& extension : silent) EXPECT_EQ(extension->close_code(), 1001);
  // A client can see its close frame before the bridge has taken the connection off its count,
  // hence the wait.
  EXPECT_TRUE(eventually([&] { return bridge().active_connections() == 1; }));
  EXPECT_EQ(awake.call({{"type", "ping"}, {"id", 1}, {"token", awake.token()}})["type"], "pong");
  // The places of the silent clients are free again, so a new extension gets in.
  Extension real(port, kAllowedOrigin);
  EXPECT_EQ(real.hello()["type"], "welcome");
}

TEST_F(BridgeTest, ConnectionsThatNeverFinishTheirOpeningRequestAreCut) {
  const int port = start();
  // More than the bridge answers at once: half send nothing, half begin a request and stop.
  std::vector<Poco::Net::StreamSocket> idle;
  // The sockets are kept in the vector to hold their connections open. Those with an odd index
  // send 16 bytes, the request line alone, and so leave the headers unfinished.
  for (int i = 0; i < 70; ++i) {
    idle.emplace_back(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    idle.back().setReceiveTimeout(Poco::Timespan(60, 0));
    if (i % 2 == 1) idle.back().sendBytes("GET / HTTP/1.1\r\n", 16);
  }
  // Every connection thread is held, so a handshake now is closed unanswered; also just before
  // the deadline.
  EXPECT_THROW(Extension(port, kAllowedOrigin), Poco::Exception);
  // One millisecond short of the deadline, to show that nothing is cut early.
  advance(BridgeOptions{}.handshake_timeout - std::chrono::milliseconds(1));
  // The accept loops look at the stalled handshakes every 250 ms: wait for them to have read the
  // moved clock, so that a cut due now would have been made.
  const int64_t reads = clock_reads_->load();
  // The count was taken after the clock moved and grows before each reading of the offset, so the
  // three further readings have all seen the new time.
  eventually([&] { return clock_reads_->load() >= reads + 3; });
  EXPECT_THROW(Extension(port, kAllowedOrigin), Poco::Exception);

  // At the deadline they are cut, and the extension gets in.
  advance(std::chrono::milliseconds(1));
  std::unique_ptr<Extension> extension;
  // The stalled connections are cut in the bridge's own time, so the first tries may still fail.
  // Their exceptions are swallowed and the handshake is repeated until one succeeds.
  eventually([&] {
    try {
      extension = std::make_unique<Extension>(port, kAllowedOrigin);
    } catch (const Poco::Exception&) {
    }
    return extension != nullptr;
  });
  ASSERT_TRUE(extension);
  EXPECT_EQ(extension->hello()["type"], "welcome");
  // Checked for all 70, so those that were still waiting for a thread must have been closed too.
  for (auto& socket : idle) EXPECT_TRUE(closed_by_peer(socket));
}

TEST_F(BridgeTest, PendingEditsAreBoundedByTheirTotalBytes) {
  ASSERT_EQ(
      app_.post("/api/editor/extension-bridge/settings", {{"max_message_bytes", 65536}}).status,
      200);
  const int port = start();
  Extension extension(port, kAllowedOrigin);
  extension.hello();
  // Makes a message of exactly the given size, four of its bytes being "MSH|". The size must be at
  // least 4, or the subtraction would wrap around.
  const auto message_of = [](size_t bytes) { return "MSH|" + std::string(bytes - 4, 'x'); };
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_EQ(extension.open(id, message_of(60000))["type"], "opened") << id;
  }
  // 180,000 bytes are pending; the bound is 200,000.
  const OrderedJson refusal = error_payload("rate-limited", "too many pending bytes");
  // 180,000 + 20,001 is one byte over and refused, while 20,000 reaches 200,000 exactly and fits,
  // so the bound is inclusive. After that even a single byte is too much.
  EXPECT_EQ(extension.open("d", message_of(20001))["payload"], refusal);
  EXPECT_EQ(extension.open("d", message_of(20000))["type"], "opened");
  EXPECT_EQ(extension.open("e", "M")["payload"], refusal);
  EXPECT_EQ(app_.request("GET", "/api/editor/extension-bridge/pending/e").status, 404);

  // A delivered edit frees its bytes.
  ASSERT_EQ(
      app_.post("/api/editor/extension-bridge/return", {{"request_id", "a"}, {"hl7", "MSH|a"}})
          .status,
      200);
  // The delivery has to be read before the next open, which would otherwise take it for its
  // answer. With 60,000 bytes freed, 140,000 are left and another 60,000 fill the bound exactly.
  EXPECT_EQ(extension.receive()["id"], "a");
  EXPECT_EQ(extension.open("e", message_of(60000))["type"], "opened");

  // A bound below the message cap counts as the cap: one message of the largest allowed size fits.
  bridge().stop();
  start();
  // Goes straight to the service, passing 300,000 as the message cap for connection 99 in run 2.
  // The cap is above the bound of 200,000 and takes its place, so a message of that size is
  // accepted.
  const auto big = bridge().create_pending(99, 2, kAllowedOrigin, "big", message_of(300000),
                                           OrderedJson::object(), 300000);
  EXPECT_EQ(big.refusal, BridgeOpenRefusal::none);
  // One more byte would make 300,001, which shows that the raised bound still holds for the total.
  const auto more =
      bridge().create_pending(99, 2, kAllowedOrigin, "more", "M", OrderedJson::object(), 300000);
  EXPECT_EQ(more.refusal, BridgeOpenRefusal::too_many_bytes);
}

}  // namespace
}  // namespace tavrin::editor
