/*
 * Runs SAML sign-in as a service provider on top of lasso, libxml2 and xmlsec. Configuration and
 * the request become settings, from which metadata for both sides is generated and handed to the
 * toolkit. Sign-in starts with a redirect URL; the posted answer then passes a separate XML and
 * signature check, the toolkit's processing, and the audience, recipient and time checks, in that
 * order. Attributes and the name ID are filled only when no error was recorded, and are then
 * mapped to an identity. Settings and toolkit objects are built per request; the only static state
 * is the flag for the toolkit's initialization.
 */
#include "web/identity/saml_provider.h"

// libxml2 first: lasso's headers include it inside their C linkage block, which its C++ parts
// (through ICU) do not survive.
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
// clang-format off
#include <lasso/lasso.h>
#include <lasso/xml/misc_text_node.h>
#include <lasso/xml/saml-2.0/saml2_assertion.h>
#include <lasso/xml/saml-2.0/saml2_attribute.h>
#include <lasso/xml/saml-2.0/saml2_attribute_statement.h>
#include <lasso/xml/saml-2.0/saml2_attribute_value.h>
#include <lasso/xml/saml-2.0/saml2_audience_restriction.h>
#include <lasso/xml/saml-2.0/saml2_conditions.h>
#include <lasso/xml/saml-2.0/saml2_name_id.h>
#include <lasso/xml/saml-2.0/saml2_subject.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation_data.h>
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_name_id_policy.h>
#include <lasso/xml/saml-2.0/samlp2_response.h>
// clang-format on
#include <xmlsec/openssl/app.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/crypto.h"
#include "platform/http/form.h"
#include "platform/json_values.h"
#include "platform/text.h"
#include "web/markup.h"

