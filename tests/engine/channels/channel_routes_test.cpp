// The channel routes, the dashboard and message reprocessing over the real application served
// on an ephemeral port, with sign-in required and signed session cookies per role.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <map>
#include <string>
#include <vector>

#include "../mllp/peers.h"
#include "engine/channels/channel_management.h"
#include "engine/mllp/mllp.h"
#include "engine/pipeline/interface_engine.h"
#include "hl7/codec/validation.h"
#include "platform/repositories/alert_repositories.h"
#include "platform/repositories/audit_repository.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/repositories/queue_repository.h"
#include "platform/repositories/template_repository.h"
#include "platform/repositories/user_repository.h"
#include "support/ports.h"
#include "support/recorders.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "web/accounts/secret_masking.h"
#include "web/auth.h"
#include "web/session_auth.h"

namespace tavrin::engine::testing {
namespace {

using platform::Json;
using platform::OrderedJson;
using tavrin::testing::HttpResult;

// The two segments are joined by a carriage return, and the doubled backslash in the source is a
// single one in the message. PID-5 holds Doe^John: the builder graph test rewrites its first
// component and then looks for the PID text around it, so a change to this sample has to be
// carried into that expectation.
const std::string kAdt =
    "MSH|^~\\&|LAB|NORTH|EHR|SOUTH|20240101120000||ADT^A01|CTRL1|P|2.5\r"
    "PID|1||12345^^^MRN||Doe^John||19800101|M";
// Taken from the web layer's own constant, so the tests compare with the value the routes put in
// place of a secret and not with a copy that could drift from it.
const std::string kMask(web::MASK);
// The same token goes into each session cookie and into the X-CSRF-Token header, and the two have
// to agree for a write to be let through. Leaving the header out is how a test provokes the 400 of
// the CSRF check.
constexpr const char* kCsrf = "test-csrf-token";

// The underscore is there because operator is a C++ keyword. The enumerator nobody stands for a
// request without a session cookie, which is answered 401 where a signed-in user of too low a role
// gets 403.
enum class Who { admin, operator_, viewer, nobody };

// GoogleTest builds a new fixture for each test, so each one starts with its own application and
// its own users. The exact counts of channels and audit rows in the tests rest on this: one
// created channel means a count of 1.
class ChannelRoutes : public ::testing::Test {
 protected:
  // Signs the three roles in without going through a login: the user row is written by the
  // repository, and the session a login would leave is put together by hand and encoded with the
  // application's own SECRET_KEY, which is why the server accepts the cookie. The stored password
  // hash is never checked on this path, so any text does.
  ChannelRoutes() : app_(Json{{"AUTH_REQUIRED", true}, {"LISTENER_HOST", "127.0.0.1"}}) {
    const platform::UserRepository users(config());
    for (const char* role : {"admin", "operator", "viewer"}) {
      // The username is the role with "-user" added, for example "admin-user", and the audit tests
      // expect exactly that text as the actor of a row.
      const int64_t id = users.create(
          {{"username", std::string(role) + "-user"}, {"role", role}, {"password_hash", "unused"}});
      web::Session session;
      session.set("user_id", id);
      session.set("expires_at", web::session_expiration(config()));
      session.set("csrf_token", kCsrf);
      cookies_[role] = session.encode(config().text("SECRET_KEY"));
    }
  }

  // The configuration of the served application itself. Repositories opened on it read and write
  // the same database as the routes, so a test can prepare rows and check results behind the HTTP
  // layer.
  const platform::Config& config() const { return app_.config(); }
  // Reads through this repository skip the masking of the routes. That is how the tests tell a
  // secret that is still stored from one that was overwritten by the mask.
  platform::ChannelRepository channels() const { return platform::ChannelRepository(config()); }

  // Sends one request under /api and returns the answer whatever its status. The defaults are
  // those of a write that should pass, an administrator with a CSRF header, so a test names a role
  // or drops the header just where that is its subject.
  HttpResult call(const std::string& method, const std::string& path,
                  const OrderedJson& body = nullptr, Who who = Who::admin, bool csrf = true) {
    std::map<std::string, std::string> headers;
    // Maps the role to its key in cookies_, which the constructor filled for these three names. A
    // null pointer, for nobody, leaves the Cookie header out altogether.
    const char* role = who == Who::admin       ? "admin"
                       : who == Who::operator_ ? "operator"
                       : who == Who::viewer    ? "viewer"
                                               : nullptr;
    if (role) headers["Cookie"] = std::string(web::kSessionCookieName) + "=" + cookies_[role];
    if (csrf) headers["X-CSRF-Token"] = kCsrf;
    std::string text;
    // A null body sends no content type and an empty text, while an empty object is sent as "{}".
    // The two are different requests: a clone without a name uses the first, a process request
    // without a message the second.
    if (!body.is_null()) {
      headers["Content-Type"] = "application/json";
      text = body.dump();
    }
    return app_.request(method, "/api" + path, text, headers);
  }

  // The audit rows of one action, oldest first.
  std::vector<OrderedJson> audits(const std::string& action) const {
    return tavrin::testing::audits_of(config(), action);
  }

  // A channel with credentials in two places of its first destination, a plain password and an
  // Authorization header. The second destination has no configuration. The order matters to the
  // tests: index 0 holds the secrets, and a destination appended later becomes index 2, as the
  // error texts name it.
  static OrderedJson with_secret(const std::string& name = "Lab out") {
    return {{"name", name},
            {"source_type", "manual"},
            {"destinations",
             {{{"name", "Web"},
               {"destination_type", "http"},
               {"destination_config",
                {{"url", "http://127.0.0.1:9/in"},
                 {"password", "s3cret"},
                 {"headers", {{"Authorization", "Bearer abcdefghijkl"}}}}}},
              {{"name", "Keep"}, {"destination_type", "store_only"}}}}};
  }
  // Creates the channel through the route, so validation and the audit row are part of it. The
  // check is an EXPECT because GoogleTest's ASSERT macros return without a value and do not
  // compile in a function that returns one; if the answer has no id, at() throws and ends the test
  // there.
  int64_t create(const OrderedJson& channel) {
    const HttpResult answer = call("POST", "/channels", channel);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.json().at("id").get<int64_t>();
  }

