#include "engine/mllp/listener_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hl7/codec/validation.h"
#include "peers.h"
#include "platform/text.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavrin::engine {
namespace {

using test::eventually;
using test::raw_exchange;

const std::string kMessage =
    "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240101120000||ADT^A01|CTRL123|P|2.5.1\r"
    "PID|1||12345^^^HOSP^MR||Doe^Jane";

bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

std::string msa_field(const std::string& ack, size_t field) {
  for (const std::string& line : platform::split(ack, '\r')) {
    if (line.rfind("MSA|", 0) == 0) {
      const auto fields = platform::split(line, '|');
      return field < fields.size() ? fields[field] : std::string();
    }
  }
  return "<no MSA>";
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broadcaster_ = std::make_shared<platform::EventBroadcaster>();
    events_ = broadcaster_->register_subscriber();
    manager_ = std::make_unique<ListenerManager>("127.0.0.1", broadcaster_, 250, limits_);
    manager_->set_audit_hook([this](const std::string& action, const std::string& detail) {
      std::lock_guard lock(audit_mutex_);
      audits_.emplace_back(action, detail);
    });
    port_ = testing::reserved_port();
    const auto [ok, text] = manager_->start(port_);
    ASSERT_TRUE(ok) << text;
    ASSERT_EQ(text, "started");
  }
  void TearDown() override { manager_.reset(); }

  std::vector<std::pair<std::string, std::string>> audits() {
    std::lock_guard lock(audit_mutex_);
    return audits_;
  }

  ListenerLimits limits_;
  std::shared_ptr<platform::EventBroadcaster> broadcaster_;
  std::shared_ptr<platform::SubscriberQueue> events_;
  std::unique_ptr<ListenerManager> manager_;
  int port_ = 0;
  std::mutex audit_mutex_;
  std::vector<std::pair<std::string, std::string>> audits_;
};

TEST_F(ListenerTest, AnswersTheSenderWithAnAcceptingAckWithoutAHandler) {
  const std::string long_message = kMessage + "\rNTE|1||" + std::string(300, 'n');
  const MllpSendResult result = send_hl7_mllp("127.0.0.1", port_, long_message, 30.0);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.ack_code, "AA");
  EXPECT_EQ(msa_field(result.ack, 2), "CTRL123");
  EXPECT_EQ(msa_field(result.ack, 3), "Message accepted");

  const auto event = events_->get(std::chrono::seconds(30));
  ASSERT_TRUE(event.has_value());
  const OrderedJson& e = **event;
  EXPECT_EQ(e["type"], "message_received");
  EXPECT_EQ(e["listener_port"], port_);
  EXPECT_EQ(e["source"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(e["message_preview"], long_message.substr(0, 200));

  const auto lines = manager_->logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Received message on " + std::to_string(port_) + " from 127.0.0.1:", 0),
            0u);
  EXPECT_EQ(lines[1], "Started listener on 127.0.0.1:" + std::to_string(port_));
  EXPECT_TRUE(audits().empty());
}

TEST_F(ListenerTest, TheHandlerDecidesTheReply) {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::optional<std::string> answer = "MSH|^~\\&|ME|HERE\rMSA|AR|CTRL123|not for us";
  manager_->set_inbound_handler([&](const std::string& message, const PeerAddress& peer,
                                    int listener_port, std::optional<int64_t>) {
    std::lock_guard lock(mutex);
    seen.push_back(message + "@" + peer.ip + "/" + std::to_string(listener_port));
    EXPECT_GT(peer.port, 0);
    return answer;
  });
  MllpSendResult result = send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error.value_or(""), "Rejected by remote \u2014 MSA|AR: not for us");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], kMessage + "@127.0.0.1/" + std::to_string(port_));
  }
  // Nothing or an empty answer falls back to the accepting acknowledgement.
  using Answer = std::optional<std::string>;
  for (const Answer& none : {Answer(), Answer("")}) {
    {
      std::lock_guard lock(mutex);
      answer = none;
    }
    result = send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0);
    EXPECT_TRUE(result.success) << result.error.value_or("");
  }
}

