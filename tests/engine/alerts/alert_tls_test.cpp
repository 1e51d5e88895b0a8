// Notifications over TLS refuse a peer whose certificate the platform does not trust, before
// anything of the notification (or a login) is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "alert_fixture.h"
#include "support/self_signed.h"
#include "support/tls_peer.h"

namespace tavrin::engine::testing {
namespace {

// Counts the bytes that arrive after a handshake; an SMTP greeting is sent first so that an
// implicit-TLS client would go on.
class UntrustedTlsPeer {
 public:
  UntrustedTlsPeer(const std::string& cert, const std::string& key)
      : server_(cert, key, [this](Poco::Net::StreamSocket& client) {
          const std::string greeting = "220 tls.test ESMTP\r\n";
          client.sendBytes(greeting.data(), static_cast<int>(greeting.size()));
          char chunk[4096];
          while (true) {
            const int n = client.receiveBytes(chunk, sizeof chunk);
            if (n <= 0) break;
            received_ += n;
          }
        }) {}
  int port() const { return server_.port(); }
  int received() const { return received_.load(); }

 private:
  std::atomic<int> received_{0};
  tavrin::testing::LoopbackTlsServer server_;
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
