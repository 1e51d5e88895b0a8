#include "web/accounts/secret_masking.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace tavrin::web {
namespace {

OrderedJson parse(const std::string& text) { return OrderedJson::parse(text); }

const std::string kMask(MASK);

std::vector<std::string> unresolved_paths(const OrderedJson& incoming, const OrderedJson& stored) {
  try {
    merge_preserving_masked(incoming, stored);
  } catch (const UnresolvedMaskedValueError& error) {
    return error.paths();
  }
  return {};
}

TEST(SecretKeyNames, DeclaredCredentialsMatchAndLookAlikesDoNot) {
  for (const char* key : {"password",
                          "db_password",
                          "passwd",
                          "pwd",
                          "Authorization",
                          "proxy-authorization",
                          "WWW-Authenticate",
                          "apiKey",
                          "api_key",
                          "API-KEY",
                          "access_token",
                          "accessToken",
                          "refresh token",
                          "idToken",
                          "session-secret",
                          "signingKey",
                          "bearerToken",
                          "authToken",
                          "tokenValue",
                          "passwordHash",
                          "secretAccessKey",
                          "credentials",
                          "credential",
                          "clientSecret",
                          "client_secret",
                          "oauthClientSecret",
                          "privateKey",
                          "private_key",
                          "X-Api-Key",
                          "sharedKey",
                          "sasToken",
                          "token",
                          "secret",
                          "my.password",
                          "password2",
                          "APIKEYS_COUNT",
                          "passcode",
                          "hospitalPasscode",
                          "passphrase",
                          "key_passphrase",
                          "pin",
                          "PIN",
                          "userPin",
                          "pin_code"}) {
    EXPECT_TRUE(is_secret_key(key)) << key;
  }
  for (const char* key : {"sourceSystem", "timeoutSeconds", "skipTlsVerify", "tokens",
                          "author",       "auth_mode",      "description",   "passwords",
                          "keyboard",     "identity",       "video_key",     "secrets_path_hint",
                          "hostname",     "username",       "tokenizer",     "spinner",
                          "pinned",       "shipping",       "opinion",       "code",
                          "pass"}) {
    EXPECT_FALSE(is_secret_key(key)) << key;
  }
  EXPECT_FALSE(is_secret_key(OrderedJson(3)));
}

TEST(SecretShapes, CredentialShapesAreFoundWhereverTheySit) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
  const std::vector<std::string> secrets = {
      "-----BEGIN PRIVATE KEY-----\nMIIE...\n-----END PRIVATE KEY-----",
      "prefix -----BEGIN ENCRYPTED PRIVATE KEY-----",
      "-----BEGIN EC PRIVATE KEY-----",
      "-----BEGIN RSA PRIVATE KEY-----",
      "-----BEGIN OPENSSH PRIVATE KEY-----",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
      "-----begin certificate-----",
      jwt,
      "token=" + jwt + " trailing",
      "Bearer abcdefgh",
      "  basic dXNlcjpwYXNz  ",
      "Digest 12345678",
      "Token abc.def.gh",
      "ApiKey 0123456789",
      "sk_live_abcd1234",
      "key: pk_test_ABCDEFGH",
      "rk_live_00000000",
      "ghp_0123456789abcdefAB",
      "ghs_0123456789ABCDEF",
      "github_pat_11AAAAAAA_0123456789",
      "glpat-abc_def-0123456789",
      "xoxb-1234567890",
      "xoxp-12-34-567-89",
      "npm_0123456789abcdefghij",
      "AKIAABCDEFGHIJKLMNOP",
      "id ASIA0123456789ABCDEF, rest",
      "AIzaSyA0123456789abcdefghijklmnopqrstuv",
      "SG.0123456789abcdef.0123456789ABCDEF-_",
  };
  for (const auto& text : secrets) EXPECT_TRUE(looks_like_secret(text)) << text;

