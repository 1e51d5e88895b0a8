/*
 * Checks the rules that decide whether a gateway route gives the engine's answer, a local one or a
 * refusal, and how each answer is labelled. The first tests call the policy, envelope,
 * runtime-mode and proxy functions directly with a configuration built from a temporary directory.
 * The route tests then send requests through the whole application, against a fake engine with
 * scripted answers or with no engine address. The recorded engine requests show which calls were
 * forwarded and in what form.
 */
#include "gateway/api/gateway_frame.h"

#include <gtest/gtest.h>

#include <chrono>

#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrin::gateway {
namespace {

using testing::FakeAnswer;
using testing::FakeEngine;
using testing::GatewayApp;

// Overrides go on top of the common test settings, so a case names just the keys it varies.
platform::Config settings(const tavrin::testing::TempDir& dir, platform::Json overrides) {
  platform::Config config = tavrin::testing::test_settings(dir.str());
  config.apply_overrides(overrides);
  return config;
}

// The mode is matched without regard to case or surrounding blanks: "  FAIL-CLOSED " requires the
// engine just as "fail-closed" would. An empty mode and "demo" leave local answers allowed. The
// separate INTERFACE_ENGINE_REQUIRED flag is enough without any mode.
TEST(FallbackPolicy, ModesThatRequireTheEngine) {
  const tavrin::testing::TempDir dir;
  const std::vector<std::pair<platform::Json, bool>> cases = {
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", "local"}}, false},
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", ""}}, false},
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", "demo"}}, false},
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", "  FAIL-CLOSED "}}, true},
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", "off"}}, true},
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", "disabled"}}, true},
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", "required"}}, true},
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", "Production"}}, true},
      {{{"INTERFACE_ENGINE_FALLBACK_MODE", "engine-required"}}, true},
      {{{"INTERFACE_ENGINE_REQUIRED", true}}, true},
  };
  for (const auto& [overrides, required] : cases) {
    const platform::Config config = settings(dir, overrides);
    EXPECT_EQ(fallback_policy(config).engine_required, required) << overrides.dump();
  }
  const platform::Config required = settings(dir, {{"INTERFACE_ENGINE_REQUIRED", true}});
  // Comparing the dumped text pins the key order along with the values. The flag alone, with no
  // mode given here, is reported as mode "production".
  EXPECT_EQ(fallback_metadata(required, "down", "POST /api/v1/x", true).dump(),
            OrderedJson({{"mode", "production"},
                         {"fallbackAllowed", false},
                         {"engineRequired", true},
                         {"label", "Production engine required"},
                         {"message",
                          "Standalone Interface Engine is required; local fallback writes are "
                          "disabled."},
                         {"active", true},
                         {"mutating", true},
                         {"operation", "POST /api/v1/x"},
                         {"externalError", "down"}})
                .dump());
}

// The envelope puts mode, engineFallback and, when there is an error text, externalError beside
// the payload's own keys. A key the payload already has must win, or a route could not state its
// own mode.
TEST(LocalEnvelope, AddsOnlyMissingKeysAndLeavesListsBare) {
  const tavrin::testing::TempDir dir;
  const platform::Config config = settings(dir, platform::Json::object());
  const OrderedJson wrapped =
      with_local_envelope(config, {{"items", OrderedJson::array()}}, "gone");
  EXPECT_EQ(wrapped["mode"], "local");
  EXPECT_EQ(wrapped["externalError"], "gone");
  EXPECT_EQ(wrapped["engineFallback"]["externalError"], "gone");
  EXPECT_EQ(wrapped["engineFallback"]["mutating"], false);
  // With no operation passed in, the key is left out rather than set to null.
  EXPECT_FALSE(wrapped["engineFallback"].contains("operation"));
  const OrderedJson own = with_local_envelope(config, {{"mode", "mine"}});
  EXPECT_EQ(own["mode"], "mine");
  EXPECT_FALSE(own.contains("externalError"));
  // An array has no keys to hold the envelope, so it comes back unchanged.
  EXPECT_EQ(with_local_envelope(config, OrderedJson::array({1})), OrderedJson::array({1}));
}

TEST(RuntimeMode, VariantsAndCapabilities) {
  const tavrin::testing::TempDir dir;
  const platform::Config local = settings(dir, platform::Json::object());
  const platform::Config required = settings(dir, {{"INTERFACE_ENGINE_REQUIRED", true}});

  // The error text matters for a local source only; with the engine as the source it is dropped,
  // as the missing externalError shows.
  const OrderedJson live = status_runtime_mode(local, DataSource::external, "ignored");
  EXPECT_EQ(live["id"], "live-engine");
  EXPECT_EQ(live["live"], true);
  EXPECT_FALSE(live.contains("externalError"));
  const OrderedJson fallback = status_runtime_mode(local, DataSource::local, "down");
  EXPECT_EQ(fallback["id"], "bundled-local-fallback");
  EXPECT_EQ(fallback["externalError"], "down");
  // The same local source has another id once the engine is required: "unavailable" in place of
  // "bundled-local-fallback".
  EXPECT_EQ(status_runtime_mode(required, DataSource::local)["id"], "unavailable");

  // In queue metadata the error stands at the top level and is kept out of runtimeMode, unlike in
  // the status mode above, where it sits inside.
  const OrderedJson activity = queue_runtime_metadata(local, DataSource::local, "down");
  EXPECT_EQ(activity["runtimeMode"]["description"],
            "Message activity is read from the bundled local Tavrin database because the "
            "standalone Interface Engine is not reachable.");
  EXPECT_FALSE(activity["runtimeMode"].contains("externalError"));
  EXPECT_EQ(activity["externalError"], "down");
  // Local history can be listed and inspected, but retry, replay and dead-lettering need the
  // engine. When the engine is required, even listing is switched off.
  EXPECT_EQ(activity["queueCapabilities"], OrderedJson({{"listHistory", true},
                                                        {"inspectEvidence", true},
                                                        {"retry", false},
                                                        {"replay", false},
                                                        {"deadLetter", false}}));
  EXPECT_EQ(queue_capabilities(required, DataSource::local)["listHistory"], false);
  const OrderedJson engine = queue_runtime_metadata(required, DataSource::external);
  // With a live engine and no error text the metadata has two keys, so no externalError slips in.
  EXPECT_EQ(engine.size(), 2u);
  EXPECT_EQ(engine["queueCapabilities"]["deadLetter"], true);

  const OrderedJson with = with_queue_runtime_metadata(local, {{"items", 1}}, DataSource::external);
  EXPECT_EQ(with["mode"], "external");
  EXPECT_EQ(with["runtimeMode"]["id"], "live-engine");
}

// The proxy step of a route with a local answer, against each kind of engine failure.
TEST(Proxy, WhenWritesFallBackAndWhenTheEngineAnswerStands) {
  FakeEngine engine;
  const tavrin::testing::TempDir dir;
  // A stalled answer needs a short time-out to fire; every other answer gets a wide one, so that
  // a busy machine never turns an answer into a time-out.
  const auto with_timeout = [&](int seconds, bool fail_closed) {
    platform::Json values = {{"INTERFACE_ENGINE_URL", engine.url()},
                             {"INTERFACE_ENGINE_TIMEOUT_SECONDS", seconds}};
    // The key is set only for the strict variant; the other keeps the mode of the common test
    // settings.
    if (fail_closed) values["INTERFACE_ENGINE_FALLBACK_MODE"] = "fail-closed";
    return settings(dir, values);
  };
  const platform::Config allowed = with_timeout(60, false);
  const platform::Config required = with_timeout(60, true);
  const platform::Config allowed_short = with_timeout(1, false);
  const platform::Config required_short = with_timeout(1, true);
  // The local answer carries a "local" key, which the checks below use to tell who answered. It is
  // built with the allowing configuration in every case, so it would still be produced if a
  // required engine were wrongly bypassed.
  const LocalAnswer local = [&allowed](const InterfaceEngineClientError& error) {
    return local_response(allowed, {{"local", true}}, 201, std::string(error.what()));
  };
  // The fixed status 201 applies to engine successes too: an engine 200 leaves the proxy as 201.
  // Status alone therefore cannot separate an engine success from a local answer, and the body has
  // to be checked.
  const auto call = [&local](const std::string& method) {
    return ProxyCall{method, "/api/v1/things", OrderedJson::object(), {}, 201, local};
  };
  // One engine behaviour and its outcome; `check` names who must have produced the body.
  struct Case {
    FakeAnswer answer;
    std::string method;
    bool engine_required;
    int status;
    std::string check;  // "local", "engine", "refused"
  };
  // A 409 or 400 is the engine's own decision and stands, whether or not the engine is required.
  // Server errors and stalls count as engine failure: the write falls back to the local answer
  // when allowed and is refused with 503 when not. The GET row differs, since a 404 on a read goes
  // to the local answer even while the engine is required.
  const std::vector<Case> cases = {
      {{200, R"({"id": "1"})"}, "POST", false, 201, "engine"},
      {{200, ""}, "POST", false, 201, "engine"},
      {{409, R"({"error": "Name taken"})"}, "POST", false, 409, "engine"},
      {{400, R"({"error": "Bad"})"}, "PUT", true, 400, "engine"},
      {{404, R"({"error": "Missing"})"}, "GET", true, 201, "local"},
      {{500, "boom"}, "POST", false, 201, "local"},
      {{502, "upstream"}, "DELETE", false, 201, "local"},
      {{200, "{}", "", true}, "POST", false, 201, "local"},
      {{503, ""}, "POST", true, 503, "refused"},
      {{200, "{}", "", true}, "POST", true, 503, "refused"},
  };
  for (const auto& c : cases) {
    // Several rows share a method and the path, so each registration has to replace the one before
    // it.
    engine.on(c.method, "/api/v1/things", c.answer);
    // Picks one of four configurations: stalled answers take the one-second time-out, the rest
    // sixty seconds, each in an allowing and a requiring form.
    const platform::Config& config = c.answer.stall
                                         ? (c.engine_required ? required_short : allowed_short)
                                         : (c.engine_required ? required : allowed);
    const http::Response response = proxy(config, call(c.method));
    const OrderedJson body = OrderedJson::parse(response.body);
    const std::string label = c.method + " " + std::to_string(c.answer.status);
    EXPECT_EQ(response.status, c.status) << label;
    if (c.check == "local") {
      EXPECT_EQ(body["local"], true) << label;
      EXPECT_EQ(body["mode"], "local") << label;
      EXPECT_TRUE(body.contains("externalError")) << label;
    } else if (c.check == "refused") {
      // The row where the engine itself says 503 would have the same status if its answer were
      // passed on; this code shows that the gateway refused the write.
      EXPECT_EQ(body["code"], "interface_engine_required") << label;
      EXPECT_EQ(body["engineFallback"]["mutating"], true) << label;
      EXPECT_EQ(body["engineFallback"]["operation"], c.method + " /api/v1/things") << label;
    } else if (c.answer.status >= 400) {
      // A refusal by the engine keeps its error text, and the missing "local" key shows that the
      // local answer was not used.
      EXPECT_FALSE(body.contains("local")) << label;
      EXPECT_TRUE(body.contains("error")) << label;
    } else {
      EXPECT_FALSE(body.contains("local")) << label;
    }
  }
  // An empty engine body becomes {"success": true}; a route without fixed status keeps the
  // engine's.
  engine.on("GET", "/api/v1/empty", {202, ""});
  // No payload, no fixed status and no local answer: the 202 passes through, where the table above
  // turned 200 into 201.
  const http::Response empty =
      proxy(allowed, {"GET", "/api/v1/empty", std::nullopt, {}, std::nullopt, nullptr});
  EXPECT_EQ(empty.status, 202);
  EXPECT_EQ(OrderedJson::parse(empty.body), OrderedJson({{"success", true}}));
}

// A call names only what it sets; the rest keeps its default (no payload, no query, the engine's
// status, no local answer).
TEST(Proxy, ACallNamesOnlyWhatItSets) {
  const ProxyCall call{.method = "GET", .engine_path = "/api/v1/things"};
  EXPECT_FALSE(call.payload.has_value());
  EXPECT_TRUE(call.query.empty());
  EXPECT_FALSE(call.success_status.has_value());
  EXPECT_FALSE(call.fallback);
}

// The engine's answer when it gives one; the local answer for the engine client's failure only.
TEST(EngineOrLocal, OnlyTheEngineClientsFailureChoosesTheLocalAnswer) {
  const auto local = [](const InterfaceEngineClientError& error) {
    return std::string("local: ") + error.what();
  };
  EXPECT_EQ(engine_or_local([] { return std::string("engine"); }, local), "engine");
  // The lambda does nothing but throw, so without the written return type it would be deduced as
  // void and could not match the local answer's string.
  EXPECT_EQ(
      engine_or_local(
          []() -> std::string { throw InterfaceEngineClientError("unreachable", 502, false); },
          local),
      "local: unreachable");
  // A bad identifier is the caller's error, not an engine outage. It has to pass through, or an
  // invalid request would be answered with local data.
  EXPECT_THROW(
      engine_or_local([]() -> std::string { throw http::HttpError(400, "Invalid identifier."); },
                      local),
      http::HttpError);
}

// Reads with a local counterpart answer 200 and say why they are local, both inside engineFallback
// and at the top level.
TEST(GatewayRoutes, WithoutEngineUrlListsAreLocalAndEngineOnlyRoutesFail) {
  GatewayApp app("");
  const auto plans = app.call("GET", "/validation-plans");
  ASSERT_EQ(plans.status, 200);
  const OrderedJson body = plans.json();
  EXPECT_EQ(body["validationPlans"], OrderedJson::array());
  EXPECT_EQ(body["mode"], "local");
  EXPECT_EQ(body["engineFallback"]["externalError"], "Interface engine URL is not configured.");
  EXPECT_EQ(body["externalError"], "Interface engine URL is not configured.");

  // These routes have no local answer, so the missing address surfaces as 502. Method matters as
  // well as path: GET /validation-plans was answered locally above, while POST to the same path
  // fails here.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/audit/evidence/e1"},
                                                        {"POST", "/runtime/actions"},
                                                        {"POST", "/validation-plans"},
                                                        {"GET", "/channels/3/runtime-actions"}}) {
    const auto failed = app.call(method, path, "{}");
    EXPECT_EQ(failed.status, 502) << path;
    EXPECT_EQ(failed.json()["error"], "Interface engine URL is not configured.") << path;
  }
  // A single run is looked up locally and not found, so the 404 still carries the local mode
  // label.
  const auto run = app.call("GET", "/validation-runs/r1");
  EXPECT_EQ(run.status, 404);
  EXPECT_EQ(run.json()["error"], "Local validation run evidence is not available.");
  EXPECT_EQ(run.json()["mode"], "local");
}