  tavrin::testing::TestApp app_;
  std::map<std::string, std::string> cookies_;
};

// Sets the refusals side by side: no session gives 401, a role that is too low 403, a missing CSRF
// header 400, and an id that is unknown or not a number 404. Reading the channels needs an
// operator, while the dashboard is open to a viewer.
TEST_F(ChannelRoutes, GuardsAndCsrf) {
  const int64_t id = create(with_secret());
  struct Case {
    std::string method;
    std::string path;
    Who who;
    bool csrf;
    int status;
  };
  // The rows run in order against the one channel created above. The DELETE among them is refused,
  // so the channel is still there for the rows after it. The ids id + 1 and id + 100 belong to
  // nothing, since no further channel or run is created here.
  const Case cases[] = {
      {"GET", "/channels", Who::nobody, true, 401},
      {"GET", "/channels", Who::viewer, true, 403},
      {"GET", "/channels", Who::operator_, true, 200},
      {"POST", "/channels/" + std::to_string(id) + "/enable", Who::operator_, false, 400},
      {"DELETE", "/channels/" + std::to_string(id), Who::operator_, true, 403},
      {"GET", "/channels/" + std::to_string(id) + "/export?include_credentials=1", Who::operator_,
       true, 403},
      {"POST", "/engine/process", Who::viewer, true, 403},
      {"GET", "/dashboard/stats", Who::nobody, true, 401},
      {"GET", "/dashboard/stats", Who::viewer, true, 200},
      {"POST", "/messages/1/reprocess", Who::viewer, true, 403},
      {"GET", "/channels/abc", Who::admin, true, 404},
      {"GET", "/channels/" + std::to_string(id + 1), Who::admin, true, 404},
      {"GET", "/channels/runs/" + std::to_string(id + 100), Who::admin, true, 404},
  };
  for (const auto& c : cases) {
    const HttpResult answer = call(c.method, c.path, nullptr, c.who, c.csrf);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << answer.body;
  }
  // Both lookups answer 404, so the texts are what shows whether a channel or a run was not found.
  EXPECT_EQ(call("GET", "/channels/" + std::to_string(id + 1)).json()["error"],
            "Channel not found.");
  EXPECT_EQ(call("GET", "/channels/runs/999").json()["error"], "Run not found.");
  EXPECT_TRUE(audits("CHANNEL_ENABLED").empty());  // refused by the CSRF check
}

// Follows a credential round the whole loop: stored in the clear, answered as the mask, sent back
// as the mask and resolved to the stored value on the save. A mask with no stored value behind it
// refuses the whole request, because saving it would replace a credential with the placeholder.
TEST_F(ChannelRoutes, CredentialsAreMaskedInAnswersAndKeptBySaves) {
  const int64_t id = create(with_secret());
  ASSERT_EQ(audits("CHANNEL_CREATED").size(), 1u);
  // The details are compared as text and not as JSON, so the space after the colon counts.
  EXPECT_EQ(audits("CHANNEL_CREATED")[0]["details"],
            "{\"channel_id\": " + std::to_string(id) + "}");
  EXPECT_EQ(audits("CHANNEL_CREATED")[0]["actor"], "admin-user");

  const OrderedJson shown = call("GET", "/channels/" + std::to_string(id)).json();
  const OrderedJson& config_shown = shown["destinations"][0]["destination_config"];
  EXPECT_EQ(config_shown["password"], kMask);
  EXPECT_EQ(config_shown["headers"]["Authorization"], kMask);
  EXPECT_EQ(config_shown["url"], "http://127.0.0.1:9/in");
  EXPECT_EQ(call("GET", "/channels").json()[0]["destinations"][0]["destination_config"]["password"],
            kMask);
  // The record created has no destination_config at its top level, yet the list answers one that
  // carries a password. That second copy has to be masked as well as the one under destinations.
  EXPECT_EQ(call("GET", "/channels").json()[0]["destination_config"]["password"], kMask);

  // The masked record sent back, with a new description: the stored secrets stay.
  OrderedJson edited = shown;
  edited["description"] = "edited";
  HttpResult answer = call("PUT", "/channels/" + std::to_string(id), edited);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), (OrderedJson{{"success", true}}));
  // Read from the repository, since an answer of the route would show the mask both for a kept
  // secret and for one lost to the placeholder.
  OrderedJson stored = *channels().get(id);
  EXPECT_EQ(stored["description"], "edited");
  EXPECT_EQ(stored["destinations"][0]["destination_config"]["password"], "s3cret");
  EXPECT_EQ(stored["destinations"][0]["destination_config"]["headers"]["Authorization"],
            "Bearer abcdefghijkl");
  EXPECT_EQ(audits("CHANNEL_UPDATED").size(), 1u);

  // A new value writes through.
  edited = call("GET", "/channels/" + std::to_string(id)).json();
  edited["destinations"][0]["destination_config"]["password"] = "n3w";
  ASSERT_EQ(call("PUT", "/channels/" + std::to_string(id), edited).status, 200);
  EXPECT_EQ(channels().get(id)->at("destinations")[0]["destination_config"]["password"], "n3w");

