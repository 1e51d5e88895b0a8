// Notifications over TLS refuse a peer whose certificate the platform does not trust, before
// anything of the notification (or a login) is sent.
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "alert_fixture.h"
#include "support/self_signed.h"

namespace tavrin::engine::testing {
namespace {

// Accepts TLS connections on a loopback port and counts the bytes that arrive after a
// handshake; an SMTP greeting is sent first so that an implicit-TLS client would go on.
class UntrustedTlsPeer {
 public:
  UntrustedTlsPeer(const std::string& cert, const std::string& key) {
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
          const std::string greeting = "220 tls.test ESMTP\r\n";
          client.sendBytes(greeting.data(), static_cast<int>(greeting.size()));
          char chunk[4096];
          while (true) {
            const int n = client.receiveBytes(chunk, sizeof chunk);
            if (n <= 0) break;
            received_ += n;
          }
        } catch (...) {
          // A handshake the client refused: go on with the next one.
        }
      }
    });
  }
  ~UntrustedTlsPeer() {
    stopping_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  Poco::Net::Context::Ptr context_;
  std::unique_ptr<Poco::Net::SecureServerSocket> socket_;
  int port_ = 0;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

using AlertTls = AlertFixture;

TEST_F(AlertTls, UntrustedCertificatesStopWebhooksAndImplicitTlsMail) {
  const std::string cert = (dir_ / "peer.crt").string();
  const std::string key = (dir_ / "peer.key").string();
  ASSERT_TRUE(tavrin::testing::write_self_signed(cert, key));
  UntrustedTlsPeer peer(cert, key);

  configure(Json{{"SMTP_HOST", "127.0.0.1"},
                 {"SMTP_PORT", peer.port()},
                 {"SMTP_USE_SSL", true},
                 {"SMTP_FROM", "engine@example.test"},
                 {"SMTP_USERNAME", "u"},
                 {"SMTP_PASSWORD", "tls-secret"}});
  add_rule({{"notify_in_app", false},
            {"notify_webhook", true},
            {"webhook_url", "https://127.0.0.1:" + std::to_string(peer.port()) + "/hook"},
            {"notify_email", true},
            {"email_to", "a@example.test"}});
  EXPECT_NO_THROW(service().emit("FORWARD_FAILED", "Forward failed", "m", "error"));

  EXPECT_TRUE(audits("ALERT_WEBHOOK_SENT").empty());
  ASSERT_EQ(audits("ALERT_WEBHOOK_ERROR").size(), 1u);
  EXPECT_TRUE(audits("ALERT_EMAIL_SENT").empty());
  ASSERT_EQ(audits("ALERT_EMAIL_ERROR").size(), 1u);
  EXPECT_EQ(peer.received(), 0);
}

}  // namespace
}  // namespace tavrin::engine::testing