TEST_F(ListenerTest, AFailingHandlerGivesACleanedRejectAndIsAudited) {
  std::atomic<bool> hook_throws{false};
  manager_->set_inbound_handler([](const std::string&, const PeerAddress&, int,
                                   std::optional<int64_t>) -> std::optional<std::string> {
    throw std::runtime_error("disk|full\rERR|injected " + std::string(300, 'x'));
  });
  const MllpSendResult result = send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0);
  EXPECT_EQ(result.ack_code, "AE");
  const std::string reason = msa_field(result.ack, 3);
  EXPECT_EQ(reason.find('|'), std::string::npos);
  EXPECT_EQ(reason.rfind("Receiver error: disk/full ERR/injected xxx", 0), 0u) << reason;
  EXPECT_EQ(reason.size(), 123u);
  EXPECT_EQ(reason.substr(120), "...");
  EXPECT_EQ(platform::split(result.ack, '\r').size(), 2u);

  const auto recorded = audits();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "MLLP_INBOUND_HANDLER_ERROR");
  EXPECT_EQ(recorded[0].second.rfind(
                "Inbound handler failed on port " + std::to_string(port_) + " from 127.0.0.1:", 0),
            0u);
  EXPECT_NE(recorded[0].second.find(" \u2014 responding MSA|AE"), std::string::npos);
  EXPECT_EQ(manager_->logs()[0], recorded[0].second);

  // A hook that fails never disturbs the connection.
  manager_->set_audit_hook(
      [](const std::string&, const std::string&) { throw std::runtime_error("audit store down"); });
  EXPECT_EQ(send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0).ack_code, "AE");
}

TEST_F(ListenerTest, ReadsFramesFromRawPeers) {
  std::atomic<int> calls{0};
  manager_->set_inbound_handler(
      [&](const std::string& message, const PeerAddress&, int, std::optional<int64_t>) {
        ++calls;
        return std::optional<std::string>(
            hl7::build_ack(message, "AA", "got " + std::to_string(message.size())));
      });
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool replied;
  };
  const Case cases[] = {
      {"nothing at all", {}, false},
      {"only framing bytes", {"\x0b\x1c\x0d"}, false},
      // Split over reads, the end bytes too.
      {"split frame",
       {"\x0bMSH|^~\\&|A|B|C|D|", "20240101||ADT^A01|S1|P|2.5.1\rPID|1", "\x1c", "\x0d"},
       true},
      {"no start byte", {"MSH|^~\\&|A|B|C|D|20240101||ADT^A01|S2|P|2.5.1\x1c\x0d"}, true},
  };
  int expected_calls = 0;
  for (const Case& c : cases) {
    const size_t lines_before = manager_->logs().size();
    // A peer with nothing to say connects and closes.
    const std::string reply = raw_exchange(port_, c.parts, c.parts.empty());
    if (c.replied) {
      ++expected_calls;
      EXPECT_EQ(reply.front(), '\x0b') << c.name;
      EXPECT_EQ(reply.substr(reply.size() - 2), "\x1c\x0d") << c.name;
      EXPECT_EQ(msa_field(unwrap_mllp(reply), 1), "AA") << c.name;
    } else {
      EXPECT_EQ(reply, "") << c.name;
      EXPECT_EQ(manager_->logs().size(), lines_before) << c.name;
      EXPECT_FALSE(events_->try_get().has_value()) << c.name;
    }
    EXPECT_EQ(calls.load(), expected_calls) << c.name;
  }
}

