#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../mllp/peers.h"
#include "editor/connection_settings.h"
#include "engine/mllp/listener_manager.h"
#include "engine/mllp/mllp.h"
#include "hl7/codec/charset.h"
#include "hl7/codec/field_path.h"
#include "hl7/codec/validation.h"
#include "pipeline_fixture.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/text.h"
#include "support/converted_bytes.h"
#include "support/ports.h"
#include "support/route_harness.h"
#include "support/test_app.h"

namespace tavrin::engine::testing {
namespace {

using tavrin::testing::converted_bytes;
using tavrin::testing::reserved_port;

// Cuts the answer from the first "MSA" to its end, so an equality check on the result also proves
// that nothing follows that segment. An answer without one gives an empty string, which then fails
// the comparison with a readable message instead of throwing.
std::string msa(const std::string& ack) {
  const size_t at = ack.find("MSA");
  return at == std::string::npos ? std::string() : ack.substr(at);
}

// Holds the engine and listener manager that a test drives directly. Its helpers cover the usual
// cycle: listener_channel creates and deploys, port_of finds the port, send delivers one message,
// and stored reads back what was kept.
class InboundFixture : public PipelineFixture {
 protected:
  // The base fixture comes first because the configuration and the broadcaster used below belong
  // to it. The manager must exist before the engine that receives it, and both before
  // connect_inbound joins the received messages to the engine.
  void SetUp() override {
    PipelineFixture::SetUp();
    // Forwards dial with this time-out; a busy machine must not turn a slow answer into a failure.
    configure(Json{{"LISTENER_ACK_DIAL_TIMEOUT_SECONDS", 120}});
    manager_ = std::make_shared<ListenerManager>("127.0.0.1", broadcaster_);
    engine_ = std::make_shared<InterfaceEngine>(broadcaster_, manager_, nullptr);
    connect_inbound(engine_, config_);
    audits_ = std::make_shared<std::vector<std::string>>();
    // The hook captures its own shared pointer, not the fixture, so the list it appends to stays
    // alive for as long as the manager keeps the hook.
    auto audits = audits_;
    manager_->set_audit_hook(
        [audits](const std::string& action, const std::string&) { audits->push_back(action); });
  }
  void TearDown() override { manager_.reset(); }

  // A deployed listener channel on a free port of 127.0.0.1.
  int64_t listener_channel(OrderedJson source_config = OrderedJson::object(),
                           OrderedJson extra = OrderedJson::object()) {
    // The host and the source type are forced, whatever the caller passed, so a test cannot open a
    // listener on another interface. Only the port may be chosen by the caller; otherwise a
    // reserved one is filled in.
    source_config["host"] = "127.0.0.1";
    if (!source_config.contains("port")) source_config["port"] = reserved_port();
    extra["source_type"] = "listener";
    extra["source_config"] = source_config;
    const int64_t id = add_channel(extra);
    const auto [ok, status] = engine().deploy_channel(config(), id);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. The id is
    // therefore returned even when the deploy failed, and the test carries on with the failure
    // already recorded.
    EXPECT_TRUE(ok) << status;
    return id;
  }
  // Reads the port from the stored configuration, not from the open socket. After a stored port
  // change without a redeploy the two differ, so tests that change the port save the old value
  // first. The channel must exist and its port must be a JSON number.
  int port_of(int64_t channel_id) {
    return channels().get(channel_id)->at("source_config").at("port").get<int>();
  }
  // A channel whose one destination sends over MLLP to a port of 127.0.0.1.
  int64_t relay_to(int port, const std::string& name = "relay") {
    // Creates the channel without deploying it. The tests name it as a forward target, and its
    // destination is still reached.
    return add_channel(
        {{"name", name},
         {"destinations", OrderedJson::array({OrderedJson{
                              {"destination_type", "mllp_sender"},
                              {"destination_config", {{"host", "127.0.0.1"}, {"port", port}}}}})}});
  }
  std::string send(int port, const std::string& message = kAdt) {
    return send_hl7_mllp("127.0.0.1", port, message, 30.0).ack;
  }
  // The limit of -1 is meant to fetch the rows without a page size, so tests can compare the size
  // of the result with the number of messages sent. Callers take element 0 as the row of the
  // latest exchange.
  std::vector<OrderedJson> stored(const std::string& direction) {
    platform::MessageFilters filters;
    filters.direction = direction;
    return platform::MessageRepository(config()).list(filters, -1).items;
  }

  std::shared_ptr<ListenerManager> manager_;
  std::shared_ptr<std::vector<std::string>> audits_;
};

// Walks through the possible answers of three listeners: AA for a plain one, AR for a strict one
// or for input without a header, and AE for a channel whose processing fails. Each answer is
// checked together with the stored code and the number of runs.
TEST_F(InboundFixture, AcknowledgementsOfTheInboundRoad) {
  const int64_t plain = listener_channel();
  const int64_t strict = listener_channel({{"strict_validation", "yes"}});
  // The unknown transformer type does not stop the deploy, which listener_channel checks. It only
  // fails once a message is processed, and that is the case needed for the AE answer below.
  const int64_t broken =
      listener_channel(OrderedJson::object(),
                       {{"transformer_config", OrderedJson::parse(R"([{"type": "explode"}])")}});

  // Accepted: stored with its findings and its code, run without dispatching, answered AA.
  std::string ack = send(port_of(plain));
  EXPECT_EQ(msa(ack), "MSA|AA|CTRL1|Message accepted");
  auto rows = stored("IN");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["ack_code"], "AA");
  EXPECT_EQ(rows[0]["connection_id"], std::to_string(plain));
  // The stored source ends in the sender's own port, which differs from one connection to the
  // next, so only the part before it is compared.
  EXPECT_TRUE(rows[0]["source"].get<std::string>().starts_with("TCP:127.0.0.1:"));
  // The missing PV1 is recorded as a finding here and the message is still accepted. The same
  // finding causes the refusal on the strict channel further down.
  EXPECT_NE(rows[0]["validation_warnings"].get<std::string>().find("requires segment PV1"),
            std::string::npos);
  const auto runs = channels().list_runs(plain);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "processed");
  EXPECT_EQ(runs[0]["destination_count"], 0);

  // Strict validation rejects the first error finding; the message is stored, not run. (Its
  // OBX carries the result status the standard requires, so the missing PV1 comes first.)
  std::string without_pv1 = kAdt;
  // The replaced text is exactly 17 characters long. Six separators after the value in OBX-5 put
  // the F in OBX-11.
  without_pv1.replace(without_pv1.find("OBX|1|ST|A||first"), 17, "OBX|1|ST|A||first||||||F");
  ack = send(port_of(strict), without_pv1);
  // The finding speaks of ADT^A01, but a bare ^ in the answer would split the field into
  // components. It is therefore sent as the HL7 escape \S\, giving ADT\S\A01.
  EXPECT_EQ(msa(ack), "MSA|AR|CTRL1|ADT\\S\\A01 requires segment PV1.");
  EXPECT_TRUE(channels().list_runs(strict).empty());
  EXPECT_EQ(stored("IN")[0]["ack_code"], "AR");

  // A message without a header is rejected on any listener; its reason cannot add a field.
  ack = send(port_of(plain), "PID|1||x|y");
  EXPECT_NE(msa(ack).find("MSA|AR|"), std::string::npos) << ack;
  EXPECT_EQ(hl7::parse_ack_code(ack), "AR");
  // Still the single run from the first message on this channel: the input without a header added
  // none.
  EXPECT_EQ(channels().list_runs(plain).size(), 1u);

  // A failing channel answers AE.
  ack = send(port_of(broken));
  EXPECT_EQ(msa(ack), "MSA|AE|CTRL1|Channel processing error");
  EXPECT_EQ(stored("IN")[0]["ack_code"], "AE");
  EXPECT_TRUE(channels().list_runs(broken).empty());  // it failed before its run was recorded
}

// A header as 2.3.1 defines it, without the message's time (optional up to 2.3.1), is valid: a
// strict channel accepts it and runs it.
TEST_F(InboundFixture, AStrictChannelAcceptsA231HeaderWithoutItsTime) {
  // The message carries EVN and PV1, so the empty MSH-7 is the one thing here that strict
  // validation could object to. MSH-12 names 2.3.1, where that field may be left out.
  const int64_t strict = listener_channel({{"strict_validation", "yes"}});
  const std::string message =
      "MSH|^~\\&|SND|FAC|RCV|FAC|||ADT^A01|C231|P|2.3.1\rEVN|A01|20240301120000\r"
      "PID|1||12345^^^HOSP^MR||DOE^JANE\rPV1|1|I";
  EXPECT_EQ(msa(send(port_of(strict), message)), "MSA|AA|C231|Message accepted");
  EXPECT_EQ(channels().list_runs(strict).size(), 1u);
}