namespace tavrin::web {

namespace {

using platform::Config;

// Elements are matched by namespace URI and not by prefix, so a response may bind whatever prefix
// it likes to these namespaces.
constexpr const char* kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr const char* kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
// Clock difference tolerated between this machine and the identity provider.
constexpr int64_t kLeewaySeconds = 120;

// Callable from concurrent requests: call_once lets one thread initialize while the others wait.
// It also sets up xmlsec, which the signature check uses directly, so it has to run before either
// library is used.
void initialize_lasso_once() {
  static std::once_flag once;
  std::call_once(once, [] { lasso_init(); });
}

// The base64 body of a PEM certificate (or the text itself when it has no PEM lines), without
// white space.
std::string certificate_body(std::string_view pem) {
  std::string body;
  for (const auto& line : platform::split(std::string(pem), '\n')) {
    const std::string trimmed = platform::trim(line);
    // Drops the BEGIN and END lines. A text without them passes through whole, so configuration
    // may hold either form. The text is expected to hold one certificate, because the bodies of
    // several would be joined.
    if (trimmed.starts_with("-----")) continue;
    body += trimmed;
  }
  // Trimming only cleaned the ends of each line; this pass also removes blanks inside a line, so
  // "MIID AbCd" becomes "MIIDAbCd".
  std::string compact;
  for (const char c : body) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  }
  return compact;
}

// A certificate in PEM form, as the toolkit reads it.
std::string certificate_pem(std::string_view text) {
  const std::string body = certificate_body(text);
  // An empty text stays empty instead of becoming a PEM frame around nothing; callers test for
  // that to pass no certificate or to refuse the signature.
  if (body.empty()) return "";
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters: a body of 130 gives lines of 64, 64 and 2.
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// Metadata carries the bare base64 body, so the certificate is stripped of its PEM lines here
// whichever form the setting has.
std::string key_descriptor(std::string_view use, std::string_view cert) {
  return "    <md:KeyDescriptor use=\"" + std::string(use) +
         "\"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + certificate_body(cert) +
         "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>\n";
}

// The toolkit learns about a provider from a metadata document, so one is written from the
// settings. The elements follow the order of the SAML metadata schema: keys, logout service,
// sign-on service. Keys and logout appear only when configured, the sign-on service is written
// unconditionally. Values are escaped because a URL query such as "?a=1&b=2" would otherwise break
// the XML.
std::string identity_provider_metadata(const SamlSettings& settings) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" entityID=\"" +
      escape_markup(settings.idp.entity_id, Markup::xml) +
      "\">\n  <md:IDPSSODescriptor WantAuthnRequestsSigned=\"false\" "
      "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n";
  if (!settings.idp.x509_cert.empty()) xml += key_descriptor("signing", settings.idp.x509_cert);
  if (!settings.idp.slo_url.empty()) {
    xml += "    <md:SingleLogoutService Binding=\"" +
           escape_markup(settings.idp.slo_binding, Markup::xml) + "\" Location=\"" +
           escape_markup(settings.idp.slo_url, Markup::xml) + "\"/>\n";
  }
  xml += "    <md:SingleSignOnService Binding=\"" +
         escape_markup(settings.idp.sso_binding, Markup::xml) + "\" Location=\"" +
         escape_markup(settings.idp.sso_url, Markup::xml) + "\"/>\n";
  return xml + "  </md:IDPSSODescriptor>\n</md:EntityDescriptor>\n";
}

// The toolkit's view of this service provider and its identity provider.
struct LassoServerDeleter {
  // Lasso objects are GObjects: they are released by dropping the reference their constructor
  // returned, not with delete.
  void operator()(LassoServer* server) const { g_object_unref(server); }
};
using ServerPtr = std::unique_ptr<LassoServer, LassoServerDeleter>;
struct LassoLoginDeleter {
  void operator()(LassoLogin* login) const { g_object_unref(login); }
};
using LoginPtr = std::unique_ptr<LassoLogin, LassoLoginDeleter>;

// Returns null when the toolkit refuses the metadata, key or certificate, and leaves the reaction
// to the caller: toolkit_server throws, saml_metadata_xml records an error. An empty key or
// certificate is passed as null, meaning none is given.
ServerPtr service_provider_server(const SamlSettings& settings) {
  initialize_lasso_once();
  const std::string metadata = service_provider_metadata(settings);
  const std::string cert = certificate_pem(settings.sp.x509_cert);
  ServerPtr server(lasso_server_new_from_buffers(
      metadata.c_str(), settings.sp.private_key.empty() ? nullptr : settings.sp.private_key.c_str(),
      nullptr, cert.empty() ? nullptr : cert.c_str()));
  return server;
}

// Both sides are needed to build a request or read a response: this service provider as the
// server, the identity provider as its peer. Throws SignInError when either is refused, so the
// returned pointer is not null.
ServerPtr toolkit_server(const SamlSettings& settings) {
  ServerPtr server = service_provider_server(settings);
  if (!server) throw SignInError("Invalid SAML settings: the service provider was refused.");
  const std::string metadata = identity_provider_metadata(settings);
  const std::string cert = certificate_pem(settings.idp.x509_cert);
  // The peer is registered under the entity ID in its generated metadata, the same value login()
  // later names as the target of its request.
  const int rc =
      lasso_server_add_provider_from_buffer(server.get(), LASSO_PROVIDER_ROLE_IDP, metadata.c_str(),
                                            cert.empty() ? nullptr : cert.c_str(), nullptr);
  if (rc != 0) {
    throw SignInError(std::string("Invalid SAML settings: the identity provider was refused (") +
                      lasso_strerror(rc) + ").");
  }
  return server;
}

// Reads a SAML time as seconds since 1970 in UTC: "1970-01-02T00:00:10Z" gives 86410. What follows
// the seconds, such as a fraction or the "Z", is not read. A null text, or one with fewer than six
// numbers, gives no value.
std::optional<int64_t> parse_saml_time(const char* text) {
  if (!text) return std::nullopt;
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) !=
      6) {
    return std::nullopt;
  }
  // The tm structure counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Visits the node, its following siblings and everything below them in document order. The
// pointers belong to the document and are valid only while it lives.
void collect_assertions(xmlNode* node, std::vector<xmlNode*>& found) {
  for (xmlNode* child = node; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    // Encrypted assertions are counted too, so a plain one next to an encrypted one makes two and
    // fails the caller's check for exactly one.
    if (child->ns && xmlStrcmp(child->ns->href, BAD_CAST kAssertionNs) == 0 &&
        (xmlStrcmp(child->name, BAD_CAST "Assertion") == 0 ||
         xmlStrcmp(child->name, BAD_CAST "EncryptedAssertion") == 0)) {
      found.push_back(child);
    }
    // Descends into matches as well, so an assertion nested inside another is also counted.
    collect_assertions(child->children, found);
  }
}

// Looks one level down only and returns the first match. A signature deeper inside the assertion
// is therefore not taken for the assertion's own.
xmlNode* direct_child(xmlNode* node, const char* name, const char* ns) {
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && child->ns &&
        xmlStrcmp(child->name, BAD_CAST name) == 0 &&
        xmlStrcmp(child->ns->href, BAD_CAST ns) == 0) {
      return child;
    }
  }
  return nullptr;
}