  const std::vector<std::string> plain = {
      "",
      "Please enter your password and token here.",
      "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
      "-----BEGIN CERTIFICATE REQUEST-----",
      "-----BEGIN RSA PUBLIC KEY-----",
      "Bearer abcdefg",                                      // seven characters after the scheme
      "Bearer abcd efgh",                                    // not a single run
      "the header is Bearer abcdefghijk",                    // not the whole text
      "eyJhbG.eyJz.c2ln",                                    // first segment too short
      "xeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",  // no word boundary
      "sk_live_abc",
      "my_sk_live_abcd1234",  // glued to a word
      "ghp_0123456789abcde",  // 15 after the prefix
      "xoxb-12345",
      "npm_0123456789abcdefghi",
      "AKIAABCDEFGHIJKLMNOPQ",                     // 17 after the prefix
      "AKIAABCDEFGHIJKLMNO",                       // 15 after the prefix
      "AIzaSyA0123456789abcdefghijklmnopqrstu",    // 34 after the prefix
      "AIzaSyA0123456789abcdefghijklmnopqrstuvw",  // 36 after the prefix
      "SG.0123456789abcdef.0123456789",
      "2575",
  };
  for (const auto& text : plain) EXPECT_FALSE(looks_like_secret(text)) << text;
  EXPECT_FALSE(looks_like_secret(OrderedJson(12345678)));
}

TEST(MaskSecrets, TableOfConfigurations) {
  struct Case {
    const char* input;
    std::string masked;
  };
  const std::string m = "\"" + kMask + "\"";
  const Case cases[] = {
      // Numbers and booleans outside secret-named keys never change.
      {R"({"port": 2575, "use_tls": true, "timeout_seconds": 10})",
       R"({"port":2575,"use_tls":true,"timeout_seconds":10})"},
      // Below a secret-named key: empty text, null and false stay; a number is masked.
      {R"({"password": "", "token": null, "secret": false, "pwd": 1234, "apiKey": "k"})",
       R"({"password":"","token":null,"secret":false,"pwd":)" + m + R"(,"apiKey":)" + m + "}"},
      // A map under a secret-named key is masked whole, its user name included; order is kept.
      {R"({"credentials": {"username": "svc", "password": "p", "empty": "", "n": null,
           "nested": [1, {"x": "y"}]}, "host": "h"})",
       R"({"credentials":{"username":)" + m + R"(,"password":)" + m +
           R"(,"empty":"","n":null,"nested":[)" + m + R"(,{"x":)" + m + R"(}]},"host":"h"})"},
      // A full authorization value under an ordinary key is masked by its shape.
      {R"({"headers": {"X-Custom": "Bearer abcdefgh", "X-Short": "Bearer abcdefg"}})",
       R"({"headers":{"X-Custom":)" + m + R"(,"X-Short":"Bearer abcdefg"}})"},
      // A sentence mentioning a password is not masked.
      {R"({"description": "rotate the password monthly"})",
       R"({"description":"rotate the password monthly"})"},
      // Lists, nested destinations, token shapes and PEM blocks.
      {R"({"destinations": [{"id": 1, "destination_config": {"headers":
           {"Authorization": "Basic xyz"}, "url": "http://x"}},
           {"id": 2, "tags": ["ghp_0123456789abcdefAB", "plain"],
            "cert": "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----",
            "pub": "-----BEGIN PUBLIC KEY-----"}]})",
       R"({"destinations":[{"id":1,"destination_config":{"headers":{"Authorization":)" + m +
           R"(},"url":"http://x"}},{"id":2,"tags":[)" + m + R"(,"plain"],"cert":)" + m +
           R"(,"pub":"-----BEGIN PUBLIC KEY-----"}]})"},
      // A top-level list and a top-level secret text.
      {R"(["sk_test_abcdefgh", 3])", "[" + m + ",3]"},
      {R"("xoxb-1234567890")", m},
  };
  for (const auto& c : cases) {
    const OrderedJson input = parse(c.input);
    const OrderedJson before = input;
    EXPECT_EQ(mask_secrets(input).dump(), c.masked) << c.input;
    EXPECT_EQ(input, before) << "the argument is never changed";
  }
  // The sorted-key form masks alike.
  EXPECT_EQ(mask_secrets(Json::parse(R"({"b": {"password": "x"}, "a": 1})")).dump(),
            R"({"a":1,"b":{"password":)" + m + "}}");
}

