/*
 * Runs each kind of destination connector against real peers on the loopback address, real files
 * and real SQLite databases, and checks both the result it returns and what reached the other
 * side. The fixture owns a temporary folder, a configuration and the system database, and passes
 * them to the connector with one fixed run description. Tests call it either for its result or for
 * the text of the exception it raised, since a failed delivery may be reported in both ways.
 * Settings can be replaced in the middle of a test, which is how host allow-lists and extra file
 * roots come into force. The refusal tests also look for side effects, such as files made, rows
 * changed or requests received.
 */
#include "engine/delivery/destination_connectors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../alerts/alert_peers.h"
#include "../mllp/peers.h"
#include "delivery_peers.h"
#include "engine/mllp/mllp.h"
#include "platform/database.h"
#include "platform/database_handle.h"
#include "platform/repositories/channel_repository.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavrin::engine {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing::HttpPeer;
using testing::TcpSink;

// The only "7" is the last character, so a sink told to read until "7" stops exactly when the
// whole message has arrived. No carriage return follows the last segment, and the control id 42 is
// the one the canned acknowledgements quote.
constexpr const char* kMessage = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|42|P|2.5\rPID|1||7";

// Binary mode keeps carriage returns and single-byte characters as they are on disk. A file that
// cannot be opened reads as empty text, so compare with non-empty contents to prove that it
// exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a fresh folder, configuration and database, because the test framework builds a
// new fixture object per test.
class Connectors : public ::testing::Test {
 protected:
  Connectors() { configure(Json::object()); }

  // Settings start again from the test defaults on each call, so overrides from an earlier call
  // are dropped, not merged. The database is opened and initialised on the first call only; later
  // configurations attach the same one, so rows made before a change of settings remain.
  void configure(const Json& overrides) {
    config_ = tavrin::testing::test_settings(dir_.str());
    // Bounds the waits on peers that stay silent, so such a test costs about a second. It is set
    // before the overrides are applied, which lets a test choose another value.
    config_.set("DEFAULT_TIMEOUT_SECONDS", 1);
    config_.apply_overrides(overrides);
    platform::ensure_directories(config_);
    if (!database_) database_ = platform::Database::open(config_.text("DATABASE_PATH"));
    config_.attach_database(database_);
    if (!initialised_) platform::initialize_database(config_);
    initialised_ = true;
  }