// Whether `signature` verifies with the certificate and signs exactly `assertion` (one reference,
// to the assertion's own ID), so a signature over another element does not stand in for it.
bool signature_covers(xmlDoc* doc, xmlNode* assertion, xmlNode* signature,
                      const std::string& certificate) {
  // Without an ID there is nothing a reference could be compared with, so the signature is
  // refused.
  xmlAttr* id_attr = xmlHasProp(assertion, BAD_CAST "ID");
  if (!id_attr) return false;
  xmlChar* id_value = xmlNodeListGetString(doc, id_attr->children, 1);
  if (!id_value) return false;
  const std::string id = reinterpret_cast<const char*>(id_value);
  // With no document type, libxml2 does not know that this attribute is an identifier. Registering
  // it lets xmlsec resolve a reference like "#_a1" to the assertion. The registration keeps its
  // own copy of the value, so the string can be freed next.
  xmlAddID(nullptr, doc, id_value, id_attr);
  xmlFree(id_value);
  const std::string pem = certificate_pem(certificate);
  if (pem.empty()) return false;
  xmlSecKeyPtr key = xmlSecOpenSSLAppKeyLoadMemory(
      reinterpret_cast<const xmlSecByte*>(pem.data()), static_cast<xmlSecSize>(pem.size()),
      xmlSecKeyDataFormatCertPem, nullptr, nullptr, nullptr);
  if (!key) return false;
  xmlSecDSigCtxPtr context = xmlSecDSigCtxCreate(nullptr);
  if (!context) {
    // The context does not own the key yet, so this path has to destroy it itself.
    xmlSecKeyDestroy(key);
    return false;
  }
  context->signKey = key;  // owned by the context from here on
  // Allows only references into this document, so verifying does not load a file or a network
  // resource that the signature names.
  context->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // A return value of zero or more only says that processing finished; the verdict is in the
  // status. The reference count is checked here so that reading item 0 below is meaningful.
  bool covered = xmlSecDSigCtxVerify(context, signature) >= 0 &&
                 context->status == xmlSecDSigStatusSucceeded &&
                 xmlSecPtrListGetSize(&context->signedInfoReferences) == 1;
  if (covered) {
    auto* reference = static_cast<xmlSecDSigReferenceCtxPtr>(
        xmlSecPtrListGetItem(&context->signedInfoReferences, 0));
    // For the ID "_a1" only the URI "#_a1" is accepted. An empty URI, which means the whole
    // document, or the ID of another element is refused even though the signature itself verified.
    covered = reference && reference->uri &&
              std::string(reinterpret_cast<const char*>(reference->uri)) == "#" + id;
  }
  // Also destroys the key the context took over. The result was computed before this, since the
  // reference data goes with the context.
  xmlSecDSigCtxDestroy(context);
  return covered;
}

// The response's shape and its assertion's signature: no document type (no entity tricks),
// exactly one assertion, and that assertion signed by the identity provider's certificate. A
// signature over the response alone does not stand in for the assertion's own.
std::optional<std::string> assertion_signature_error(const std::string& xml,
                                                     const std::string& certificate) {
  // This check runs before any toolkit server is built for the response, so it cannot rely on that
  // step to have initialized the libraries.
  initialize_lasso_once();
  // XML_PARSE_NONET keeps the parser from fetching anything over the network while it reads the
  // response.
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "response.xml", nullptr,
                              XML_PARSE_NONET);
  if (!doc) return "The SAML response is not well-formed XML.";
  // Frees the document on every return below. The collected nodes point into it and must not
  // outlive this function.
  struct Free {
    xmlDoc* doc;
    ~Free() { xmlFreeDoc(doc); }
  } guard{doc};
  if (doc->intSubset || doc->extSubset) return "The SAML response must not carry a document type.";
  std::vector<xmlNode*> assertions;
  collect_assertions(xmlDocGetRootElement(doc), assertions);
  if (assertions.size() != 1) return "The SAML response must carry exactly one assertion.";
  xmlNode* assertion = assertions.front();
  // An encrypted assertion passes the count above but has no signature to look up here, so it is
  // reported as not signed.
  xmlNode* signature = xmlStrcmp(assertion->name, BAD_CAST "Assertion") == 0
                           ? direct_child(assertion, "Signature", kDsigNs)
                           : nullptr;
  if (!signature) return "The SAML assertion is not signed.";
  if (!signature_covers(doc, assertion, signature, certificate)) {
    return "The SAML assertion's signature does not verify with the identity provider's "
           "certificate.";
  }
  return std::nullopt;
}

