#include "engine/monitoring/integration_diagnostics.h"

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>

#include <filesystem>

#include "engine/alerts/alert_peers.h"
#include "engine/delivery/delivery_peers.h"
#include "engine/mllp/mllp.h"
#include "engine/mllp/peers.h"
#include "hl7/codec/validation.h"
#include "platform/database.h"
#include "platform/repositories/audit_repository.h"
#include "platform/repositories/integration_profile_repository.h"
#include "support/database_fixture.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace tavrin::engine::testing {
namespace {

using platform::Json;
using platform::OrderedJson;

using tavrin::testing::refused_port;

// A listening socket that never accepts: connections complete in the kernel's backlog.
struct OpenPort {
  Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
  int port() const { return socket.address().port(); }
};

std::string ack_with_code(const std::string& code) {
  return "MSH|^~\\&|PEER|FAC|CHK|VARNEL|20260313090000||ACK^A19|A1|P|2.5.1\rMSA|" + code + "|CHK1";
}

class Diagnostics : public tavrin::testing::DatabaseFixture {
 protected:
  void SetUp() override { configure(Json::object()); }
  void configure(const Json& overrides) {
    config_ = data_settings(overrides);
    initialise_once();
    service_ = std::make_unique<IntegrationDiagnosticsService>(config_);
  }
  OrderedJson check(const OrderedJson& given) { return service_->run_check(given).to_json(); }

  std::unique_ptr<IntegrationDiagnosticsService> service_;
};

TEST_F(Diagnostics, ConfigurationDirectoriesProvidersAndSaml) {
  auto app = check(OrderedJson::object());
  EXPECT_EQ(app["type"], "app_config");
  EXPECT_EQ(app["status"], "warning");
  EXPECT_EQ(app["summary"], "SECRET_KEY is still default; Outbound host allowlist is empty");

  auto files = check({{"type", "FileSystem"}});
  EXPECT_EQ(files["status"], "passed");
  EXPECT_EQ(files["summary"],
            "Writable directories: DATA_DIR, INCOMING_DIR, OUTGOING_DIR, LOG_DIR, EXPORT_DIR");
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(config_->text("DATA_DIR")) / ".write-test"));

  auto providers = check({{"type", "auth_providers"}});
  EXPECT_EQ(providers["status"], "passed");
  EXPECT_EQ(providers["summary"], "local");

  auto saml = check({{"type", "saml"}, {"entity_id", "urn:idp"}});
  EXPECT_EQ(saml["status"], "warning");
  EXPECT_EQ(saml["summary"], "Missing SAML settings: sso_url, certificate");
  auto oidc = check({{"type", "oidc"}});
  EXPECT_EQ(oidc["status"], "warning");
  EXPECT_EQ(oidc["summary"], "OIDC discovery URL is not configured");
  EXPECT_EQ(check({{"type", "ldap"}})["summary"], "LDAP server URI is not configured");

  configure(Json{{"SECRET_KEY", "configured-key"},
                 {"ALLOWED_DESTINATION_HOSTS", Json::array({"127.0.0.1"})},
                 {"LDAP_ENABLED", true},
                 {"SAML_IDP_ENTITY_ID", "urn:idp"},
                 {"SAML_IDP_SSO_URL", "https://idp.test/sso"},
                 {"SAML_IDP_X509_CERT", "MIIB"}});
  std::filesystem::remove_all(config_->text("EXPORT_DIR"));
  app = check({{"type", "app_config"}});
  EXPECT_EQ(app["status"], "passed");
  EXPECT_EQ(app["summary"], "Application configuration looks healthy");
  files = check({{"type", "filesystem"}});
  EXPECT_EQ(files["status"], "warning");
  EXPECT_EQ(files["details"]["missing"], OrderedJson::array({"EXPORT_DIR"}));
  EXPECT_EQ(check({{"type", "auth_providers"}})["summary"], "local, ldap");
  EXPECT_EQ(check({{"type", "saml"}})["summary"], "SAML configuration present");
}