  // A sentinel for a destination the stored channel does not have cannot be resolved.
  edited = call("GET", "/channels/" + std::to_string(id)).json();
  // The channel has destinations 0 and 1, so the appended one is number 2, the index the error
  // names. Its name, "Other", matches neither of the stored ones.
  edited["destinations"].push_back(
      {{"name", "Other"}, {"destination_config", {{"password", kMask}}}});
  answer = call("PUT", "/channels/" + std::to_string(id), edited);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json()["error"],
            "Redacted placeholder values cannot be resolved. Re-enter the credential for: "
            "destinations[2].destination_config.password");
  // The refusal covers the whole save: neither the new destination nor the rest of the body is
  // stored.
  EXPECT_EQ(channels().get(id)->at("destinations").size(), 2u);
  // Two saves went through, the new description and the new password. The refused one adds no
  // audit row.
  EXPECT_EQ(audits("CHANNEL_UPDATED").size(), 2u);
  // The same body that was refused with 400 above gives 404 here: a channel that does not exist is
  // reported ahead of the placeholder in the body.
  EXPECT_EQ(call("PUT", "/channels/" + std::to_string(id + 7), edited).status, 404);

  // A new channel has nothing a sentinel could stand for, on create and on import.
  OrderedJson masked = with_secret("Copy");
  masked["destinations"][0]["destination_config"]["password"] = kMask;
  // Create and import share one wording, "cannot be saved", while an update says "cannot be
  // resolved". The difference is that an update has a stored record to look in.
  for (const char* path : {"/channels", "/channels/import"}) {
    answer = call("POST", path, masked);
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_EQ(answer.json()["error"],
              "Redacted placeholder values cannot be saved. Re-enter the credential for: "
              "destinations[0].destination_config.password");
  }
  EXPECT_EQ(channels().count(), 1);

  // Bodies no channel can be made of are refused with what was wrong.
  answer = call("POST", "/channels", {{"description", "no name"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json()["error"], "Channel name is required.");
  EXPECT_EQ(call("POST", "/channels", {{"name", "x"}, {"destinations", "one"}}).status, 400);
  EXPECT_EQ(channels().count(), 1);
}

// Checks masking by the name of a header or of a query parameter, and the login part of a URL. The
// values are distinct so that each can be searched for, and ordinary ones stand between them to
// show that those are left readable.
TEST_F(ChannelRoutes, CredentialHeadersAndUrlPartsAreMaskedInEveryAnswerAndKeptBySaves) {
  const OrderedJson web_config = {
      {"url", "https://u:p@host/path?access_token=abc&x=1&code=fn-key-1&pass=pw-1"},
      {"method", "POST"},
      {"headers",
       {{"Cookie", "sid=c00kie"},
        {"X-Auth", "xauth-1"},
        {"Ocp-Apim-Subscription-Key", "apim-key-1"},
        {"X-Hospital-Passcode", "passcode-1"},
        {"X-PIN", "pin-1"},
        {"Content-Type", "application/json"}}}};
  OrderedJson channel = with_secret("Hooks");
  channel["destinations"][0]["destination_config"] = web_config;
  const int64_t id = create(channel);
  const std::string base = "/channels/" + std::to_string(id);
  // What the configuration above becomes: the pair u:p turns into a single mask, the values of
  // access_token, code and pass into one each, while x=1, the host, the path, the method and the
  // Content-Type header stay as they were.
  const OrderedJson shown_config = {{"url", "https://" + kMask + "@host/path?access_token=" +
                                                kMask + "&x=1&code=" + kMask + "&pass=" + kMask},
                                    {"method", "POST"},
                                    {"headers",
                                     {{"Cookie", kMask},
                                      {"X-Auth", kMask},
                                      {"Ocp-Apim-Subscription-Key", kMask},
                                      {"X-Hospital-Passcode", kMask},
                                      {"X-PIN", kMask},
                                      {"Content-Type", "application/json"}}}};

  struct Case {
    std::string path;
    Who who;
    const char* channel_key;  // where the channel sits in the answer
  };
  const Case cases[] = {
      {"/channels", Who::operator_, "[0]"},
      {base, Who::operator_, ""},
      {base + "/export", Who::operator_, "channel"},
  };
  for (const auto& c : cases) {
    const HttpResult answer = call("GET", c.path, nullptr, c.who);
    ASSERT_EQ(answer.status, 200) << c.path;
    // Searches the raw answer and not one field of it, so a secret that shows up in another place,
    // such as the top-level destination_config, is found too.
    for (const char* secret : {"c00kie", "xauth-1", "apim-key-1", "u:p@", "abc", "fn-key-1", "pw-1",
                               "passcode-1", "pin-1"}) {
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << c.path << ": " << secret;
    }
    const OrderedJson body = answer.json();
    // The list is told apart first. For the others the first character decides: an empty key has
    // the terminating zero there, which is false, so the body itself is the channel; "channel"
    // leads to the wrapped record of an export. All three branches are lvalues of the same type,
    // so the reference points into body and copies nothing.
    const OrderedJson& shown = std::string(c.channel_key) == "[0]" ? body[0]
                               : *c.channel_key                    ? body[c.channel_key]
                                                                   : body;
    EXPECT_EQ(shown["destinations"][0]["destination_config"], shown_config) << c.path;
  }

  // The masked record sent back with a new description keeps every stored credential.
  OrderedJson edited = call("GET", base).json();
  edited["description"] = "edited";
  const HttpResult saved = call("PUT", base, edited);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const OrderedJson stored = *channels().get(id);
  EXPECT_EQ(stored["description"], "edited");
  // The comparison takes in the whole URL, so each masked part of it has to be put back in its own
  // place: u:p before the host, abc for access_token, fn-key-1 for code and pw-1 for pass.
  EXPECT_EQ(stored["destinations"][0]["destination_config"], web_config);
}

TEST_F(ChannelRoutes, ConfigurationOfTheWrongKindIsRefusedOnEverySaveAndNothingIsStored) {
  const int64_t id = create(with_secret());
  // Kept for a comparison of the complete record at the end, which would also show a change in a
  // field no case mentions.
  const OrderedJson before = *channels().get(id);
  // The explicit array() settles the type. The JSON library reads a braced list of pairs that
  // begin with a string as an object, and these cases depend on the value being a list.
  const OrderedJson filter_list =
      OrderedJson::array({{{"path", "MSH-9.1"}, {"op", "equals"}, {"right", "ORU"}}});
  struct Case {
    const char* method;
    std::string path;
    OrderedJson body;
    std::string error;
  };
  const std::string one = "/channels/" + std::to_string(id);
  // Three fields with two rules: filter_config and destination_config take an object,
  // transformer_config takes a list. The cases go through create, update and import, and a field
  // inside a destination is named with its path, as in destinations[0].transformer_config.
  const Case cases[] = {
      {"POST",
       "/channels",
       {{"name", "F"}, {"filter_config", filter_list}},
       "filter_config must be a JSON object, not a list."},
      {"POST",
       "/channels",
       {{"name", "T"}, {"transformer_config", {{"type", "set"}}}},
       "transformer_config must be a list, not a JSON object."},
      {"POST",
       "/channels",
       {{"name", "D"}, {"destination_config", "mllp://lis:6661"}},
       "destination_config must be a JSON object, not a text."},
      {"PUT",
       one,
       {{"filter_config", filter_list}},
       "filter_config must be a JSON object, not a list."},
      {"PUT",
       one,
       {{"destinations", OrderedJson::array({{{"name", "W"}, {"transformer_config", "none"}}})}},
       "destinations[0].transformer_config must be a list, not a text."},
      {"POST",
       "/channels/import",
       {{"channel", {{"name", "I"}, {"filter_config", filter_list}}}},
       "filter_config must be a JSON object, not a list."},
  };
  for (const Case& c : cases) {
    const HttpResult answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 400) << c.method << " " << c.path << " " << answer.body;
    // The whole answer is compared, so the error is the one thing it may contain.
    EXPECT_EQ(answer.json(), OrderedJson({{"error", c.error}})) << c.method << " " << c.path;
  }
  EXPECT_EQ(channels().count(), 1);
  EXPECT_EQ(*channels().get(id), before);
  EXPECT_EQ(audits("CHANNEL_UPDATED").size(), 0u);
  EXPECT_EQ(audits("CHANNEL_IMPORTED").size(), 0u);
}