// A missing node or missing content gives an empty text. The exported XML string belongs to the
// caller, hence the g_free, which accepts null.
std::string node_text(LassoNode* node) {
  if (!node) return "";
  if (LASSO_IS_MISC_TEXT_NODE(node)) {
    const char* content = LASSO_MISC_TEXT_NODE(node)->content;
    return content ? content : "";
  }
  gchar* xml = lasso_node_export_to_xml(node);  // structured values: their XML
  std::string text = xml ? xml : "";
  g_free(xml);
  return text;
}

// The checks that bind the assertion to this service provider and to now.
void check_assertion(LassoSaml2Assertion* assertion, const SamlSettings& settings,
                     std::vector<std::string>& errors) {
  // Read once so that all time checks use the same moment. Failures are appended rather than
  // returned at the first one, so a single response can report several.
  const int64_t now = now_seconds();
  LassoSaml2Conditions* conditions = assertion->Conditions;
  // Starts as false, so an assertion without conditions or without an audience is refused, not
  // just one naming another audience.
  bool audience_ok = false;
  if (conditions) {
    for (GList* item = conditions->AudienceRestriction; item; item = item->next) {
      auto* restriction = LASSO_SAML2_AUDIENCE_RESTRICTION(item->data);
      if (restriction->Audience && settings.sp.entity_id == restriction->Audience) {
        audience_ok = true;
      }
    }
    // The leeway widens the window at its start: with NotBefore at 1000 the assertion is accepted
    // from 880 on.
    if (const auto before = parse_saml_time(conditions->NotBefore);
        before && now + kLeewaySeconds < *before) {
      errors.emplace_back("The SAML assertion is not yet valid.");
    }
    // It widens the end likewise: with NotOnOrAfter at 2000 the assertion is accepted up to 2119
    // and refused from 2120.
    if (const auto after = parse_saml_time(conditions->NotOnOrAfter);
        after && now - kLeewaySeconds >= *after) {
      errors.emplace_back("The SAML assertion has expired.");
    }
  }
  if (!audience_ok)
    errors.emplace_back("The SAML assertion's audience is not this service provider.");

  // Stays null when the subject or its confirmation is missing, which the next check reports as a
  // wrong recipient.
  LassoSaml2SubjectConfirmationData* data = nullptr;
  if (assertion->Subject && assertion->Subject->SubjectConfirmation) {
    data = assertion->Subject->SubjectConfirmation->SubjectConfirmationData;
  }
  // An exact text comparison: the consumer URL built for this request has to equal the one the
  // identity provider was given, including scheme, port and slashes. A changed root URL between
  // login and response therefore fails here.
  if (!data || !data->Recipient || settings.sp.acs_url != data->Recipient) {
    errors.emplace_back(
        "The SAML assertion's recipient is not this service provider's assertion consumer URL.");
  }
  if (data) {
    if (const auto after = parse_saml_time(data->NotOnOrAfter);
        after && now - kLeewaySeconds >= *after) {
      errors.emplace_back("The SAML assertion's subject confirmation has expired.");
    }
  }
}

// Reads one text from the attribute map that process_response fills with lists: ["admin","user"]
// gives "admin". An empty name means the attribute is not configured; that, a missing attribute
// and an empty list give the fallback.
std::string first_value(const OrderedJson& attributes, const std::string& name,
                        const std::string& fallback = "") {
  if (name.empty()) return fallback;
  const auto it = attributes.find(name);
  if (it == attributes.end()) return fallback;
  if (it->is_array()) return it->empty() ? fallback : value_text(it->front());
  const std::string text = value_text(*it);
  return text.empty() ? fallback : text;
}

}  // namespace

// The private key is replaced by the marker "(set)", so the output shows whether a key exists
// without revealing it.
OrderedJson SamlSettings::to_json() const {
  return {{"strict", strict},
          {"debug", debug},
          {"sp",
           {{"entityId", sp.entity_id},
            {"assertionConsumerService", {{"url", sp.acs_url}, {"binding", sp.acs_binding}}},
            {"singleLogoutService", {{"url", sp.sls_url}, {"binding", sp.sls_binding}}},
            {"NameIDFormat", sp.name_id_format},
            {"x509cert", sp.x509_cert},
            {"privateKey", sp.private_key.empty() ? "" : "(set)"}}},
          {"idp",
           {{"entityId", idp.entity_id},
            {"singleSignOnService", {{"url", idp.sso_url}, {"binding", idp.sso_binding}}},
            {"singleLogoutService", {{"url", idp.slo_url}, {"binding", idp.slo_binding}}},
            {"x509cert", idp.x509_cert}}},
          {"security",
           {{"wantAssertionsSigned", security.want_assertions_signed},
            {"wantMessagesSigned", security.want_messages_signed},
            {"authnRequestsSigned", security.authn_requests_signed},
            {"metadataValidUntil", nullptr},
            {"metadataCacheDuration", nullptr}}}};
}