// Uses a listener without strict validation, so the refusals come from the basic header check.
// Both missing fields are reported in one answer, the type first, and a missing control id is
// answered as UNKNOWN because there is nothing to echo.
TEST_F(InboundFixture, AMessageWithoutItsTypeOrControlIdIsRefusedAndStoredAsTheRefusal) {
  const int64_t channel = listener_channel();
  struct Case {
    std::string header;
    std::string msa;
  };
  // The expected text follows from which of MSH-9 and MSH-10 is empty. In the second case only
  // MSH-9 is empty, so N2 is echoed as the control id and one sentence is enough.
  const Case cases[] = {
      {"MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||||P|2.5",
       "MSA|AR|UNKNOWN|The message type (MSH-9) is missing. The message control id (MSH-10) is "
       "missing."},
      {"MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000|||N2|P|2.5",
       "MSA|AR|N2|The message type (MSH-9) is missing."},
      {"MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01||P|2.5",
       "MSA|AR|UNKNOWN|The message control id (MSH-10) is missing."},
      // The bare header of the fuzzed inputs.
      {"MSH|^~\\&|||||||||||2.5",
       "MSA|AR|UNKNOWN|The message type (MSH-9) is missing. The message control id (MSH-10) is "
       "missing."},
  };
  // Counts the refusals so far. Each case must add exactly one row, so the size check would notice
  // both a message that was not stored and one stored twice.
  size_t refused = 0;
  for (const Case& c : cases) {
    const std::string message = c.header + "\rPID|1||PE03^^^MR||DOE^JANE";
    const std::string ack = send(port_of(channel), message);
    EXPECT_EQ(msa(ack), c.msa) << c.header;
    ++refused;
    // Stored as received, as the refusal, and not run.
    const auto rows = stored("IN");
    ASSERT_EQ(rows.size(), refused) << c.header;
    EXPECT_EQ(rows[0]["ack_code"], "AR") << c.header;
    EXPECT_EQ(rows[0]["message_raw"], message) << c.header;
  }
  EXPECT_TRUE(channels().list_runs(channel).empty());
}

// Sends the same bytes under three claims about their character set: the right one, none at all
// and a wrong one. The first two are decoded and accepted, and the third is refused without
// altering what was received.
TEST_F(InboundFixture, ReceivedBytesAreReadInTheirCharacterSetAndNeverReplaced) {
  const int64_t channel = listener_channel();
  const int port = port_of(channel);
  // A Latin-1 feed: the sending application and the patient's name hold 0xDC (Ü).
  const auto message = [](const std::string& id, const std::string& charset) {
    // MSH-12 is followed by six separators, which puts the charset argument in MSH-18. An empty
    // argument leaves that field empty, which is the case of a sender that names no set.
    return "MSH|^~\\&|M\xDCNSTER|NORTH|EHR|SOUTH|20240101120000||ADT^A01|" + id + "|P|2.5.1||||||" +
           charset + "\rPID|1||PE03^^^MR||M\xDCLLER^JANE";
  };
  const auto row_of = [&](const std::string& id) {
    for (const OrderedJson& row : stored("IN")) {
      if (row["control_id"] == id) return row;
    }
    // A missing row comes back as a null value, which the is_object assertions catch before the
    // test reads fields from it.
    return OrderedJson();
  };

  // Named 8859/1: stored as UTF-8, accepted, and answered in 8859/1 (the echoed application
  // is the byte 0xDC again, and the answer names its set).
  std::string reply = test::raw_exchange(port, {frame_mllp(message("L1", "8859/1"))});
  EXPECT_NE(reply.find("|EHR|SOUTH|M\xDCNSTER|NORTH|"), std::string::npos) << reply;
  EXPECT_NE(reply.find("||||||8859/1\rMSA|AA|L1|Message accepted"), std::string::npos) << reply;
  OrderedJson row = row_of("L1");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["ack_code"], "AA");
  EXPECT_EQ(row["patient_name"], "M\u00DCLLER, JANE");
  EXPECT_NE(row["message_raw"].get<std::string>().find("PID|1||PE03^^^MR||M\u00DCLLER^JANE"),
            std::string::npos);
  // dump() works on a null as well as on a string, so this check holds even when no warning was
  // stored at all.
  EXPECT_EQ(row["validation_warnings"].dump().find("CHARSET_ASSUMED"), std::string::npos);

  // No set named and not UTF-8: read as windows-1252 with a warning that says so.
  reply = test::raw_exchange(port, {frame_mllp(message("L2", ""))});
  EXPECT_NE(reply.find("MSA|AA|L2|"), std::string::npos) << reply;
  // The answer keeps the assumed set too: 0xDC is Ü in windows-1252, and it goes back to the
  // sender as that one byte.
  EXPECT_NE(reply.find("|M\xDCNSTER|"), std::string::npos) << reply;
  row = row_of("L2");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["ack_code"], "AA");
  EXPECT_EQ(row["patient_name"], "M\u00DCLLER, JANE");
  const std::string warnings = row["validation_warnings"].get<std::string>();
  EXPECT_NE(warnings.find("CHARSET_ASSUMED"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("read as windows-1252"), std::string::npos) << warnings;

  // Bytes that are not the UTF-8 the message names: refused naming the set, stored exactly as
  // received, and not run.
  const size_t runs = channels().list_runs(channel).size();
  // A 0xDC followed by an ASCII letter is not valid UTF-8, since a lead byte of that kind needs a
  // continuation byte between 0x80 and 0xBF. The claim in MSH-18 can therefore be disproved from
  // the bytes alone.
  reply = test::raw_exchange(port, {frame_mllp(message("L3", "UNICODE UTF-8"))});
  // substr(1) drops the MLLP start byte, because raw_exchange returns the frame as it came and the
  // parser is given the message text.
  EXPECT_EQ(hl7::parse_ack_code(reply.substr(1)), "AR") << reply;
  EXPECT_NE(reply.find("MSA|AR|L3|"), std::string::npos) << reply;
  EXPECT_NE(reply.find("UNICODE UTF-8"), std::string::npos) << reply;
  row = row_of("L3");
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["ack_code"], "AR");
  EXPECT_EQ(row["message_raw"].get<std::string>(), message("L3", "UNICODE UTF-8"));
  EXPECT_EQ(channels().list_runs(channel).size(), runs);
}