  // The hand-off matters only to the channel writer; the other tests leave it empty.
  ConnectorResult run(DestinationType type, const OrderedJson& settings,
                      const std::string& message = kMessage,
                      const ChannelHandOff& hand_off = nullptr) {
    return run_connector(config_, type, settings, message, run_, hand_off);
  }
  // The text of the failure the connector raises, or "" when it raised none.
  std::string failure(DestinationType type, const OrderedJson& settings,
                      const std::string& message = kMessage) {
    // An attempt that returns a result with status "error" also gives "" here, because nothing was
    // thrown. Use run and look at the status for those, for example for a 404 answer or a
    // rejecting acknowledgement.
    try {
      run(type, settings, message);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  tavrin::testing::TempDir dir_;
  std::shared_ptr<platform::Database> database_;  // every configuration's, closed before the folder
  platform::Config config_;
  bool initialised_ = false;
  // The values show up in expected output: channel 7 in default file names such as
  // "channel_7_...", and "Lab feed" in the default mail subject.
  ConnectorRun run_{7, "Lab feed", 11, std::nullopt, {}};
};

TEST_F(Connectors, TypesResolveTheirAliasesAndRefuseTheRest) {
  const std::vector<std::pair<OrderedJson, DestinationType>> cases = {
      {nullptr, DestinationType::store_only},
      {"", DestinationType::store_only},
      {" Sink ", DestinationType::store_only},
      {"MLLP", DestinationType::mllp_sender},
      {"llp_sender", DestinationType::mllp_sender},
      {"llp", DestinationType::mllp_sender},
      {"tcp_sender", DestinationType::tcp_sender},
      {"http", DestinationType::http_sender},
      {"document_writer", DestinationType::file_writer},
      {"file", DestinationType::file_writer},
      {"database_writer", DestinationType::database_writer},
      {"smtp_sender", DestinationType::smtp_sender},
      {"channel_writer", DestinationType::channel_writer},
  };
  // Null and empty text both mean store only. " Sink " shows that surrounding blanks and letter
  // case are ignored, and the llp names that several spellings lead to one type.
  for (const auto& [text, type] : cases) EXPECT_EQ(destination_type(text), type) << text.dump();
  try {
    destination_type("ftp_sender");
    // Reached only when the unknown type was accepted without an exception.
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported destination type: ftp_sender");
  }
  // The answer depends on the connector type and the setting together: the folder, the SQL text
  // and the database path give true, while the file name and the bound parameters give false.
  EXPECT_TRUE(used_as_configured(DestinationType::file_writer, "directory"));
  EXPECT_FALSE(used_as_configured(DestinationType::file_writer, "filename"));
  EXPECT_TRUE(used_as_configured(DestinationType::database_writer, "sql"));
  EXPECT_TRUE(used_as_configured(DestinationType::database_writer, "db_path"));
  EXPECT_FALSE(used_as_configured(DestinationType::database_writer, "params"));
  const ConnectorResult stored = run(DestinationType::store_only, OrderedJson::object());
  EXPECT_EQ(stored.status, "stored");
  EXPECT_EQ(stored.response_message, "Stored only");
  EXPECT_EQ(stored.response_code, "stored");
  EXPECT_FALSE(stored.error);
}

TEST_F(Connectors, TheAllowListComparesTheHostTextExactlyOnEveryPeerConnector) {
  // Under the fixture's starting settings no host is refused; the restriction begins with the list
  // configured next.
  EXPECT_NO_THROW(_assert_allowed_host(config_, "anything.example"));
  configure({{"ALLOWED_DESTINATION_HOSTS", Json::array({"localhost", "Peer.example"})}});
  EXPECT_NO_THROW(_assert_allowed_host(config_, "localhost"));
  // Each entry comes close to a listed one: the address behind localhost, a listed name in other
  // letter case, a listed name with a trailing dot, and no host at all. A match that folded case
  // or resolved names would let some of them through.
  for (const char* refused : {"127.0.0.1", "peer.example", "localhost.", ""}) {
    try {
      _assert_allowed_host(config_, refused);
      ADD_FAILURE() << refused;
    } catch (const DeliveryRefused& error) {
      EXPECT_EQ(error.what(), "Outbound host '" + std::string(refused) + "' is not allowlisted.");
    }
  }
  // Nothing reaches a peer whose address is given by number while only its name is listed.
  TcpSink sink("\r", "never");
  // Do not call received() on this sink. It waits until a connection was read, and none is meant
  // to arrive, so the test would hang; the destructor ends the sink's polling instead.
  const std::string port = std::to_string(sink.port());
  const std::string refused = "Outbound host '127.0.0.1' is not allowlisted.";
  const OrderedJson at_ip = {{"host", "127.0.0.1"}, {"port", sink.port()}};
  EXPECT_EQ(failure(DestinationType::mllp_sender, at_ip), refused);
  EXPECT_EQ(failure(DestinationType::tcp_sender, at_ip), refused);
  // The mail settings name no port, and the message is still the allow-list's, so the host is
  // judged before a missing port can matter.
  EXPECT_EQ(failure(DestinationType::smtp_sender, {{"host", "127.0.0.1"}, {"to", "a@b"}}), refused);
  EXPECT_EQ(failure(DestinationType::http_sender, {{"url", "http://127.0.0.1:" + port + "/x"}}),
            refused);
  // A listed host passes whatever the path.
  HttpPeer peer([](http::RouteGroup& group, HttpPeer& self) {
    // The path parameter takes in several segments, so one route answers for /deep/path.
    group.route("POST", "/<path:rest>", [&self](http::Request& request) {
      self.record(request);
      return http::Response::text("ok");
    });
  });
  const auto sent =
      run(DestinationType::http_sender, {{"url", peer.url("/deep/path?q=1", "localhost")}});
  EXPECT_EQ(sent.status, "sent");
  ASSERT_EQ(peer.calls().size(), 1u);
  // The recorded path leaves out the query: "/deep/path?q=1" is seen as "/deep/path".
  EXPECT_EQ(peer.calls()[0].path, "/deep/path");
}

TEST_F(Connectors, MllpSendsTheMessageAndGradesTheAcknowledgement) {
  // 0x0B opens an MLLP frame, and 0x1C followed by a carriage return closes it. The connector must
  // strip these three bytes before it reports the reply.
  const std::string accept = "\x0bMSH|^~\\&|B|A\rMSA|AA|42\x1c\r";
  test::OneShotPeer accepting(accept);
  // The port is given as text here and as a number for the rejecting peer below; both forms have
  // to work.
  const auto sent = run(DestinationType::mllp_sender,
                        {{"host", "127.0.0.1"}, {"port", std::to_string(accepting.port())}});
  EXPECT_EQ(accepting.received(), frame_mllp(kMessage));
  EXPECT_EQ(sent.status, "sent");
  EXPECT_EQ(sent.response_message, "MSH|^~\\&|B|A\rMSA|AA|42");
  EXPECT_EQ(sent.response_code, "AA");
  EXPECT_FALSE(sent.error);

  test::OneShotPeer rejecting("\x0bMSH|^~\\&|B|A\rMSA|AE|42|Unknown patient\x1c\r");
  const auto refused =
      run(DestinationType::mllp_sender, {{"host", "127.0.0.1"}, {"port", rejecting.port()}});
  // A negative acknowledgement is a completed exchange, so it comes back as a result and not as an
  // exception. The code is the second field of the MSA segment, and the error carries the text
  // that follows the control id.
  EXPECT_EQ(refused.status, "error");
  EXPECT_EQ(refused.response_code, "AE");
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find("Unknown patient"), std::string::npos);

  // No port, or nobody listening: the attempt fails with the transport's reason.
  EXPECT_NE(failure(DestinationType::mllp_sender, {{"host", "127.0.0.1"}}), "");
  // With a port at which connections are refused, the failure comes from the connection attempt
  // itself, unlike the call above, which names no port.
  const int closed = tavrin::testing::refused_port();
  EXPECT_NE(failure(DestinationType::mllp_sender, {{"host", "127.0.0.1"}, {"port", closed}}), "");
}

TEST_F(Connectors, MessagesLeaveInTheCharacterSetTheirHeaderNames) {
  // The eighteenth MSH field says 8859/1, while the text in memory is UTF-8, where each of the two
  // accented letters takes two bytes. On the wire each must become one byte.
  const std::string text =
      "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|42|P|2.5.1||||||8859/1\r"
      "PID|1||7||M\u00DCLLER^JANE||||||STRA\u00DFE 1";
  // The literal is split after \xDF because a hex escape takes in as many hex digits as follow;
  // joined to the next part, the letter E would be read as a third digit.
  const std::string latin1 =
      "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|42|P|2.5.1||||||8859/1\r"
      "PID|1||7||M\xDCLLER^JANE||||||STRA\xDF"
      "E 1";
  {
    test::OneShotPeer peer("\x0bMSH|^~\\&|B|A||||||||||||||8859/1\rMSA|AE|42|M\xDCLLER?\x1c\r");
    const auto sent =
        run(DestinationType::mllp_sender, {{"host", "127.0.0.1"}, {"port", peer.port()}}, text);
    // The frame bytes go around the converted text, so the peer gets one byte, 0xDC, for the
    // letter that takes two in memory.
    EXPECT_EQ(peer.received(), frame_mllp(latin1));
    // The peer's reply is read by its own set.
    ASSERT_TRUE(sent.error);
    // The reply held the single byte 0xDC and named 8859/1 in its own header; the reported error
    // holds the same letter as UTF-8.
    EXPECT_NE(sent.error->find("M\u00DCLLER?"), std::string::npos) << *sent.error;
  }
  {
    // "E 1" ends the converted text and occurs nowhere before that, so the sink stops reading only
    // after both accented letters have passed.
    TcpSink sink("E 1", "");
    run(DestinationType::tcp_sender, {{"host", "127.0.0.1"}, {"port", sink.port()}}, text);
    EXPECT_EQ(sink.received(), latin1);
  }
  const auto written = run(DestinationType::file_writer, {{"filename", "latin1.hl7"}}, text);
  // The response message of a file write is the path written, which is why it can be read back
  // directly. The newline is added after the conversion.
  EXPECT_EQ(read_text(written.response_message), latin1 + "\n");

  // A character the named set cannot write is never sent changed: nothing is written.
  const std::string euro =
      "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|42|P|2.5.1||||||8859/1\r"
      "NTE|1||5 \u20AC";
  // Latin-1 has no euro sign, and the failure names the character set that the header asked for.
  EXPECT_NE(failure(DestinationType::file_writer, {{"filename", "euro.hl7"}}, euro).find("8859/1"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(config_.text("OUTGOING_DIR")) / "euro.hl7"));
  const int closed = tavrin::testing::refused_port();
  // Nobody listens on this port, yet the error names the character and not the connection. That
  // order shows the text is converted before the connector tries to reach the peer.
  EXPECT_NE(failure(DestinationType::mllp_sender, {{"host", "127.0.0.1"}, {"port", closed}}, euro)
                .find("U+20AC"),
            std::string::npos);
}

TEST_F(Connectors, TcpSendsRawBytesAndReadsWhatTheReplyGives) {
  {
    // The message holds carriage returns but no line feed, so this sink can stop only on the one
    // that the "newline" delimiter adds.
    TcpSink sink("\n", "got it");
    const auto sent = run(DestinationType::tcp_sender,
                          {{"host", "127.0.0.1"}, {"port", sink.port()}, {"delimiter", "newline"}});
    EXPECT_EQ(sink.received(), std::string(kMessage) + "\n");
    EXPECT_EQ(sent.status, "sent");
    EXPECT_EQ(sent.response_message, "got it");
    // Raw TCP has no acknowledgement code to report, so a fixed word stands in the response code.
    EXPECT_EQ(sent.response_code, "tcp");
  }
  {
    // A peer that answers nothing and keeps the line open: the wait ends at the time-out.
    TcpSink silent("7", "", true);
    // The sink holds the connection open after reading, so no end of stream ever comes and only
    // the one-second limit ends the wait. A missing reply still counts as sent, since the bytes
    // were delivered.
    const auto sent =
        run(DestinationType::tcp_sender, {{"host", "127.0.0.1"}, {"port", silent.port()}});
    EXPECT_EQ(silent.received(), kMessage);
    EXPECT_EQ(sent.status, "sent");
    EXPECT_EQ(sent.response_message, "");
  }
  {
    // Reading stops once the limit is reached; the chunk that reached it is kept whole.
    TcpSink chatty("7", std::string(3000, 'x') + "\xff", true);
    // The peer offers 3001 bytes and then holds the connection open. Without the limit of 10 the
    // reader would go on waiting for more until the time-out.
    const auto sent =
        run(DestinationType::tcp_sender,
            {{"host", "127.0.0.1"}, {"port", chatty.port()}, {"max_response_bytes", 10}});
    // Only bounds are checked because TCP does not promise how a reply is split into reads. The
    // upper one, 10 + 4096 + 3 = 4109, holds even if all 3001 bytes arrive at once.
    EXPECT_GE(sent.response_message.size(), 10u);
    EXPECT_LT(sent.response_message.size(), 10u + 4096u + 3u);
    EXPECT_EQ(sent.response_message.substr(0, 10), std::string(10, 'x'));
  }
  {
    TcpSink sink("7", "ignored");
    const auto sent = run(DestinationType::tcp_sender,
                          {{"host", "127.0.0.1"}, {"port", sink.port()}, {"read_response", false}});
    // The peer does answer "ignored", and the result stays empty because reading was switched off.
    EXPECT_EQ(sent.response_message, "");
    EXPECT_EQ(sink.received(), kMessage);
  }
  // A port that is not a number must raise an error and not fall back to some default.
  EXPECT_NE(failure(DestinationType::tcp_sender, {{"host", "127.0.0.1"}, {"port", "many"}}), "");
}

// Adds an HTTP server whose routes answer in fixed ways: repeating the body, failing, or
// redirecting.
class HttpConnector : public Connectors {
 protected:
  // The handlers record the request before they answer, so calls() is complete once the connector
  // has its response. They hold the peer by reference, which is sound because the routes live in
  // that same object.
  HttpPeer peer_{[](http::RouteGroup& group, HttpPeer& self) {
    group.route("GET,POST,PUT", "/echo", [&self](http::Request& request) {
      self.record(request);
      // Status 201 and not the usual 200, so the reported code must have been taken from the
      // answer.
      return http::Response::text("echo:" + request.body, 201);
    });
    group.route("GET,POST,PUT", "/missing", [&self](http::Request& request) {
      self.record(request);
      // 600 characters, longer than the 500 that the connector keeps in its error text, so the cut
      // can be seen.
      return http::Response::text(std::string(600, 'n'), 404);
    });
    group.route("POST,PUT", "/moved/<int:code>", [&self](http::Request& request) {
      self.record(request);
      // The status comes from the path, so /moved/302 and /moved/307 share one route and differ
      // only in the rule the client must apply.
      http::Response moved =
          http::Response::redirect("/echo", std::stoi(request.path_params.at("code")));
      return moved;
    });
    group.route("POST", "/elsewhere", [&self](http::Request& request) {
      self.record(request);
      const std::string target = request.query_string.substr(request.query_string.find('=') + 1);
      return http::Response::redirect(target, 307);
    });
  }};
};

TEST_F(HttpConnector, SendsTheRenderedRequestAndReportsTheAnswer) {
  // The method is written in lower case and one header value is a number; the peer must see PUT
  // and the text "3".
  const auto sent =
      run(DestinationType::http_sender, {{"url", peer_.url("/echo")},
                                         {"method", "put"},
                                         {"headers", {{"X-Feed", "lab"}, {"X-Count", 3}}}});
  EXPECT_EQ(sent.status, "sent");
  EXPECT_EQ(sent.response_code, "201");
  EXPECT_EQ(sent.response_message, std::string("echo:") + kMessage);
  ASSERT_EQ(peer_.calls().size(), 1u);
  const auto call = peer_.calls()[0];
  EXPECT_EQ(call.method, "PUT");
  EXPECT_EQ(http::find_header(call.headers, "x-feed").value_or(""), "lab");
  EXPECT_EQ(http::find_header(call.headers, "x-count").value_or(""), "3");

  // A body template replaces the message as the body, and headers that are not a map are passed
  // over without failing the delivery. With no method set, POST is used.
  const auto templated =
      run(DestinationType::http_sender,
          {{"url", peer_.url("/echo")}, {"body_template", "{\"a\": 1}"}, {"headers", "not a map"}});
  EXPECT_EQ(templated.response_message, "echo:{\"a\": 1}");
  EXPECT_EQ(peer_.calls().back().method, "POST");

  const auto missing = run(DestinationType::http_sender, {{"url", peer_.url("/missing")}});
  EXPECT_EQ(missing.status, "error");
  EXPECT_EQ(missing.response_code, "404");
  // The full answer of 600 characters stays in the response message; only the error text is
  // shortened to its first 500.
  EXPECT_EQ(missing.response_message.size(), 600u);
  EXPECT_EQ(missing.error, std::string(500, 'n'));
}

TEST_F(HttpConnector, RedirectsAreFollowedOnlyWhereTheFirstRequestCouldGo) {
  const auto see_other = run(DestinationType::http_sender, {{"url", peer_.url("/moved/302")}});
  EXPECT_EQ(see_other.status, "sent");
  // One call is the redirecting route and the other its target, so index 1 is the followed
  // request. After a 302 the POST turns into a GET without a body, so the message is not sent a
  // second time.
  ASSERT_EQ(peer_.calls().size(), 2u);
  EXPECT_EQ(peer_.calls()[1].method, "GET");
  EXPECT_EQ(peer_.calls()[1].body, "");

  // A 307 demands the same method and body again, so the message reaches the second address by
  // PUT.
  const auto kept =
      run(DestinationType::http_sender, {{"url", peer_.url("/moved/307")}, {"method", "PUT"}});
  EXPECT_EQ(kept.response_message, std::string("echo:") + kMessage);
  EXPECT_EQ(peer_.calls().back().method, "PUT");

  // Each hop passes the allow-list and the scheme check again.
  configure({{"ALLOWED_DESTINATION_HOSTS", Json::array({"127.0.0.1"})}});
  const size_t before = peer_.calls().size();
  EXPECT_EQ(failure(DestinationType::http_sender,
                    {{"url", peer_.url("/elsewhere?to=" + peer_.url("/echo", "localhost"))}}),
            "Outbound host 'localhost' is not allowlisted.");
  EXPECT_NE(failure(DestinationType::http_sender,
                    {{"url", peer_.url("/elsewhere?to=file:///etc/passwd")}})
                .find("http and https only"),
            std::string::npos);
  EXPECT_EQ(peer_.calls().size(), before + 2);  // the two first hops, nothing further
}

TEST_F(HttpConnector, RefusesOtherSchemesAndHeaderValuesThatBreakLines) {
  EXPECT_NE(failure(DestinationType::http_sender, {{"url", "ftp://127.0.0.1/x"}})
                .find("http and https only"),
            std::string::npos);
  // Covers all three forms of a line end, because either character alone may be taken as the end
  // of a header and let the rest of the value start a new one.
  for (const char* bad : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
    EXPECT_NE(failure(DestinationType::http_sender,
                      {{"url", peer_.url("/echo")}, {"headers", {{"X-Feed", bad}}}})
                  .find("line break"),
              std::string::npos)
        << bad;
  }
  // The length 3 is needed: built from the bare literal, the string would end at the zero byte and
  // hold just "a".
  EXPECT_NE(
      failure(DestinationType::http_sender,
              {{"url", peer_.url("/echo")}, {"headers", {{"X-Feed", std::string("a\0b", 3)}}}})
          .find("NUL"),
      std::string::npos);
  EXPECT_NE(failure(DestinationType::http_sender,
                    {{"url", peer_.url("/echo")}, {"headers", {{"Bad Name", "x"}}}}),
            "");
  // All the refusals above must come before a request goes out, not after the peer has already
  // seen it.
  EXPECT_TRUE(peer_.calls().empty());
}

TEST_F(Connectors, FileWriterKeepsEveryMessageInsideItsFolder) {
  const fs::path folder = fs::path(config_.text("OUTGOING_DIR")) / "lab";
  const OrderedJson settings = {{"directory", folder.string()}};
  // One text lacks a final newline and the other has it. Both files must end in exactly one, so it
  // is added only where it is missing.
  const auto first = run(DestinationType::file_writer, settings, "first");
  const auto second = run(DestinationType::file_writer, settings, "second\n");
  EXPECT_EQ(first.status, "stored");
  // The written path is given both as the message and as the code.
  EXPECT_EQ(first.response_message, first.response_code);
  EXPECT_EQ(fs::path(first.response_message).parent_path(), folder);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the name begins with the prefix. The 7 is the fixture's channel id.
  EXPECT_EQ(fs::path(first.response_message).filename().string().rfind("channel_7_", 0), 0u);
  // Two writes never share a default name, in the same second or not.
  EXPECT_NE(first.response_message, second.response_message);
  EXPECT_EQ(read_text(first.response_message), "first\n");
  EXPECT_EQ(read_text(second.response_message), "second\n");

  const OrderedJson appending = {{"directory", folder.string()},
                                 {"filename", "all.hl7"},
                                 {"append", "no"}};  // any non-empty text appends
  // The second write returns the same path, and the file then holds both texts, each ended by its
  // own newline.
  run(DestinationType::file_writer, appending, "one");
  const auto both = run(DestinationType::file_writer, appending, "two");
  EXPECT_EQ(both.response_message, (folder / "all.hl7").string());
  EXPECT_EQ(read_text(folder / "all.hl7"), "one\ntwo\n");
  // Without the append setting an existing file of that name is replaced, so the two earlier lines
  // are gone.
  run(DestinationType::file_writer, {{"directory", folder.string()}, {"filename", "all.hl7"}},
      "three");
  EXPECT_EQ(read_text(folder / "all.hl7"), "three\n");

  // Without a directory the outgoing folder is used.
  const auto outgoing = run(DestinationType::file_writer, {{"filename", "x.hl7"}});
  EXPECT_EQ(fs::path(outgoing.response_message).parent_path(), config_.text("OUTGOING_DIR"));
}

// What a destination writes holds the message: another account on the machine reads none of it,
// whatever the umask the server was started with.
TEST_F(Connectors, WhatFileAndDatabaseDestinationsWriteIsTheOwnersAlone) {
  using tavrin::testing::mode_of;
  const tavrin::testing::ScopedUmask usual;
  const fs::path folder = fs::path(config_.text("OUTGOING_DIR")) / "fresh";
  // A generated name, a fixed name and appending are each tried, and each creates its file here,
  // so all three ways of writing have their permissions checked. The first one also creates the
  // folder.
  const auto made = run(DestinationType::file_writer, {{"directory", folder.string()}});
  const auto named =
      run(DestinationType::file_writer, {{"directory", folder.string()}, {"filename", "n.hl7"}});
  const auto appended =
      run(DestinationType::file_writer,
          {{"directory", folder.string()}, {"filename", "all.hl7"}, {"append", true}});
  // 0700 lets only the owner list or enter the folder, and 0600 lets only the owner read or write
  // the file.
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const auto& written : {made, named, appended}) {
    EXPECT_EQ(mode_of(written.response_message), 0600u) << written.response_message;
  }
  const fs::path database = fs::path(config_.text("OUTGOING_DIR")) / "new.db";
  // The statement makes SQLite create the file, so this checks the mode of a database the
  // connector made and not of one that was already there.
  run(DestinationType::database_writer,
      {{"db_path", database.string()}, {"sql", "CREATE TABLE t (x)"}});
  EXPECT_EQ(mode_of(database), 0600u);
}