// The flag alone is not enough: without a sign-on URL and an entity ID there is no identity
// provider to send people to. The certificate is not asked for here; if it is empty,
// signature_covers refuses the response later.
bool saml_enabled(const Config& config) {
  return config.flag("SAML_ENABLED", false) && !config.text("SAML_IDP_SSO_URL").empty() &&
         !config.text("SAML_IDP_ENTITY_ID").empty();
}

// Derives the settings for one request, because the root URL may come from its Host header;
// provider_root_url throws when that host is not allowed. Bindings, name ID format and security
// flags are not assigned here and keep the values SamlSettings starts with.
SamlSettings build_saml_settings(const Config& config, const http::Request& request) {
  std::string base = provider_root_url(config, request);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The base has lost its trailing slashes, so "saml/acs" and "/saml/acs" give the same URL with
  // one slash between the parts.
  const auto join = [&base](const std::string& path) {
    return base + (path.starts_with("/") ? path : "/" + path);
  };
  SamlSettings settings;
  settings.strict = config.flag("SAML_STRICT", true);
  settings.debug = config.flag("SAML_DEBUG", false);
  settings.metadata_url = join(config.text("SAML_METADATA_PATH"));
  settings.sp.entity_id = config.text("SAML_SP_ENTITY_ID");
  // The metadata URL serves as the entity ID when none is configured, so it has to be assigned
  // before this line.
  if (settings.sp.entity_id.empty()) settings.sp.entity_id = settings.metadata_url;
  settings.sp.acs_url = join(config.text("SAML_ACS_PATH"));
  settings.sp.sls_url = join(config.text("SAML_SLS_PATH"));
  settings.sp.x509_cert = config.text("SAML_SP_X509_CERT");
  settings.sp.private_key = config.text("SAML_SP_PRIVATE_KEY");
  settings.idp.entity_id = config.text("SAML_IDP_ENTITY_ID");
  settings.idp.sso_url = config.text("SAML_IDP_SSO_URL");
  settings.idp.slo_url = config.text("SAML_IDP_SLO_URL");
  settings.idp.x509_cert = config.text("SAML_IDP_X509_CERT");
  return settings;
}

// Flattens the request into the map SamlAuth reads: process_response takes SAMLResponse from
// post_data, and saml_login_finish takes RelayState from either map.
OrderedJson build_saml_request_data(const http::Request& request) {
  OrderedJson get_data = OrderedJson::object();
  for (const auto& [name, value] : request.query) {
    // The first value of a repeated query name is kept, so "a=1&a=2" gives "1".
    if (!get_data.contains(name)) get_data[name] = value;
  }
  OrderedJson post_data = OrderedJson::object();
  try {
    for (const auto& [name, value] : http::read_form(request).fields) post_data[name] = value;
  } catch (const http::FormError&) {
    // A body that is no readable form carries no fields.
  }
  return {{"https", "off"},
          {"http_host", request.header_or("Host")},
          {"script_name", request.path},
          {"server_port", std::to_string(request.server_port)},
          {"get_data", get_data},
          {"post_data", post_data},
          {"query_string", request.query_string}};
}

// Serves two readers: the identity provider, through saml_metadata_xml, and the toolkit, through
// service_provider_server. A change here therefore affects what is published and how responses are
// processed. The elements follow the schema order: keys, logout service, name ID format, consumer
// service.
std::string service_provider_metadata(const SamlSettings& settings) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" entityID=\"" +
      escape_markup(settings.sp.entity_id, Markup::xml) +
      "\">\n  <md:SPSSODescriptor AuthnRequestsSigned=\"" +
      (settings.security.authn_requests_signed ? "true" : "false") + "\" WantAssertionsSigned=\"" +
      (settings.security.want_assertions_signed ? "true" : "false") +
      "\" protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n";
  // One certificate is published for both uses. Without it no key is announced at all.
  if (!settings.sp.x509_cert.empty()) {
    xml += key_descriptor("signing", settings.sp.x509_cert);
    xml += key_descriptor("encryption", settings.sp.x509_cert);
  }
  xml += "    <md:SingleLogoutService Binding=\"" +
         escape_markup(settings.sp.sls_binding, Markup::xml) + "\" Location=\"" +
         escape_markup(settings.sp.sls_url, Markup::xml) + "\"/>\n";
  xml += "    <md:NameIDFormat>" + escape_markup(settings.sp.name_id_format, Markup::xml) +
         "</md:NameIDFormat>\n";
  xml += "    <md:AssertionConsumerService Binding=\"" +
         escape_markup(settings.sp.acs_binding, Markup::xml) + "\" Location=\"" +
         escape_markup(settings.sp.acs_url, Markup::xml) + "\" index=\"1\"/>\n";
  return xml + "  </md:SPSSODescriptor>\n</md:EntityDescriptor>\n";
}