TEST_F(ListenerTest, OnlyTheEndBytesTogetherEndAFrame) {
  std::vector<std::string> handed;
  std::mutex handed_mutex;
  manager_->set_inbound_handler(
      [&](const std::string& message, const PeerAddress&, int, std::optional<int64_t>) {
        const std::lock_guard lock(handed_mutex);
        handed.push_back(message);
        return std::optional<std::string>(hl7::build_ack(message));
      });
  // A 0x1C that 0x0D does not follow is the message's own byte; one kept connection carries two
  // frames with such bytes, each answered once and in order.
  const std::string first =
      "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|F1|P|2.5.1\rNTE|1||a\x1c"
      "b";
  const std::string second = "MSH|^~\\&|A|B|C|D|20240101||ADT^A01|F2|P|2.5.1\rNTE|1||\x1c\x1c";
  Poco::Net::StreamSocket socket;
  socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port_)),
                 Poco::Timespan(10, 0));
  socket.setReceiveTimeout(Poco::Timespan(60, 0));
  const std::string bytes = frame_mllp(first) + frame_mllp(second);
  socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
  const std::string replies = test::receive_frames(socket, 2);
  socket.close();
  std::vector<std::string> codes;
  for (size_t at = 0, end; (end = replies.find("\x1c\x0d", at)) != std::string::npos;
       at = end + 2) {
    const std::string ack = unwrap_mllp(replies.substr(at, end + 2 - at));
    codes.push_back(msa_field(ack, 1) + " " + msa_field(ack, 2));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"AA F1", "AA F2"}));
  const std::lock_guard lock(handed_mutex);
  EXPECT_EQ(handed, (std::vector<std::string>{first, second}));
}

TEST_F(ListenerTest, APeerThatDropsMidFrameIsNeverHandedOn) {
  std::atomic<int> calls{0};
  manager_->set_inbound_handler(
      [&](const std::string&, const PeerAddress&, int, std::optional<int64_t>) {
        ++calls;
        return std::optional<std::string>();
      });
  raw_exchange(port_, {"\x0bMSH|^~\\&|A|B|C|D|2024||ADT^A01|CUT|P|2.5.1\rPID|1||12"}, true);
  ASSERT_TRUE(
      eventually([&] { return has_line(manager_->logs(), "Client handling error on port "); }));
  EXPECT_NE(manager_->logs()[0].find("before the end of the message"), std::string::npos);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(events_->try_get().has_value());
  // The listener goes on serving.
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0).success);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ListenerTest, APersistentConnectionCarriesManyMessages) {
  manager_->set_inbound_handler(
      [&](const std::string& message, const PeerAddress&, int, std::optional<int64_t>) {
        return std::optional<std::string>(hl7::build_ack(message));
      });
  auto frame = [](const std::string& control_id) {
    return frame_mllp("MSH|^~\\&|A|B|C|D|20240101||ADT^A01|" + control_id + "|P|2.5.1\rPID|1");
  };
  Poco::Net::StreamSocket socket;
  socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port_)),
                 Poco::Timespan(10, 0));
  socket.setReceiveTimeout(Poco::Timespan(60, 0));
  // Two messages in one write, then a third after the first replies.
  const std::string first = frame("P1") + frame("P2");
  socket.sendBytes(first.data(), static_cast<int>(first.size()));
  std::string replies;
  char chunk[4096];
  auto read_replies = [&](size_t count) {
    while (static_cast<size_t>(std::count(replies.begin(), replies.end(), '\x1c')) < count) {
      const int n = socket.receiveBytes(chunk, sizeof chunk);
      if (n <= 0) break;
      replies.append(chunk, static_cast<size_t>(n));
    }
  };
  read_replies(2);
  const std::string third = frame("P3");
  socket.sendBytes(third.data(), static_cast<int>(third.size()));
  read_replies(3);
  std::vector<std::string> control_ids;
  for (const std::string& reply : platform::split(replies, '\x1c')) {
    const std::string ack = unwrap_mllp(reply);
    if (!ack.empty()) control_ids.push_back(msa_field(ack, 2));
  }
  EXPECT_EQ(control_ids, (std::vector<std::string>{"P1", "P2", "P3"}));
  socket.close();
}

class CappedListenerTest : public ListenerTest {
 protected:
  void SetUp() override {
    limits_.max_connections = 1;
    ListenerTest::SetUp();
  }
};

