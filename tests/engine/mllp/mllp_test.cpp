/*
 * Exercises the MLLP client code in two layers. The framing, acknowledgement text, settings and
 * reply grading are pure functions, checked mostly by tables of input and expected output. The
 * send tests then run send_hl7_mllp against loopback peers, where the same framing and grading
 * meet real sockets. A reply that arrives, or a peer that just closes, comes back as an
 * MllpSendResult, while a refused connection, a time-out, an oversized reply or a stop is thrown
 * as MllpSendError.
 */
#include "engine/mllp/mllp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "hl7/codec/validation.h"
#include "peers.h"
#include "platform/stop_token.h"
#include "platform/text.h"
#include "support/ports.h"
#include "support/silent_peer.h"

namespace tavrin::engine {
namespace {

using namespace std::string_literals;

// Segments are parted by a carriage return and the last one has none, so a round trip or a peer's
// received bytes can be compared exactly.
const std::string kMessage =
    "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240101120000||ADT^A01|CTRL123|P|2.5.1\r"
    "PID|1||12345^^^HOSP^MR||Doe^Jane";

TEST(MllpFraming, FramesAndUnframes) {
  EXPECT_EQ(frame_mllp("MSH|x"), std::string("\x0bMSH|x\x1c\x0d"));
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x0bA" would
  // be one escape, not two characters. The s suffix keeps the length of texts holding NUL, which a
  // plain literal would cut at the first one. A lone trailing 0x0D is text; it is dropped only
  // where it follows the closing 0x1C.
  const Case cases[] = {
      {"", ""},
      {"\x0b\x1c\x0d", ""},
      {"\x0b\x0b"
       "MSH|a\rPID|1\x1c\x0d\x0d",
       "MSH|a\rPID|1"},
      // Unframing only trims: no start byte is still a message.
      {"MSH|a\x1c", "MSH|a"},
      // Framing bytes inside the text stay.
      {"\x0b"
       "A\x1c"
       "B\x1c\x0d",
       "A\x1c"
       "B"},
      // Every byte is kept: reading the bytes as text is the character set's business.
      {"\x0bPID|\xff|\xc3\xa9\x1c\x0d", "PID|\xff|\xc3\xa9"},
      {"\x0b\xe2\x82|\x1c", "\xe2\x82|"},
      // Only the frame's own end bytes go: a big-endian UTF-16 or UTF-32 text ends in 0x0D.
      {"\x0b\x00M\x00S\x00\x0d\x1c\x0d"s, "\x00M\x00S\x00\x0d"s},
      {"\x0b\x00\x00\x00M\x00\x00\x00\x0d\x1c\x0d"s, "\x00\x00\x00M\x00\x00\x00\x0d"s},
      {"MSH|a\r", "MSH|a\r"},
  };
  for (const Case& c : cases) {
    // Printed as JSON so that control bytes such as NUL show up escaped in a failure message.
    EXPECT_EQ(unwrap_mllp(c.bytes), c.text) << platform::to_json_text(Json(c.text));
  }
  EXPECT_EQ(unwrap_mllp(frame_mllp(kMessage)), kMessage);
}

TEST(MllpAckText, CleansReasons) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string long_reason(300, 'x');
  // Field separators become "/", and runs of blanks, control bytes and the no-break space (0xC2
  // 0xA0) shrink to one blank, so a reason can't open a new field or segment. Ends are trimmed,
  // and a reason with nothing left becomes "Receiver error". The limit is 120 characters before
  // the dots: 300 give 123 in all, while exactly 120 stay as they are.
  const Case cases[] = {
      {"bad|field\rMSH|evil", "bad/field MSH/evil"},
      {"  many \t\n  blanks\x0b\x1c here  ", "many blanks here"},
      {"no\xc2\xa0"
       "break",
       "no break"},
      {"", "Receiver error"},
      {" \r\n ", "Receiver error"},
      {long_reason, std::string(120, 'x') + "..."},
      // A cut that ends on a blank drops it before the dots.
      {std::string(119, 'a') + " bbbb", std::string(119, 'a') + "..."},
      {std::string(120, 'a'), std::string(120, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_ack_text(c.in), c.out) << c.in;
  // A message with its own field separator: that one is taken out too, "|" still is.
  EXPECT_EQ(sanitize_ack_text("a^b#c|d", '#'), "a^b/c/d");
}

TEST(MllpAckText, FallbackAckNeverParsesAndCarriesTheCleanedReason) {
  const std::string ack = build_fallback_ack("boom|\rZZZ");
  const auto lines = platform::split(ack, '\r');
  ASSERT_EQ(lines.size(), 2u) << ack;
  const auto msh = platform::split(lines[0], '|');
  // The separator itself counts as MSH-1, so after the split msh[n] holds MSH-(n+1): msh[8] is
  // MSH-9. The assertion ends the test before a short header could be indexed out of range.
  ASSERT_EQ(msh.size(), 12u);
  EXPECT_EQ(msh[1], "^~\\&");
  EXPECT_EQ(msh[2], "ZEZAZUZA7");
  EXPECT_EQ(msh[3], "ZOVADIVUV");
  // The message time differs from run to run, so only its length is checked: 14 characters, as in
  // YYYYMMDDHHMMSS.
  EXPECT_EQ(msh[6].size(), 14u);
  EXPECT_EQ(msh[8], "ACK");
  EXPECT_EQ(msh[9].size(), 20u);
  EXPECT_EQ(msh[10], "P");
  EXPECT_EQ(msh[11], "2.5.1");
  // The builder is given a reason but no message, so there is no control ID to echo and MSA-2
  // reads UNKNOWN.
  EXPECT_EQ(lines[1], "MSA|AE|UNKNOWN|boom/ ZZZ");
  // The offset found in one acknowledgement is applied to another, which works only while the
  // header has the same length on every call.
  EXPECT_EQ(build_fallback_ack().substr(build_fallback_ack().find("\rMSA")),
            "\rMSA|AE|UNKNOWN|Receiver error");
}

TEST(MllpFlags, TruthyAndFalseyValues) {
  struct Case {
    OrderedJson value;
    // Truthy and falsey are not opposites. "maybe", empty text, null, the number 0 and an empty
    // array are neither, which lets a caller keep its default for them. Text "0" is falsey
    // although the number 0 is not.
    bool truthy;
    bool falsey;
  };
  const Case cases[] = {
      {" YeS ", true, false},
      {"on", true, false},
      {"1", true, false},
      {"TRUE", true, false},
      {"OFF", false, true},
      {" no", false, true},
      {"0", false, true},
      {"False", false, true},
      {"maybe", false, false},
      {"", false, false},
      {nullptr, false, false},
      {2, true, false},
      {0, false, false},
      {0.5, true, false},
      {true, true, false},
      {false, false, true},
      {OrderedJson::array({1}), true, false},
      {OrderedJson::array(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_truthy(c.value), c.truthy) << c.value.dump();
    EXPECT_EQ(is_falsey(c.value), c.falsey) << c.value.dump();
    // Both JSON types must follow the same rule, so each value is converted and asked again.
    EXPECT_EQ(is_truthy(Json(c.value)), c.truthy) << c.value.dump();
    EXPECT_EQ(is_falsey(Json(c.value)), c.falsey) << c.value.dump();
  }
  EXPECT_TRUE(is_truthy("yes"));
  EXPECT_TRUE(is_falsey("off"));
}

TEST(MllpFlags, TlsOptionsFollowTheOneRule) {
  struct Case {
    const char* settings;
    bool use_tls;
    bool verify;
  };
  // An alias is read only when the first key is empty, zero or false. With use_tls "false" the
  // text decides and TLS stays off even though tls is "true"; with use_tls false, tls "on" turns
  // it on. In the same way skip_tls_verify "no" silences trust_self_signed, but false does not.
  // Verification starts on, and tls_verify ends it only with a falsey value, so 0 and "" leave it
  // on.
  const Case cases[] = {
      {R"({})", false, true},
      {R"({"use_tls": true})", true, true},
      {R"({"use_tls": "false", "tls": "true"})", false, true},  // a given text is not passed over
      {R"({"use_tls": "", "tls": "yes"})", true, true},
      {R"({"use_tls": 0, "tls": 1})", true, true},
      {R"({"use_tls": false, "tls": "on"})", true, true},
      {R"({"tls": "true", "skip_tls_verify": "true"})", true, false},
      {R"({"tls": "true", "skip_tls_verify": false, "trust_self_signed": "1"})", true, false},
      {R"({"tls": "true", "skip_tls_verify": "no", "trust_self_signed": "1"})", true, true},
      {R"({"tls": "true", "tls_verify": "false"})", true, false},
      {R"({"tls": "true", "tls_verify": false})", true, false},
      {R"({"tls": "true", "tls_verify": 0})", true, true},
      {R"({"tls": "true", "tls_verify": ""})", true, true},
  };
  for (const Case& c : cases) {
    const MllpTlsOptions options = mllp_tls_options(OrderedJson::parse(c.settings));
    EXPECT_EQ(options.use_tls, c.use_tls) << c.settings;
    EXPECT_EQ(options.tls_verify, c.verify) << c.settings;
    EXPECT_EQ(mllp_tls_options(Json::parse(c.settings)).tls_verify, c.verify) << c.settings;
  }
  EXPECT_EQ(mllp_tls_options(OrderedJson::parse(R"({"server_hostname": " peer.local "})"))
                .server_hostname.value_or("none"),
            "peer.local");
  // An empty name yields no value at all, not an empty name to check a certificate against.
  EXPECT_FALSE(mllp_tls_options(OrderedJson::parse(R"({"server_hostname": ""})")).server_hostname);
}

TEST(MllpFlags, PortNumbers) {
  EXPECT_EQ(mllp_port_number(OrderedJson(2575)), 2575);
  EXPECT_EQ(mllp_port_number(OrderedJson(" 2576 ")), 2576);
  // The whole text has to be a port: trailing letters, a sign, a fraction or a number above 65535
  // is refused, not cut or wrapped.
  for (const char* bad : {"", "abc", "25x", "70000", "-1", "12.5"}) {
    EXPECT_THROW(mllp_port_number(OrderedJson(bad)), std::invalid_argument) << bad;
  }
  EXPECT_THROW(mllp_port_number(OrderedJson(nullptr)), std::invalid_argument);
  EXPECT_THROW(mllp_port_number(OrderedJson(2.5)), std::invalid_argument);
}

TEST(MllpReplyGrading, GradesEveryKindOfReply) {
  const std::string thirty(30, 'A');
  std::string hex_of_a24;
  // The error shows at most 24 bytes. 'A' is 0x41, so thirty of them appear as 24 pairs followed
  // by an ellipsis.
  for (int i = 0; i < 24; ++i) hex_of_a24 += "41";
  struct Case {
    std::string bytes;
    bool success;
    std::string code;
    std::string error;  // empty: none
  };
  // Grading goes from no bytes, to missing framing, to a missing MSA-1, to the code itself. A
  // start byte without 0x1C counts as unframed. Codes are case-sensitive, so "aa" is no
  // acknowledgement; AA and CA succeed. MSA-3 is trimmed and added to a rejection if present, and
  // carriage returns in quoted text turn into blanks.
  const Case cases[] = {
      {"", false, "",
       "No ACK received \u2014 the remote closed the connection without responding."},
      {thirty, false, "",
       "Remote returned non-HL7 bytes (not MLLP-framed; first bytes hex " + hex_of_a24 +
           "\u2026) \u2014 is it expecting TLS?"},
      {"HTTP/1.0 ", false, "",
       "Remote returned non-HL7 bytes (not MLLP-framed; first bytes hex 485454502f312e3020) "
       "\u2014 is it expecting TLS?"},
      {"\x0bno end", false, "",
       "Remote returned non-HL7 bytes (not MLLP-framed; first bytes hex 0b6e6f20656e64) \u2014 "
       "is it expecting TLS?"},
      {frame_mllp("MSH|^~\\&|A|B\rMSA|aa|1"), false, "",
       "Remote response is MLLP-framed but not a parseable HL7 ACK (no MSA-1): 'MSH|^~\\&|A|B "
       "MSA|aa|1'"},
      {frame_mllp("MSH|^~\\&|A|B\rMSA|AR|1| bad thing \rERR|x"), false, "AR",
       "Rejected by remote \u2014 MSA|AR: bad thing"},
      {frame_mllp("MSH|^~\\&|A|B\rMSA|AE|1"), false, "AE", "Rejected by remote \u2014 MSA|AE"},
      {frame_mllp("MSH|^~\\&|A|B\rMSA|AA|1|ok"), true, "AA", ""},
      {frame_mllp("MSH|^~\\&|A|B\rMSA|CA|1"), true, "CA", ""},
  };
  for (const Case& c : cases) {
    const MllpSendResult result = grade_mllp_reply(c.bytes);
    EXPECT_EQ(result.success, c.success) << c.bytes;
    EXPECT_EQ(result.ack_code, c.code) << c.bytes;
    EXPECT_EQ(result.error.value_or(""), c.error) << c.bytes;
    // The acknowledgement text is filled in only for a complete frame, even if its content can't
    // be graded; otherwise it stays empty.
    if (c.bytes.empty() || c.bytes[0] != '\x0b' || c.bytes.find('\x1c') == std::string::npos) {
      EXPECT_EQ(result.ack, "");
    } else {
      EXPECT_EQ(result.ack, unwrap_mllp(c.bytes));
    }
  }
  // Eighty characters of a long non-acknowledgement are shown.
  const std::string long_text = "MSH|" + std::string(200, 'z');
  // The text has 204 characters; the 80 shown are "MSH|" and 76 z, with no ellipsis.
  const auto result = grade_mllp_reply(frame_mllp(long_text));
  EXPECT_EQ(result.error.value_or(""),
            "Remote response is MLLP-framed but not a parseable HL7 ACK (no MSA-1): '" +
                long_text.substr(0, 80) + "'");
}

TEST(MllpSender, TalksToARealPeer) {
  // Accepted: the peer receives exactly one frame.
  {
    test::OneShotPeer peer(frame_mllp(hl7::build_ack(kMessage)));
    const MllpSendResult result = send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 30.0);
    EXPECT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.ack_code, "AA");
    EXPECT_FALSE(result.error);
    EXPECT_EQ(peer.received(), frame_mllp(kMessage));
  }
  // A peer that closes at once: a graded failure, not an error.
  {
    test::OneShotPeer peer("", false);
    // Declared outside the macro, which wraps its statement in a block of its own, so the result
    // is still there to check.
    MllpSendResult result;
    EXPECT_NO_THROW(result = send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 30.0));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error.value_or(""),
              "No ACK received \u2014 the remote closed the connection without responding.");
  }
  // Ten raw bytes: hexadecimal without the ellipsis.
  {
    test::OneShotPeer peer("0123456789");
    const MllpSendResult result = send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 30.0);
    EXPECT_EQ(result.error.value_or(""),
              "Remote returned non-HL7 bytes (not MLLP-framed; first bytes hex "
              "30313233343536373839) \u2014 is it expecting TLS?");
  }
}