SamlAuth::SamlAuth(SamlSettings settings, OrderedJson request_data)
    : settings_(std::move(settings)), request_data_(std::move(request_data)) {}

SamlAuth::~SamlAuth() = default;

// Builds the sign-in request and returns the identity provider URL that carries it. The relay
// state is passed on unchanged, so the caller has to restrict it first, as saml_login_url does.
// Throws SignInError on failure.
std::string SamlAuth::login(const std::string& relay_state) {
  const ServerPtr server = toolkit_server(settings_);
  LoginPtr login(lasso_login_new(server.get()));
  if (!login) throw SignInError("SAML sign-in could not be prepared.");
  LassoProfile* profile = LASSO_PROFILE(login.get());
  // Sign-in requests are not signed.
  lasso_profile_set_signature_hint(profile, LASSO_PROFILE_SIGNATURE_HINT_FORBID);
  // The entity ID selects the provider that toolkit_server registered, and the redirect method
  // makes the toolkit put the request into a URL.
  int rc = lasso_login_init_authn_request(login.get(), settings_.idp.entity_id.c_str(),
                                          LASSO_HTTP_METHOD_REDIRECT);
  if (rc != 0)
    throw SignInError(std::string("SAML sign-in could not be prepared: ") + lasso_strerror(rc));
  // Borrowed from the profile, which frees it together with the login object.
  auto* request = LASSO_SAMLP2_AUTHN_REQUEST(profile->request);
  // These fields are owned by the request and released with g_free, so each old value is freed and
  // replaced by a g_strdup copy, not by a pointer into settings_.
  g_free(request->ProtocolBinding);
  request->ProtocolBinding = g_strdup(settings_.sp.acs_binding.c_str());
  // Names the URL where the response is expected; check_assertion later compares the assertion's
  // recipient with the same setting.
  g_free(request->AssertionConsumerServiceURL);
  request->AssertionConsumerServiceURL = g_strdup(settings_.sp.acs_url.c_str());
  if (request->NameIDPolicy) {
    g_free(request->NameIDPolicy->Format);
    request->NameIDPolicy->Format = g_strdup(settings_.sp.name_id_format.c_str());
    // Permits the identity provider to create an identifier for a person it has none for yet.
    request->NameIDPolicy->AllowCreate = TRUE;
  }
  // Has to be set before the message is built, because the builder writes the relay state into the
  // URL.
  g_free(profile->msg_relayState);
  profile->msg_relayState = g_strdup(relay_state.c_str());
  rc = lasso_login_build_authn_request_msg(login.get());
  if (rc != 0 || !profile->msg_url) {
    throw SignInError(std::string("SAML sign-in could not be prepared: ") + lasso_strerror(rc));
  }
  // The URL belongs to the profile; the returned string is a copy made before the login object is
  // released.
  return profile->msg_url;
}