TEST_F(CappedListenerTest, ConnectionsBeyondTheCapAreClosed) {
  Poco::Net::StreamSocket holder;
  holder.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port_)),
                 Poco::Timespan(10, 0));
  // The held connection has taken the only place once a second one is turned away.
  ASSERT_TRUE(eventually(
      [&] {
        Poco::Net::StreamSocket extra;
        extra.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port_)),
                      Poco::Timespan(10, 0));
        extra.setReceiveTimeout(Poco::Timespan(30, 0));
        char byte = 0;
        try {
          return extra.receiveBytes(&byte, 1) <= 0;
        } catch (const Poco::Exception&) {
          return true;  // reset
        }
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(has_line(manager_->logs(), "Connection from 127.0.0.1:"));
  holder.close();
  EXPECT_TRUE(eventually(
      [&] {
        try {
          return send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0).success;
        } catch (const MllpSendError&) {
          return false;
        }
      },
      std::chrono::seconds(60)));
}

class BoundedListenerTest : public ListenerTest {
 protected:
  void SetUp() override {
    limits_.max_message_bytes = 8192;
    limits_.read_timeout_seconds = 0.5;
    ListenerTest::SetUp();
  }
};

TEST_F(BoundedListenerTest, OversizedAndStalledMessagesAreClosedWithoutAReply) {
  std::atomic<int> calls{0};
  manager_->set_inbound_handler(
      [&](const std::string&, const PeerAddress&, int, std::optional<int64_t>) {
        ++calls;
        return std::optional<std::string>();
      });
  struct Case {
    std::vector<std::string> parts;
    const char* line_part;
  };
  const Case cases[] = {
      {{"\x0bMSH|" + std::string(5000, 'a'), std::string(5000, 'b')}, "message exceeds 8192 bytes"},
      {{"\x0bMSH|^~\\&|partial"}, "no end of message within 0.5s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw_exchange(port_, c.parts), "") << c.line_part;
    ASSERT_TRUE(eventually([&] {
      const auto lines = manager_->logs();
      return !lines.empty() && lines[0].find(c.line_part) != std::string::npos;
    })) << c.line_part;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0).success);
}

// Small bounds for the cost of unfinished messages: the deadline of one message, and the buffer
// of one message and of all of them together.
class MessageCostTest : public ListenerTest {
 protected:
  static constexpr size_t kMaxMessage = 1'000'000;
  // What one unfinished message just under the limit takes from the budget: its buffer, grown
  // to one byte past the limit and no further, less the unbudgeted part.
  static constexpr size_t kFullCharge = kMaxMessage + 1 - kUnbudgetedBufferBytes;
  // Room for two such messages and for the last growth of the second (while its buffer grows,
  // the old one is held too), not for a third.
  static constexpr size_t kBudget = 2 * kFullCharge + kMaxMessage / 2;

  void SetUp() override {
    limits_.max_message_bytes = kMaxMessage;
    limits_.max_buffered_bytes = kBudget;
    ListenerTest::SetUp();
  }