// The file system refuses to let the file grow past `bytes` for the scope, as a disk with that
// much room left does: a write that reaches the limit stops part way and the next one fails.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops. By default SIGXFSZ ends the process; when it is
  // ignored, the write fails with an error that the connector can handle.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard limit stays, because a process without privileges
    // could not raise it again in the destructor.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undoes the steps in reverse: the old limit returns first, so the default signal action is
  // never in force while the low limit still holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  // A copy would restore the limit and the signal action when it ended, while the original's scope
  // was still running.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

// A consumer polling the folder takes every file it finds for a whole message: a write that
// fails part way leaves no piece of the message, neither under its name nor under another.
TEST_F(Connectors, FileWriterThatFailsPartWayLeavesNoPieceOfTheMessage) {
  const fs::path folder = fs::path(config_.text("OUTGOING_DIR")) / "full";
  const OrderedJson fixed = {{"directory", folder.string()}, {"filename", "fixed.hl7"}};
  const OrderedJson appending = {
      {"directory", folder.string()}, {"filename", "all.hl7"}, {"append", true}};
  // Gives both named files contents before the failure, so the test can show that the old text
  // survives and not merely that no new file appears.
  run(DestinationType::file_writer, fixed, "old");
  run(DestinationType::file_writer, appending, "first");
  // More than 65536 bytes against a limit of 8192, so the write starts, gets part of the way and
  // then fails.
  const std::string large = std::string(kMessage) + "\rOBX|1|TX|||" + std::string(65536, 'x');
  std::vector<std::string> failures;
  {
    // The limit covers the whole process, so the texts are only collected inside this block and
    // checked after it has ended.
    const FileSizeLimit eight_kilobytes_free(8192);
    for (const OrderedJson& settings :
         {OrderedJson{{"directory", folder.string()}}, fixed, appending}) {
      failures.push_back(failure(DestinationType::file_writer, settings, large));
    }
  }
  // All three must report a failure; a shortened file passed off as stored would give "" here.
  for (const std::string& text : failures) EXPECT_NE(text, "");
  std::vector<std::string> names;
  // Lists the whole folder, so a leftover temporary file is found under whatever name it has. The
  // iterator gives no fixed order, hence the sort before comparing.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"all.hl7", "fixed.hl7"}));
  // The old text is still whole, so a replacement must not empty the existing file before the new
  // contents are complete.
  EXPECT_EQ(read_text(folder / "fixed.hl7"), "old\n");
  // A failed append has to leave the file at its earlier length, with no part of the large message
  // behind "first".
  EXPECT_EQ(read_text(folder / "all.hl7"), "first\n");
  // Once there is room again the same destinations write whole messages.
  EXPECT_EQ(run(DestinationType::file_writer, appending, large).status, "stored");
  EXPECT_EQ(read_text(folder / "all.hl7"), "first\n" + large + "\n");
}