// Reports problems through errors_ instead of throwing for them, and stops early where later steps
// would have nothing valid to work on. The caller reads errors_ first, then the name ID and the
// attributes.
void SamlAuth::process_response() {
  // Clears the results of an earlier call, so a response that fails cannot leave a previous
  // person's data or authenticated state behind.
  errors_.clear();
  authenticated_ = false;
  attributes_ = OrderedJson::object();
  name_id_.clear();
  const std::string encoded =
      platform::member_as_text(request_data_.value("post_data", OrderedJson::object()),
                               "SAMLResponse", platform::AsText::string);
  if (encoded.empty()) {
    errors_.emplace_back("The request carries no SAML response.");
    return;
  }
  // Base64 in a form field may be broken into lines; the white space is removed once and the same
  // text is used for both the check and the toolkit.
  std::string compact;
  for (const char c : encoded) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  }
  const auto xml = platform::base64_decode(compact);
  if (!xml) {
    errors_.emplace_back("The SAML response is not base64 text.");
    return;
  }
  // Runs before the toolkit sees the response, so document types, several assertions and unsigned
  // assertions are turned away first.
  if (auto shape = assertion_signature_error(*xml, settings_.idp.x509_cert)) {
    errors_.push_back(std::move(*shape));
    return;
  }
  ServerPtr server;
  // Refused settings become an error entry here, while login() lets the same exception reach its
  // caller.
  try {
    server = toolkit_server(settings_);
  } catch (const std::exception& error) {
    errors_.emplace_back(error.what());
    return;
  }
  LoginPtr login(lasso_login_new(server.get()));
  LassoProfile* profile = LASSO_PROFILE(login.get());
  // The toolkit checks every signature present against the identity provider's certificate;
  // the response itself need not be signed, its assertion must be (checked above and below).
  lasso_profile_set_signature_verify_hint(profile, LASSO_PROFILE_SIGNATURE_VERIFY_HINT_MAYBE);
  // The toolkit takes the base64 text and decodes it itself. Passing compact means it works on the
  // same content the signature check has just read.
  const int rc = lasso_login_process_authn_response_msg(login.get(), compact.data());
  if (rc != 0) {
    errors_.push_back(std::string("The SAML response was refused: ") + lasso_strerror(rc));
    return;
  }
  LassoNode* node = lasso_login_get_assertion(login.get());
  if (!node || !LASSO_IS_SAML2_ASSERTION(node)) {
    // The returned assertion is a reference this function owns, so an early return has to release
    // it too.
    if (node) g_object_unref(node);
    errors_.emplace_back("The SAML response carries no assertion.");
    return;
  }
  auto* assertion = LASSO_SAML2_ASSERTION(node);
  check_assertion(assertion, settings_, errors_);
  // Destination is compared only when the response carries one; a different URL is an error, a
  // missing one is not.
  if (auto* response = LASSO_SAMLP2_STATUS_RESPONSE(profile->response);
      response && response->Destination && settings_.sp.acs_url != response->Destination) {
    errors_.emplace_back("The SAML response was sent to another destination.");
  }
  // Tests the errors of check_assertion and of the destination together, so no name or attribute
  // is exposed when any of them failed.
  if (errors_.empty()) {
    if (assertion->Subject && assertion->Subject->NameID && assertion->Subject->NameID->content) {
      name_id_ = assertion->Subject->NameID->content;
    }
    for (GList* statement = assertion->AttributeStatement; statement; statement = statement->next) {
      auto* attribute_statement = LASSO_SAML2_ATTRIBUTE_STATEMENT(statement->data);
      for (GList* item = attribute_statement->Attribute; item; item = item->next) {
        auto* attribute = LASSO_SAML2_ATTRIBUTE(item->data);
        if (!attribute->Name) continue;
        // Looking up a new name creates a null entry, which the next line turns into a list. A
        // name that appears again, even in another statement, adds to its list: "a" and then "b"
        // give ["a","b"].
        OrderedJson& values = attributes_[attribute->Name];
        if (!values.is_array()) values = OrderedJson::array();
        for (GList* value = attribute->AttributeValue; value; value = value->next) {
          // A value can consist of several text or element parts; they are joined into one entry,
          // so the list has one item per AttributeValue.
          auto* holder = LASSO_SAML2_ATTRIBUTE_VALUE(value->data);
          std::string text;
          for (GList* part = holder->any; part; part = part->next) {
            text += node_text(LASSO_NODE(part->data));
          }
          values.push_back(text);
        }
      }
    }
    // The only place this becomes true, reached after every check has passed.
    authenticated_ = true;
  }
  // Comes last because the subject and attribute pointers lead into this node. What was kept in
  // name_id_ and attributes_ are copies.
  g_object_unref(node);
}

// Checks the configuration first, so a disabled setup throws SignInError before any URL is derived
// from the request.
std::unique_ptr<SamlAuth> saml_auth_instance(const http::Request& request, const Config& config) {
  if (!saml_enabled(config)) throw SignInError(std::string(kSamlNotConfigured));
  return std::make_unique<SamlAuth>(build_saml_settings(config, request),
                                    build_saml_request_data(request));
}

// The target is reduced to a local path before it leaves as the relay state. Exceptions are not
// caught here, unlike in saml_login_finish.
std::string saml_login_url(const http::Request& request, const Config& config,
                           std::string_view next) {
  return saml_auth_instance(request, config)->login(keep_next_path(next));
}