  Poco::Net::StreamSocket open() {
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port_)),
                   Poco::Timespan(5, 0));
    return socket;
  }

  // Sends what it can of `bytes`; false when the listener closed the connection meanwhile.
  static bool send_all(Poco::Net::StreamSocket& socket, const std::string& bytes) {
    try {
      size_t sent = 0;
      while (sent < bytes.size()) {
        const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
      }
      return true;
    } catch (const Poco::Exception&) {
      return false;
    }
  }

  // Whether the listener closes the connection (without a reply) within `wait`.
  static bool closed_within(Poco::Net::StreamSocket& socket, std::chrono::milliseconds wait) {
    socket.setReceiveTimeout(Poco::Timespan(0, 100'000));
    const auto until = std::chrono::steady_clock::now() + wait;
    char byte;
    do {
      try {
        return socket.receiveBytes(&byte, 1) <= 0;
      } catch (const Poco::TimeoutException&) {
      } catch (const Poco::Exception&) {
        return true;  // reset by the listener
      }
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // The message with a last segment long enough that the whole is `size` bytes.
  static std::string message_of(size_t size) {
    std::string message = kMessage + "\rZLG|";
    message.append(size - message.size(), 'a');
    return message;
  }

  bool logged(std::string_view part) {
    return eventually([&] {
      const auto lines = manager_->logs();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
      });
    });
  }
};

class MessageDeadlineTest : public MessageCostTest {
 protected:
  void SetUp() override {
    limits_.message_timeout_seconds = 1.0;
    MessageCostTest::SetUp();
  }
};

// A sender that sends a byte now and then is never silent for long, but its message has a
// deadline of its own from its first byte.
TEST_F(MessageDeadlineTest, AMessageThatTricklesIsClosedAtItsDeadline) {
  auto socket = open();
  ASSERT_TRUE(send_all(socket, "\x0bMSH|"));
  bool closed = false;
  // A byte every 100 ms for at most 30 s; the deadline is one second.
  for (int byte = 0; byte < 300 && !closed; ++byte) {
    send_all(socket, "a");
    closed = closed_within(socket, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(
      logged("message not whole within 1.0s of its first byte; connection closed "
             "without a reply"));
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0).success);
}

// The end bytes may come apart: the message is answered once its trailer has come, and the
// silence after the answer starts no deadline, so the next message may come later than it.
TEST_F(MessageDeadlineTest, EndBytesThatComeApartEndTheMessageAndStartNoDeadline) {
  auto socket = open();
  socket.setReceiveTimeout(Poco::Timespan(30, 0));
  const auto exchange = [&](const std::string& bytes) {
    EXPECT_TRUE(send_all(socket, bytes));
    std::string reply;
    char chunk[4096];
    while (reply.find('\x1c') == std::string::npos) {
      const int n = socket.receiveBytes(chunk, sizeof chunk);
      if (n <= 0) break;
      reply.append(chunk, static_cast<size_t>(n));
    }
    return msa_field(unwrap_mllp(reply), 1);
  };
  const std::string framed = frame_mllp(kMessage);
  ASSERT_TRUE(send_all(socket, framed.substr(0, framed.size() - 1)));
  EXPECT_EQ(exchange("\r"), "AA");
  // Wait past the message deadline: had the silence after the answer started one, the listener
  // would have closed the connection by then (the wait ends at once when it does).
  closed_within(socket, std::chrono::milliseconds(1500));
  socket.setReceiveTimeout(Poco::Timespan(30, 0));
  EXPECT_EQ(exchange(framed), "AA");
}

// The buffer of an unfinished message grows to one byte past the message limit and no further,
// and what all of them take beyond a small part of each is bounded by one budget: a connection
// whose message would need more is closed, while small messages and the messages already held
// go on.
TEST_F(MessageCostTest, UnfinishedMessagesAreBoundedPerConnectionAndTogether) {
  const std::string large = frame_mllp(message_of(kMaxMessage - 100));
  const std::string unfinished = large.substr(0, large.size() - 2);
  auto first = open();
  auto second = open();
  ASSERT_TRUE(send_all(first, unfinished));
  ASSERT_TRUE(eventually([&] { return manager_->buffered_bytes() == kFullCharge; }))
      << manager_->buffered_bytes();
  ASSERT_TRUE(send_all(second, unfinished));
  ASSERT_TRUE(eventually([&] { return manager_->buffered_bytes() == 2 * kFullCharge; }))
      << manager_->buffered_bytes();

  auto third = open();
  send_all(third, unfinished);
  EXPECT_TRUE(closed_within(third, std::chrono::seconds(30)));
  EXPECT_TRUE(logged("unfinished messages of all connections hold their budget of " +
                     std::to_string(kBudget) + " bytes; connection closed without a reply"));
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0).success);

  for (auto* socket : {&first, &second}) {
    ASSERT_TRUE(send_all(*socket, large.substr(large.size() - 2)));
    socket->setReceiveTimeout(Poco::Timespan(30, 0));
    std::string reply;
    char chunk[4096];
    while (reply.find('\x1c') == std::string::npos) {
      const int n = socket->receiveBytes(chunk, sizeof chunk);
      if (n <= 0) break;
      reply.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(msa_field(unwrap_mllp(reply), 1), "AA");
  }
  EXPECT_TRUE(eventually([&] { return manager_->buffered_bytes() == 0; }))
      << manager_->buffered_bytes();
}