// The keys of a data map are message values: a code named like a credential stays, while the
// map's values, the step's other members and maps of other kinds are judged as anywhere else.
TEST(MaskSecrets, DataMapKeysAreNoCredentialNames) {
  static constexpr DataMap kValueMap{"operation", "map_field_value", "map"};
  const std::string m = "\"" + kMask + "\"";
  struct Case {
    const char* input;
    std::string masked;
  };
  const Case cases[] = {
      // Identifier type codes, wherever the step sits; the kind is read trimmed and in any case.
      {R"({"transformations": [{"operation": " Map_Field_Value ", "path": "PID-3.5",
           "map": {"PIN": "PN", "MR": "MR", "password": "PW", "token": "T"}}]})",
       R"({"transformations":[{"operation":" Map_Field_Value ","path":"PID-3.5","map":{"PIN":"PN","MR":"MR","password":"PW","token":"T"}}]})"},
      // A credential-shaped value in the map, or a credential-named member of the step, is masked.
      {R"({"operation": "map_field_value", "map": {"A": "Bearer abcdefgh", "B": {"pin": "1"}},
           "password": "p"})",
       R"({"operation":"map_field_value","map":{"A":)" + m + R"(,"B":{"pin":)" + m +
           R"(}},"password":)" + m + "}"},
      // The same member of another step, or another member of the step, is no data map.
      {R"({"operation": "set_field", "map": {"PIN": "PN"}, "values": {"PIN": "PN"}})",
       R"({"operation":"set_field","map":{"PIN":)" + m + R"(},"values":{"PIN":)" + m + "}}"},
      {R"({"operation": "map_field_value", "values": {"PIN": "PN"}})",
       R"({"operation":"map_field_value","values":{"PIN":)" + m + "}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_secrets(parse(c.input), std::span(&kValueMap, 1)).dump(), c.masked) << c.input;
  }
  // Without the data map the code is a credential name, as before.
  EXPECT_EQ(mask_secrets(parse(R"({"operation": "map_field_value", "map": {"PIN": "PN"}})")).dump(),
            R"({"operation":"map_field_value","map":{"PIN":)" + m + "}}");
}

TEST(FindMaskedValues, GivesEveryPathInWalkOrder) {
  const OrderedJson value = parse(R"({"z": ")" + kMask + R"(", "list": [1, {"k": ")" + kMask +
                                  R"("}, [")" + kMask + R"("]], "ok": "x"})");
  EXPECT_EQ(find_masked_values(value), (std::vector<std::string>{"z", "list[1].k", "list[2][0]"}));
  EXPECT_EQ(find_masked_values(OrderedJson(kMask)), std::vector<std::string>{"value"});
  EXPECT_EQ(find_masked_values(parse("[\"" + kMask + "\"]")), std::vector<std::string>{"[0]"});
  EXPECT_TRUE(find_masked_values(parse(R"({"a": [1, "b"]})")).empty());
}

TEST(MergePreservingMasked, SentinelsTakeBackStoredCredentialsOnly) {
  // Under a secret-named key any non-empty stored value comes back.
  EXPECT_EQ(merge_preserving_masked(parse(R"({"password": ")" + kMask + R"("})"),
                                    parse(R"({"password": "hunter2", "other": 1})")),
            parse(R"({"password": "hunter2"})"));
  EXPECT_EQ(merge_preserving_masked(parse(R"({"credentials": ")" + kMask + R"("})"),
                                    parse(R"({"credentials": {"user": "u", "pass": "p"}})")),
            parse(R"({"credentials": {"user": "u", "pass": "p"}})"));
  EXPECT_EQ(merge_preserving_masked(parse(R"({"credentials": {"user": ")" + kMask + R"("}})"),
                                    parse(R"({"credentials": {"user": "u"}})")),
            parse(R"({"credentials": {"user": "u"}})"));
  // Elsewhere only a stored secret-shaped text.
  EXPECT_EQ(merge_preserving_masked(parse(R"({"h": ")" + kMask + R"("})"),
                                    parse(R"({"h": "Bearer abcdefgh"})")),
            parse(R"({"h": "Bearer abcdefgh"})"));
  // A changed credential writes through; keys the client dropped are dropped.
  EXPECT_EQ(merge_preserving_masked(parse(R"({"password": "new", "port": 1})"),
                                    parse(R"({"password": "old", "host": "h"})")),
            parse(R"({"password": "new", "port": 1})"));

  struct Refusal {
    std::string incoming;
    std::string stored;
    std::vector<std::string> paths;
  };
  const std::string s = "\"" + kMask + "\"";
  const Refusal refusals[] = {
      {R"({"password": )" + s + "}", R"({"password": ""})", {"password"}},
      {R"({"password": )" + s + "}", R"({})", {"password"}},
      {R"({"password": )" + s + "}", R"({"password": null})", {"password"}},
      {R"({"password": )" + s + "}", R"({"password": false})", {"password"}},
      {R"({"note": )" + s + "}", R"({"note": "plain words"})", {"note"}},
      {s, "null", {"value"}},
      {R"({"a": )" + s + R"(, "b": {"token": )" + s + "}}",
       R"({"a": "x", "b": {}})",
       {"a", "b.token"}},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(unresolved_paths(parse(r.incoming), parse(r.stored)), r.paths) << r.incoming;
  }
  try {
    merge_preserving_masked(parse(R"({"a": )" + s + R"(, "b": )" + s + "}"), parse("{}"));
    FAIL() << "expected a refusal";
  } catch (const UnresolvedMaskedValueError& error) {
    EXPECT_STREQ(error.what(), "Redacted placeholder cannot be resolved for: a, b");
  }
}