// One listener takes a table of feeds that differ in encoding, message type and leading bytes. For
// each, the answer must repeat the sender's own bytes while the stored row holds the decoded name.
TEST_F(InboundFixture, MessagesAreReadAndAnsweredInTheSetTheirSendersWrite) {
  const int port = port_of(listener_channel());
  // The set's bytes of the sending application (echoed in the answer) and the patient's name.
  struct Case {
    std::string label;
    std::string type;
    std::string charset;    // MSH-18
    std::string app;        // MSH-3, as the set writes it
    std::string family;     // PID-5.1, as the set writes it
    std::string utf8_name;  // the patient's name as stored
    std::string prefix;     // bytes before MSH
    // Set only for the feed that names no character set; the warning must be absent from the
    // others.
    bool assumed = false;
  };
  // Some literals are split in two because a hex escape in C++ takes as many hex digits as follow.
  // Written in one piece, "\x89BERT" would read B and E as part of the escape. In the ISO IR87
  // row, ESC $ B switches to two-byte JIS characters and ESC ( B returns to ASCII.
  const Case cases[] = {
      {"UTF-8 admission", "ADT^A01", "UTF-8", "H\xC3\x94PITAL",
       "H\xC3\x89"
       "BERT",
       "H\u00C9BERT, JANE", ""},
      {"UTF-8 update", "ADT^A08", "UTF-8", "H\xC3\x94PITAL", "\xC3\x89LODIE", "\u00C9LODIE, JANE",
       ""},
      {"UTF-8 appointment", "SIU^S12", "UTF-8", "H\xC3\x94PITAL",
       "L\xC3\xA9"
       "a",
       "L\u00E9a, JANE", ""},
      {"IANA latin1", "ADT^A01", "ISO-8859-1", "H\xD4PITAL",
       "H\xC9"
       "BERT",
       "H\u00C9BERT, JANE", ""},
      {"IANA latin1 alias", "ADT^A01", "latin1", "H\xD4PITAL",
       "H\xC9"
       "BERT",
       "H\u00C9BERT, JANE", ""},
      {"windows-1252 unnamed", "ADT^A01", "", "\x80LAB", "C\x9CUR", "C\u0153UR, JANE", "", true},
      {"GB 18030", "ADT^A01", "GB 18030-2000", "\xD6\xD0LAB", "\xD6\xD0\xCE\xC4",
       "\u4E2D\u6587, JANE", ""},
      {"ISO IR87", "ADT^A01", "ISO IR87", "\x1B$B;3\x1B(BLAB", "\x1B$B;3ED\x1B(B",
       "\u5C71\u7530, JANE", ""},
      {"byte order mark", "ADT^A01", "UTF-8", "H\xC3\x94PITAL",
       "H\xC3\x89"
       "BERT",
       "H\u00C9BERT, JANE", "\xEF\xBB\xBF"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Gives CS1, CS2 and so on. The cases share one listener and one table, so a distinct control
    // id is what ties a stored row to its case.
    const std::string id = "CS" + std::to_string(++n);
    const std::string message =
        c.prefix + "MSH|^~\\&|" + c.app + "|NORTH|EHR|SOUTH|20240101120000||" + c.type + "|" + id +
        "|P|2.5.1||||||" + c.charset + "\rPID|1||PE03^^^MR||" + c.family + "^JANE";
    const std::string reply = test::raw_exchange(port, {frame_mllp(message)});
    EXPECT_NE(reply.find("MSA|AA|" + id + "|"), std::string::npos) << c.label << ": " << reply;
    // Answered in the message's own set: the echoed application is the sender's bytes again.
    EXPECT_NE(reply.find("|EHR|SOUTH|" + c.app + "|NORTH|"), std::string::npos)
        << c.label << ": " << reply;
    OrderedJson row;
    for (const OrderedJson& stored_row : stored("IN")) {
      if (stored_row["control_id"] == id) row = stored_row;
    }
    ASSERT_TRUE(row.is_object()) << c.label;
    EXPECT_EQ(row["ack_code"], "AA") << c.label;
    EXPECT_EQ(row["patient_name"], c.utf8_name) << c.label;
    // For the byte order mark case this shows that the three leading bytes were removed before the
    // message was stored.
    EXPECT_TRUE(row["message_raw"].get<std::string>().starts_with("MSH|")) << c.label;
    const bool warned =
        row["validation_warnings"].dump().find("CHARSET_ASSUMED") != std::string::npos;
    EXPECT_EQ(warned, c.assumed) << c.label;
  }
}

// Follows a message with no named set from a source listener through a relay channel to a peer.
// Reading it as windows-1252 must not change the bytes that leave.
TEST_F(InboundFixture, AnUnnamedWindows1252FeedIsPassedOnWithTheBytesItCameIn) {
  test::OneShotPeer peer(frame_mllp("MSH|^~\\&|B|B|A|A|20240101||ACK|9|P|2.5.1\rMSA|AA|W1"));
  const int64_t relay = relay_to(peer.port());
  const int64_t source = listener_channel({{"forward", {{"targets", {relay}}}}});
  // The byte 0x9A is a letter in windows-1252 but a control code in ISO 8859-1, so this text would
  // show a mix-up of the two sets, which 0xDC alone would not.
  const std::string cp1252 =
      "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|W1|P|2.5.1\r"
      "PID|1||PE03^^^MR||M\xDCLLER^J\x9Argen";
  const std::string reply = test::raw_exchange(port_of(source), {frame_mllp(cp1252)});
  EXPECT_NE(reply.find("MSA|AA|W1|"), std::string::npos) << reply;
  // The next system gets the bytes the sender wrote, not their UTF-8.
  const std::string received = peer.received();
  EXPECT_NE(received.find("M\xDCLLER^J\x9Argen"), std::string::npos) << received;
  // In UTF-8 the Ü would be the bytes C3 9C, so finding no 0xC3 shows that the name did not leave
  // in UTF-8.
  EXPECT_EQ(received.find("\xC3"), std::string::npos) << received;
}

// The acknowledgements in `replies`, each frame read back from the set it was written in.
std::vector<std::string> acknowledgements(const std::string& replies) {
  // Cuts the reply after each end block of 0x1C 0x0D and decodes the pieces one by one. If the
  // first end block stands at offset 11, the piece is bytes 0 to 12 and the next search starts at
  // 13. Bytes after the last end block are ignored, so an incomplete frame does not count as an
  // answer.
  std::vector<std::string> acks;
  for (size_t at = 0, end; (end = replies.find("\x1c\x0d", at)) != std::string::npos;
       at = end + 2) {
    acks.push_back(hl7::read_received_text(unwrap_mllp(replies.substr(at, end + 2 - at))).text);
  }
  return acks;
}

// Checks that frames are cut correctly when the text itself contains the byte values that MLLP
// uses as block marks. First come two messages in one write and a third on the same connection,
// then one message in each of three other wide forms.
TEST_F(InboundFixture, WideMessagesAreFramedReadAndStoredWhole) {
  const int port = port_of(listener_channel());
  const auto message = [](const std::string& id, const std::string& name) {
    return "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|" + id +
           "|P|2.5.1||||||UNICODE UTF-16\rPID|1||PE03^^^MR||" + name + "^ANNA\rPV1|1|I";
  };
  const auto row_of = [&](const std::string& id) {
    for (const OrderedJson& row : stored("IN")) {
      if (row["control_id"] == id) return row;
    }
    return OrderedJson();
  };
  // Cyrillic М (U+041C) and Chinese 东 (U+4E1C) hold the byte 0x1C in UTF-16LE: two such
  // messages on one kept connection are each answered once, in order, and stored whole, and a
  // third exchange on it still gets its own answer.
  const std::string cyrillic = message("W1", "\u041C\u0418\u0425\u0410\u0419\u041B\u041E\u0412");
  const std::string chinese = message("W2", "\u5E7F\u4E1C");
  const std::string first = converted_bytes(cyrillic, "UTF-16LE");
  const std::string second = converted_bytes(chinese, "UTF-16LE");
  // These two assertions guard the test data. In little-endian order U+041C is 1C 04 and U+4E1C is
  // 1C 4E, so without them a changed name could leave the test passing without meeting the case it
  // is for.
  ASSERT_NE(first.find("\x1c\x04"), std::string::npos);
  ASSERT_NE(second.find("\x1c\x4e"), std::string::npos);
  Poco::Net::StreamSocket socket;
  socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                 Poco::Timespan(10, 0));
  socket.setReceiveTimeout(Poco::Timespan(60, 0));
  // Both frames go out in one write, so the listener has to find where the first ends by itself
  // and cannot rely on a pause between them.
  const std::string both = frame_mllp(first) + frame_mllp(second);
  socket.sendBytes(both.data(), static_cast<int>(both.size()));
  std::vector<std::string> acks = acknowledgements(test::receive_frames(socket, 2));
  const std::string third = frame_mllp(converted_bytes(message("W3", "LI"), "UTF-16LE"));
  socket.sendBytes(third.data(), static_cast<int>(third.size()));
  // The third answer is added to the same list, which lets the checks below cover both the number
  // of answers and their order across the whole connection.
  for (const std::string& ack : acknowledgements(test::receive_frames(socket, 1))) {
    acks.push_back(ack);
  }
  socket.close();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(msa(acks[0]), "MSA|AA|W1|Message accepted");
  EXPECT_EQ(msa(acks[1]), "MSA|AA|W2|Message accepted");
  EXPECT_EQ(msa(acks[2]), "MSA|AA|W3|Message accepted");
  // Exactly three rows: a message cut at an inner 0x1C would have left a different count, even if
  // the answers looked right.
  EXPECT_EQ(stored("IN").size(), 3u);
  EXPECT_EQ(row_of("W1")["patient_name"], "\u041C\u0418\u0425\u0410\u0419\u041B\u041E\u0412, ANNA");
  EXPECT_EQ(row_of("W1")["message_raw"], cyrillic);
  EXPECT_EQ(row_of("W2")["patient_name"], "\u5E7F\u4E1C, ANNA");
  EXPECT_EQ(row_of("W2")["message_raw"], chinese);

  // Big-endian forms end in 0x0D, their last segment's CR: kept, read, answered and stored.
  for (const char* set : {"UTF-16BE", "UTF-32BE", "UTF-32LE"}) {
    // The id contains the form, as in BUTF-16BE, so each round finds its own row. The message
    // helper writes UNICODE UTF-16 in MSH-18 for all three, so in the UTF-32 rounds the name in
    // the header is not the form of the bytes.
    const std::string id = std::string("B") + set;
    const std::string text = message(id, "\u0110\u1ED6") + "\r";
    const std::string reply = test::raw_exchange(port, {frame_mllp(converted_bytes(text, set))});
    const std::vector<std::string> answered = acknowledgements(reply);
    ASSERT_EQ(answered.size(), 1u) << set;
    EXPECT_EQ(msa(answered[0]), "MSA|AA|" + id + "|Message accepted") << set;
    const OrderedJson row = row_of(id);
    ASSERT_TRUE(row.is_object()) << set;
    EXPECT_EQ(row["ack_code"], "AA") << set;
    EXPECT_EQ(row["patient_name"], "\u0110\u1ED6, ANNA") << set;
    // The text was sent with a final CR, yet the stored message ends in the last field: the
    // closing segment end is not kept.
    EXPECT_TRUE(row["message_raw"].get<std::string>().ends_with("PV1|1|I")) << set;
    // The stored set is the form the bytes really had, for example UTF-32BE, although the header
    // says UTF-16.
    EXPECT_EQ(row["received_charset"], set) << set;
  }
}