// Registers engine answers first, sends the gateway calls, then compares the engine's whole
// request log with the expected one.
TEST(GatewayRoutes, PassThroughToALiveEngine) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  engine.on("POST", "/api/v1/validation-plans", {200, R"({"id": "p1"})"});
  engine.on("POST", "/api/v1/validation-plans/p1/runs", {200, ""});
  engine.on("GET", "/api/v1/validation-runs", {200, R"({"validationRuns": [1]})"});
  engine.on("POST", "/api/v1/spec-documents/d1/approve", {200, R"({"approved": true})"});
  engine.on("POST", "/api/v1/message-profiles/m1/promote", {200, R"({"ok": 1})"});
  engine.on("GET", "/api/v1/audit/events", {200, R"({"auditEvents": ["e"]})"});
  // The identifier stays percent-encoded all the way. Decoded, "?" would start a query and "#" a
  // fragment, and the engine would see another path.
  engine.on("GET", "/api/v1/audit/evidence/ev%3F1%23x", {200, R"({"evidence": 1})"});

  const auto created = app.json("POST", "/validation-plans", {{"name", "Plan"}});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.json(), OrderedJson({{"id", "p1"}}));
  const auto run = app.json("POST", "/validation-plans/p1/runs", OrderedJson::object());
  // The engine said 200 with an empty body; the route answers 201 and {"success": true}.
  EXPECT_EQ(run.status, 201);
  EXPECT_EQ(run.json(), OrderedJson({{"success", true}}));

  // The blank status filter is dropped and limit is kept, so the engine sees "?limit=5". Its list
  // comes back without a mode label.
  const auto runs = app.call("GET", "/validation-runs?status=&limit=5");
  EXPECT_EQ(runs.json()["validationRuns"], OrderedJson::array({1}));
  EXPECT_FALSE(runs.json().contains("mode"));
  // The answer is not looked at here; the log below shows that "foo" and the blank status were
  // left out.
  app.call("GET", "/audit/events?actor=ann&foo=bar&status=");

  EXPECT_EQ(app.call("POST", "/spec-documents/d1/approve", "{}").json()["approved"], true);
  EXPECT_EQ(app.call("POST", "/message-profiles/m1/promote", "{}").json()["ok"], 1);
  // An unknown action is turned down by the gateway itself: neither "archive" nor "retire" appears
  // in the engine's log.
  const auto unsupported = app.call("POST", "/spec-documents/d1/archive", "{}");
  EXPECT_EQ(unsupported.status, 404);
  EXPECT_EQ(unsupported.json()["error"], "Unsupported spec document action.");
  EXPECT_EQ(app.call("POST", "/message-profiles/m1/retire", "{}").json()["error"],
            "Unsupported message profile action.");
  EXPECT_EQ(app.call("GET", "/audit/evidence/ev%3F1%23x").json()["evidence"], 1);

  std::vector<std::string> uris;
  for (const auto& request : engine.requests()) uris.push_back(request.method + " " + request.uri);
  // The exact list in order also proves that no extra request was made.
  EXPECT_EQ(uris, (std::vector<std::string>{
                      "POST /api/v1/validation-plans",
                      "POST /api/v1/validation-plans/p1/runs",
                      "GET /api/v1/validation-runs?limit=5",
                      "GET /api/v1/audit/events?actor=ann",
                      "POST /api/v1/spec-documents/d1/approve",
                      "POST /api/v1/message-profiles/m1/promote",
                      "GET /api/v1/audit/evidence/ev%3F1%23x",
                  }));
  // The space after the colon belongs to the expected text, so the engine must receive the JSON in
  // this very form.
  EXPECT_EQ(engine.requests()[0].body, R"({"name": "Plan"})");
}