TEST(MllpSender, TransportFailuresAreRaised) {
  // Nothing listens on a port held bound.
  const int closed_port = tavrin::testing::refused_port();
  EXPECT_THROW(send_hl7_mllp("127.0.0.1", closed_port, kMessage, 2.0), MllpSendError);
  // A peer that accepts and never answers: the read time-out is raised as such.
  Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
  // The system completes connections to a listening socket before anyone accepts them, so the
  // connect succeeds and only the read runs out after 0.3 seconds. The exception is caught by hand
  // because its timed_out() has to be read.
  try {
    send_hl7_mllp("127.0.0.1", silent.address().port(), kMessage, 0.3);
    ADD_FAILURE() << "no error";
  } catch (const MllpSendError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  // A reply that never ends is cut at the cap instead of filling memory.
  test::OneShotPeer flood("\x0b" + std::string(10000, 'x'));
  // The peer sends 10001 bytes without an end byte, well past the cap of 4096 given as the last
  // argument.
  EXPECT_THROW(
      send_hl7_mllp("127.0.0.1", flood.port(), kMessage, 5.0, false, true, std::nullopt, 4096),
      MllpSendError);
}

TEST(MllpSender, AStopCutsASendStillWritingAndSaysSo) {
  // A peer that never reads: a message far larger than the socket buffers blocks in its write,
  // and the stop shuts the socket under it.
  tavrin::testing::SilentPeer peer;
  const std::string large = kMessage + "\rNTE|1||" + std::string(32 * 1024 * 1024, 'x');
  // The async policy forces a separate thread; a deferred task would not start until get(). The
  // lambda borrows peer and large, and since the future is declared after them, its destructor
  // waits for the thread before they are destroyed, even on an early return.
  auto sent = std::async(std::launch::async, [&] {
    try {
      send_hl7_mllp("127.0.0.1", peer.port(), large, 120.0);
      return std::string("no error");
    } catch (const MllpSendError& e) {
      return std::string(e.what());
    }
  });
  // The stop must not come before the connection exists, or it would not be hitting a send in
  // progress.
  const bool accepted = tavrin::testing::eventually([&] { return peer.accepted() > 0; });
  platform::process_stop().request_stop();
  // Sixty seconds is half the send's own time-out of 120, so a send that ends within it was ended
  // by the stop.
  const auto seen = sent.wait_for(std::chrono::seconds(60));
  // The stop is shared by the whole process. It is rearmed before the assertions because a failing
  // ASSERT returns at once and would leave later tests stopped.
  platform::process_stop().rearm();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(seen, std::future_status::ready);
  EXPECT_EQ(sent.get(), "The server is stopping.");
}

}  // namespace
}  // namespace tavrin::engine
