/*
 * Drives the SAML sign-in without a running identity provider: response_xml writes a Response from
 * a ResponseSpec, the fixture's response() has xmlsec1 sign its assertion, and posted() wraps the
 * result in the form POST that saml_login_finish reads together with config_. SetUp makes two key
 * pairs and configures the certificate of the first, so signing with the second gives a
 * well-formed but foreign signature. The Host in posted() has to agree with kRoot, because the
 * expected audience and recipient are built from it. Without xmlsec1 the fixture's tests are
 * skipped.
 */
#include "web/identity/saml_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/self_signed.h"
#include "support/temp_dir.h"

namespace tavrin::web {
namespace {

using platform::Config;
namespace fs = std::filesystem;

constexpr const char* kXmlsec = "/usr/bin/xmlsec1";
constexpr const char* kIdp = "https://idp.example.test/saml";
constexpr const char* kRoot = "http://127.0.0.1:5003";
// The assertion consumer address, used as the Destination and default Recipient of a response and
// expected again in the metadata. Its path must match request.path in posted().
const std::string kAcs = std::string(kRoot) + "/api/auth/saml/acs";
const std::string kEntity = std::string(kRoot) + "/api/auth/saml/metadata";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An RSA key and a self-signed certificate for it, as PEM files; gives the certificate's text.
std::string make_signing_pair(const fs::path& cert_path, const fs::path& key_path) {
  // The key has to be RSA because kSignatureTemplate names rsa-sha256 as its signature method. The
  // check is EXPECT_TRUE since gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(tavrin::testing::write_self_signed(
      cert_path, key_path,
      {.common_name = "idp.example.test", .rsa = true, .tls_extensions = false}));
  return read_text(cert_path);
}

// Gives the current time plus an offset in the UTC form SAML uses, such as 2030-01-02T03:04:05Z; a
// negative offset gives a time in the past. gmtime_r keeps the machine's time zone out of it,
// which the literal Z relies on.
std::string saml_time(int64_t offset_seconds) {
  const std::time_t when = std::time(nullptr) + offset_seconds;
  std::tm tm{};
  gmtime_r(&when, &tm);
  // The formatted text takes 20 characters and a terminating null, so 32 bytes are enough.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// An unfilled signature: xmlsec1 computes the empty DigestValue and SignatureValue when it signs.
// The Reference URI must stay equal to the assertion's ID in response_xml, and the
// enveloped-signature transform leaves the signature itself out of the digest, which could not be
// computed otherwise.
constexpr const char* kSignatureTemplate =
    R"(<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo>)"
    R"(<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)"
    R"(<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>)"
    R"(<ds:Reference URI="#_assertion1"><ds:Transforms>)"
    R"(<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>)"
    R"(<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms>)"
    R"(<ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>)"
    R"(<ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>)"
    R"(<ds:SignatureValue></ds:SignatureValue></ds:Signature>)";

// The parts of a response that the tests vary. The defaults describe an assertion that is
// accepted, so a test that changes one field shows the effect of that field alone.
struct ResponseSpec {
  std::string audience = kEntity;
  std::string recipient = kAcs;
  // Seconds from now until the assertion ends; a negative value makes one that has already
  // expired. It sets NotOnOrAfter in both the subject confirmation and the conditions.
  int64_t valid_for = 600;
  std::string attributes =
      R"(<saml:Attribute Name="uid"><saml:AttributeValue>carol.w</saml:AttributeValue></saml:Attribute>)"
      R"(<saml:Attribute Name="displayName"><saml:AttributeValue>Carol W</saml:AttributeValue></saml:Attribute>)"
      R"(<saml:Attribute Name="mail"><saml:AttributeValue>carol@example.test</saml:AttributeValue></saml:Attribute>)"
      R"(<saml:Attribute Name="role"><saml:AttributeValue>Operator</saml:AttributeValue></saml:Attribute>)";
  // Decides whether the signature template is put into the assertion; response() also skips
  // xmlsec1 when this is false.
  bool signed_assertion = true;
};

// Builds the XML by joining strings, with no escaping, so the values in the spec must already be
// valid XML text; attributes is inserted as ready-made elements. The signature goes directly after
// the assertion's Issuer, where the SAML schema places it. NotBefore lies a minute back, so the
// assertion is already valid when it is posted.
std::string response_xml(const ResponseSpec& spec) {
  const std::string now = saml_time(0);
  const std::string later = saml_time(spec.valid_for);
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" )"
         R"(xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_response1" Version="2.0" )"
         R"(IssueInstant=")" +
         now + R"(" Destination=")" + kAcs +
         R"(">)"
         R"(<saml:Issuer>)" +
         std::string(kIdp) +
         R"(</saml:Issuer>)"
         R"(<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>)"
         R"(<saml:Assertion ID="_assertion1" Version="2.0" IssueInstant=")" +
         now +
         R"(">)"
         R"(<saml:Issuer>)" +
         std::string(kIdp) + R"(</saml:Issuer>)" +
         (spec.signed_assertion ? kSignatureTemplate : "") +
         R"(<saml:Subject><saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified">)"
         R"(name-id-42</saml:NameID><saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer">)"
         R"(<saml:SubjectConfirmationData NotOnOrAfter=")" +
         later + R"(" Recipient=")" + spec.recipient +
         R"("/></saml:SubjectConfirmation></saml:Subject>)"
         R"(<saml:Conditions NotBefore=")" +
         saml_time(-60) + R"(" NotOnOrAfter=")" + later +
         R"(">)"
         R"(<saml:AudienceRestriction><saml:Audience>)" +
         spec.audience +
         R"(</saml:Audience></saml:AudienceRestriction></saml:Conditions>)"
         R"(<saml:AuthnStatement AuthnInstant=")" +
         now +
         R"(" SessionIndex="_session1">)"
         R"(<saml:AuthnContext><saml:AuthnContextClassRef>)"
         R"(urn:oasis:names:tc:SAML:2.0:ac:classes:Password</saml:AuthnContextClassRef>)"
         R"(</saml:AuthnContext></saml:AuthnStatement>)"
         R"(<saml:AttributeStatement>)" +
         spec.attributes +
         R"(</saml:AttributeStatement>)"
         R"(</saml:Assertion></samlp:Response>)";
}

class SamlSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so nothing below is
    // attempted without the tool.
    if (!fs::exists(kXmlsec)) GTEST_SKIP() << "xmlsec1 is not installed";
    idp_cert_ = make_signing_pair(dir_ / "idp.pem", dir_ / "idp.key");
    // This pair is never put into the configuration. It signs the response that must fail against
    // the configured certificate.
    make_signing_pair(dir_ / "other.pem", dir_ / "other.key");
    config_ = tavrin::testing::test_settings(dir_.str());
    config_.set("SAML_ENABLED", true);
    config_.set("SAML_IDP_ENTITY_ID", kIdp);
    config_.set("SAML_IDP_SSO_URL", "https://idp.example.test/sso");
    config_.set("SAML_IDP_X509_CERT", idp_cert_);
    // The key is the bare lower-case group name, while the groups test sends
    // "cn=HL7-Admins,ou=groups" and still expects admin, so matching has to cope with both the
    // case and the directory form.
    config_.set("SAML_GROUP_ROLE_MAP", OrderedJson{{"hl7-admins", "admin"}});
  }

  // The response signed by the key `signer` names ("idp" or "other"), or unsigned.
  std::string response(const ResponseSpec& spec, const std::string& signer = "idp") {
    const fs::path in = dir_ / "response.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmlsec1 or read_text opens it.
    std::ofstream(in) << response_xml(spec);
    if (!spec.signed_assertion) return read_text(in);
    const fs::path out = dir_ / "signed.xml";
    // The --id-attr option tells xmlsec1 that the ID attribute of Assertion is an XML identifier.
    // Without a DTD it cannot know this, and the reference "#_assertion1" would not resolve. The
    // key and its certificate are passed as one comma-separated argument.
    tavrin::testing::ServerProcess sign(
        kXmlsec,
        {"--sign", "--privkey-pem",
         (dir_ / (signer + ".key")).string() + "," + (dir_ / (signer + ".pem")).string(),
         "--id-attr:ID", "urn:oasis:names:tc:SAML:2.0:assertion:Assertion", "--output",
         out.string(), in.string()},
        {});
    const auto result = sign.wait(std::chrono::minutes(2));
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    // The text is returned and not the path, because the next call overwrites the same two files.
    // This lets a test hold several responses at once.
    return read_text(out);
  }

  http::Request posted(const std::string& xml, const std::string& relay = "/messages") {
    http::Request request;
    request.method = "POST";
    request.path = "/api/auth/saml/acs";
    request.headers = {{"Host", "127.0.0.1:5003"},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    // Base64 text can contain "+", "/" and "=", and a form decoder turns a bare "+" into a space,
    // so the encoded response is URL-encoded as well.
    request.body = "SAMLResponse=" + http::url_encode(platform::base64_encode(xml)) +
                   "&RelayState=" + http::url_encode(relay);
    return request;
  }

  tavrin::testing::TempDir dir_;
  std::string idp_cert_;
  Config config_;
};