// Engine errors keep their status, and their text is brought into one shape: a nested error
// message becomes a plain string, and a body that is not JSON becomes the error text itself.
TEST(GatewayRoutes, EngineErrorsOnEngineOnlyRoutesAndListsWhileRequired) {
  FakeEngine engine;
  GatewayApp app(engine.url(), {{"INTERFACE_ENGINE_FALLBACK_MODE", "production"}});
  engine.on("PUT", "/api/v1/spec-documents/d1",
            {409, R"({"error": {"message": "Document is locked"}})"});
  engine.on("GET", "/api/v1/spec-documents/d1", {500, "plain failure text"});
  engine.on("GET", "/api/v1/message-profiles", {200, "{}", "", true});

  const auto locked = app.json("PUT", "/spec-documents/d1", {{"title", "x"}});
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.json(), OrderedJson({{"error", "Document is locked"}}));
  const auto failed = app.call("GET", "/spec-documents/d1");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["error"], "plain failure text");

  // A stalled engine costs one time-out; the list is a read, so it is answered while required.
  const auto profiles = app.call("GET", "/message-profiles");
  EXPECT_EQ(profiles.status, 200);
  EXPECT_EQ(profiles.json()["messageProfiles"], OrderedJson::array());
  // The label tells that the engine is required even though this read was answered locally.
  EXPECT_EQ(profiles.json()["engineFallback"]["mode"], "production");
  EXPECT_EQ(profiles.json()["engineFallback"]["mutating"], false);
}