TEST_F(ListenerTest, OnePortIsOneListener) {
  const int other = testing::reserved_port();
  ASSERT_TRUE(manager_->start(other, "localhost").first);

  EXPECT_EQ(manager_->start(port_, "127.0.0.2"),
            std::make_pair(false, std::string("Listener already running on this port.")));
  EXPECT_EQ(manager_->start(port_),
            std::make_pair(false, std::string("Listener already running on this port.")));
  EXPECT_TRUE(manager_->is_listening(port_));
  EXPECT_TRUE(manager_->is_listening(port_, "10.1.2.3"));
  EXPECT_FALSE(manager_->is_listening(testing::reserved_port()));

  const auto status = manager_->status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].to_json().dump(),
            R"({"host":"127.0.0.1","port":)" + std::to_string(port_) + R"(,"running":true})");
  EXPECT_EQ(status[1].host, "localhost");
  EXPECT_EQ(status[1].port, other);

  // Another host with the same port stops that port's listener.
  EXPECT_EQ(manager_->stop(other, " 127.0.0.1 "), std::make_pair(true, std::string("stopped")));
  EXPECT_EQ(manager_->logs()[0], "Stopped listener on localhost:" + std::to_string(other));
  EXPECT_EQ(manager_->stop(other),
            std::make_pair(false, std::string("No listener is running on this port.")));
  EXPECT_EQ(manager_->status().size(), 1u);

  // Stop, then bind the same port again at once.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(manager_->stop(port_).second, "stopped");
    ASSERT_EQ(manager_->start(port_).second, "started") << round;
  }
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0).success);
}

TEST_F(ListenerTest, AChannelsListenerIsStoppedByTheChannelWhateverPortItRunsOn) {
  const int first = testing::reserved_port();
  ASSERT_EQ(manager_->start_for_channel(7, first), std::make_pair(true, std::string("started")));
  EXPECT_EQ(manager_->channel_port(7), first);
  // Starting it again where it already runs changes nothing.
  EXPECT_EQ(manager_->start_for_channel(7, first), std::make_pair(true, std::string("started")));
  // Another channel cannot take the port; nor can the channel take a port another listener holds.
  EXPECT_EQ(manager_->start_for_channel(8, first),
            std::make_pair(false, std::string("Listener already running on this port.")));
  EXPECT_EQ(manager_->start_for_channel(7, port_),
            std::make_pair(false, std::string("Listener already running on this port.")));
  EXPECT_EQ(manager_->channel_port(7), first);

  // A start on a new port moves the channel there and releases the old port.
  const int second = testing::reserved_port();
  ASSERT_EQ(manager_->start_for_channel(7, second).second, "started");
  EXPECT_EQ(manager_->channel_port(7), second);
  EXPECT_FALSE(manager_->is_listening(first));
  EXPECT_NO_THROW(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", first)));
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", second, kMessage, 30.0).success);

  EXPECT_EQ(manager_->stop_for_channel(7), std::make_pair(true, std::string("stopped")));
  EXPECT_EQ(manager_->logs()[0], "Stopped listener on 127.0.0.1:" + std::to_string(second));
  EXPECT_FALSE(manager_->is_listening(second));
  EXPECT_FALSE(manager_->channel_port(7));
  EXPECT_NO_THROW(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", second)));
  EXPECT_EQ(manager_->stop_for_channel(7),
            std::make_pair(false, std::string("No listener is running for this channel.")));
  // The listener that belongs to no channel is never touched.
  EXPECT_TRUE(manager_->is_listening(port_));

  // A channel's listener stopped by its port no longer belongs to the channel.
  ASSERT_TRUE(manager_->start_for_channel(9, first).first);
  ASSERT_TRUE(manager_->stop(first).first);
  EXPECT_FALSE(manager_->channel_port(9));
  EXPECT_FALSE(manager_->stop_for_channel(9).first);
}

TEST_F(ListenerTest, ABindFailureRegistersNothing) {
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
  const int port = taken.address().port();
  const auto [ok, text] = manager_->start(port);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text.rfind("Listener failed to start on 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << text;
  const std::string prefix = "Listener failed to start on 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_GT(text.size(), prefix.size());
  EXPECT_FALSE(manager_->is_listening(port));
  EXPECT_EQ(manager_->status().size(), 1u);
  EXPECT_FALSE(manager_->start(70000).first);
}

TEST_F(ListenerTest, StopWhileAConnectionIsOpen) {
  std::atomic<int> calls{0};
  manager_->set_inbound_handler(
      [&](const std::string&, const PeerAddress&, int, std::optional<int64_t>) {
        ++calls;
        return std::optional<std::string>();
      });
  Poco::Net::StreamSocket open;
  open.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port_)));
  open.setReceiveTimeout(Poco::Timespan(10, 0));
  const std::string partial = "\x0bMSH|^~\\&|A|B";
  open.sendBytes(partial.data(), static_cast<int>(partial.size()));

  EXPECT_EQ(manager_->stop(port_), std::make_pair(true, std::string("stopped")));
  EXPECT_FALSE(manager_->is_listening(port_));
  // The port is free at once, while the old connection still winds down.
  ASSERT_EQ(manager_->start(port_).second, "started");

  char buffer[64];
  int n = -1;
  try {
    n = open.receiveBytes(buffer, sizeof buffer);
  } catch (const Poco::Exception&) {
    n = 0;
  }
  EXPECT_EQ(n, 0);  // closed without a reply
  EXPECT_EQ(calls.load(), 0);
  // Neither the wake-up connection nor the cut message made a receipt line.
  EXPECT_FALSE(has_line(manager_->logs(), "Received message"));
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port_, kMessage, 30.0).success);
}