TEST(MergePreservingMasked, ListElementsPairByIdThenName) {
  const std::string s = "\"" + kMask + "\"";
  const OrderedJson stored = parse(R"({"destinations": [
      {"id": 1, "name": "one", "headers": {"Authorization": "Basic one-secret"}},
      {"id": 2, "name": "two", "headers": {"Authorization": "Basic two-secret"}}]})");
  // Sent back in the other order: each sentinel finds its own destination.
  const OrderedJson swapped = parse(R"({"destinations": [
      {"id": 2, "name": "two", "headers": {"Authorization": )" +
                                    s + R"(}},
      {"id": 1, "name": "one", "headers": {"Authorization": )" +
                                    s + R"(}}]})");
  const OrderedJson merged = merge_preserving_masked(swapped, stored);
  EXPECT_EQ(merged["destinations"][0]["headers"]["Authorization"], "Basic two-secret");
  EXPECT_EQ(merged["destinations"][1]["headers"]["Authorization"], "Basic one-secret");

  // An id no stored element has: paired by name. Ids as numbers and texts are the same identity.
  EXPECT_EQ(merge_preserving_masked(parse(R"({"destinations": [{"id": 9, "name": "two", "headers":
                         {"Authorization": )" +
                                          s + "}}]}"),
                                    stored)["destinations"][0]["headers"]["Authorization"],
            "Basic two-secret");
  EXPECT_EQ(
      merge_preserving_masked(
          parse(R"({"destinations": [{"id": "1", "headers": {"Authorization": )" + s + "}}]}"),
          stored)["destinations"][0]["headers"]["Authorization"],
      "Basic one-secret");

  // Two stored elements of that name: no partner.
  const OrderedJson twins = parse(R"({"d": [{"name": "x", "password": "a"},
                                              {"name": "x", "password": "b"}]})");
  EXPECT_EQ(unresolved_paths(parse(R"({"d": [{"name": "x", "password": )" + s + "}]}"), twins),
            std::vector<std::string>{"d[0].password"});
  // A tie on id does not fall through to the name.
  const OrderedJson id_tie = parse(R"({"d": [{"id": 1, "name": "a", "password": "p"},
                                              {"id": 1, "name": "b", "password": "q"}]})");
  EXPECT_EQ(
      unresolved_paths(parse(R"({"d": [{"id": 1, "name": "a", "password": )" + s + "}]}"), id_tie),
      std::vector<std::string>{"d[0].password"});
  // A stored element is given to one incoming element only.
  EXPECT_EQ(unresolved_paths(parse(R"({"d": [{"id": 1, "password": )" + s +
                                   R"(}, {"id": 1, "password": )" + s + "}]}"),
                             parse(R"({"d": [{"id": 1, "password": "p"}]})")),
            std::vector<std::string>{"d[1].password"});
  // Without id or name, a map has no partner.
  EXPECT_EQ(unresolved_paths(parse(R"({"d": [{"password": )" + s + "}]}"),
                             parse(R"({"d": [{"password": "p"}]})")),
            std::vector<std::string>{"d[0].password"});
}

TEST(MergePreservingMasked, ScalarListsPairByPositionOnlyAtEqualLength) {
  const OrderedJson stored = parse(R"({"tags": ["ghp_0123456789abcdefAB", "plain"]})");
  const OrderedJson round_trip = merge_preserving_masked(mask_secrets(stored), stored);
  EXPECT_EQ(round_trip, stored);
  EXPECT_EQ(unresolved_paths(parse("{\"tags\": [\"" + kMask + "\"]}"), stored),
            std::vector<std::string>{"tags[0]"});
  // Below a secret key the list's forced flag carries to its elements.
  EXPECT_EQ(
      merge_preserving_masked(parse("{\"tokens_list\": 1, \"apiKeys\": [\"" + kMask + "\", 5]}"),
                              parse(R"({"apiKeys": ["k1", 4]})")),
      parse(R"({"tokens_list": 1, "apiKeys": ["k1", 5]})"));
}