// An engine whose answers trickle in costs one time-out per route, not one per byte: each of
// these answers would take ten seconds read by read.
TEST(GatewayRoutes, AnEngineThatTricklesItsAnswersCostsOneTimeOut) {
  FakeEngine engine;
  // The body has 17 characters, so at 600 ms each it takes 10.2 seconds. Every pause is shorter
  // than the one-second time-out, so a limit on single reads would not fire; it must cover the
  // whole answer.
  FakeAnswer trickling(200, R"({"channels": [1]})");
  trickling.trickle = std::chrono::milliseconds(600);
  // These are the six reads behind the insights report, so that route could run into a slow answer
  // at each of them.
  for (const char* path : {"/health", "/api/v1/metrics", "/api/v1/channels", "/api/v1/routes",
                           "/api/v1/messages", "/api/v1/events"}) {
    engine.on("GET", path, trickling);
  }
  GatewayApp app(engine.url());
  for (const char* route : {"/channels", "/insights"}) {
    SCOPED_TRACE(route);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = app.call("GET", route);
    // Five seconds leaves room above one time-out on a busy machine, yet six time-outs in a row,
    // or one answer read to its end, would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (std::string(route) == "/insights") continue;  // served locally, without the reason
    // Served locally, with the engine's failure said.
    EXPECT_NE(answer.body.find("Unable to reach interface engine at " + engine.url() +
                               ": it gave no whole answer within 1 second"),
              std::string::npos)
        << answer.body;
  }
}

