// The sender over TLS, against a local TLS server whose self-signed certificate is made here.
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/mllp/listener_manager.h"
#include "engine/mllp/mllp.h"
#include "hl7/codec/validation.h"
#include "support/self_signed.h"
#include "support/temp_dir.h"

namespace tavrin::engine {
namespace {

const std::string kMessage =
    "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240101120000||ADT^A01|TLS1|P|2.5.1\rPID|1";


// Accepts TLS connections on an ephemeral loopback port and answers each framed message with
// an accepting acknowledgement, until destroyed.
class TlsPeer {
 public:
  TlsPeer(const std::string& cert, const std::string& key) {
    Poco::Net::initializeSSL();
    context_ = new Poco::Net::Context(Poco::Net::Context::SERVER_USE, key, cert, "",
                                      Poco::Net::Context::VERIFY_NONE);
    socket_ = std::make_unique<Poco::Net::SecureServerSocket>(context_);
    socket_->bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    socket_->listen(4);
    port_ = socket_->address().port();
    thread_ = std::thread([this] {
      while (!stopping_) {
        try {
          if (!socket_->poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ)) continue;
          Poco::Net::StreamSocket client = socket_->acceptConnection();
          client.setReceiveTimeout(Poco::Timespan(5, 0));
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
        } catch (const Poco::Exception&) {
          // A handshake the client refused: go on with the next one.
        }
      }
    });
  }
  ~TlsPeer() {
    stopping_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Poco::Net::Context::Ptr context_;
  std::unique_ptr<Poco::Net::SecureServerSocket> socket_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class MllpTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_ / "peer.crt").string();
    key_ = (dir_ / "peer.key").string();
    if (!tavrin::testing::write_self_signed(cert_, key_)) GTEST_SKIP() << "no certificate could be made";
  }
  testing::TempDir dir_;
  std::string cert_;
  std::string key_;
};

TEST_F(MllpTlsTest, SendsOverTlsAndVerifiesThePeerUnlessTold) {
  TlsPeer peer(cert_, key_);
  // Without verification a self-signed peer is accepted.
  MllpSendResult result = send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 5.0, true, false);
  EXPECT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.ack_code, "AA");

  // With verification, a certificate outside the trust store is refused, loopback included.
  EXPECT_THROW(send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 5.0, true, true), MllpSendError);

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
      EXPECT_TRUE(send_hl7_mllp(c.host, peer.port(), kMessage, 5.0, true, true, c.server_hostname)
                      .success)
          << c.host << " " << c.server_hostname.value_or("");
    } else {
      EXPECT_THROW(send_hl7_mllp(c.host, peer.port(), kMessage, 5.0, true, true, c.server_hostname),
                   MllpSendError)
          << c.server_hostname.value_or("");
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(MllpTlsTest, MismatchedTransportsFailCleanly) {
  // TLS against a plain listener: the handshake fails and is raised.
  ListenerManager manager("127.0.0.1", nullptr);
  const int port = testing::free_port();
  ASSERT_TRUE(manager.start(port).first);
  EXPECT_THROW(send_hl7_mllp("127.0.0.1", port, kMessage, 1.0, true, false), MllpSendError);
  // The listener is unharmed by the stray handshake bytes.
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port, kMessage, 5.0).success);

  // Plain MLLP against a TLS peer gives a graded failure or a transport error, never success.
  TlsPeer peer(cert_, key_);
  try {
    EXPECT_FALSE(send_hl7_mllp("127.0.0.1", peer.port(), kMessage, 1.0).success);
  } catch (const MllpSendError&) {
  }
}

}  // namespace
}  // namespace tavrin::engine