// Three inputs that do not read as a message. Each must be answered AR in plain ASCII, since there
// is no dependable set to answer in, and be stored byte for byte.
TEST_F(InboundFixture, WhatCannotBeReadAsAMessageIsStoredAsItCameAndAnsweredInAscii) {
  const int port = port_of(listener_channel());
  const std::string utf8 =
      "MSH|^~\\&|H\xC3\x94PITAL|NORTH|EHR|SOUTH|20240101120000||ADT^A01|R1|P|2.5.1||||||"
      "UNICODE UTF-8\rPID|1||PE03^^^MR||M\xC3\x9CLLER^ANNA";
  struct Case {
    std::string label;
    std::string bytes;
  };
  const Case cases[] = {
      // A stray UTF-16 mark before UTF-8 bytes: read as UTF-16 it would be CJK.
      {"mark before UTF-8", "\xFF\xFE" + utf8},
      // A whole message in EBCDIC: no header in any set the system reads.
      {"EBCDIC",
       converted_bytes("MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|E1|P|2.5.1\r"
                       "PID|1||PE03^^^MR||M\xC3\x9CLLER^ANNA",
                       "IBM037")},
      // A batch whose first message names 8859/1: no message header first.
      {"batch",
       "FHS|^~\\&|LAB\rBHS|^~\\&|LAB\rMSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||"
       "ADT^A01|B1|P|2.5.1||||||8859/1\rPID|1||PE03^^^MR||M\xDCLLER^ANNA\rBTS|1\rFTS|1"},
  };
  for (const Case& c : cases) {
    const std::string reply = test::raw_exchange(port, {frame_mllp(c.bytes)});
    const std::string ack = unwrap_mllp(reply);
    EXPECT_EQ(hl7::parse_ack_code(ack), "AR") << c.label << ": " << ack;
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there, count as
    // smaller than 0x80, and let the check pass wrongly.
    EXPECT_TRUE(std::all_of(ack.begin(), ack.end(),
                            [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
        << c.label << ": " << ack;
    const std::vector<OrderedJson> rows = stored("IN");
    ASSERT_FALSE(rows.empty()) << c.label;
    EXPECT_EQ(rows[0]["ack_code"], "AR") << c.label;
    // The whole byte string is compared, including the stray mark and the bytes that are not
    // UTF-8, so storing the message after any conversion would fail here.
    EXPECT_EQ(rows[0]["message_raw"], c.bytes) << c.label;
  }
}

// Sends UTF-16LE with a byte order mark through a forward and compares the peer's whole frame with
// the one that was sent.
TEST_F(InboundFixture, AWideMessageIsForwardedInItsOwnFormWithItsMark) {
  test::OneShotPeer peer(frame_mllp("MSH|^~\\&|B|B|A|A|20240101||ACK|9|P|2.5.1\rMSA|AA|U1"));
  const int64_t relay = relay_to(peer.port());
  const int64_t source = listener_channel({{"forward", {{"targets", {relay}}}}});
  const std::string text =
      "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|U1|P|2.5.1||||||UNICODE UTF-16\r"
      "PID|1||PE03^^^MR||M\u00DCLLER^ANNA\rPV1|1|I";
  // FF FE is the little-endian byte order mark. It is put in front by hand because it is not part
  // of the text being converted, and it must still be there at the far end.
  const std::string bytes = "\xFF\xFE" + converted_bytes(text, "UTF-16LE");
  const std::vector<std::string> acks =
      acknowledgements(test::raw_exchange(port_of(source), {frame_mllp(bytes)}));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(msa(acks[0]), "MSA|AA|U1|Message accepted");
  // Equality of the full frame covers the mark, the encoding, the segment ends and the framing at
  // once, so the forward may neither add nor drop a byte.
  EXPECT_EQ(peer.received(), frame_mllp(bytes));
}

// Forwards from one listener to another and checks the target's own reading of the message. A
// wrong encoding on the way would show as a damaged patient name in the target's row.
TEST_F(InboundFixture, AForwardGoesOnInTheCharacterSetTheMessageNames) {
  const int64_t target = listener_channel();
  const int64_t source = listener_channel({{"forward", {{"targets", {target}}}}});
  const std::string latin1 =
      "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|F1|P|2.5.1||||||8859/1\r"
      "PID|1||PE03^^^MR||M\xDCLLER^JANE";
  const std::string reply = test::raw_exchange(port_of(source), {frame_mllp(latin1)});
  EXPECT_NE(reply.find("MSA|AA|F1|"), std::string::npos) << reply;
  // The target read the forward as 8859/1 too: sent as UTF-8 it would hold "MÃ" and a control.
  bool seen = false;
  for (const OrderedJson& row : stored("IN")) {
    // Source and target both store the message as incoming, so the rows are told apart by the
    // channel id kept in connection_id.
    if (row["connection_id"] != std::to_string(target)) continue;
    seen = true;
    EXPECT_EQ(row["patient_name"], "M\u00DCLLER, JANE");
    EXPECT_EQ(row["ack_code"], "AA");
  }
  // Without this flag the loop would pass when the target had received nothing at all.
  EXPECT_TRUE(seen);
}

// Japan's storage standard: ASCII by default, JIS X 0208 reached by ISO 2022 escapes, named in
// MSH-18's second repetition.
TEST_F(InboundFixture, AMessageInIso2022AlternateSetsIsReadWholeAndPassedOnInItsBytes) {
  const std::string head = "MSH|^~\\&|HIS123|SEND|GW|RCV|20111220224447||";
  // Six separators after the version leave MSH-18 as "~ISO IR87": an empty first repetition, then
  // the alternate set. Two more separators lead to MSH-20, which names the ISO 2022 scheme.
  const std::string sets = "|P|2.5||||||~ISO IR87||ISO 2022-1994\r";
  const std::string pid =
      "PID|0001||9999013^^^^PI||\u60a3\u8005^\u592a\u90ce^^^^^L^I||19480405|M\r";
  struct Case {
    std::string id;
    std::string text;
    std::string field;  // a field whose value holds a delimiter byte in its bytes
    std::string value;
  };
  // The bytes of a JIS X 0208 character lie between 0x21 and 0x7E, the range that also holds ^ and
  // |. Splitting into fields before decoding could therefore cut a name in the middle, so each
  // case reads back one field that would break.
  const Case cases[] = {
      {"JP1", head + "ADT^A08^ADT_A01|JP1" + sets + "EVN||20111220210000\r" + pid + "PV1|1|O",
       "PID-5", "\u60a3\u8005^\u592a\u90ce^^^^^L^I"},
      {"JP2",
       head + "PPR^PC1^PPR_PC1|JP2" + sets + pid +
           "PRB|AD|20111220|1^\u982d\u75db^99XYZ|1||||||||||N^\u56de\u5fa9\u305b\u305a^HL70241"
           "|20111220",
       "PRB-14", "N^\u56de\u5fa9\u305b\u305a^HL70241"},
  };
  for (const Case& c : cases) {
    // Each case has its own peer, relay and source, because this kind of peer serves one exchange.
    // Its canned answer carries the case's control id.
    test::OneShotPeer peer(frame_mllp("MSH|^~\\&|B|B|A|A|20240101||ACK|9|P|2.5\rMSA|AA|" + c.id));
    const int64_t relay = relay_to(peer.port(), "relay " + c.id);
    const int64_t source =
        listener_channel({{"strict_validation", "yes"}, {"forward", {{"targets", {relay}}}}});
    const std::string bytes = tavrin::testing::converted_bytes(c.text, "ISO-2022-JP");
    const std::string reply = test::raw_exchange(port_of(source), {frame_mllp(bytes)});
    EXPECT_NE(reply.find("MSA|AA|" + c.id + "|"), std::string::npos) << c.id << ": " << reply;
    // The answer repeats MSH-18 with its empty first repetition, and its header ends there.
    EXPECT_NE(reply.find("||||||~ISO IR87\r"), std::string::npos) << reply;
    OrderedJson row;
    for (const OrderedJson& stored_row : stored("IN")) {
      if (stored_row["control_id"] == c.id) row = stored_row;
    }
    ASSERT_TRUE(row.is_object()) << c.id;
    EXPECT_EQ(row["ack_code"], "AA") << c.id;
    EXPECT_EQ(row["patient_name"], "\u60a3\u8005, \u592a\u90ce") << c.id;
    EXPECT_EQ(row["message_raw"], c.text) << c.id;
    // The path is looked up in the stored text, which is already decoded, so the separators found
    // there are real ones and the value comes back whole.
    EXPECT_EQ(hl7::get_path_value(row["message_raw"].get<std::string>(), c.field), c.value);
    // The next system gets the escapes the sender wrote, byte for byte.
    EXPECT_NE(peer.received().find(frame_mllp(bytes)), std::string::npos) << c.id;
  }
}

// Checks the order of commit, event and reply. A second thread looks up each announced row the
// moment its event arrives, then a trigger makes the commit fail to show that an acceptance is not
// sent for lost rows.
TEST_F(InboundFixture, TheReplyAndTheEventsComeOnlyOnceTheExchangeIsDurable) {
  const int port = port_of(listener_channel());
  // A reader that looks for each announced message through a connection of its own.
  const auto events = broadcaster_->register_subscriber();
  std::atomic<int> announced{0};
  std::atomic<int> missing{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // A separate connection sees committed rows only. Looking through the connection that writes
    // would also find rows still in an open transaction, and the check would prove nothing.
    platform::Connection conn = platform::get_connection(config().text("DATABASE_PATH"));
    // The loop goes on after done is set until the queue is empty, so events published shortly
    // before the last reply are still checked. The 50 ms wait keeps the thread from blocking when
    // nothing arrives.
    while (!done.load() || events->size() > 0) {
      const auto event = events->get(std::chrono::milliseconds(50));
      if (!event) continue;
      const OrderedJson& body = **event;
      if (body["type"] == "message_saved") {
        ++announced;
        if (conn.scalar("SELECT COUNT(*) FROM messages WHERE id = ?", body["message_id"]) != 1) {
          ++missing;
        }
      } else if (body["type"] == "channel_runs") {
        const OrderedJson& run = body["runs"][0];
        // The status is part of the query, so a run row that exists but does not yet hold the
        // announced status also counts as missing.
        if (conn.scalar("SELECT COUNT(*) FROM channel_runs WHERE id = ? AND status = ?", run["id"],
                        run["status"]) != 1) {
          ++missing;
        }
      }
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(msa(send(port)), "MSA|AA|CTRL1|Message accepted");
  // Set only after the third reply. The join then has to come before the counters are judged, as
  // the reader may still be working through its queue.
  done = true;
  reader.join();
  // Makes the next check meaningful: with no events at all, the number of missing rows would also
  // be zero.
  EXPECT_EQ(announced.load(), 3);
  EXPECT_EQ(missing.load(), 0);

  // A commit that loses the exchange's rows (here the store rolls the whole transaction back
  // while the run is recorded) never ends in an acceptance; the listener goes on afterwards.
  platform::Connection conn = platform::get_connection(config().text("DATABASE_PATH"));
  // RAISE(ROLLBACK) undoes the whole transaction and not only the failing insert, so a message row
  // written earlier in the same transaction disappears as well.
  conn.exec(
      "CREATE TRIGGER lose_batch BEFORE INSERT ON channel_runs "
      "BEGIN SELECT RAISE(ROLLBACK, 'simulated loss'); END");
  const std::string lost = send(port);
  EXPECT_EQ(hl7::parse_ack_code(lost), "AE") << lost;
  // Three rows as before: the failed exchange left no message behind, which agrees with the AE
  // that its sender received.
  EXPECT_EQ(stored("IN").size(), 3u);
  conn.exec("DROP TRIGGER lose_batch");
  EXPECT_EQ(msa(send(port)), "MSA|AA|CTRL1|Message accepted");
  EXPECT_EQ(stored("IN").size(), 4u);
}

// Changes a deployed channel in three ways without a redeploy and sends one message after each
// step. The listener must follow the processing rules, the source settings and the deployed flag
// as they now stand.
TEST_F(InboundFixture, EveryChannelChangeReachesTheNextMessageOnItsPort) {
  const int64_t id = listener_channel();
  const int port = port_of(id);
  EXPECT_EQ(msa(send(port)), "MSA|AA|CTRL1|Message accepted");
  // So does the channel's processing definition, kept with the channel between messages.
  const platform::ProcessingDefinitionRepository definitions(config());
  definitions.upsert_for_channel(
      id, OrderedJson::parse(
              R"({"mode": "custom", "rules": [{"actions": [{"type": "reject_message"}]}]})"));
  EXPECT_EQ(msa(send(port)), "MSA|AR|CTRL1|Rejected by processing rule");
  // Replaces the rejecting definition for the same channel, so the acceptance that follows shows
  // that the earlier rule is no longer applied.
  definitions.upsert_for_channel(id, OrderedJson{{"mode", "pass-through"}});
  EXPECT_EQ(msa(send(port)), "MSA|AA|CTRL1|Message accepted");
  // Saved through the store: the listener's channel is read again, strict from now on.
  ASSERT_TRUE(channels().update(
      id,
      {{"source_config", {{"host", "127.0.0.1"}, {"port", port}, {"strict_validation", true}}}}));
  // The standard test message has no PV1, which is enough for a refusal now that the channel is
  // strict.
  EXPECT_EQ(hl7::parse_ack_code(send(port)), "AR");
  // Marked undeployed behind its listener's back: the channel's listener runs no other channel
  // and takes nothing without a run; the sender is told, and nothing is stored.
  const size_t kept = stored("IN").size();
  // Changes only the flag in the store. The socket stays open, so the next message still arrives
  // and has to be refused by the channel check.
  ASSERT_TRUE(channels().set_deployed(id, false));
  EXPECT_EQ(msa(send(port)), "MSA|AE|CTRL1|Channel " + std::to_string(id) + " is not deployed.");
  EXPECT_EQ(stored("IN").size(), kept);
}

// A channel's listener serves that channel alone, whatever port the store names for it now: a
// message on it is never taken by the channel that is configured for some other port, nor by
// every listener channel as a listener without a channel would.
TEST_F(InboundFixture, AChannelsListenerRunsThatChannelAlone) {
  // Two listeners are needed: B gives a message on A's old port another channel to reach by
  // mistake. A is then moved to a new port in the store only, while its listener stays on the old
  // one.
  const int64_t a = listener_channel({}, {{"name", "A"}});
  const int64_t b = listener_channel({}, {{"name", "B"}});
  const int old_port = port_of(a);
  OrderedJson source = channels().get(a)->at("source_config");
  source["port"] = reserved_port();
  ASSERT_TRUE(channels().update(a, {{"source_config", source}}));

  EXPECT_EQ(msa(send(old_port)), "MSA|AA|CTRL1|Message accepted");
  const std::vector<OrderedJson> received = stored("IN");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["connection_id"], std::to_string(a));
  // The list is taken without a channel id, so a size of one shows that no other channel ran the
  // message.
  const std::vector<OrderedJson> runs = channels().list_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["channel_id"], a);
  EXPECT_TRUE(channels().list_runs(b).empty());
}

TEST_F(InboundFixture, APortWithoutAChannelStoresUnderTheListenerName) {
  const int port = reserved_port();
  // Started directly on the manager, so no channel belongs to this port. The message is still
  // accepted and filed under "listener-" and the port number instead of a channel id.
  ASSERT_TRUE(manager_->start(port, "127.0.0.1").first);
  EXPECT_EQ(msa(send(port)), "MSA|AA|CTRL1|Message accepted");
  EXPECT_EQ(stored("IN")[0]["connection_id"], "listener-" + std::to_string(port));
}

// Sends three messages through a source with a cap of 2 and targets of several kinds: two running
// listeners, an id that does not exist and a listener that was never deployed. The OUT rows show
// how each attempt ended.
TEST_F(InboundFixture, ForwardingWithItsCapAndRecords) {
  const int64_t target = listener_channel();
  const int64_t other = listener_channel();
  const int64_t stopped =
      add_channel({{"name", "idle listener"},
                   {"source_type", "listener"},
                   {"source_config", {{"host", "127.0.0.1"}, {"port", reserved_port()}}}});
  // The list mixes the forms that may be stored. "abc" is dropped, the repeated target is kept
  // once and the id given as text becomes a number. 999999 stays in the list although no such
  // channel exists, so its failure is recorded when a message is forwarded.
  const int64_t source = listener_channel(
      {{"forward",
        {{"cap", 2},
         {"targets",
          OrderedJson::array({target, "abc", target, std::to_string(other), 999999, stopped})}}}},
      {{"name", "source"}});
  // The channel's own id is ignored too.
  EXPECT_EQ(InterfaceEngine::forward_target_ids(*channels().get(source)),
            (std::vector<int64_t>{target, other, 999999, stopped}));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(hl7::parse_ack_code(send(port_of(source))), "AA");

  auto out = stored("OUT");
  // Captures out by reference, so assigning a new list to out further down makes the same lambda
  // count the fresh rows.
  auto count = [&](const std::string& source_text, const std::string& code) {
    return std::count_if(out.begin(), out.end(), [&](const OrderedJson& row) {
      return row["source"] == source_text && row["ack_code"] == code &&
             row["connection_id"] == std::to_string(source);
    });
  };
  const std::string target_name = channels().get(target)->at("name");
  // With a cap of 2, messages one and two are delivered and the third is recorded as capped.
  // Failed attempts use up the budget too: the unknown id gives two errors and then one cap row.
  EXPECT_EQ(count("FORWARD\u2192" + target_name + " (inject)", "AA"), 2);
  EXPECT_EQ(count("FORWARD\u2192" + target_name + " (cap)", "ERR"), 1);
  EXPECT_EQ(count("FORWARD\u2192\u2014 (unknown)", "ERR"), 2);
  EXPECT_EQ(count("FORWARD\u2192\u2014 (cap)", "ERR"), 1);
  EXPECT_EQ(count("FORWARD\u2192idle listener (inject)", "ERR"), 2);
  // The targets stored what was injected into them.
  EXPECT_EQ(platform::MessageRepository(config()).list({}, -1).total,
            3 + 2 + 2 + static_cast<int64_t>(out.size()));
  const auto logs = manager_->logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.find("Forward cap of 2 reached for target") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.find("target listener 'idle listener' is not running") != std::string::npos;
  }));

  // A redeploy of the source resets its budgets.
  engine().undeploy_channel(config(), source);
  // The undeploy and deploy start the count for this source again. The fourth message is then
  // delivered, making three successful rows, where a kept budget would have given a second cap
  // row.
  ASSERT_TRUE(engine().deploy_channel(config(), source).first);
  send(port_of(source));
  out = stored("OUT");
  EXPECT_EQ(count("FORWARD\u2192" + target_name + " (inject)", "AA"), 3);
}