TEST_F(ChannelRoutes, ExportImportCloneAndTheFullExportForAdministrators) {
  const int64_t id = create(with_secret());
  const std::string base = "/channels/" + std::to_string(id);

  // An operator's export masks the credentials; the file says so in the audit trail.
  HttpResult answer = call("GET", base + "/export", nullptr, Who::operator_);
  ASSERT_EQ(answer.status, 200);
  // Searching backwards from position 0 can match just at the start, so this is a test for a
  // prefix. A charset after the media type does not disturb it.
  EXPECT_EQ(answer.header("content-type").rfind("application/json", 0), 0u);
  EXPECT_EQ(answer.header("content-disposition"),
            "attachment; filename=\"channel-" + std::to_string(id) + ".json\"");
  // The line break and two spaces before the key check that the file is written indented, for
  // people to read, and not on one line.
  EXPECT_NE(answer.body.find("\n  \"format\": \"varnel-channel-export\""), std::string::npos);
  EXPECT_EQ(answer.json()["channel"]["destinations"][0]["destination_config"]["password"], kMask);
  EXPECT_EQ(answer.body.find("s3cret"), std::string::npos);

  // The administrator asks for the stored configuration by name.
  answer = call("GET", base + "/export?include_credentials=true");
  ASSERT_EQ(answer.status, 200);
  const OrderedJson file = answer.json();
  EXPECT_EQ(file["channel"]["destinations"][0]["destination_config"]["password"], "s3cret");
  // Taken before the exports further down add rows of their own. The order is oldest first, so the
  // operator's masked export is row 0 and the administrator's full one row 1.
  const auto exports = audits("CHANNEL_EXPORTED");
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[0]["actor"], "operator-user");
  EXPECT_EQ(exports[0]["details"], "{\"channel_id\": " + std::to_string(id) +
                                       ", \"name\": \"Lab out\", \"credentials\": \"masked\"}");
  EXPECT_EQ(exports[1]["actor"], "admin-user");
  EXPECT_EQ(exports[1]["details"], "{\"channel_id\": " + std::to_string(id) +
                                       ", \"name\": \"Lab out\", \"credentials\": \"included\"}");
  EXPECT_EQ(call("GET", "/channels/99/export").status, 404);

  // The masked file cannot be imported; the full one can, and exports the same again.
  EXPECT_EQ(call("POST", "/channels/import",
                 call("GET", base + "/export", nullptr, Who::operator_).json())
                .status,
            400);
  answer = call("POST", "/channels/import", file);
  ASSERT_EQ(answer.status, 201) << answer.body;
  const int64_t imported = answer.json()["id"].get<int64_t>();
  EXPECT_EQ(audits("CHANNEL_IMPORTED").size(), 1u);
  // The credentials flag is given as "yes" here, "true" above and "1" in the guard test, and each
  // is taken as a request for the stored values.
  OrderedJson again =
      call("GET", "/channels/" + std::to_string(imported) + "/export?include_credentials=yes")
          .json();
  OrderedJson first = file;
  again.erase("exported_at");
  first.erase("exported_at");
  // The export time differs between two files by nature and is taken out of both. The channels
  // have different ids, so equal files also mean that an export does not carry the id, and that an
  // import keeps the name as it is.
  EXPECT_EQ(again, first);
  // An imported channel does not start by itself: it arrives undeployed and with a stopped initial
  // state, and needs a deploy of its own.
  EXPECT_EQ(channels().get(imported)->at("deployed"), false);
  EXPECT_EQ(channels().get(imported)->at("initial_state"), "stopped");

  // A bare channel object imports too.
  EXPECT_EQ(call("POST", "/channels/import", {{"name", "Bare"}}).status, 201);

  // Clones: the own name with " Copy", or the given one.
  answer = call("POST", base + "/clone");
  ASSERT_EQ(answer.status, 201);
  EXPECT_EQ(channels().get(answer.json()["id"].get<int64_t>())->at("name"), "Lab out Copy");
  answer = call("POST", base + "/clone", {{"name", "Second feed"}});
  const int64_t clone = answer.json()["id"].get<int64_t>();
  EXPECT_EQ(channels().get(clone)->at("name"), "Second feed");
  // A clone is made from the stored record and not from a masked answer, so its copy of the
  // password is usable.
  EXPECT_EQ(channels().get(clone)->at("destinations")[0]["destination_config"]["password"],
            "s3cret");
  EXPECT_EQ(audits("CHANNEL_CLONED").back()["details"],
            "{\"source_channel_id\": " + std::to_string(id) +
                ", \"channel_id\": " + std::to_string(clone) + "}");
  EXPECT_EQ(call("POST", "/channels/999/clone").status, 404);
}