TEST_F(Diagnostics, UnknownTypesAndFailuresAreFailedResultsWithoutCredentials) {
  auto unknown = check({{"type", "Bogus"}, {"password", "hunter2"}});
  EXPECT_EQ(unknown["status"], "failed");
  EXPECT_EQ(unknown["summary"], "Unsupported check type: bogus");
  EXPECT_EQ(unknown["details"]["type"], "Bogus");
  EXPECT_EQ(unknown.dump().find("hunter2"), std::string::npos);

  auto refused = check({{"type", "tcp"},
                        {"host", "127.0.0.1"},
                        {"port", refused_port()},
                        {"api_token", "tok-secret"}});
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_NE(refused["summary"].get<std::string>().find("refused"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(refused.dump().find("tok-secret"), std::string::npos);
}

TEST_F(Diagnostics, SocketProbesAgainstLocalPeersAndAClosedPort) {
  OpenPort open;
  auto tcp = check({{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", std::to_string(open.port())}});
  EXPECT_EQ(tcp["status"], "passed");
  EXPECT_EQ(tcp["summary"],
            "TCP connection to 127.0.0.1:" + std::to_string(open.port()) + " succeeded");

  // Three attempts, each refused; the last failure is the check's error.
  auto closed =
      check({{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", refused_port()}, {"retries", 2}});
  EXPECT_EQ(closed["status"], "failed");

  SmtpSink sink;
  auto smtp = check({{"type", "smtp"}, {"host", "127.0.0.1"}, {"port", sink.port()}});
  EXPECT_EQ(smtp["status"], "passed");
  EXPECT_EQ(smtp["summary"], "SMTP port open on 127.0.0.1:" + std::to_string(sink.port()));
  configure(Json{{"SMTP_HOST", "127.0.0.1"}, {"SMTP_PORT", refused_port()}});
  EXPECT_EQ(check({{"type", "smtp"}})["status"], "failed");

  auto ldap =
      check({{"type", "ldap"}, {"uri", "ldaps://127.0.0.1:" + std::to_string(open.port())}});
  EXPECT_EQ(ldap["status"], "passed");
  EXPECT_EQ(ldap["details"]["port"], open.port());
  EXPECT_EQ(ldap["details"]["host"], "127.0.0.1");

  auto mllp_open = check(
      {{"type", "mllp"}, {"host", "127.0.0.1"}, {"port", open.port()}, {"connect_only", "yes"}});
  EXPECT_EQ(mllp_open["status"], "passed");
  EXPECT_EQ(mllp_open["summary"], "MLLP port open on 127.0.0.1:" + std::to_string(open.port()));
}

TEST_F(Diagnostics, MllpProbesAreGradedAndATimeOutIsAFailedCheck) {
  {
    test::OneShotPeer peer(frame_mllp(ack_with_code("AA")));
    auto sent = check({{"type", "mllp"}, {"host", "127.0.0.1"}, {"port", peer.port()}});
    EXPECT_EQ(sent["status"], "passed");
    EXPECT_EQ(sent["summary"], "MLLP probe completed");
    EXPECT_NE(peer.received().find("QRY^A19"), std::string::npos);
  }
  {
    test::OneShotPeer peer(frame_mllp(ack_with_code("AR")));
    auto rejected = check({{"type", "mllp"}, {"host", "127.0.0.1"}, {"port", peer.port()}});
    EXPECT_EQ(rejected["status"], "warning");
    EXPECT_EQ(rejected["details"]["ack_code"], "AR");
    EXPECT_EQ(rejected["details"]["success"], false);
  }
  // A peer that takes the message and never answers holds the check only for its time-out.
  TcpSink silent("\x1c", "", true);
  auto timed_out =
      check({{"type", "mllp"}, {"host", "127.0.0.1"}, {"port", silent.port()}, {"timeout", 1}});
  EXPECT_EQ(timed_out["status"], "failed");
  EXPECT_NE(timed_out["summary"].get<std::string>().find("Timed out"), std::string::npos)
      << timed_out.dump();
}

TEST_F(Diagnostics, HttpAndOidcChecksAgainstALocalServer) {
  HttpPeer peer([](http::RouteGroup& group, HttpPeer& self) {
    group.get("/ok", [&self](http::Request& request) {
      self.record(request);
      return http::Response::text("fine", 200);
    });
    group.get("/moved", [](http::Request&) {
      http::Response response = http::Response::text("", 302);
      response.headers.push_back({"Location", "/ok"});
      return response;
    });
    group.get("/missing", [](http::Request&) { return http::Response::text("no", 404); });
    group.get("/.well-known/openid-configuration", [](http::Request&) {
      return http::Response::json(OrderedJson{{"issuer", "https://idp.test"},
                                              {"authorization_endpoint", "https://idp.test/auth"},
                                              {"token_endpoint", "https://idp.test/token"}});
    });
    group.get("/partial", [](http::Request&) {
      return http::Response::json(OrderedJson{{"issuer", "https://idp.test"}});
    });
  });
  auto ok = check({{"type", "http"}, {"url", peer.url("/moved")}});
  EXPECT_EQ(ok["status"], "passed");
  EXPECT_EQ(ok["details"]["status_code"], 200);
  ASSERT_EQ(peer.calls().size(), 1u);
  EXPECT_EQ(peer.calls()[0].method, "GET");

  const std::string with_login =
      "http://probe:pa55word@127.0.0.1:" + std::to_string(peer.port()) + "/missing";
  auto missing = check({{"type", "http"}, {"url", with_login}, {"method", "get"}});
  EXPECT_EQ(missing["status"], "warning");
  EXPECT_EQ(missing["summary"].get<std::string>().rfind("HTTP 404 from http://", 0), 0u);
  EXPECT_EQ(missing.dump().find("pa55word"), std::string::npos) << missing.dump();

  EXPECT_EQ(check({{"type", "http"}, {"url", "ftp://127.0.0.1/x"}})["status"], "failed");
  EXPECT_EQ(check({{"type", "http"},
                   {"url", "http://127.0.0.1:" + std::to_string(refused_port())}})["status"],
            "failed");

  auto oidc =
      check({{"type", "oidc"}, {"discovery_url", peer.url("/.well-known/openid-configuration")}});
  EXPECT_EQ(oidc["status"], "passed");
  EXPECT_EQ(oidc["details"]["token_endpoint"], "https://idp.test/token");
  EXPECT_EQ(check({{"type", "oidc"}, {"discovery_url", peer.url("/partial")}})["status"],
            "warning");
  EXPECT_EQ(check({{"type", "oidc"}, {"discovery_url", peer.url("/ok")}})["status"], "failed");
  EXPECT_EQ(check({{"type", "oidc"}, {"discovery_url", peer.url("/missing")}})["status"], "failed");
}

TEST_F(Diagnostics, ProbesReachOnlyAllowedHosts) {
  OpenPort open;
  configure(Json{{"ALLOWED_DESTINATION_HOSTS", Json::array({"allowed.test"})}});
  const std::string refusal = "Outbound host '127.0.0.1' is not allowlisted.";
  const OrderedJson checks[] = {
      {{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", open.port()}},
      {{"type", "smtp"}, {"host", "127.0.0.1"}, {"port", open.port()}},
      {{"type", "ldap"}, {"uri", "ldap://127.0.0.1:" + std::to_string(open.port())}},
      {{"type", "mllp"}, {"host", "127.0.0.1"}, {"port", open.port()}},
      {{"type", "mllp"}, {"host", "127.0.0.1"}, {"port", open.port()}, {"connect_only", true}},
      {{"type", "http"}, {"url", "http://127.0.0.1:" + std::to_string(open.port()) + "/"}},
      {{"type", "oidc"},
       {"discovery_url", "http://127.0.0.1:" + std::to_string(open.port()) + "/"}},
  };
  for (const OrderedJson& given : checks) {
    const auto outcome = check(given);
    EXPECT_EQ(outcome["status"], "failed") << given.dump();
    EXPECT_EQ(outcome["summary"], refusal) << given.dump();
  }
  const auto quick =
      service_->run_quick_hl7_ack_test({{"host", "127.0.0.1"}, {"port", open.port()}});
  EXPECT_EQ(quick.status, "failed");
  EXPECT_EQ(quick.summary, refusal);
}

TEST_F(Diagnostics, ProfilesRunTheirChecksStoreTheRunAndAreGraded) {
  OpenPort open;
  const platform::IntegrationProfileRepository profiles(*config_);
  const int64_t mixed = profiles.create(
      OrderedJson{{"name", "Mixed"},
                  {"config_json",
                   {{"checks",
                     {{{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", open.port()}},
                      {{"type", "tcp"}, {"host", "127.0.0.1"}, {"port", refused_port()}}}}}}});
  const OrderedJson run = service_->run_profile(mixed);
  EXPECT_EQ(run["status"], "warning");
  EXPECT_EQ(run["summary"], "1 / 2 checks passed");
  ASSERT_EQ(run["results"].size(), 2u);
  EXPECT_EQ(run["profile"]["name"], "Mixed");
  const auto stored = profiles.list_runs(mixed);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], run["run_id"]);
  EXPECT_EQ(stored[0]["details_json"]["profile_name"], "Mixed");
  EXPECT_EQ(stored[0]["details_json"]["results"].size(), 2u);
  platform::AuditFilters filters;
  filters.action = "INTEGRATION_PROFILE_RUN";
  const auto audits = platform::AuditRepository(*config_).list(filters, -1).items;
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["details"], "Profile Mixed executed with status warning");

  const int64_t empty = profiles.create(OrderedJson{{"name", "Empty"}});
  EXPECT_EQ(service_->run_profile(empty)["summary"], "0 / 0 checks passed");
  EXPECT_EQ(service_->run_profile(empty)["status"], "passed");
  // The seeded profile checks the local deployment.
  for (const auto& profile : profiles.list()) {
    if (profile["name"] != "Local deployment health") continue;
    EXPECT_EQ(service_->run_profile(profile["id"].get<int64_t>())["status"], "passed");
  }
  EXPECT_THROW(service_->run_profile(empty + 100), IntegrationProfileNotFound);
}

TEST_F(Diagnostics, TheQuickTestGradesThePeersReply) {
  struct Case {
    std::string reply;
    bool success;
    const char* status;
    const char* code;
    const char* ack_code;
  };
  const Case cases[] = {
      {frame_mllp(ack_with_code("AA")), true, "passed", "accepted", "AA"},
      {frame_mllp(ack_with_code("AE")), false, "warning", "rejected", "AE"},
      {frame_mllp(ack_with_code("AR")), false, "warning", "rejected", "AR"},
      {frame_mllp(ack_with_code("XX")), false, "warning", "framing_problem", "XX"},
      {"garbage without a frame", false, "warning", "framing_problem", ""},
  };
  for (const Case& c : cases) {
    test::OneShotPeer peer(c.reply);
    const std::string where = "127.0.0.1:" + std::to_string(peer.port());
    const auto result = service_->run_quick_hl7_ack_test(
        {{"host", " 127.0.0.1 "}, {"port", std::to_string(peer.port())}, {"controlId", "CTL-1"}});
    EXPECT_EQ(result.success, c.success) << c.code;
    EXPECT_EQ(result.status, c.status) << c.code;
    EXPECT_EQ(result.result_code, c.code) << c.code;
    EXPECT_EQ(result.ack_code, c.ack_code) << c.code;
    EXPECT_EQ(result.mode, "real_socket");
    EXPECT_EQ(result.endpoint, where);
    EXPECT_TRUE(result.round_trip_ms.has_value());
    if (std::string(c.ack_code).empty()) {
      EXPECT_EQ(result.summary, "Connected to " + where + ", but no framed ACK code was returned.");
    } else {
      EXPECT_EQ(result.summary,
                "Connected to " + where + " and received ACK code " + c.ack_code + ".");
    }
    // The default message carries the control id.
    EXPECT_NE(peer.received().find("|ADT^A01|CTL-1|T|2.5.1\r"), std::string::npos) << c.code;
    const OrderedJson json = result.to_json();
    EXPECT_EQ(json["resultCode"], c.code);
    EXPECT_EQ(json["evidence"]["controlId"], "CTL-1");
    EXPECT_EQ(json["evidence"]["persistence"], "not persisted");
    ASSERT_EQ(json["steps"].size(), 3u);
    EXPECT_EQ(json["steps"][0]["label"], "Connected");
  }
}

TEST_F(Diagnostics, TheQuickTestResolvesItsRequestAndReportsTransportFailures) {
  // The local acknowledgement opens no socket and answers the default message.
  const auto local = service_->run_quick_hl7_ack_test({{"role", " Receiver "}});
  EXPECT_TRUE(local.success);
  EXPECT_EQ(local.result_code, "local_ack_generated");
  EXPECT_EQ(local.role, "ack-generator");
  EXPECT_EQ(local.mode, "local_ack_generation");
  EXPECT_EQ(local.ack_code, "AA");
  EXPECT_EQ(local.control_id.rfind("QACK", 0), 0u);
  EXPECT_NE(local.ack.find("MSA|AA|" + local.control_id), std::string::npos) << local.ack;
  EXPECT_EQ(local.tested_at.size(), 20u);
  EXPECT_EQ(local.tested_at.back(), 'Z');

  struct Case {
    OrderedJson request;
    const char* code;
    std::string summary;
  };
  const int port = refused_port();
  const Case cases[] = {
      {{{"protocol", "http"}, {"host", "127.0.0.1"}, {"port", port}},
       "framing_problem",
       "Quick ACK Test currently supports HL7 v2 over MLLP framing only."},
      {{{"host", "127.0.0.1"}},
       "invalid_request",
       "Host and port are required for a sender/client ACK exchange."},
      {{{"host", "127.0.0.1"}, {"port", "abc"}},
       "invalid_request",
       "Invalid host or port for 127.0.0.1:abc."},
      {{{"host", "127.0.0.1"}, {"port", port}},
       "refused",
       "Connection to 127.0.0.1:" + std::to_string(port) + " was refused."},
  };
  for (const Case& c : cases) {
    const auto result = service_->run_quick_hl7_ack_test(c.request);
    EXPECT_EQ(result.status, "failed") << c.code;
    EXPECT_EQ(result.result_code, c.code) << c.code;
    EXPECT_EQ(result.summary, c.summary) << c.code;
    EXPECT_FALSE(result.steps.empty());
    EXPECT_EQ(result.steps[0].status, "blocked");
  }

  // Time-outs: clamped to 1..120; 0 or absent take the default; words take 10.
  configure(Json{{"DEFAULT_TIMEOUT_SECONDS", 7}});
  const std::pair<OrderedJson, int64_t> timeouts[] = {
      {{{"timeout", 500}}, 120},      {{{"timeout", 0}}, 7},       {OrderedJson::object(), 7},
      {{{"timeoutSeconds", "3"}}, 3}, {{{"timeout", "soon"}}, 10}, {{{"timeout", -4}}, 1},
  };
  for (const auto& [request, expected] : timeouts) {
    OrderedJson asked = request;
    asked["role"] = "local-ack";
    EXPECT_EQ(service_->run_quick_hl7_ack_test(asked).timeout_seconds, expected) << request.dump();
  }
  const auto long_id = service_->run_quick_hl7_ack_test(
      {{"role", "ack_generator"}, {"testControlId", std::string(100, 'C')}});
  EXPECT_EQ(long_id.control_id, std::string(80, 'C'));
}

}  // namespace
}  // namespace tavrin::engine::testing