TEST_F(Connectors, FileWriterRefusesNamesAndLinksLeadingOutOfItsFolder) {
  const fs::path folder = fs::path(config_.text("OUTGOING_DIR")) / "out";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  fs::create_symlink(outside, folder / "linked");
  // The link is made before its target exists, which is allowed. Writing to trap.hl7 by following
  // it would change victim.txt in the other folder.
  fs::create_symlink(outside / "victim.txt", folder / "trap.hl7");
  std::ofstream(outside / "victim.txt") << "keep";
  // Climbing out directly, climbing out through a subfolder, an absolute path, the folder itself,
  // a linked folder and a linked file. Looking at the text of the name alone would miss the last
  // two.
  for (const char* name : {"../escape.hl7", "sub/../../escape.hl7", "/etc/escape.hl7", ".",
                           "linked/x.hl7", "trap.hl7"}) {
    EXPECT_NE(
        failure(DestinationType::file_writer, {{"directory", folder.string()}, {"filename", name}}),
        "")
        << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape.hl7"));
  EXPECT_FALSE(fs::exists(outside / "x.hl7"));
  // An error alone would not prove that the link was left alone; the unchanged contents do.
  EXPECT_EQ(read_text(outside / "victim.txt"), "keep");
  // A name inside the folder by an absolute path, or through "..", is fine.
  const auto inside = run(DestinationType::file_writer,
                          {{"directory", folder.string()}, {"filename", "a/../b.hl7"}});
  // "a/../b.hl7" is resolved to b.hl7 in the folder itself, and the reported path is the resolved
  // one. No folder named a was made beforehand.
  EXPECT_EQ(inside.response_message, (folder / "b.hl7").string());
}

// A file destination writes below the outgoing folder or a configured root, and never a hidden
// file, whatever the stored row says.
TEST_F(Connectors, FileWriterStaysInsideTheAllowedFolders) {
  const fs::path outgoing(config_.text("OUTGOING_DIR"));
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(outgoing);
  fs::create_symlink(elsewhere, outgoing / "jump");
  // The same forbidden folder is reached directly, by climbing out of the outgoing folder, and
  // through a link inside it. The last two begin with the permitted path, so comparing the text of
  // the prefix is not enough.
  for (const fs::path& directory :
       {elsewhere, outgoing / ".." / "elsewhere", outgoing / "jump" / "x"}) {
    EXPECT_NE(failure(DestinationType::file_writer, {{"directory", directory.string()}})
                  .find("is outside the outgoing folder"),
              std::string::npos)
        << directory;
  }
  EXPECT_NE(failure(DestinationType::file_writer, {{"filename", ".profile"}}).find("may not start"),
            std::string::npos);
  // Nothing was written in the forbidden folder by any of the attempts, not even the subfolder x
  // behind the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A relative folder lies below the outgoing folder.
  const auto relative =
      run(DestinationType::file_writer, {{"directory", "lab"}, {"filename", "r.hl7"}});
  EXPECT_EQ(relative.response_message, (outgoing / "lab" / "r.hl7").string());

  // The list is split at the comma and its entries are trimmed; the blank first entry must not
  // spoil the one after it.
  configure({{"FILE_DESTINATION_ROOTS", " , " + elsewhere.string()}});
  const auto rooted = run(DestinationType::file_writer, {{"directory", elsewhere.string()}});
  EXPECT_EQ(rooted.status, "stored");
  // An empty folder setting still means the outgoing folder when further roots are configured.
  EXPECT_EQ(file_destination_folder(config_, ""), outgoing.string());
}

TEST_F(Connectors, DatabaseWriterRunsOneBoundStatementInItsOwnFile) {
  fs::create_directories(config_.text("OUTGOING_DIR"));
  const fs::path target = fs::path(config_.text("OUTGOING_DIR")) / "target.db";
  // The table must exist beforehand, since the connector runs a single statement and the insert
  // needs somewhere to go.
  platform::get_connection(target.string())
      .exec("CREATE TABLE inbox (id INTEGER PRIMARY KEY, body TEXT NOT NULL, n INTEGER)");
  // The text parameter holds quotes and a whole DROP TABLE statement. Bound as a value it is plain
  // data; pasted into the SQL it would end the literal and alter the database.
  const OrderedJson insert = {{"db_path", target.string()},
                              {"sql", "INSERT INTO inbox (body, n) VALUES (?, ?)"},
                              {"params", {"O'Brien\"; DROP TABLE inbox; --", 5}}};
  const auto stored = run(DestinationType::database_writer, insert);
  EXPECT_EQ(stored.status, "stored");
  EXPECT_EQ(stored.response_message, "Database write complete");
  // The code is the number of rows changed, here one insert.
  EXPECT_EQ(stored.response_code, "1");
  auto conn = platform::get_connection(target.string());
  EXPECT_EQ(conn.scalar("SELECT body FROM inbox"), "O'Brien\"; DROP TABLE inbox; --");
  // Compared with a number, so the parameter kept its type and was not stored as the text "5".
  EXPECT_EQ(conn.scalar("SELECT n FROM inbox"), 5);

  const auto selected = run(DestinationType::database_writer,
                            {{"db_path", target.string()}, {"sql", "SELECT * FROM inbox"}});
  // A query changes no rows, and -1 keeps it apart from an update that matched none.
  EXPECT_EQ(selected.response_code, "-1");
  // The leading blank and comment must not hide that this is an update: one row is changed, and n
  // goes from 5 to 6.
  const auto updated =
      run(DestinationType::database_writer,
          {{"db_path", target.string()}, {"sql", " -- note\n UPDATE inbox SET n = n + 1"}});
  EXPECT_EQ(updated.response_code, "1");

  EXPECT_EQ(failure(DestinationType::database_writer, {{"db_path", target.string()}}),
            "database_writer requires a SQL statement.");
  // Refused as a whole, so the first of the two statements does not run either; the row count
  // checked at the end would otherwise differ.
  EXPECT_EQ(failure(DestinationType::database_writer,
                    {{"db_path", target.string()},
                     {"sql", "INSERT INTO inbox (body) VALUES ('a'); DELETE FROM inbox"}}),
            "database_writer runs exactly one SQL statement.");
  // A failing statement changes nothing.
  EXPECT_NE(
      failure(DestinationType::database_writer, {{"db_path", target.string()},
                                                 {"sql", "INSERT INTO inbox (body) VALUES (?)"},
                                                 {"params", {nullptr}}}),
      "");
  // One row with n at 6 is just what the first insert and the update left. The null body broke the
  // NOT NULL rule and added nothing.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM inbox"), 1);
  EXPECT_EQ(conn.scalar("SELECT n FROM inbox"), 6);
}

TEST_F(Connectors, DatabaseWriterNeverOpensTheSystemDatabase) {
  const std::string system = config_.text("DATABASE_PATH");
  fs::create_symlink(system, dir_ / "alias.db");
  const std::string refused = "database_writer may not write the system's own database.";
  // An empty path, the file itself, a link to it, a detour through ".", and two names formed by
  // adding a suffix to it. SQLite keeps its write-ahead log in the "-wal" file, so writing there
  // would damage the database as well.
  for (const std::string& path :
       {std::string(), system, (dir_ / "alias.db").string(),
        (dir_ / "." / fs::path(system).filename()).string(), system + "-wal", system + "-search"}) {
    EXPECT_EQ(failure(DestinationType::database_writer,
                      {{"db_path", path}, {"sql", "DELETE FROM users"}}),
              refused)
        << path;
  }
  // The table had at least one user from its initialisation, and the refused DELETE must not have
  // emptied it.
  EXPECT_GT(platform::get_connection(system).scalar("SELECT COUNT(*) FROM users").get<int64_t>(),
            0);
}

// Whatever a name leads to, the file opened is judged: a URI naming the system's database, or
// a statement reaching it by attaching it, changes nothing there.
TEST_F(Connectors, DatabaseWriterNeverReachesTheSystemDatabaseThroughAUriOrAnAttachment) {
  const std::string system = config_.text("DATABASE_PATH");
  const fs::path outgoing(config_.text("OUTGOING_DIR"));
  fs::create_directories(outgoing);
  const std::string target = (outgoing / "own.db").string();
  platform::get_connection(target).exec("CREATE TABLE t (x)");
  // Opens a new connection for each count, so it reads what is stored in the file at that moment.
  auto admins = [&] {
    return platform::get_connection(system)
        .scalar("SELECT COUNT(*) FROM users WHERE role = 'admin'")
        .get<int64_t>();
  };
  const int64_t before = admins();
  const std::string add_admin =
      "INSERT INTO users (username, password_hash, role) VALUES ('x','x','admin')";
  // SQLite can take a file name beginning with "file:" as a URI. All three spellings lead to the
  // system database, though none equals its plain path. Only a failure is asked for here; the
  // count further down shows that no row was added.
  for (const std::string& path : {"file:" + system, "file:" + system + "?mode=rw",
                                  "file://localhost" + system + "?mode=rw"}) {
    EXPECT_NE(failure(DestinationType::database_writer, {{"db_path", path}, {"sql", add_admin}}),
              "")
        << path;
  }
  const std::string attach_refused = "database_writer may not attach or detach databases.";
  // The last entry is wrapped in std::string because the list needs one common type and the other
  // two are already strings. Detaching is refused with the same text as attaching.
  for (const std::string& sql :
       {"ATTACH DATABASE '" + system + "' AS s", "ATTACH 'file:" + system + "?mode=rw' AS s",
        std::string("DETACH DATABASE main")}) {
    EXPECT_EQ(failure(DestinationType::database_writer, {{"db_path", target}, {"sql", sql}}),
              attach_refused)
        << sql;
  }
  // Position 0 means that the error begins with these words: the schema s is unknown, so none of
  // the attachments tried before is still in effect.
  EXPECT_EQ(failure(DestinationType::database_writer,
                    {{"db_path", target},
                     {"sql",
                      "INSERT INTO s.users (username, password_hash, role) "
                      "VALUES ('x','x','admin')"}})
                .find("no such table"),
            0u);
  // VACUUM INTO writes a copy of the database to a new file, which would get round the limits on
  // the path without attaching anything.
  EXPECT_NE(
      failure(DestinationType::database_writer,
              {{"db_path", target}, {"sql", "VACUUM INTO '" + (dir_ / "copy.db").string() + "'"}}),
      "");
  EXPECT_FALSE(fs::exists(dir_ / "copy.db"));
  EXPECT_EQ(admins(), before);
  // An ordinary insert into the destination's own file still works, so the refusals do not block
  // the connector as a whole.
  EXPECT_EQ(run(DestinationType::database_writer,
                {{"db_path", target}, {"sql", "INSERT INTO t VALUES (1)"}})
                .status,
            "stored");
}

// A database file is a file destination: below the outgoing folder or a configured root, never
// through a link, refused before the file is made.
TEST_F(Connectors, DatabaseWriterCreatesFilesOnlyInsideTheAllowedFolders) {
  const fs::path outgoing(config_.text("OUTGOING_DIR"));
  const fs::path root = dir_ / "root";
  const fs::path elsewhere = dir_ / "elsewhere";
  for (const fs::path& folder : {outgoing, root, elsewhere}) fs::create_directories(folder);
  fs::create_symlink(elsewhere, outgoing / "jump");
  // The target of this link does not exist yet; opening the database through it would create the
  // file in the forbidden folder.
  fs::create_symlink(elsewhere / "linked.db", outgoing / "linked.db");
  configure({{"FILE_DESTINATION_ROOTS", root.string()}});
  const std::string outside =
      "is outside the outgoing folder and the configured file destination roots.";
  // The relative path is taken from the outgoing folder, so "../elsewhere/x.db" leaves it just as
  // the absolute form with ".." does.
  for (const fs::path& path : {elsewhere / "x.db", outgoing / ".." / "elsewhere" / "x.db",
                               outgoing / "jump" / "x.db", fs::path("../elsewhere/x.db")}) {
    EXPECT_NE(failure(DestinationType::database_writer,
                      {{"db_path", path.string()}, {"sql", "CREATE TABLE t(x)"}})
                  .find(outside),
              std::string::npos)
        << path;
  }
  EXPECT_NE(failure(DestinationType::database_writer,
                    {{"db_path", (outgoing / "linked.db").string()}, {"sql", "CREATE TABLE t(x)"}})
                .find("is a link"),
            std::string::npos);
  // The trailing slash leaves no file name, so the path is refused as a folder although nothing
  // exists there.
  EXPECT_NE(failure(DestinationType::database_writer,
                    {{"db_path", (outgoing / "sub").string() + "/"}, {"sql", "CREATE TABLE t(x)"}})
                .find("names a folder"),
            std::string::npos);
  // SQLite creates a missing file when it opens it, so an empty folder shows that the refusals
  // came first.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(database_destination_file(config_, "lab.db"), (outgoing / "lab.db").string());

  // A file in the configured root, a bare name placed in the outgoing folder, and a path whose
  // ".." stays inside once resolved, although the folder a does not exist.
  for (const fs::path& path :
       {root / "in.db", fs::path("lab.db"), outgoing / "a" / ".." / "b.db"}) {
    EXPECT_EQ(run(DestinationType::database_writer,
                  {{"db_path", path.string()}, {"sql", "CREATE TABLE t(x)"}})
                  .status,
              "stored")
        << path;
  }
  EXPECT_TRUE(fs::exists(root / "in.db"));
  EXPECT_TRUE(fs::exists(outgoing / "lab.db"));
  EXPECT_TRUE(fs::exists(outgoing / "b.db"));
}

TEST_F(Connectors, EmailGoesOutThroughTheSmtpServerWithTheRenderedHeaders) {
  testing::SmtpSink sink;
  // Encryption is switched off because the sink cannot upgrade a connection. The recipients are
  // one comma-separated text, which must become two separate recipients in the session.
  const OrderedJson plain = {{"host", "127.0.0.1"},
                             {"port", sink.port()},
                             {"use_tls", false},
                             {"from", "engine@lab.test"},
                             {"to", "a@lab.test, b@lab.test"}};
  const auto sent = run(DestinationType::smtp_sender, plain);
  // The sink works independently of the connector, so its session may be recorded slightly later
  // than the result returns; wait before reading it.
  EXPECT_TRUE(test::eventually([&] { return !sink.sessions().empty(); }));
  EXPECT_EQ(sent.status, "sent");
  EXPECT_EQ(sent.response_message, "Email sent to a@lab.test, b@lab.test");
  EXPECT_EQ(sent.response_code, "smtp");
  ASSERT_EQ(sink.sessions().size(), 1u);
  const auto session = sink.sessions()[0];
  EXPECT_EQ(session.recipients.size(), 2u);
  // Without a subject setting the subject is built from the channel name in the run description.
  EXPECT_NE(session.data.find("Subject: HL7 message from Lab feed"), std::string::npos);
  EXPECT_NE(session.data.find("PID|1||7"), std::string::npos);

  // Login never travels over a plain connection.
  OrderedJson with_login = plain;
  with_login["username"] = "robot";
  with_login["password"] = "s3cret";
  EXPECT_NE(failure(DestinationType::smtp_sender, with_login).find("without TLS"),
            std::string::npos);
  // Looks through all sessions so far, since the refusal counts only if the password was not sent
  // before it.
  for (const auto& session_seen : sink.sessions()) EXPECT_TRUE(session_seen.password.empty());

  // The text "false" is a true value: the connection is upgraded (and this sink cannot).
  OrderedJson text_false = plain;
  text_false["use_tls"] = "false";
  const std::string not_upgraded = failure(DestinationType::smtp_sender, text_false);
  // The sink cannot upgrade, so an error about STARTTLS proves that the upgrade was attempted and
  // the text was not read as off.
  EXPECT_NE(not_upgraded.find("STARTTLS"), std::string::npos) << not_upgraded;

  OrderedJson injected = plain;
  // Sent as it stands, the part after the line break would become a Bcc header of its own and add
  // a recipient.
  injected["subject"] = "Hi\r\nBcc: evil@x.test";
  EXPECT_NE(failure(DestinationType::smtp_sender, injected).find("line break"), std::string::npos);
  EXPECT_EQ(failure(DestinationType::smtp_sender, {{"to", "a@b"}}),
            "smtp_sender requires an SMTP host.");
}

TEST_F(Connectors, ChannelWriterHandsOnToAnExistingTargetAndReportsItsFailures) {
  const platform::ChannelRepository channels(config_);
  const int64_t target = channels.create(OrderedJson{{"name", "Archive"}});
  // The hand-off below returns this list and captures it by reference, so assigning to it later
  // changes what the next delivery is told about its target's runs.
  OrderedJson runs = OrderedJson::array();
  std::vector<std::pair<int64_t, std::string>> handed;
  const ChannelHandOff hand_off = [&](int64_t id, const std::string& message, const ConnectorRun&) {
    handed.emplace_back(id, message);
    return runs;
  };
  auto write = [&](const OrderedJson& settings) {
    return run(DestinationType::channel_writer, settings, kMessage, hand_off);
  };

  // With no target set, the message counts as stored and the hand-off is not called.
  const auto sink = write(OrderedJson::object());
  EXPECT_EQ(sink.status, "stored");
  EXPECT_EQ(sink.response_message, "Channel Writer sink: no target channel configured.");
  EXPECT_EQ(sink.response_code, "sink");

  const auto by_name = write({{"channel_name", "Archive"}});
  EXPECT_EQ(by_name.status, "sent");
  // The response message is the JSON text of the returned runs. An empty list gives "[]" and
  // counts as sent, since no run failed.
  EXPECT_EQ(by_name.response_message, "[]");
  EXPECT_EQ(by_name.response_code, std::to_string(target));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], std::make_pair(target, std::string(kMessage)));

  // A named target that does not exist, or whose every run failed, is an error to retry.
  const auto missing = write({{"channel_id", target + 100}});
  EXPECT_EQ(missing.status, "error");
  EXPECT_EQ(missing.error,
            "Channel writer target channel " + std::to_string(target + 100) + " was not found.");
  // Names are compared with their letter case, so "archive" does not find "Archive".
  EXPECT_EQ(write({{"channel_name", "archive"}}).status, "error");
  // From here the target reports one run, and that run failed. The delivery then fails too and
  // takes over the run's own error text.
  runs = {{{"channel_id", target}, {"status", "error"}, {"error", "boom"}}};
  // The id is accepted as text as well as a number.
  const auto failed = write({{"channel_id", std::to_string(target)}});
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.error,
            "Every run of target channel " + std::to_string(target) + " failed: boom");
  // Now one run failed and one succeeded. A single success is enough for "sent", so the message is
  // not sent again to a target that has already processed it.
  runs.push_back({{"channel_id", target}, {"status", "processed"}});
  EXPECT_EQ(write({{"channel_id", target}}).status, "sent");
  // By name, by text id and by number make three. The two targets that were not found never
  // reached the hand-off.
  EXPECT_EQ(handed.size(), 3u);
}