// Does not ask saml_enabled, so metadata can be produced while the identity provider's settings
// are still missing. Problems are collected and thrown together as one SignInError.
std::string saml_metadata_xml(const http::Request& request, const Config& config) {
  const SamlSettings settings = build_saml_settings(config, request);
  std::vector<std::string> errors;
  if (settings.sp.entity_id.empty()) errors.emplace_back("sp_entityId_not_found");
  if (settings.sp.acs_url.empty()) errors.emplace_back("sp_acs_not_found");
  // Tries the configured certificate and key in the toolkit; without a certificate there is
  // nothing to try.
  if (!settings.sp.x509_cert.empty() && !service_provider_server(settings)) {
    errors.emplace_back("sp_cert_or_key_invalid");
  }
  const std::string metadata = service_provider_metadata(settings);
  if (errors.empty()) {
    // The toolkit must be able to read what this service provider publishes.
    SamlSettings bare = settings;
    // Leaves the key material out so that a refusal here points to the XML; the certificate and
    // key were already tried above.
    bare.sp.x509_cert.clear();
    bare.sp.private_key.clear();
    if (!service_provider_server(bare)) errors.emplace_back("invalid_xml");
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& error : errors) joined += (joined.empty() ? "" : ", ") + error;
    throw SignInError("Invalid SAML metadata: " + joined);
  }
  return metadata;
}

// Turns the posted response into an outcome for provisioning. Standard exceptions, including a
// refused host or missing configuration, become a failure with their message, so the caller
// handles a single result type.
SignInOutcome saml_login_finish(const http::Request& request, const Config& config) {
  try {
    const auto auth = saml_auth_instance(request, config);
    auth->process_response();
    if (!auth->errors().empty()) {
      std::string joined;
      for (const auto& error : auth->errors()) joined += (joined.empty() ? "" : "; ") + error;
      return SignInOutcome::failure(joined);
    }
    if (!auth->is_authenticated())
      return SignInOutcome::failure(std::string(kSamlNotAuthenticated));

    const OrderedJson& attributes = auth->attributes();
    ExternalIdentity identity;
    identity.provider = "saml";
    const std::string groups_attr = config.text("SAML_GROUPS_ATTR");
    // Groups are read before the role because the role may be derived from them.
    if (const auto it = attributes.find(groups_attr); it != attributes.end()) {
      identity.groups = groups_of(*it);
    }
    const std::string default_role = config.text("SAML_DEFAULT_ROLE");
    const std::string role_value = first_value(attributes, config.text("SAML_ROLE_ATTR"));
    // A role sent by the identity provider takes precedence; the group mapping is consulted only
    // when that attribute is missing or empty. The configured default role is handed to both
    // paths.
    identity.role = !role_value.empty()
                        ? coerce_role(role_value, default_role)
                        : select_role_from_mapping(identity.groups,
                                                   config.get("SAML_GROUP_ROLE_MAP"), default_role);
    // The name is taken from the username attribute, then the name ID, then the email attribute:
    // with no username attribute and the name ID "ana", it is "ana".
    std::string raw_name = first_value(attributes, config.text("SAML_USERNAME_ATTR"));
    if (raw_name.empty()) raw_name = auth->name_id();
    if (raw_name.empty()) raw_name = first_value(attributes, config.text("SAML_EMAIL_ATTR"));
    identity.username = sanitize_username(raw_name);
    // Judged after sanitizing, since a name that was not empty before may be empty afterwards;
    // without a user name there is nobody to sign in.
    identity.success = !identity.username.empty();
    // Falls back to the sanitized name, so the username has to be settled first.
    identity.display_name =
        first_value(attributes, config.text("SAML_DISPLAY_NAME_ATTR"), identity.username);
    identity.email = first_value(attributes, config.text("SAML_EMAIL_ATTR"));
    // The name ID is kept as the identity provider sent it, not sanitized; the username stands in
    // when there is none.
    identity.external_id = auth->name_id().empty() ? identity.username : auth->name_id();
    identity.attributes = attributes;
    // Binding the returned map to a const reference keeps it alive to the end of this block. Both
    // inner maps are present in it, even when the body was no form.
    const OrderedJson& data = build_saml_request_data(request);
    std::string relay =
        platform::member_as_text(data["post_data"], "RelayState", platform::AsText::string);
    if (relay.empty()) {
      relay = platform::member_as_text(data["get_data"], "RelayState", platform::AsText::string);
    }
    // The relay state comes back through the browser and may have changed on the way, so it passes
    // the redirect rule again although login already applied it.
    identity.relay_state = keep_next_path(relay.empty() ? "/" : relay);
    return SignInOutcome::of(std::move(identity));
  } catch (const std::exception& error) {
    return SignInOutcome::failure(error.what());
  }
}

}  // namespace tavrin::web