TEST(MaskSecrets, UrlUserInformationIsMaskedAndComesBackOnSave) {
  const OrderedJson stored = parse(R"({"url": "https://hook:pw@hooks.example/in", "plain":
      "https://hooks.example/a@b", "mail": "someone@example.org"})");
  const OrderedJson shown = mask_secrets(stored);
  EXPECT_EQ(shown["url"], "https://" + kMask + "@hooks.example/in");
  EXPECT_EQ(shown["plain"], stored["plain"]);
  EXPECT_EQ(shown["mail"], stored["mail"]);
  EXPECT_EQ(find_masked_values(shown), std::vector<std::string>{"url"});
  // An edited host or path keeps the stored user information.
  OrderedJson edited = shown;
  edited["url"] = "https://" + kMask + "@other.example/new";
  EXPECT_EQ(merge_preserving_masked(edited, stored)["url"], "https://hook:pw@other.example/new");
  // Nothing stored to take it from.
  EXPECT_EQ(unresolved_paths(edited, parse(R"({"url": "https://hooks.example/in"})")),
            std::vector<std::string>{"url"});
}

TEST(MaskSecrets, CredentialHeadersQueryValuesAndUserInformation) {
  struct Case {
    const char* label;
    std::string input;
    std::string masked;
  };
  const std::string m = kMask;
  const Case cases[] = {
      {"headers that carry credentials",
       R"({"headers": {"Cookie": "sid=1", "Set-Cookie": "a=b", "X-Auth": "x1",
           "Proxy-Authorization": "p", "Ocp-Apim-Subscription-Key": "k1", "X-Access-Token": "t",
           "X-Client-Secret": "s", "X-Db-Password": "pw", "X-Hub-Signature": "sha1=9",
           "X-Hospital-Passcode": "4711", "X-PIN": "1234", "X-Passphrase": "pp",
           "Content-Type": "application/json", "Accept": "*/*", "X-Correlation-Id": "c-1",
           "X-Spinner": "on", "X-Pinned": "1", "Code": "c"}})",
       R"({"headers":{"Cookie":")" + m + R"(","Set-Cookie":")" + m + R"(","X-Auth":")" + m +
           R"(","Proxy-Authorization":")" + m + R"(","Ocp-Apim-Subscription-Key":")" + m +
           R"(","X-Access-Token":")" + m + R"(","X-Client-Secret":")" + m +
           R"(","X-Db-Password":")" + m + R"(","X-Hub-Signature":")" + m +
           R"(","X-Hospital-Passcode":")" + m + R"(","X-PIN":")" + m + R"(","X-Passphrase":")" + m +
           R"(","Content-Type":"application/json","Accept":"*/*","X-Correlation-Id":"c-1",)" +
           R"("X-Spinner":"on","X-Pinned":"1","Code":"c"}})"},
      {"a map named like headers, at any depth",
       R"({"d": [{"id": 1, "extraHeaders": {"cookie": "c", "x-trace": "t"}}]})",
       R"({"d":[{"id":1,"extraHeaders":{"cookie":")" + m + R"(","x-trace":"t"}}]})"},
      {"the same names outside a header map keep the key-name test",
       R"({"Cookie": "c", "X-Auth": "a", "subscription_key": "k", "auth_mode": "basic"})",
       R"({"Cookie":"c","X-Auth":"a","subscription_key":"k","auth_mode":"basic"})"},
      {"credential query parameters and user information",
       R"({"url": "https://u:p@host/path?access_token=abc&x=1&api_key=k&sig=s2&key=&Token=T#frag"})",
       R"({"url":"https://)" + m + R"(@host/path?access_token=)" + m + R"(&x=1&api_key=)" + m +
           R"(&sig=)" + m + R"(&key=&Token=)" + m + R"(#frag"})"},
      {"encoded parameter names are judged decoded",
       R"(["https://h/in?access%5Ftoken=abc&page=7", "http://h/?a=1&Signature=zz"])",
       R"(["https://h/in?access%5Ftoken=)" + m + R"(&page=7","http://h/?a=1&Signature=)" + m +
           R"("])"},
      {"code and pass are credentials as query names only, pin as a word",
       R"({"url": "https://fn.example/api/in?code=k1&user=u&pass=p&zip_code=1&passage=2&PIN=12&spin=3",
           "coding": [{"code": "8867-4", "system": "http://loinc.org"}], "pass": "p"})",
       R"({"url":"https://fn.example/api/in?code=)" + m + R"(&user=u&pass=)" + m +
           R"(&zip_code=1&passage=2&PIN=)" + m +
           R"(&spin=3","coding":[{"code":"8867-4","system":"http://loinc.org"}],"pass":"p"})"},
      {"plain URLs and texts that are no URL stay",
       R"({"a": "https://h/p?x=1&page=2", "b": "see ?token=abc", "d": "https://h/p?tokenless"})",
       R"({"a":"https://h/p?x=1&page=2","b":"see ?token=abc","d":"https://h/p?tokenless"})"},
  };
  for (const auto& c : cases) {
    const OrderedJson input = parse(c.input);
    const OrderedJson shown = mask_secrets(input);
    EXPECT_EQ(shown.dump(), c.masked) << c.label;
    // What was masked comes back whole when the answer is saved unchanged.
    EXPECT_EQ(merge_preserving_masked(shown, input), input) << c.label;
    EXPECT_EQ(merge_preserving_masked(mask_secrets(Json(input)), Json(input)), Json(input))
        << c.label;
  }
}