TEST_F(Connectors, NestedChannelWritersStopAtTheDepthLimit) {
  const int64_t self = platform::ChannelRepository(config_).create(OrderedJson{{"name", "Loop"}});
  int calls = 0;
  // Declared before it is assigned because the lambda captures it by reference and passes itself
  // on to the nested connector.
  ChannelHandOff hand_off;
  // The run passed in must be handed on, not the fixture's own: it carries the depth, and starting
  // again from the fixture's would make the nesting endless.
  hand_off = [&](int64_t id, const std::string& message, const ConnectorRun& run) {
    ++calls;
    // The target writes to itself again, as a channel naming itself would.
    const auto nested = run_connector(config_, DestinationType::channel_writer,
                                      {{"channel_id", id}}, message, run, hand_off);
    return OrderedJson::array({{{"status", nested.status}, {"error", nested.error.value_or("")}}});
  };
  std::string error;
  // The refusal is thrown at the deepest level and passes through all the outer ones, so it is
  // caught once here. The failure helper does not fit, because it takes no hand-off.
  try {
    run(DestinationType::channel_writer, {{"channel_id", self}}, kMessage, hand_off);
  } catch (const DeliveryRefused& refused) {
    error = refused.what();
  }
  // Each permitted level calls the hand-off once, and the next connector call is refused before
  // its own, so the count equals the limit exactly.
  EXPECT_EQ(calls, kChannelWriterDepthLimit);
  EXPECT_NE(error.find("nest deeper"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavrin::engine