TEST_F(SamlSignIn, AGoodAssertionGivesTheIdentity) {
  const SignInOutcome outcome = saml_login_finish(posted(response({})), config_);
  ASSERT_TRUE(outcome.success) << outcome.error;
  const OrderedJson json = outcome.to_json();
  EXPECT_EQ(json["provider"], "saml");
  EXPECT_EQ(json["username"], "carol.w");
  EXPECT_EQ(json["display_name"], "Carol W");
  EXPECT_EQ(json["email"], "carol@example.test");
  // The assertion says "Operator"; the role comes out in lower case.
  EXPECT_EQ(json["role"], "operator");
  EXPECT_EQ(json["external_id"], "name-id-42");
  EXPECT_EQ(json["relay_state"], "/messages");
  // Attribute values are kept as lists, even where there is a single value.
  EXPECT_EQ(json["attributes"]["mail"], OrderedJson::array({"carol@example.test"}));
}

TEST_F(SamlSignIn, TheRoleMayComeFromTheGroups) {
  ResponseSpec spec;
  // Replaces the default attributes altogether, so there is no uid or role to read: the role has
  // to come from memberOf through SAML_GROUP_ROLE_MAP.
  spec.attributes =
      R"(<saml:Attribute Name="memberOf"><saml:AttributeValue>cn=Staff</saml:AttributeValue>)"
      R"(<saml:AttributeValue>cn=HL7-Admins,ou=groups</saml:AttributeValue></saml:Attribute>)";
  const SignInOutcome outcome =
      saml_login_finish(posted(response(spec), "https://evil.test/"), config_);
  ASSERT_TRUE(outcome.success) << outcome.error;
  EXPECT_EQ(outcome.identity.role, "admin");
  EXPECT_EQ(outcome.identity.groups.size(), 2u);
  // Without a user-name attribute the name id names the user.
  EXPECT_EQ(outcome.identity.username, "name-id-42");
  // The relay state posted above points to another site, so it is replaced by "/" while the
  // sign-in itself still succeeds.
  EXPECT_EQ(outcome.identity.relay_state, "/");
}

TEST_F(SamlSignIn, AssertionsNotSignedByTheIdentityProviderOrNotForUsAreRefused) {
  ResponseSpec unsigned_spec;
  unsigned_spec.signed_assertion = false;
  ResponseSpec audience;
  audience.audience = "https://other-sp.test/metadata";
  ResponseSpec recipient;
  recipient.recipient = "https://other-sp.test/acs";
  ResponseSpec expired;
  // Puts NotOnOrAfter ten minutes into the past.
  expired.valid_for = -600;
  // Each case pairs a response with part of the expected error, so a refusal for some unrelated
  // reason, such as a malformed document, does not pass as success.
  const struct {
    const char* name;
    std::string xml;
    const char* error;
  } cases[] = {
      {"unsigned", response(unsigned_spec), "The SAML assertion is not signed."},
      {"signed by another key", response({}, "other"),
       "signature does not verify with the identity provider's certificate"},
      {"another audience", response(audience), "audience is not this service provider"},
      {"another recipient", response(recipient), "recipient is not this service provider"},
      {"expired", response(expired), "expired"},
  };
  for (const auto& c : cases) {
    const SignInOutcome outcome = saml_login_finish(posted(c.xml), config_);
    EXPECT_FALSE(outcome.success) << c.name;
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << c.name << ": " << outcome.error;
  }
  // A signed assertion altered after signing.
  std::string altered = response({});
  // Both names have seven characters, so the document keeps its shape and length and just the
  // signed content differs. The first "carol.w" is the uid value; the mail address starts with
  // "carol@" and does not match.
  altered.replace(altered.find("carol.w"), 7, "admin00");
  EXPECT_FALSE(saml_login_finish(posted(altered), config_).success);
}

TEST_F(SamlSignIn, LoginUrlAndMetadata) {
  http::Request request;
  request.headers = {{"Host", "127.0.0.1:5003"}};
  const std::string url = saml_login_url(request, config_, "/channels");
  EXPECT_TRUE(url.starts_with("https://idp.example.test/sso?SAMLRequest=")) << url;
  EXPECT_NE(url.find("RelayState=%2Fchannels"), std::string::npos) << url;
  // The sign-in request goes out without a signature of its own.
  EXPECT_EQ(url.find("Signature="), std::string::npos);

  const std::string metadata = saml_metadata_xml(request, config_);
  EXPECT_NE(metadata.find("entityID=\"" + kEntity + "\""), std::string::npos);
  EXPECT_NE(metadata.find("Location=\"" + kAcs + "\""), std::string::npos);

  // The request is plain HTTP, so https is "off", and http_host keeps the port.
  const OrderedJson data = build_saml_request_data(request);
  EXPECT_EQ(data["https"], "off");
  EXPECT_EQ(data["http_host"], "127.0.0.1:5003");

  // The fixture is built anew for each test, so switching SAML off here does not reach the others.
  config_.set("SAML_ENABLED", false);
  EXPECT_THROW(saml_login_url(request, config_), SignInError);
  // The response is a good one, so the refusal comes from the switch and not from the assertion.
  EXPECT_EQ(saml_login_finish(posted(response({})), config_).error, kSamlNotConfigured);
}

}  // namespace
}  // namespace tavrin::web