TEST(MergePreservingMasked, MaskedUrlPartsTakeBackTheirOwnStoredValues) {
  const OrderedJson stored =
      parse(R"({"url": "https://u:p@host/a?token=t1&x=1&token=t2", "headers": {"X-Auth": "a1"}})");
  OrderedJson edited = mask_secrets(stored);
  ASSERT_EQ(edited["url"], "https://" + kMask + "@host/a?token=" + kMask + "&x=1&token=" + kMask);
  EXPECT_EQ(find_masked_values(edited), (std::vector<std::string>{"url", "headers.X-Auth"}));
  // A new path and a new plain value: each sentinel takes its own stored value by name and order.
  edited["url"] = "https://" + kMask + "@other/b?x=2&token=" + kMask + "&token=" + kMask;
  EXPECT_EQ(merge_preserving_masked(edited, stored)["url"],
            "https://u:p@other/b?x=2&token=t1&token=t2");
  // A percent-encoded sentinel counts as one.
  edited["url"] = "https://host/a?token=%2A%2A%2AREDACTED%2A%2A%2A";
  EXPECT_EQ(find_masked_values(edited), (std::vector<std::string>{"url", "headers.X-Auth"}));
  EXPECT_EQ(merge_preserving_masked(edited, stored)["url"], "https://host/a?token=t1");
  // A new real value writes through.
  edited["url"] = "https://host/a?token=fresh";
  edited["headers"]["X-Auth"] = "a2";
  EXPECT_EQ(merge_preserving_masked(edited, stored),
            parse(R"({"url": "https://host/a?token=fresh", "headers": {"X-Auth": "a2"}})"));
  // A sentinel with no stored value of that name and place, or under a name that is no
  // credential's, is unresolved.
  for (const std::string& url :
       {"https://host/a?token=t1&token=t2&token=" + kMask, "https://host/a?x=" + kMask,
        "https://host/a?other_key=" + kMask}) {
    EXPECT_EQ(unresolved_paths(OrderedJson{{"url", url}}, stored), std::vector<std::string>{"url"})
        << url;
  }
  EXPECT_EQ(unresolved_paths(parse(R"({"headers": {"X-Auth": ")" + kMask + R"("}})"),
                             parse(R"({"headers": {"X-Auth": ""}})")),
            std::vector<std::string>{"headers.X-Auth"});
}

TEST(FindMaskedValues, DeepValuesGiveTheirWholePath) {
  OrderedJson value = kMask;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    value = OrderedJson{{"k", OrderedJson::array({value})}};
    expected = expected.empty() ? "k[0]" : "k[0]." + expected;
  }
  EXPECT_EQ(find_masked_values(value), std::vector<std::string>{expected});
  EXPECT_EQ(unresolved_paths(value, OrderedJson::object()), std::vector<std::string>{expected});
}

TEST(MergePreservingMasked, MaskThenMergeGivesTheStoredValueBack) {
  const OrderedJson stored = parse(R"({"name": "c", "password": "p", "port": 2575,
      "credentials": {"user": "u", "token": "t", "empty": ""},
      "webhook": "https://hook:pw@hooks.example/in?x=1",
      "destinations": [{"id": 7, "config": {"api_key": 42, "url": "http://x",
                        "auth": "Bearer 0123456789"}},
                       {"name": "second", "secret": "s"}]})");
  EXPECT_EQ(merge_preserving_masked(mask_secrets(stored), stored), stored);
  EXPECT_EQ(merge_preserving_masked(mask_secrets(Json(stored)), Json(stored)), Json(stored));
}

}  // namespace
}  // namespace tavrin::web
