/*
 * Runs LDAP sign-in against a real slapd process shared by the suite, and checks value escaping
 * without a server. Each sign-in test starts from settings that permit plain binds, then picks a
 * route: a DN template to bind directly as the user, or use_search() for a service bind, a search
 * and a bind as the entry found. Refusals are told apart by the error text in the returned
 * outcome.
 */
#include "web/identity/ldap_provider.h"

#include <gtest/gtest.h>

#include <memory>

#include "slapd_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::web {
namespace {

using platform::Config;
using testing::SlapdServer;

// The server is static and lasts for the suite, while config_ and dir_ are made anew for each
// test, so a setting changed in one does not reach the next.
class LdapSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without slapd the pointer stays null, which SetUp turns into a skip.
    if (SlapdServer::available()) server_ = std::make_unique<SlapdServer>(true);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the lines below never use a null server_.
    if (!server_) GTEST_SKIP() << "slapd is not installed";
    config_ = tavrin::testing::test_settings(dir_.str());
    config_.set("LDAP_ENABLED", true);
    config_.set("LDAP_SERVER_URI", server_->uri());
    config_.set("LDAP_ALLOW_PLAIN_BIND", true);
    config_.set("LDAP_GROUP_ATTR", "businessCategory");
    config_.set("LDAP_GROUP_ROLE_MAP", OrderedJson{{"hl7-admins", "admin"}});
  }

  void use_search() {
    config_.set("LDAP_BASE_DN", SlapdServer::kBaseDn);
    config_.set("LDAP_BIND_DN", SlapdServer::kServiceDn);
    config_.set("LDAP_BIND_PASSWORD", SlapdServer::kServicePassword);
    config_.set("LDAP_SEARCH_FILTER", "(uid={username})");
  }

  static std::unique_ptr<SlapdServer> server_;
  tavrin::testing::TempDir dir_;
  Config config_;
};

std::unique_ptr<SlapdServer> LdapSignIn::server_;

TEST_F(LdapSignIn, DirectBindReadsAttributesFromTheUsersOwnEntry) {
  config_.set("LDAP_USER_DN_TEMPLATE", "uid={username},ou=people,dc=example,dc=test");
  // A search base is configured too; its root entry must not stand in for the user's.
  config_.set("LDAP_BASE_DN", SlapdServer::kBaseDn);
  const SignInOutcome outcome = authenticate_ldap(config_, "john", "john-pass");
  ASSERT_TRUE(outcome.success) << outcome.error;
  const ExternalIdentity& id = outcome.identity;
  EXPECT_EQ(id.provider, "ldap");
  EXPECT_EQ(id.username, "john");
  EXPECT_EQ(id.display_name, "John Smith");
  EXPECT_EQ(id.email, "john@example.test");
  EXPECT_EQ(id.groups.size(), 2u);
  EXPECT_EQ(id.role, "admin");
  EXPECT_EQ(id.external_id.value_or(""), "uid=john,ou=people,dc=example,dc=test");
}

TEST_F(LdapSignIn, SearchThenBindWithTheRoleAttribute) {
  use_search();
  config_.set("LDAP_ROLE_ATTR", "employeeType");
  const SignInOutcome outcome = authenticate_ldap(config_, "mary", "mary-pass");
  ASSERT_TRUE(outcome.success) << outcome.error;
  // The group map can only give admin, so operator must have come from employeeType.
  EXPECT_EQ(outcome.identity.role, "operator");
  EXPECT_EQ(outcome.identity.display_name, "mary");  // no displayName: the user name
  EXPECT_EQ(outcome.identity.email, "mary@example.test");
  EXPECT_EQ(outcome.identity.external_id.value_or(""), "uid=mary,ou=people,dc=example,dc=test");
  EXPECT_EQ(outcome.to_json()["provider"], "ldap");
}

TEST_F(LdapSignIn, RefusalsAndUnknownUsers) {
  use_search();
  EXPECT_EQ(authenticate_ldap(config_, "john", "wrong").error, "Invalid credentials");
  EXPECT_EQ(authenticate_ldap(config_, "nobody", "x").error, kLdapUserNotFound);
  const OrderedJson record = authenticate_ldap(config_, "nobody", "x").to_json();
  EXPECT_EQ(record, (OrderedJson{{"success", false}, {"error", kLdapUserNotFound}}));
  // Now the service account's own password is wrong; john's is right, yet the sign-in fails with
  // the same text as a wrong user password.
  config_.set("LDAP_BIND_PASSWORD", "wrong");
  EXPECT_EQ(authenticate_ldap(config_, "john", "john-pass").error, "Invalid credentials");
}