// A stop stops reading, waits for the message being handled and refuses the one read behind it,
// for a channel's listener and for one started by port. The first message is held inside the
// handler until the test lets it go, so the stop is certain to come while it is handled.
TEST_F(ListenerTest, AStopWaitsForTheMessageBeingHandledAndRefusesTheNextOne) {
  struct Case {
    std::optional<int64_t> channel;
    std::string refusal;  // filled in with the port below
  };
  for (Case c : {Case{7, "Channel 7 is not deployed."}, Case{std::nullopt, ""}}) {
    SCOPED_TRACE(c.channel ? "channel listener" : "port listener");
    const int port = testing::reserved_port();
    if (!c.channel) c.refusal = "The listener on port " + std::to_string(port) + " is stopped.";
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<bool> finished{false};
    std::vector<std::optional<int64_t>> channels;
    manager_->set_inbound_handler(
        [&](const std::string&, const PeerAddress&, int, std::optional<int64_t> channel) {
          std::unique_lock lock(mutex);
          channels.push_back(channel);
          entered = true;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
          finished = true;
          return std::optional<std::string>();
        });
    ASSERT_TRUE(c.channel ? manager_->start_for_channel(*c.channel, port).first
                          : manager_->start(port).first);

    // Both messages in one write: the second is read while the first is handled.
    Poco::Net::StreamSocket sender;
    sender.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    sender.setReceiveTimeout(Poco::Timespan(60, 0));
    std::string second = kMessage;
    second.replace(second.find("CTRL123"), 7, "CTRL456");
    const std::string both = frame_mllp(kMessage) + frame_mllp(second);
    sender.sendBytes(both.data(), static_cast<int>(both.size()));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return entered; }));
    }

    std::promise<bool> stopped;
    std::thread stopper([&] {
      if (c.channel) {
        manager_->stop_for_channel(*c.channel);
      } else {
        manager_->stop(port);
      }
      stopped.set_value(finished.load());
    });
    ASSERT_TRUE(eventually([&] { return !manager_->is_listening(port); }));
    // Room for a stop that does not wait to return before the message is let go.
    std::future<bool> returned = stopped.get_future();
    returned.wait_for(std::chrono::seconds(1));
    {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(returned.get()) << "the stop returned while the message was being handled";

    const std::string replies = test::receive_frames(sender, 2);
    const std::vector<std::string> frames = platform::split(replies, '\x1c');
    ASSERT_GE(frames.size(), 2u) << replies;
    EXPECT_EQ(msa_field(frames[0], 1), "AA");
    EXPECT_EQ(msa_field(frames[0], 2), "CTRL123");
    EXPECT_EQ(msa_field(frames[1], 1), "AE");
    EXPECT_EQ(msa_field(frames[1], 2), "CTRL456");
    EXPECT_EQ(msa_field(frames[1], 3), c.refusal);
    // The handler saw the first message only, with the listener's channel.
    EXPECT_EQ(channels, std::vector<std::optional<int64_t>>{c.channel});
    EXPECT_TRUE(has_line(manager_->logs(), "Refused message on " + std::to_string(port)));
  }
}