// Zero, an empty text and null count as not set and give the default of 10. Other values are held
// between 1 and 50, so 80 becomes 50 and -3 becomes 1, and a number written as text is read as
// that number.
TEST_F(InboundFixture, ForwardCapBounds) {
  const std::pair<OrderedJson, int64_t> cases[] = {{0, 10},  {80, 50}, {-3, 1},
                                                   {"7", 7}, {"", 10}, {nullptr, 10}};
  for (const auto& [cap, expected] : cases) {
    const OrderedJson channel{{"source_config", {{"forward", {{"cap", cap}}}}}};
    EXPECT_EQ(InterfaceEngine::forward_cap(channel), expected) << cap.dump();
  }
}

// Checks the loop warnings with a made-up channel set, then with a real deploy. Name lookup and
// channel loading are passed in as functions, so the first half needs neither DNS nor stored
// channels.
TEST_F(InboundFixture, LoopGuardWarnings) {
  // Of the four destinations, the first leads to the listener's own address and port, and the
  // second to a host that also sends to the listener. The third is disabled and the fourth is not
  // MLLP, so neither may cause a warning.
  const OrderedJson target{{"id", 7}, {"name", "relay"}, {"destinations", OrderedJson::parse(R"([
      {"id": 1, "name": "back home", "destination_type": "mllp_sender", "destination_config": {"host": "listener.local", "port": 6001}},
      {"id": 2, "destination_type": "MLLP", "destination_config": {"host": "peer.example", "port": "7000"}},
      {"id": 3, "destination_type": "mllp", "enabled": false, "destination_config": {"host": "peer.example", "port": 1}},
      {"id": 4, "destination_type": "http_sender", "destination_config": {"host": "peer.example"}}])")}};
  const OrderedJson channel{
      {"id", 3},
      {"name", "inbound"},
      {"source_type", "listener"},
      {"source_config", {{"host", "0.0.0.0"}, {"port", 6001}, {"forward", {{"targets", {7, 8}}}}}}};
  auto resolver = [](std::string_view host) -> std::set<std::string> {
    if (host == "listener.local" || host == "0.0.0.0") return {"10.0.0.1"};
    if (host == "peer.example") return {"10.0.0.9", "10.0.0.5"};
    return {};
  };
  auto loader = [&](int64_t id) -> std::optional<OrderedJson> {
    if (id == 7) return target;
    // The channel also forwards to id 8, which is not found here. The check has to pass over it
    // and still report the loops through id 7.
    return std::nullopt;
  };
  const auto warnings = engine().destination_loop_warnings(
      config(), channel, std::set<std::string>{"10.0.0.9", "10.0.0.5"}, resolver, loader);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].code, "forward_self_loop");
  EXPECT_EQ(warnings[0].message,
            "You have configured a loop: 'inbound' forwards received messages to 'relay', whose "
            "destination 'back home' "
            "sends to listener.local:6001 \u2014 this channel's own listener. Everything 'inbound' "
            "receives will be fed "
            "straight back into itself. Remove 'relay' from this connection's forward targets to "
            "stop it.");
  EXPECT_EQ(warnings[1].code, "forward_echo_loop");
  // The second destination has no name, so the warning uses its type in lower case: "MLLP" becomes
  // "mllp".
  EXPECT_EQ(warnings[1].destination_name, "mllp");
  EXPECT_EQ(warnings[1].peers, (std::vector<std::string>{"10.0.0.5", "10.0.0.9"}));
  EXPECT_NE(warnings[1].message.find(
                "(resolves to 10.0.0.5, 10.0.0.9) \u2014 and 10.0.0.5, 10.0.0.9 already sends "
                "messages TO this channel's listener on port 6001."),
            std::string::npos);

  // A real deploy warns in the log, the audit and carries on.
  const int port = reserved_port();
  const int64_t relay = relay_to(port);
  // The listener gets the port that the relay already sends to, which closes the loop. The warning
  // is advice only: the channel ends up deployed all the same.
  const int64_t looped = listener_channel({{"port", port}, {"forward", {{"targets", {relay}}}}});
  EXPECT_TRUE(channels().get(looped)->at("deployed").get<bool>());
  EXPECT_NE(std::find(audits_->begin(), audits_->end(), "FORWARD_SELF_LOOP"), audits_->end());
  EXPECT_TRUE(manager_->logs().front().starts_with("Loop warning: You have configured a loop:"));
}