TEST_F(LdapSignIn, FilterAndDnCharactersNeverReachTheServer) {
  // "*" would match every entry and "," would change the DN; cleaning removes them.
  use_search();
  EXPECT_EQ(authenticate_ldap(config_, "j*o(h,n", "john-pass").identity.username, "john");
  // Cleaning leaves nothing of "*", and an empty name counts as missing credentials, not as an
  // unknown user.
  EXPECT_EQ(authenticate_ldap(config_, "*", "john-pass").error, kLdapCredentialsRequired);
  config_.set("LDAP_USER_DN_TEMPLATE", "uid={username},ou=people,dc=example,dc=test");
  const SignInOutcome direct = authenticate_ldap(config_, "jo)hn,ou=x", "john-pass");
  EXPECT_FALSE(direct.success);  // "johnoux" is nobody
  EXPECT_TRUE(authenticate_ldap(config_, "(john)", "john-pass").success);
}

TEST_F(LdapSignIn, PreconditionsComeBeforeAnyConnection) {
  config_.set("LDAP_USER_DN_TEMPLATE", "uid={username},ou=people,dc=example,dc=test");
  EXPECT_EQ(authenticate_ldap(config_, "john", "").error, kLdapCredentialsRequired);
  config_.set("LDAP_ALLOW_PLAIN_BIND", false);
  EXPECT_EQ(authenticate_ldap(config_, "john", "john-pass").error, kLdapPlainBindRefused);
  // Plain binds are still forbidden here, so getting kLdapDisabled shows that the enabled switch
  // is tested before the bind rule.
  config_.set("LDAP_ENABLED", false);
  EXPECT_EQ(authenticate_ldap(config_, "john", "john-pass").error, kLdapDisabled);
}

TEST_F(LdapSignIn, StartTlsVerifiesTheServerCertificate) {
  // With plain binds off, the success at the end can only have come through StartTLS.
  config_.set("LDAP_ALLOW_PLAIN_BIND", false);
  config_.set("LDAP_START_TLS", true);
  config_.set("LDAP_USER_DN_TEMPLATE", "uid={username},ou=people,dc=example,dc=test");
  // Not signed by an authority this machine trusts: refused before any bind.
  const SignInOutcome untrusted = authenticate_ldap(config_, "john", "john-pass");
  EXPECT_FALSE(untrusted.success);
  EXPECT_TRUE(untrusted.error.starts_with("StartTLS failed")) << untrusted.error;
  config_.set("LDAP_CA_CERT_FILE", server_->certificate_file());
  const SignInOutcome trusted = authenticate_ldap(config_, "john", "john-pass");
  ASSERT_TRUE(trusted.success) << trusted.error;
  EXPECT_EQ(trusted.identity.email, "john@example.test");
}

// Filter escaping writes a backslash and two hex digits, so * (0x2a) becomes \2a; DN escaping puts
// a backslash before the character itself. Parentheses and * change only in filters, comma and
// plus only in DNs, a backslash in both.
TEST(LdapEscaping, FilterAndDnValues) {
  // A leading # and a space at either end are special only in a DN: "#lead " stays as it is for a
  // filter, but both its ends are escaped for a DN.
  const struct {
    const char* in;
    const char* filter;
    const char* dn;
  } cases[] = {
      {"plain.user@x", "plain.user@x", "plain.user@x"},
      {"a*b", "a\\2ab", "a*b"},
      {"(x)", "\\28x\\29", "(x)"},
      {"back\\slash", "back\\5cslash", "back\\\\slash"},
      {"a,b+c=d;e<f>\"", "a,b+c=d;e<f>\"", "a\\,b\\+c\\=d\\;e\\<f\\>\\\""},
      {"#lead ", "#lead ", "\\#lead\\ "},
      {" x", " x", "\\ x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_ldap_filter_value(c.in), c.filter) << c.in;
    EXPECT_EQ(escape_ldap_dn_value(c.in), c.dn) << c.in;
  }
  // The length is given because a C string would end at the NUL; the byte must come out as \00 and
  // not cut the value to "a".
  EXPECT_EQ(escape_ldap_filter_value(std::string_view("a\0b", 3)), "a\\00b");
}

}  // namespace
}  // namespace tavrin::web