// Past its drain limit a stop no longer waits for a message being handled: it returns, says so
// in the log, and the message's own answer still goes out once it is done.
TEST(ListenerDrainTest, AStopPastTheDrainLimitReturnsAndSaysSo) {
  ListenerLimits limits;
  limits.drain_timeout_seconds = 0.2;
  ListenerManager manager("127.0.0.1", nullptr, 250, limits);
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  manager.set_inbound_handler(
      [&](const std::string&, const PeerAddress&, int, std::optional<int64_t>) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return std::optional<std::string>();
      });
  const int port = testing::reserved_port();
  ASSERT_TRUE(manager.start_for_channel(7, port).first);
  Poco::Net::StreamSocket sender;
  sender.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
  sender.setReceiveTimeout(Poco::Timespan(60, 0));
  const std::string frame = frame_mllp(kMessage);
  sender.sendBytes(frame.data(), static_cast<int>(frame.size()));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return entered; }));
  }

  // The handler is still held: only the limit can end the stop's wait.
  manager.stop_for_channel(7);
  EXPECT_FALSE(manager.is_listening(port));
  EXPECT_TRUE(has_line(manager.logs(), "Listener on 127.0.0.1:" + std::to_string(port) +
                                           " stopped with 1 message(s) still being handled"));
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  EXPECT_EQ(msa_field(test::receive_frames(sender, 1), 1), "AA");
}

TEST(ListenerLogTest, KeepsTheNewestLinesFirst) {
  ListenerLog log(3);
  for (const char* line : {"a", "b", "c", "d", "e"}) log.append(line);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"e", "d", "c"}));

  ListenerManager manager("127.0.0.1", nullptr);
  for (int i = 0; i < 300; ++i) manager.append_log("line " + std::to_string(i));
  const auto lines = manager.logs();
  ASSERT_EQ(lines.size(), 250u);
  EXPECT_EQ(lines.front(), "line 299");
  EXPECT_EQ(lines.back(), "line 50");
}

TEST(ListenerManagerTest, HandleInboundAndAuditWithoutCallbacks) {
  auto broadcaster = std::make_shared<platform::EventBroadcaster>();
  auto events = broadcaster->register_subscriber();
  ListenerManager manager("", broadcaster);
  EXPECT_NO_THROW(manager.audit("ANY", "nothing installed"));
  EXPECT_FALSE(manager.handle_inbound(hl7::read_received_text(kMessage), {"10.0.0.9", 4242}, 2575)
                   .has_value());
  const auto event = events->try_get();
  ASSERT_TRUE(event.has_value());
  OrderedJson expected;
  expected["type"] = "message_received";
  expected["source"] = "10.0.0.9:4242";
  expected["listener_port"] = 2575;
  expected["message_preview"] = kMessage;
  EXPECT_EQ(platform::to_json_text(**event), platform::to_json_text(expected));
  EXPECT_EQ(manager.logs()[0], "Received message on 2575 from 10.0.0.9:4242");
  // A blank default host normalises to 127.0.0.1.
  const int port = testing::reserved_port();
  ASSERT_TRUE(manager.start(port, "   ").first);
  EXPECT_EQ(manager.status()[0].host, "127.0.0.1");
}

}  // namespace
}  // namespace tavrin::engine