TEST_F(ChannelRoutes, DeployEnableAndDelete) {
  const int port = tavrin::testing::reserved_port();
  // The body claims to be deployed already. The flag is dropped on create, because it describes a
  // running state that the deploy and undeploy routes bring about.
  const int64_t id = create({{"name", "Inbound"},
                             {"source_type", "listener"},
                             {"deployed", true},  // not the body's to decide
                             {"source_config", {{"host", "127.0.0.1"}, {"port", port}}}});
  EXPECT_EQ(channels().get(id)->at("deployed"), false);
  const std::string base = "/channels/" + std::to_string(id);

  HttpResult answer = call("POST", base + "/deploy");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), (OrderedJson{{"success", true}, {"status", "deployed"}}));
  EXPECT_EQ(audits("CHANNEL_DEPLOYED").size(), 1u);
  // A real message over MLLP shows that the deploy opened the port, which the flag in the record
  // alone would not prove.
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port, kAdt, 30.0).success);

  // A save of a record read before the deploy does not mark it undeployed.
  ASSERT_EQ(call("PUT", base, {{"deployed", false}, {"description", "d"}}).status, 200);
  EXPECT_EQ(channels().get(id)->at("deployed"), true);

  // Disabling leaves the listener running; enabling deploys nothing.
  answer = call("POST", base + "/disable");
  EXPECT_EQ(answer.json(), (OrderedJson{{"success", true}, {"enabled", false}}));
  EXPECT_TRUE(send_hl7_mllp("127.0.0.1", port, kAdt, 30.0).success);
  // A disabled channel does not deploy: 400 with the engine's text and no audit row.
  const int64_t other = create({{"name", "Off"}, {"enabled", false}});
  answer = call("POST", "/channels/" + std::to_string(other) + "/deploy");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json(), (OrderedJson{{"success", false}, {"status", "Channel is disabled."}}));
  EXPECT_EQ(audits("CHANNEL_DEPLOYED").size(), 1u);
  // Enabling lifts the reason for the refusal above but does not make up for the deploy that was
  // refused: the channel stays undeployed.
  EXPECT_EQ(call("POST", "/channels/" + std::to_string(other) + "/enable").json()["enabled"], true);
  EXPECT_EQ(channels().get(other)->at("deployed"), false);
  // An unknown id gives 404 on enable but 400 on deploy, where the failed result of the deploy is
  // what gets answered.
  EXPECT_EQ(call("POST", "/channels/999/enable").status, 404);
  EXPECT_EQ(call("POST", "/channels/999/deploy").status, 400);

  // Deleting a deployed channel stops its listener first.
  answer = call("DELETE", base);
  EXPECT_EQ(answer.json(), (OrderedJson{{"success", true}}));
  // The repository returns an empty optional for a row that is gone.
  EXPECT_FALSE(channels().get(id));
  EXPECT_THROW(send_hl7_mllp("127.0.0.1", port, kAdt, 5.0), std::exception);
  // A missing id is still answered and audited.
  EXPECT_EQ(call("DELETE", "/channels/999").json(), (OrderedJson{{"success", true}}));
  const auto deleted = audits("CHANNEL_DELETED");
  // One row for the listener channel and one for id 999, so the second shows that the audit
  // follows the request and not the removal of a row.
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[1]["details"], "{\"channel_id\": 999}");

  // Undeploy of the other channel.
  answer = call("POST", "/channels/" + std::to_string(other) + "/undeploy");
  // This channel was enabled but at no point deployed. Undeploying it still succeeds and is
  // audited, so the route can be called without checking the state first.
  EXPECT_EQ(answer.json(), (OrderedJson{{"success", true}, {"status", "undeployed"}}));
  EXPECT_EQ(audits("CHANNEL_UNDEPLOYED").size(), 1u);
}