// Peers are collected from the source text of stored incoming messages. One row comes from a real
// send and two are written by hand to cover forms that the send does not produce.
TEST_F(InboundFixture, PeersComeFromStoredTcpSources) {
  const int64_t id = listener_channel();
  send(port_of(id));
  // The host is what lies between the prefix and the last colon, so "tcp:::1:5000" gives ::1. The
  // prefix is in lower case here and in upper case in the row of the real message, and both must
  // count.
  platform::MessageRepository(config()).create({{"message_raw", "x"},
                                                {"direction", "IN"},
                                                {"connection_id", std::to_string(id)},
                                                {"source", "tcp:::1:5000"}});
  platform::MessageRepository(config()).create({{"message_raw", "x"},
                                                {"direction", "IN"},
                                                {"connection_id", std::to_string(id)},
                                                {"source", "manual"}});
  EXPECT_EQ(InterfaceEngine::observed_listener_peers(config(), id),
            (std::set<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(InterfaceEngine::resolve_host("127.0.0.1").count("127.0.0.1"));
  EXPECT_TRUE(InterfaceEngine::resolve_host("  ").empty());
}

// Goes through the reasons for refusing a deploy, then through the ways back to a sound state. The
// channels pile up on purpose, because the last part counts how many of them are stopped.
TEST_F(InboundFixture, DeployRefusalsAndHealing) {
  EXPECT_EQ(engine().deploy_channel(config(), 424242),
            std::make_pair(false, std::string("Channel not found.")));
  const int64_t off = add_channel({{"enabled", false}});
  EXPECT_EQ(engine().deploy_channel(config(), off).second, "Channel is disabled.");
  const int64_t words =
      add_channel({{"source_type", "listener"}, {"source_config", {{"port", "abc"}}}});
  EXPECT_EQ(engine().deploy_channel(config(), words).second, "Listener port must be a number.");
  const int64_t range =
      add_channel({{"source_type", "listener"}, {"source_config", {{"port", 70000}}}});
  EXPECT_EQ(engine().deploy_channel(config(), range).second,
            "Listener port must be between 1 and 65535.");

  const int64_t first = listener_channel();
  // The rival is stored without complaint; only its deploy is refused. The message names the port,
  // the host and the channel that holds them.
  const int64_t rival =
      add_channel({{"name", "rival"},
                   {"source_type", "listener"},
                   {"source_config", {{"host", "127.0.0.1"}, {"port", port_of(first)}}}});
  EXPECT_EQ(engine().deploy_channel(config(), rival).second,
            "Listener port " + std::to_string(port_of(first)) +
                " on 127.0.0.1 conflicts with channel " + std::to_string(first) + " (" +
                channels().get(first)->at("name").get<std::string>() + ").");
  EXPECT_EQ(engine().deploy_channel(config(), first),
            std::make_pair(true, std::string("already_deployed")));
  // A channel without a listener has no port to watch, so the stored flag alone separates
  // "deployed" from "already_deployed".
  const int64_t manual = add_channel({});
  EXPECT_EQ(engine().deploy_channel(config(), manual).second, "deployed");
  EXPECT_EQ(engine().deploy_channel(config(), manual).second, "already_deployed");

  // A listener that died is brought back by the next deploy.
  channels().remove(rival);
  // Stops the listener without telling the engine, so the store still says deployed. The next
  // deploy must look at the real listener as well as the flag, or it would answer
  // "already_deployed" and leave the port closed.
  manager_->stop(port_of(first));
  EXPECT_EQ(engine().deploy_channel(config(), first).second, "deployed");
  EXPECT_TRUE(manager_->is_listening(port_of(first)));

  // An undeploy whose stored port cannot be read still clears the flag.
  channels().set_deployed(words, true);
  EXPECT_EQ(engine().undeploy_channel(config(), words),
            std::make_pair(true, std::string("undeployed")));
  EXPECT_FALSE(channels().get(words)->at("deployed").get<bool>());

  const auto [stopped, errors] = engine().stop_all_channels(config());
  // The two are the first listener and the manual channel. The rival was removed, the unreadable
  // one has just been undeployed, and the others were refused.
  EXPECT_EQ(stopped, 2);
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(manager_->is_listening(port_of(first)));
  EXPECT_EQ(engine().stop_all_channels(config()).first, 0);
}

// Moves a deployed channel between ports by changing the store, first followed by a deploy and
// then by an undeploy. Both have to work from the port that is really open, which the store no
// longer names.
TEST_F(InboundFixture, UndeployAndRedeployFollowTheListenerThroughAPortChange) {
  const int64_t id = listener_channel();
  const int old_port = port_of(id);
  const int new_port = reserved_port();
  OrderedJson source = channels().get(id)->at("source_config");
  source["port"] = new_port;
  ASSERT_TRUE(channels().update(id, {{"source_config", source}}));

  // Deployed on the old port, the channel is brought to the new one, releasing the old.
  EXPECT_EQ(engine().deploy_channel(config(), id).second, "deployed");
  EXPECT_FALSE(manager_->is_listening(old_port));
  EXPECT_TRUE(manager_->is_listening(new_port));
  EXPECT_EQ(engine().deploy_channel(config(), id).second, "already_deployed");

  // A further change, then an undeploy: the port it really runs on is released.
  source["port"] = old_port;
  ASSERT_TRUE(channels().update(id, {{"source_config", source}}));
  // The store says old_port at this point while the listener runs on new_port. Stopping the stored
  // port would leave the real one open.
  EXPECT_EQ(engine().undeploy_channel(config(), id),
            std::make_pair(true, std::string("undeployed")));
  EXPECT_FALSE(manager_->is_listening(new_port));
  EXPECT_TRUE(manager_->status().empty());
  // Binding the port from the test asks the operating system directly, so it does not depend on
  // the manager's own records. The temporary socket closes at the end of the statement.
  EXPECT_NO_THROW(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", new_port)));
  EXPECT_FALSE(channels().get(id)->at("deployed").get<bool>());
  // Another channel can take the freed port at once.
  const int64_t other =
      add_channel({{"name", "other"},
                   {"source_type", "listener"},
                   {"source_config", {{"host", "127.0.0.1"}, {"port", new_port}}}});
  EXPECT_EQ(engine().deploy_channel(config(), other).second, "deployed");
}

// An undeploy while a message is under way on a kept connection: the listener stops reading,
// the undeploy waits for that message to be run (held in its forward's delivery until the test
// lets it go), and the message read behind it is refused instead of taken without a run.
TEST_F(InboundFixture, AnUndeployWaitsForTheMessageUnderWayAndRefusesTheOneReadBehindIt) {
  // Passes a message on to a peer that keeps its answer back until release() is called, which
  // holds the exchange open for as long as the test needs.
  test::HeldPeer peer(hl7::build_ack(kAdt, "AA"));
  const int64_t target =
      add_channel({{"name", "target"},
                   {"destination_type", "mllp_sender"},
                   {"destinations",
                    {{{"name", "held"},
                      {"destination_type", "mllp_sender"},
                      {"destination_config", {{"host", "127.0.0.1"}, {"port", peer.port()}}}}}}});
  const int64_t source = listener_channel({{"forward", {{"targets", {target}}}}});
  const int port = port_of(source);

  Poco::Net::StreamSocket sender;
  sender.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
  sender.setReceiveTimeout(Poco::Timespan(120, 0));
  std::string second = kAdt;
  second.replace(second.find("CTRL1"), 5, "CTRL2");
  // Both messages are sent in one write, so the second is already waiting on the connection while
  // the first is held in its forward.
  const std::string both = frame_mllp(kAdt) + frame_mllp(second);
  sender.sendBytes(both.data(), static_cast<int>(both.size()));
  // The undeploy must not start before the first message has reached the peer; otherwise that
  // message could be refused as well and the wait would not be tested.
  ASSERT_TRUE(peer.wait_received());

  // The launch policy forces a thread of its own. A deferred task would not start before get(),
  // and the wait below for the listener to stop would run out. released() is read right after the
  // undeploy returns, so it is true only if the peer was let go first.
  auto undeployed = std::async(std::launch::async, [&] {
    const auto outcome = engine().undeploy_channel(config(), source);
    return std::make_pair(outcome, peer.released());
  });
  ASSERT_TRUE(test::eventually([&] { return !manager_->is_listening(port); }));
  // Room for an undeploy that does not wait to return before the message is let go.
  undeployed.wait_for(std::chrono::seconds(1));
  peer.release();
  const auto [outcome, after_release] = undeployed.get();
  EXPECT_EQ(outcome, std::make_pair(true, std::string("undeployed")));
  EXPECT_TRUE(after_release) << "the undeploy returned while a message was under way";

  const std::string replies = test::receive_frames(sender, 2);
  // Splitting at 0x1C leaves each acknowledgement at the end of its own piece, with the block
  // marks of the next frame in front. msa() cuts that leading part away.
  const std::vector<std::string> acks = platform::split(replies, '\x1c');
  ASSERT_GE(acks.size(), 2u) << replies;
  EXPECT_EQ(msa(acks[0]), "MSA|AA|CTRL1|Message accepted");
  EXPECT_EQ(msa(acks[1]), "MSA|AE|CTRL2|Channel " + std::to_string(source) + " is not deployed.");

  // The message under way was stored, run and forwarded by its channel; nothing went without.
  const std::vector<OrderedJson> received = stored("IN");
  // One row only: the second message was answered AE and not stored, in agreement with the sender
  // being told that it was not taken.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["connection_id"], std::to_string(source));
  EXPECT_EQ(channels().list_runs(source).size(), 1u);
  const std::vector<OrderedJson> forwards = stored("OUT");
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0]["ack_code"], "AA");
}

// The real application with a deployed listener channel and a manual channel beside it: the ids
// rows get, whichever road writes them.
class RowIds : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the application is up and its
  // repository can be used. The listener is deployed through the application's own engine, the one
  // that its HTTP routes use.
  RowIds() {
    const platform::ChannelRepository channels(config());
    listener_ = channels.create({{"name", "listener"},
                                 {"source_type", "listener"},
                                 {"source_config", {{"host", "127.0.0.1"}, {"port", port_}}}});
    manual_ = channels.create({{"name", "manual"}, {"source_type", "manual"}});
    const auto engine = app_.app().services().get<InterfaceEngine>("interface_engine");
    EXPECT_TRUE(engine && engine->deploy_channel(config(), listener_).first);
  }

  const platform::Config& config() const { return app_.config(); }
  // The control id is the only part that varies. The tests use it to find a message again in lists
  // and counts.
  static std::string message(const std::string& control) {
    return "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|" + control +
           "|P|2.5\rPID|1||12345^^^MRN||Doe^John";
  }
  // The acknowledgement code of a message sent to the listener.
  std::string send(const std::string& control) {
    return send_hl7_mllp("127.0.0.1", port_, message(control), 60.0).ack_code;
  }
  // The id of the run of POST /api/engine/process on the manual channel.
  int64_t process(const std::string& control) {
    // Runs the message without the listener, so its run is written by another path than those of
    // send(). The returned id lets tests compare the order of the two.
    const auto answer = app_.post_json(
        "/api/engine/process", {{"message", message(control)}, {"channel_id", manual_}}, session_);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const OrderedJson run = answer.json().at("runs").at(0);
    EXPECT_EQ(run.at("status"), "processed") << run.dump();
    return run.at("id").get<int64_t>();
  }
  int64_t save_in_editor(const std::string& control) {
    const auto answer =
        app_.post_json("/api/editor/save", {{"content", message(control)}}, session_);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().at("message_id").get<int64_t>();
  }
  OrderedJson get(const std::string& path) {
    const auto answer = app_.get(path, session_);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  // A number the database answers, read through a connection of the test's own.
  int64_t count(const std::string& sql) {
    // Opens a fresh connection for each query, so the answer comes from what has been committed.
    // The statement must return one whole number.
    return platform::get_connection(config().text("DATABASE_PATH")).scalar(sql).get<int64_t>();
  }

  // Members are built in the order they are declared: the port first, then the application, then
  // the session headers, which read the application's configuration. Moving session_ above app_
  // would use an object that does not exist yet.
  const int port_ = reserved_port();
  tavrin::testing::TestApp app_{Json{{"LISTENER_HOST", "127.0.0.1"}}};
  // A session with its CSRF token, as the front end sends it.
  const std::map<std::string, std::string> session_ =
      tavrin::testing::signed_session_headers(config(), std::nullopt);
  int64_t listener_ = 0;
  int64_t manual_ = 0;
};

// Writes alternate between the listener and an HTTP route, first for messages and then for runs.
// An id set aside early by one path and used late would put a row in the wrong place in the
// newest-first list.
TEST_F(RowIds, NewestFirstListsFollowTheOrderOfTheWritesWhicheverRoadWritesThem) {
  // Within one second the lists order by id, so the ids must follow the writes.
  EXPECT_EQ(send("IN-A0"), "AA");
  save_in_editor("ED-0");
  EXPECT_EQ(send("IN-B0"), "AA");
  const OrderedJson page = get("/api/messages?limit=3");
  std::vector<std::string> controls;
  for (const OrderedJson& row : page.at("items")) controls.push_back(row.at("control_id"));
  EXPECT_EQ(controls, (std::vector<std::string>{"IN-B0", "ED-0", "IN-A0"}));

  EXPECT_EQ(send("IN-A1"), "AA");
  process("P-1");
  EXPECT_EQ(send("IN-B1"), "AA");
  std::vector<int64_t> channels;
  const OrderedJson runs = get("/api/channels/runs?limit=3");
  for (const OrderedJson& run : runs) channels.push_back(run.at("channel_id"));
  // The manual run has to stand between the two listener runs, as it was written between them.
  EXPECT_EQ(channels, (std::vector<int64_t>{listener_, manual_, listener_})) << runs.dump();
}

// After a rolled-back exchange, ids that had been handed out for it must not clash with later
// writes. Six rounds alternate both paths to bring out such a clash.
TEST_F(RowIds, AfterALostBatchEveryRoadWritesOnWithoutACollision) {
  // The store rolls the whole transaction back while the exchange's run is written, as a full
  // disk does at its commit.
  platform::Connection conn = platform::get_connection(config().text("DATABASE_PATH"));
  conn.exec(
      "CREATE TRIGGER lose_batch BEFORE INSERT ON channel_runs "
      "BEGIN SELECT RAISE(ROLLBACK, 'simulated full disk'); END");
  EXPECT_EQ(send("LOST"), "AE");
  conn.exec("DROP TRIGGER lose_batch");
  int64_t last_run = 0;
  for (int i = 0; i < 6; ++i) {
    const int64_t run = process("P-" + std::to_string(i));
    // Each new run must have a higher id than the manual run before it; a reused or lower number
    // would fail here.
    EXPECT_GT(run, last_run);
    last_run = run;
    EXPECT_EQ(send("IN-" + std::to_string(i)), "AA") << i;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE control_id = 'LOST'"), 0);
  // Six manual and six listener runs. The lost exchange adds none, because its run was never
  // written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_runs"), 12);
  // Only the six listener runs point to a stored message. The processing route records a run
  // without a message row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages m JOIN channel_runs r ON r.message_id = m.id"), 6);
}

// Inserts rows through a second connection, as a tool outside the engine would, between two
// received messages. The engine must go on from the ids really in the tables and not from a count
// of its own.
TEST_F(RowIds, AWriterOutsideTheProcessTakesTheNextIdsAndCollidesWithNone) {
  EXPECT_EQ(send("IN-0"), "AA");
  platform::Connection outside = platform::get_connection(config().text("DATABASE_PATH"));
  outside.execute(
      "INSERT INTO messages (message_raw, direction, control_id) VALUES (?, 'IN', 'SHELL')",
      message("SHELL"));
  // Has to be read before the next insert, since last_insert_rowid() gives the latest insert on
  // the connection, whatever its table.
  const int64_t shell_message = outside.last_insert_rowid();
  outside.execute("INSERT INTO channel_runs (channel_id, status) VALUES (?, 'processed')", manual_);
  const int64_t shell_run = outside.last_insert_rowid();
  EXPECT_EQ(send("IN-1"), "AA");
  const int64_t after = process("P-0");
  // The outside run is followed by that of IN-1 and then by this one, hence plus two.
  EXPECT_EQ(after, shell_run + 2);
  const OrderedJson page = get("/api/messages?limit=3").at("items");
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].at("control_id"), "IN-1");
  EXPECT_EQ(page[0].at("id"), shell_message + 1);
  EXPECT_EQ(page[1].at("id"), shell_message);
}