// Each step breaks one more condition than it tests, so the status shows which check comes first.
TEST(GatewayRoutes, GateChecksSignInThenCsrfThenRole) {
  GatewayApp app("", {{"AUTH_REQUIRED", true}, {"CSRF_ENABLED", true}});
  EXPECT_EQ(app.call("GET", "/validation-plans").status, 401);

  app.sign_in_as(app.add_user("vera", "viewer"));
  app.send_csrf(false);
  // This viewer lacks both the token and the role. The 400 shows that the token is checked before
  // the role.
  const auto no_csrf = app.call("POST", "/runtime/actions", "{}");
  EXPECT_EQ(no_csrf.status, 400);
  EXPECT_EQ(no_csrf.json()["error"],
            "CSRF token missing or invalid. Refresh the page and try again.");
  // Still without a token, but the answer is 403 and not 400: a GET skips the token check and is
  // stopped by the role.
  const auto viewer_get = app.call("GET", "/validation-plans");
  EXPECT_EQ(viewer_get.status, 403);
  app.send_csrf(true);
  EXPECT_EQ(app.call("POST", "/runtime/actions", "{}").status, 403);

  app.sign_in_as(app.add_user("otto", "operator"));
  EXPECT_EQ(app.call("GET", "/validation-plans").status, 200);
  // The 502 is the sign of success here: the request passed the gate and failed on the missing
  // engine address.
  EXPECT_EQ(app.call("POST", "/runtime/actions", "{}").status, 502);
}

// A slash inside a parameter is encoded so that it cannot add a segment. Dot segments and an empty
// text would change the path even when encoded, so they are refused with 400.
TEST(GatewayRoutes, PathParametersStayOneSegment) {
  EXPECT_EQ(engine_segment("a/b"), "a%2Fb");
  for (const char* bad : {".", "..", ""}) {
    try {
      engine_segment(bad);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << bad;
    } catch (const http::HttpError& error) {
      EXPECT_EQ(error.status(), 400);
    }
  }
}

}  // namespace
}  // namespace tavrin::gateway