// A deployed listener channel whose port is changed by a save takes its listener along: the new
// port is bound first, so a port that cannot be bound refuses the save and keeps the old one.
TEST_F(ChannelRoutes, APortChangeMovesTheDeployedChannelsListenerOrIsRefused) {
  // Creates a listener channel and deploys it at once, so that its port is bound when the lambda
  // returns.
  const auto listener = [&](const std::string& name, int port) {
    const int64_t id = create({{"name", name},
                               {"source_type", "listener"},
                               {"source_config", {{"host", "127.0.0.1"}, {"port", port}}}});
    EXPECT_EQ(call("POST", "/channels/" + std::to_string(id) + "/deploy").status, 200);
    return id;
  };
  const int old_port = tavrin::testing::reserved_port();
  const int64_t a = listener("A", old_port);
  const int64_t b = listener("B", tavrin::testing::reserved_port());
  const std::string path = "/channels/" + std::to_string(a);
  const int new_port = tavrin::testing::reserved_port();

  HttpResult answer = call("PUT", path, {{"source_config", {{"port", new_port}}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const OrderedJson shown = call("GET", path).json();
  EXPECT_EQ(shown["source_config"]["port"], new_port);
  EXPECT_EQ(shown["deployed"], true);
  // The old port is closed; the new one serves A alone.
  EXPECT_NO_THROW(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", old_port)));
  EXPECT_EQ(send_hl7_mllp("127.0.0.1", new_port, kAdt, 30.0).ack_code, "AA");
  // One run for A and none for B: the message sent to the new port reached just the channel that
  // moved there.
  ASSERT_EQ(channels().list_runs(a).size(), 1u);
  EXPECT_TRUE(channels().list_runs(b).empty());
  EXPECT_EQ(platform::MessageRepository(config()).list({}, -1).items.at(0)["connection_id"],
            std::to_string(a));

  // Ports the listener cannot move to: 409 naming why, nothing saved, the listener where it was.
  Poco::Net::ServerSocket foreign(Poco::Net::SocketAddress("127.0.0.1", 0));
  const int b_port = channels().get(b)->at("source_config").at("port").get<int>();
  // The port is a JSON value and not an int so that a row can hold the text "abc". The first two
  // rows differ in how the clash is noticed: B's port is known from a channel and named with it,
  // the other socket shows up when binding fails. That second text ends at the colon because the
  // system's own words follow.
  const struct {
    OrderedJson port;
    std::string why;
  } refusals[] = {
      {b_port, "Listener port " + std::to_string(b_port) + " on 127.0.0.1 conflicts with channel " +
                   std::to_string(b) + " (B)."},
      {foreign.address().port(),
       "Listener failed to start on 127.0.0.1:" + std::to_string(foreign.address().port()) + ": "},
      {"abc", "Listener port must be a number."},
      {70000, "Listener port must be between 1 and 65535."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.port.dump());
    // The description travels with the bad port on purpose. If the save stored the other fields
    // and refused the port alone, the description would read "x" afterwards.
    answer = call("PUT", path, {{"source_config", {{"port", refusal.port}}}, {"description", "x"}});
    EXPECT_EQ(answer.status, 409);
    const std::string error = answer.json().value("error", "");
    EXPECT_NE(error.find("The deployed channel's listener cannot move to "), std::string::npos)
        << error;
    EXPECT_NE(error.find(refusal.why), std::string::npos) << error;
    EXPECT_EQ(channels().get(a)->at("source_config").at("port"), new_port);
    EXPECT_NE(channels().get(a)->at("description"), "x");
    // A message is sent after each refusal, since the record could name the right port while the
    // listener had been stopped in the attempt.
    EXPECT_EQ(send_hl7_mllp("127.0.0.1", new_port, kAdt, 30.0).ack_code, "AA");
  }
  // A deployed channel that is no listener any more keeps no listener.
  EXPECT_EQ(call("PUT", path, {{"source_type", "manual"}}).status, 200);
  EXPECT_NO_THROW(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", new_port)));
  EXPECT_EQ(channels().get(a)->at("deployed"), true);
  // An undeployed channel changes its port freely.
  ASSERT_EQ(call("POST", path + "/undeploy").status, 200);
  // B is still listening on this port, yet the save is accepted: without a deploy nothing is
  // bound, so there is no conflict until one is tried.
  EXPECT_EQ(call("PUT", path, {{"source_type", "listener"}, {"source_config", {{"port", b_port}}}})
                .status,
            200);
}

// A channel deleted while its run is delivering: the delete waits for the run, so the run
// records the delivery that happened instead of failing on its vanished channel; a delete whose
// wait runs out deletes nothing.
TEST_F(ChannelRoutes, ADeleteWaitsForTheChannelsRunUnderWay) {
  // A channel with one MLLP destination that leads to the held peer. Its run stays in delivery
  // until the peer answers, which gives the test a run it can keep open as long as it needs.
  const auto channel_to = [&](const test::HeldPeer& peer) {
    return create({{"name", "Out " + std::to_string(peer.port())},
                   {"destinations",
                    {{{"name", "peer"},
                      {"destination_type", "mllp_sender"},
                      {"destination_config", {{"host", "127.0.0.1"}, {"port", peer.port()}}}}}}});
  };
  // The explicit async policy starts the request on a thread of its own. A deferred one would not
  // begin before get(), and the wait for the peer would find no message. The id is captured by
  // value because the request outlives this call.
  const auto run_on = [&](int64_t id) {
    return std::async(std::launch::async, [this, id] {
      return call("POST", "/engine/process", {{"message", kAdt}, {"channel_id", id}});
    });
  };
  {
    test::HeldPeer peer(hl7::build_ack(kAdt, "AA"));
    const int64_t id = channel_to(peer);
    // The future waits for its thread when it is destroyed. It is declared after the peer, so the
    // request is over before the peer goes away.
    auto run = run_on(id);
    // Once the message has reached the peer, the run is certain to be under way. A delete sent
    // earlier could come before the run and would prove nothing.
    ASSERT_TRUE(peer.wait_received());
    // The state of the peer is read on the same thread straight after the delete was answered.
    // True means the answer came after the release, which is how the test sees that the delete
    // waited.
    auto deleted = std::async(std::launch::async, [&] {
      HttpResult answer = call("DELETE", "/channels/" + std::to_string(id));
      return std::make_pair(answer, peer.released());
    });
    // Room for a delete that does not wait to answer before the peer does.
    deleted.wait_for(std::chrono::seconds(1));
    peer.release();
    const HttpResult ran = run.get();
    const auto [answer, after_release] = deleted.get();
    EXPECT_TRUE(after_release) << "the delete answered while the run was under way";
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_EQ(ran.status, 200) << ran.body;
    const OrderedJson result = ran.json()["runs"].at(0);
    EXPECT_EQ(result["status"], "processed") << result.dump();
    // The run finds its channel still there when it records the outcome, so the delivery counts as
    // sent and the run as processed, with no error.
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(result["destinations"].at(0)["status"], "sent");
    EXPECT_FALSE(channels().get(id));
  }
  {
    test::HeldPeer peer(hl7::build_ack(kAdt, "AA"));
    const int64_t id = channel_to(peer);
    auto run = run_on(id);
    ASSERT_TRUE(peer.wait_received());
    // The engine of the served application, because that is the one that knows of the run. The
    // function is called directly so that the wait can be set to 100 milliseconds, which runs out
    // while the peer is still held.
    auto engine = app_.app().services().get<InterfaceEngine>("interface_engine");
    EXPECT_THROW(delete_channel(config(), engine.get(), id, std::chrono::milliseconds(100)),
                 ChannelConflictError);
    // The conflict leaves the channel in place, and the run still ends as processed after the
    // release.
    EXPECT_TRUE(channels().get(id));
    peer.release();
    EXPECT_EQ(run.get().json()["runs"].at(0)["status"], "processed");
    // Once the run is over, the channel is deleted and takes runs no more.
    EXPECT_EQ(call("DELETE", "/channels/" + std::to_string(id)).status, 200);
    EXPECT_FALSE(channels().get(id));
  }
}

TEST_F(ChannelRoutes, RunsAreListedMaskedAndReprocessed) {
  // The transformer puts a value under the key api_key into the channel map, so each run of this
  // channel leaves something in its stored maps that an answer has to mask.
  const int64_t id = create(
      {{"name", "Manual"},
       {"transformer_config",
        {{{"type", "set_map"}, {"scope", "channel"}, {"key", "api_key"}, {"value", "k-123"}}}}});
  const int64_t message_id = platform::MessageRepository(config()).create(
      {{"direction", "IN"}, {"message_raw", kAdt}, {"message_type", "ADT^A01"}});

  HttpResult answer =
      call("POST", "/messages/" + std::to_string(message_id) + "/reprocess", {{"channel_id", id}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const OrderedJson result = answer.json();
  ASSERT_EQ(result["runs"].size(), 1u);
  const int64_t run_id = result["runs"][0]["id"].get<int64_t>();
  EXPECT_EQ(audits("MESSAGE_REPROCESSED").back()["details"],
            "Reprocessed message " + std::to_string(message_id));
  const OrderedJson stored = *channels().get_run(run_id);
  // The source records where a run came from: "message:" with the message id here, "run:" with the
  // run id for a reprocessed run, and "editor" for a direct process request.
  EXPECT_EQ(stored["source"], "message:" + std::to_string(message_id));
  EXPECT_EQ(stored["message_id"], message_id);

  // The run's maps are masked wherever a run is answered.
  ASSERT_EQ(stored["maps_json"]["channel"]["api_key"], "k-123");
  const OrderedJson one = call("GET", "/channels/runs/" + std::to_string(run_id)).json();
  EXPECT_EQ(one["maps_json"]["channel"]["api_key"], kMask);
  // A single run answers its maps as an object, the list answers them as JSON text inside a
  // string. The list has to be parsed before the key can be looked up, and masking must work in
  // both forms.
  const OrderedJson listed = call("GET", "/channels/runs?channel_id=" + std::to_string(id)).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(OrderedJson::parse(listed[0]["maps_json"].get<std::string>())["channel"]["api_key"],
            kMask);
  // Values that are not numbers are not refused here: the list comes back with the one run there
  // is. An id that is a number but unknown does filter, and gives an empty list.
  EXPECT_EQ(call("GET", "/channels/runs?channel_id=x&limit=y").json().size(), 1u);
  EXPECT_EQ(call("GET", "/channels/runs?channel_id=999").json().size(), 0u);
  const OrderedJson by_message =
      call("GET", "/messages/" + std::to_string(message_id) + "/runs").json();
  EXPECT_EQ(by_message[0]["maps_json"]["channel"]["api_key"], kMask);

  // Reprocessing the run gives a new run of the same channel.
  answer = call("POST", "/channels/runs/" + std::to_string(run_id) + "/reprocess");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const int64_t second = answer.json()["runs"][0]["id"].get<int64_t>();
  EXPECT_NE(second, run_id);
  EXPECT_EQ(channels().get_run(second)->at("source"), "run:" + std::to_string(run_id));
  EXPECT_EQ(audits("RUN_REPROCESSED").back()["details"],
            "Reprocessed run " + std::to_string(run_id));

  // With its message deleted, the run's transformed text is run.
  ASSERT_TRUE(platform::MessageRepository(config()).remove(message_id));
  answer = call("POST", "/channels/runs/" + std::to_string(run_id) + "/reprocess");
  EXPECT_EQ(answer.json()["runs"].size(), 1u);

  // A listener channel takes no manual run.
  const int64_t listener = create({{"name", "L"}, {"source_type", "listener"}});
  // The id is sent as text and is accepted, so digits in a string count as a whole number. The
  // answer has an empty list of runs and not an error.
  answer = call("POST", "/channels/runs/" + std::to_string(run_id) + "/reprocess",
                {{"channel_id", std::to_string(listener)}});
  EXPECT_EQ(answer.json(), (OrderedJson{{"runs", OrderedJson::array()}, {"response_message", ""}}));

  // Refusals.
  const int64_t kept =
      platform::MessageRepository(config()).create({{"direction", "IN"}, {"message_raw", kAdt}});
  // The first message was removed above, so the refusals use a new one. That way a 400 or 404 is
  // about the channel_id and not about the message, apart from the two calls for message 999.
  const std::string reprocess = "/messages/" + std::to_string(kept) + "/reprocess";
  EXPECT_EQ(call("POST", "/messages/999/reprocess").json()["error"], "Message not found.");
  EXPECT_EQ(call("POST", "/messages/999/reprocess").status, 404);
  answer = call("POST", reprocess, {{"channel_id", 999}});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.json()["error"], "Channel not found.");
  // A text without digits, a fraction and a boolean: each is refused with the same words and is
  // not rounded or converted to some channel.
  for (const OrderedJson& bad : {OrderedJson("abc"), OrderedJson(1.5), OrderedJson(true)}) {
    answer = call("POST", reprocess, {{"channel_id", bad}});
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_EQ(answer.json()["error"], "channel_id must be a whole number.");
  }
  EXPECT_EQ(call("POST", "/channels/runs/999/reprocess").status, 404);
}

TEST_F(ChannelRoutes, EngineProcessRunsAChannelOrATemporaryOneFromAGraph) {
  EXPECT_EQ(call("POST", "/engine/process", {{"message", ""}}).json()["error"],
            "Message is required.");
  EXPECT_EQ(call("POST", "/engine/process", OrderedJson::object()).status, 400);

  const int64_t id = create({{"name", "Direct"}});
  HttpResult answer = call("POST", "/engine/process", {{"message", kAdt}, {"channel_id", id}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(channels().get_run(answer.json()["runs"][0]["id"].get<int64_t>())->at("source"),
            "editor");

  // Builds one node of a graph: the id and type come first, and the extra fields are merged in
  // after them. A node without extras, like the endpoint, keeps the two.
  const auto node = [](const char* id, const char* type,
                       OrderedJson extra = OrderedJson::object()) {
    OrderedJson out{{"id", id}, {"type", type}};
    out.update(extra);
    return out;
  };
  // A chain of three nodes, trigger to segment to endpoint. The segment node sets PID-5.1, so
  // Doe^John becomes GRAPH^John: the second component of the field is left alone.
  const OrderedJson graph{
      {"nodes",
       {node("t", "trigger", {{"label", "Manual"}}),
        node("s", "segment", {{"meta", {{"path", "PID-5.1"}, {"value", "GRAPH"}}}}),
        node("e", "endpoint")}},
      {"edges",
       {{{"id", "1"}, {"source", {{"nodeId", "t"}}}, {"target", {{"nodeId", "s"}}}},
        {{"id", "2"}, {"source", {{"nodeId", "s"}}}, {"target", {{"nodeId", "e"}}}}}}};

  // Meanwhile, a run over every enabled channel does not pick the temporary one up: it is
  // stored disabled. Seen from inside: the graph's run is the only run of its channel.
  answer = call("POST", "/engine/process", {{"message", kAdt}, {"graph", graph}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const OrderedJson runs = answer.json()["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["channel_name"], "Generated from builder graph");
  EXPECT_NE(
      runs[0]["transformed_message"].get<std::string>().find("PID|1||12345^^^MRN||GRAPH^John"),
      std::string::npos);
  // The temporary channel and its runs are gone.
  EXPECT_EQ(channels().count(), 1);
  // The answer still carries the id of the run, but the run was removed together with its
  // temporary channel, so the lookup finds nothing.
  EXPECT_FALSE(channels().get_run(runs[0]["id"].get<int64_t>()));

  // A single node without edges is no chain. The count below shows that the failed translation
  // leaves no temporary channel behind.
  answer = call("POST", "/engine/process",
                {{"message", kAdt}, {"graph", {{"nodes", {node("t", "trigger")}}}}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.json()["error"],
            "Translation error: Graph has no edges; a chain requires at least one connection.");
  EXPECT_EQ(channels().count(), 1);

  // Without a graph or channel: every enabled channel that takes the manual trigger.
  create({{"name", "Second"}});
  create({{"name", "Off"}, {"enabled", false}});
  // Three channels are stored now: "Direct" and "Second" are enabled and run, "Off" is not, which
  // gives two runs.
  answer = call("POST", "/engine/process", {{"message", kAdt}});
  EXPECT_EQ(answer.json()["runs"].size(), 2u);
  EXPECT_EQ(call("POST", "/engine/process", {{"message", kAdt}, {"channel_id", "x"}}).status, 400);
}

// A database destination naming the system's database by a URI, or attaching it, adds no user.
TEST_F(ChannelRoutes, EngineProcessNeverWritesTheSystemDatabaseThroughADatabaseDestination) {
  const std::string system = config().text("DATABASE_PATH");
  const std::string add_admin =
      "INSERT INTO users (username, password_hash, role) VALUES ('x','x','admin')";
  const platform::UserRepository users(config());
  // Counts the administrators straight from the repository. The fixture has created one already,
  // so the test compares with the count before and not with zero.
  const auto admins = [&] {
    int64_t count = 0;
    for (const auto& user : users.list()) count += user.at("role") == "admin" ? 1 : 0;
    return count;
  };
  const int64_t before = admins();
  // Three ways to name the same file: a plain file URI, a URI with a query part, and another
  // database whose statement attaches it. A check that compares db_path with the system's path as
  // text would match none of them.
  const std::vector<OrderedJson> settings = {
      {{"db_path", "file:" + system}, {"sql", add_admin}},
      {{"db_path", "file:" + system + "?mode=rw"}, {"sql", add_admin}},
      {{"db_path", "own.db"}, {"sql", "ATTACH DATABASE '" + system + "' AS s"}}};
  for (const OrderedJson& setting : settings) {
    const int64_t id = create({{"name", "Writer " + setting.dump()},
                               {"destinations",
                                {{{"name", "Db"},
                                  {"destination_type", "database_writer"},
                                  {"destination_config", setting}}}}});
    const HttpResult answer =
        call("POST", "/engine/process", {{"message", kAdt}, {"channel_id", id}});
    // The request itself succeeds. The refusal belongs to the destination, so it is found in that
    // destination's status within the run.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const OrderedJson destination = answer.json()["runs"][0]["destinations"][0];
    EXPECT_EQ(destination["status"], "error") << setting << destination;
  }
  EXPECT_EQ(admins(), before);
}

TEST_F(ChannelRoutes, DashboardCountsEveryStore) {
  const int64_t deployed = create({{"name", "A"}});
  create({{"name", "B"}});
  ASSERT_EQ(call("POST", "/channels/" + std::to_string(deployed) + "/deploy").status, 200);
  const platform::MessageRepository messages(config());
  // The three messages differ in their acknowledgement: AA, an empty code and no code at all. The
  // last two are there to show how the breakdown counts messages without one.
  messages.create({{"direction", "IN"}, {"message_raw", kAdt}, {"ack_code", "AA"}});
  messages.create({{"direction", "IN"}, {"message_raw", kAdt}, {"ack_code", ""}});
  messages.create({{"direction", "OUT"}, {"message_raw", kAdt}});
  platform::QueueRepository(config()).enqueue(
      {{"channel_id", deployed}, {"payload_message", kAdt}});
  platform::AlertRepository(config()).create({{"event_type", "CHANNEL_ERROR"},
                                              {"title", "t"},
                                              {"message", "m"},
                                              {"severity", "critical"}});

  const OrderedJson stats = call("GET", "/dashboard/stats", nullptr, Who::viewer).json();
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  // OrderedJson keeps the order in which fields were added, so this checks the order of the fields
  // as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"total_messages", "today_messages", "inbound_messages",
                                            "outbound_messages", "recent_messages", "ack_breakdown",
                                            "templates", "channels", "deployed_channels",
                                            "listeners", "audit_total", "alerts", "queue"}));
  EXPECT_EQ(stats["total_messages"], 3);
  EXPECT_EQ(stats["today_messages"], 3);
  EXPECT_EQ(stats["inbound_messages"], 2);
  EXPECT_EQ(stats["outbound_messages"], 1);
  EXPECT_EQ(stats["recent_messages"].size(), 3u);
  // An empty code and an absent one both fall under NONE, so the figures 1 and 2 add up to the
  // three messages.
  EXPECT_EQ(stats["ack_breakdown"], (OrderedJson{{"AA", 1}, {"NONE", 2}}));
  // Compared with the repository and not with a number, because the test creates no templates
  // itself and should not depend on how many an application starts with.
  EXPECT_EQ(stats["templates"], platform::TemplateRepository(config()).list().size());
  EXPECT_EQ(stats["channels"], 2);
  EXPECT_EQ(stats["deployed_channels"], 1);
  // Channel A is deployed but was created without the listener source type, so it counts as
  // deployed and still gives no listener.
  EXPECT_EQ(stats["listeners"], OrderedJson::array());
  // The creates and the deploy above write audit rows too, so the total is read back from the
  // repository and not counted by hand.
  EXPECT_EQ(stats["audit_total"], platform::AuditRepository(config()).list({}, -1).total);
  EXPECT_EQ(stats["alerts"], (OrderedJson{{"open", 1}, {"critical", 1}}));
  // The one entry put in the queue is both waiting and due, so it appears in each of the two
  // figures.
  EXPECT_EQ(stats["queue"]["queued"], 1);
  EXPECT_EQ(stats["queue"]["ready_total"], 1);
}

}  // namespace
}  // namespace tavrin::engine::testing