// Eight threads write 15 messages each, two of them through the HTTP route and six through the
// listener. Afterwards the highest id must equal the number of rows, so the ids have neither gaps
// nor leftovers.
TEST_F(RowIds, IdsUsedAreTheRowsWrittenAfterManyConcurrentWrites) {
  constexpr int kSenders = 8;
  constexpr int kEach = 15;
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    // The thread number is captured by value because the loop variable changes, and is gone, while
    // the threads still run.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string control = "C" + std::to_string(t) + "-" + std::to_string(i);
        if (t % 4 == 3) {
          const auto answer =
              app_.post_json("/api/engine/process",
                             {{"message", message(control)}, {"channel_id", manual_}}, session_);
          if (answer.status != 200) ++refused;
        } else if (send(control) != "AA") {
          ++refused;
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(refused.load(), 0);
  // Threads 3 and 7 use the processing route, which stores no message. The other six store 6 * 15
  // = 90, which is three quarters of 120.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), kSenders * kEach * 3 / 4);
  EXPECT_EQ(count("SELECT max(id) FROM messages"), count("SELECT COUNT(*) FROM messages"));
  EXPECT_EQ(count("SELECT max(id) FROM channel_runs"), count("SELECT COUNT(*) FROM channel_runs"));
}

// The real application: a message received on a listener, then sent again from the store by the
// reprocess and replay routes to a channel that writes files.
class StoredForm : public ::testing::Test {
 protected:
  StoredForm() {
    const platform::ChannelRepository channels(config());
    listener_ = channels.create({{"name", "listener"},
                                 {"source_type", "listener"},
                                 {"source_config", {{"host", "127.0.0.1"}, {"port", port_}}}});
    // The writer is created but not deployed; it is reached by the two routes under test. Its
    // directory is relative and ends up below the configured outgoing directory.
    writer_ = channels.create(
        {{"name", "writer"},
         {"source_type", "manual"},
         {"destinations",
          OrderedJson::array({OrderedJson{
              {"destination_type", "file_writer"},
              {"destination_config", {{"directory", "stored"}, {"filename", "out.hl7"}}}}})}});
    const auto engine = app_.app().services().get<InterfaceEngine>("interface_engine");
    EXPECT_TRUE(engine && engine->deploy_channel(config(), listener_).first);
  }
  const platform::Config& config() const { return app_.config(); }
  // The file the writer channel wrote, taken away so that the next write is seen afresh.
  std::string take_written() {
    const std::filesystem::path path =
        std::filesystem::path(config().text("OUTGOING_DIR")) / "stored" / "out.hl7";
    // Binary mode keeps line ends and zero bytes as they are, which the comparison with UTF-16
    // output needs. If there is no file, the result is an empty string and the comparison fails.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream is closed before the file is removed, because Windows does not delete a file that
    // is still open.
    in.close();
    std::filesystem::remove(path);
    return bytes;
  }

  // The same order rule applies here: the port, then the application, then the headers built from
  // its configuration.
  const int port_ = reserved_port();
  tavrin::testing::TestApp app_{Json{{"LISTENER_HOST", "127.0.0.1"}}};
  const std::map<std::string, std::string> session_ =
      tavrin::testing::signed_session_headers(config(), std::nullopt);
  int64_t listener_ = 0;
  int64_t writer_ = 0;
};

// Receives a message on the listener, then sends the stored row to a file writer by both routes.
// The file must hold the sender's encoding again, although the row was decoded for storage.
TEST_F(StoredForm, ReprocessAndReplayWriteTheBytesTheSenderWrote) {
  const std::string cp1252 =
      "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|S1|P|2.5.1\r"
      "PID|1||PE03^^^MR||M\xDCLLER^J\x9Argen";
  const std::string wide_text =
      "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|S2|P|2.5.1||||||UNICODE UTF-16\r"
      "PID|1||PE03^^^MR||M\u00DCLLER^ANNA";
  struct Case {
    std::string label;
    std::string bytes;    // as the sender wrote them
    std::string written;  // the file, its line end in the same form
  };
  // The writer adds one line feed in the message's own form: a single byte for windows-1252, and
  // 0A 00 for UTF-16LE. The mark must appear once, at the very start of the file.
  const Case cases[] = {
      {"windows-1252 naming no set", cp1252, cp1252 + "\n"},
      {"UTF-16LE with its mark", "\xFF\xFE" + converted_bytes(wide_text, "UTF-16LE"),
       "\xFF\xFE" + converted_bytes(wide_text + "\n", "UTF-16LE")},
  };
  for (const Case& c : cases) {
    const std::string reply = test::raw_exchange(port_, {frame_mllp(c.bytes)});
    EXPECT_EQ(hl7::parse_ack_code(hl7::read_received_text(unwrap_mllp(reply)).text), "AA")
        << c.label;
    platform::MessageFilters filters;
    filters.direction = "IN";
    // A limit of 1 returns the newest incoming row, which is the message just sent. Its id is what
    // the two routes below are given.
    const auto rows = platform::MessageRepository(config()).list(filters, 1).items;
    ASSERT_EQ(rows.size(), 1u) << c.label;
    const std::string id = std::to_string(rows[0]["id"].get<int64_t>());

    auto answer =
        app_.post_json("/api/messages/" + id + "/reprocess", {{"channel_id", writer_}}, session_);
    EXPECT_EQ(answer.status, 200) << c.label << ": " << answer.body;
    // Reading the file also removes it, so the check after the replay cannot pass on the file that
    // the reprocess left behind.
    EXPECT_EQ(take_written(), c.written) << c.label;

    answer = app_.post_json("/api/interface-engine/messages/" + id + "/replay",
                            {{"channelId", writer_}}, session_);
    EXPECT_EQ(answer.status, 202) << c.label << ": " << answer.body;
    EXPECT_EQ(take_written(), c.written) << c.label;
  }
}

// Drives the route that stops the running channels: first its token check, then the setting that
// can turn it off, then the stop itself. The order matters, since a stop that succeeded early
// would leave nothing for the later counts.
TEST(LifecycleRoute, TokenSettingAndStop) {
  const int port = reserved_port();
  tavrin::testing::TestApp app(Json{{"LIFECYCLE_SHUTDOWN_TOKEN", "desk-token"}});
  const auto& config = app.config();
  const int64_t id = platform::ChannelRepository(config).create(
      {{"name", "desk"},
       {"source_type", "listener"},
       {"source_config", {{"host", "127.0.0.1"}, {"port", port}}}});
  auto engine = app.app().services().get<InterfaceEngine>("interface_engine");
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->deploy_channel(config, id).first);

  EXPECT_EQ(app.post_json("/api/lifecycle/stop-connections", OrderedJson::object()).status, 403);
  EXPECT_EQ(app.post_json("/api/lifecycle/stop-connections", OrderedJson::object(),
                          {{"X-Lifecycle-Token", "wrong"}})
                .status,
            403);
  // With the setting off, even the right token stops nothing, and the answer says so with
  // "skipped". The channel stays up, so the next call can still report one stopped.
  editor::save_connection_settings(config, OrderedJson(false));
  auto answer = app.post_json("/api/lifecycle/stop-connections", OrderedJson::object(),
                              {{"X-Lifecycle-Token", "desk-token"}});
  EXPECT_EQ(answer.json(), OrderedJson::parse(R"({"stopped": 0, "skipped": true})"));
  editor::save_connection_settings(config, OrderedJson(true));
  answer = app.post_json("/api/lifecycle/stop-connections", OrderedJson::object(),
                         {{"X-Lifecycle-Token", "desk-token"}});
  EXPECT_EQ(answer.json(), OrderedJson::parse(R"({"stopped": 1, "errors": []})"));
  answer = app.post_json("/api/lifecycle/stop-connections", OrderedJson::object(),
                         {{"X-Lifecycle-Token", "desk-token"}});
  // A second stop is harmless and finds nothing left to do.
  EXPECT_EQ(answer.json()["stopped"], 0);

  // An application started without a configured token answers 404 to the same request, so the
  // route looks absent instead of forbidden.
  tavrin::testing::TestApp without_token;
  EXPECT_EQ(without_token
                .post_json("/api/lifecycle/stop-connections", OrderedJson::object(),
                           {{"X-Lifecycle-Token", "desk-token"}})
                .status,
            404);
}

}  // namespace
}  // namespace tavrin::engine::testing
