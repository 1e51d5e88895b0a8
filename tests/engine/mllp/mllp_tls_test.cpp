// The sender over TLS, against a local TLS server whose self-signed certificate is made here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/mllp/listener_manager.h"
#include "engine/mllp/mllp.h"
#include "hl7/codec/validation.h"
#include "support/ports.h"
#include "support/self_signed.h"
#include "support/temp_dir.h"
#include "support/tls_peer.h"

namespace tavrin::engine {
namespace {

const std::string kMessage =
    "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240101120000||ADT^A01|TLS1|P|2.5.1\rPID|1";

// Answers each framed message with an accepting acknowledgement, one message per connection.
class TlsPeer {
 public:
  TlsPeer(const std::string& cert, const std::string& key)
      : server_(cert, key, [](Poco::Net::StreamSocket& client) {
          std::string buffer;
          char chunk[4096];
          while (buffer.find('\x1c') == std::string::npos) {
            const int n = client.receiveBytes(chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
          }
          const std::string reply = frame_mllp(hl7::build_ack(unwrap_mllp(buffer)));
          client.sendBytes(reply.data(), static_cast<int>(reply.size()));
          client.close();
        }) {}
  int port() const { return server_.port(); }

 private:
  tavrin::testing::LoopbackTlsServer server_;
};

class MllpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_ / "peer.crt").string();
    key_ = (dir_ / "peer.key").string();
    if (!tavrin::testing::write_self_signed(cert_, key_))
      GTEST_SKIP() << "no certificate could be made";
  }
  testing::TempDir dir_;
  std::string cert_;
  std::string key_;
};

TEST_F(MllpTlsTest, SendsOverTlsAndVerifiesThePeerUnlessTold) {
  TlsPeer peer(cert_, key_);
  // Without verification a self-signed peer is accepted.
  MllpSendResult result = send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 30.0, true, false);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.ack_code, "AA");

  // With verification, a certificate outside the trust store is refused, loopback included.
  EXPECT_THROW(send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 30.0, true, true), MllpSendError);

  // Trusted (the default trust store honours SSL_CERT_FILE), the names decide.
  ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);
  struct Case {
    const char* host;
    std::optional<std::string> server_hostname;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, true},
      {"localhost", std::nullopt, true},
      {"127.0.0.1", std::string("localhost"), true},
      {"127.0.0.1", std::string("other.example"), false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_TRUE(
          send_hl7_mllp(c.host, peer.port(), kMessage, 30.0, true, true, c.server_hostname).success)
          << c.host << " " << c.server_hostname.value_or("");
    } else {
      EXPECT_THROW(
          send_hl7_mllp(c.host, peer.port(), kMessage, 30.0, true, true, c.server_hostname),
          MllpSendError)
          << c.server_hostname.value_or("");
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(MllpTlsTest, MismatchedTransportsFailCleanly) {
  // TLS against a plain listener: the handshake fails and is raised.
  ListenerManager manager("127.0.0.1", nullptr);
  const int port = testing::reserved_port();
  ASSERT_TRUE(manager.start(port).first);
  EXPECT_THROW(send_hl7_mllp("127.0.0.1", port, kMessage, 1.0, true, false), MllpSendError);
  // The listener is unharmed by the stray handshake bytes.
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port, kMessage, 30.0).success);

  // Plain MLLP against a TLS peer gives a graded failure or a transport error, never success.
  TlsPeer peer(cert_, key_);
  try {
    EXPECT_FALSE(send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 1.0).success);
  } catch (const MllpSendError&) {
  }
}

}  // namespace
}  // namespace tavrin::engine
