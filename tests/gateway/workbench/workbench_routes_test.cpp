/*
 * Drives the workbench HTTP endpoints through GatewayApp, with FakeEngine standing in for the
 * interface engine where a test needs its replies. Simulation takes its map from the request body,
 * then from the engine, then from the local store, and the tests walk through that order.
 * Templates and test cases are created, listed, used and deleted through the same app, so later
 * checks in a test depend on what earlier requests stored. Request counts on the fake engine show
 * when the gateway answered without calling it.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "platform/clock.h"
#include "platform/repositories/definition_repository.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>

namespace tavrin::gateway {
namespace {

using platform::OrderedJson;
using testing::FakeEngine;
using testing::GatewayApp;

// Segments are separated by a carriage return, as HL7 v2 requires. PID-8 holds M and PID-2 is
// empty; the tests below rely on the M.
const std::string kMessage =
    "MSH|^~\\&|APP|FAC|RAPP|RFAC|20240101120000||ADT^A01|CTRL1|P|2.5\r"
    "PID|1||12345^^^MRN||Doe^John||19800102|M";

// Changes PID-8 from M to F, so the output is certain to differ from kMessage.
const OrderedJson kSexStep = {{"type", "setValue"}, {"path", "PID-8"}, {"value", "F"}};

TEST(WorkbenchRoutes, SimulateWithTheBodysRouteOrAStoredOne) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  // The id r/1 contains a slash and has to reach the engine as r%2F1, one path segment; sent raw
  // it would be a different path and miss this reply.
  engine.on(
      "GET", "/api/v1/routes/r%2F1",
      {200,
       R"({"id": "r/1", "name": "Engine map", "transform": {"steps": [{"type": "clearValue", "path": "PID-8"}]}})"});

  // Both a route and a routeId are sent. The body's route wins, and the request count of 0 shows
  // that the engine is not even asked.
  const auto own = app.json(
      "POST", "/simulate",
      {{"raw", kMessage},
       {"routeId", "r/1"},
       {"route", {{"name", "Mine"}, {"transform", {{"steps", OrderedJson::array({kSexStep})}}}}}});
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json()["route"]["name"], "Mine");
  EXPECT_EQ(engine.request_count(), 0u);

  const auto from_engine = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", "r/1"}});
  ASSERT_EQ(from_engine.status, 200) << from_engine.body;
  EXPECT_EQ(from_engine.json()["route"]["name"], "Engine map");
  // The step detail proves that the engine's steps ran and not just that its name was copied: its
  // map clears PID-8, while kSexStep would report "Set PID-8".
  EXPECT_EQ(from_engine.json()["steps"][0]["detail"], "Cleared PID-8");

  // The engine does not know route 4, the local store does.
  const int64_t stored = platform::EngineRouteRepository(app.config())
                             .create({{"name", "Local map"},
                                      {"sourceChannelId", "1"},
                                      {"destinationChannelId", "2"},
                                      {"transform", {{"steps", OrderedJson::array({kSexStep})}}}});
  const auto local =
      app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", std::to_string(stored)}});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.json()["route"]["name"], "Local map");
  EXPECT_EQ(local.json()["steps"][0]["detail"], "Set PID-8");

  // Neither the engine nor the store has this id, and the engine did answer, so the result is a
  // plain 404.
  const auto unknown = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", "999"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.json().contains("error"));

  // The count is taken first because earlier requests already reached the engine. An id of ".."
  // has to be refused before a URL is built from it, so the count must not move.
  const size_t calls = engine.request_count();
  const auto climbing = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", ".."}});
  EXPECT_EQ(climbing.status, 400);
  EXPECT_EQ(engine.request_count(), calls);

  const auto blank = app.json("POST", "/simulate", {{"raw", " "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "A raw HL7 message is required for simulation.");
  // The copyValue step has no sourcePath. The analyzer reports that as a finding, but a simulation
  // has to run the step and answers 400. The transform sits at the top level here, without a
  // "route" around it.
  const auto bad_path =
      app.json("POST", "/simulate",
               {{"raw", kMessage},
                {"transform",
                 {{"steps", OrderedJson::array({{{"type", "copyValue"}, {"path", "PID-2"}}})}}}});
  EXPECT_EQ(bad_path.status, 400);
  EXPECT_EQ(bad_path.json()["error"],
            "Invalid HL7 path. Expected SEG-1, SEG[2]-3.1, or SEG[*]-3.1 format.");
}

// When the engine cannot be asked and the store has no such route, the engine's 502 is passed on;
// a 404 would wrongly claim that the route is known not to exist.
TEST(WorkbenchRoutes, SimulateWithoutEngineFailsWithTheEnginesErrorWhenNothingIsStored) {
  GatewayApp app("");
  const auto missing = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", "12"}});
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.json()["error"], "Interface engine URL is not configured.");
}

TEST(WorkbenchRoutes, TemplatesWithTheirIdsAndUnsafeIdsNotFound) {
  GatewayApp app("");
  // The checks on createdAt and on the id's time prefix call Clock::now() again after the request,
  // so they need the clock to give the same second as when the template was made.
  const platform::TestClock clock(platform::Clock::now());
  EXPECT_EQ(app.json("POST", "/templates", {{"name", "  "}}).json()["error"],
            "Template name is required.");

  // The name is trimmed, tags that are not a list become an empty one, and a transform without
  // replacements gets an empty array. stepCount is derived from the steps sent.
  const auto first = app.json("POST", "/templates",
                              {{"name", " Lab map "},
                               {"tags", "not a list"},
                               {"match", {{"messageType", "ORU"}}},
                               {"transform", {{"steps", OrderedJson::array({kSexStep})}}}});
  ASSERT_EQ(first.status, 201) << first.body;
  const OrderedJson made = first.json();
  EXPECT_EQ(made["name"], "Lab map");
  EXPECT_EQ(made["tags"], OrderedJson::array());
  EXPECT_EQ(made["transform"]["replacements"], OrderedJson::array());
  EXPECT_EQ(made["stepCount"], 1);
  EXPECT_EQ(made["createdAt"], platform::utc_iso(platform::Clock::now()));
  const std::string id = made["id"].get<std::string>();
  // An id is 17 characters of UTC time, such as 20200101T000000Z-, followed by 8 more that tell
  // apart templates made in the same second.
  ASSERT_EQ(id.size(), 25u);
  EXPECT_EQ(id.substr(0, 17), platform::format_utc(platform::Clock::now(), "%Y%m%dT%H%M%SZ-"));

  // A second one in the same second gets an id of its own; the list is newest first by id.
  const std::string second =
      app.json("POST", "/templates", {{"name", "Other"}}).json()["id"].get<std::string>();
  EXPECT_NE(second, id);
  const OrderedJson listed = app.call("GET", "/templates").json()["templates"];
  ASSERT_EQ(listed.size(), 2u);
  // Both ids share the same time prefix, so the last 8 characters decide the order and either
  // template may come first. Hence max and min instead of fixed positions.
  EXPECT_EQ(listed[0]["id"], std::max(id, second));
  EXPECT_EQ(listed[1]["id"], std::min(id, second));

  EXPECT_EQ(app.call("GET", "/templates/" + id).json(), made);
  // A file beside the store's folder stays out of reach.
  const std::filesystem::path data_dir = app.config().text("DATA_DIR");
  // The templates live in a folder under DATA_DIR, so "../secret" from there would name exactly
  // this file.
  std::ofstream(data_dir / "secret.json") << R"({"id": "secret"})";
  for (const std::string unsafe :
       {"..", "..%2Fsecret", "x%2F..%2F..%2Fsecret", "%2E%2E%5Csecret", "a..b"}) {
    // The ids cover a bare "..", encoded slashes, an encoded backslash and dots inside a name. The
    // answer is the same 404 as for an unknown id.
    EXPECT_EQ(app.call("GET", "/templates/" + unsafe).status, 404) << unsafe;
    EXPECT_EQ(app.call("DELETE", "/templates/" + unsafe).status, 404) << unsafe;
  }
  // The status alone would not show whether a DELETE had removed the file before answering.
  EXPECT_TRUE(std::filesystem::exists(data_dir / "secret.json"));
  const auto missing = app.call("GET", "/templates/20200101T000000Z-00000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "Template not found.");

  // An unreadable file is left out of the list.
  std::ofstream(data_dir / "interface-engine-templates" / "99999999T999999Z-broken.json")
      << "{not json";
  // The two readable templates are still listed, so one broken file does not make the whole
  // request fail.
  EXPECT_EQ(app.call("GET", "/templates").json()["templates"].size(), 2u);

  EXPECT_EQ(app.call("DELETE", "/templates/" + id).json(), OrderedJson({{"success", true}}));
  EXPECT_EQ(app.call("DELETE", "/templates/" + id).status, 404);
  EXPECT_EQ(app.call("GET", "/templates").json()["templates"].size(), 1u);
}

// Follows one stored case from creation through a run to deletion, with runs on cases from the
// request in between.
TEST(WorkbenchRoutes, TestCasesAndTheirRun) {
  GatewayApp app("");
  EXPECT_EQ(app.json("POST", "/transform-tests", {{"input", kMessage}}).json()["error"],
            "Test case name is required.");
  EXPECT_EQ(app.json("POST", "/transform-tests", {{"name", "x"}, {"input", " "}}).json()["error"],
            "Test case input is required.");
  const auto made = app.json("POST", "/transform-tests",
                             {{"name", "Sex is F"},
                              {"routeName", " Lab "},
                              {"input", kMessage},
                              {"expectedOutput", kMessage}});
  ASSERT_EQ(made.status, 201);
  // The route name is trimmed, while the input must come back exactly as sent, carriage returns
  // included.
  EXPECT_EQ(made.json()["routeName"], "Lab");
  EXPECT_EQ(made.json()["input"], kMessage);
  const std::string id = made.json()["id"].get<std::string>();
  EXPECT_EQ(app.call("GET", "/transform-tests").json()["cases"], OrderedJson::array({made.json()}));

  const OrderedJson route = {{"transform", {{"steps", OrderedJson::array({kSexStep})}}}};
  // Without "cases" in the body the stored ones run. The route turns PID-8 into F, but the case
  // expects the unchanged message, so its failure is the correct result.
  const OrderedJson stored = app.json("POST", "/transform-tests/run", {{"route", route}}).json();
  EXPECT_EQ(stored["total"], 1);
  EXPECT_EQ(stored["failed"], 1);
  EXPECT_EQ(stored["results"][0]["id"], id);
  // An empty list counts as given and runs nothing; it does not fall back to the stored case,
  // which would make the total 1.
  EXPECT_EQ(
      app.json("POST", "/transform-tests/run", {{"route", route}, {"cases", OrderedJson::array()}})
          .json()["total"],
      0);
  // A case in the request needs no name or id. The empty route leaves the message as it is, so the
  // output equals the expected text.
  const OrderedJson own =
      app.json(
             "POST", "/transform-tests/run",
             {{"route", OrderedJson::object()},
              {"cases", OrderedJson::array({{{"input", kMessage}, {"expectedOutput", kMessage}}})}})
          .json();
  EXPECT_EQ(own["passed"], 1);

  EXPECT_EQ(app.call("DELETE", "/transform-tests/..").status, 404);
  EXPECT_EQ(app.call("DELETE", "/transform-tests/" + id).json()["success"], true);
  const auto gone = app.call("DELETE", "/transform-tests/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["error"], "Test case not found.");
}

TEST(WorkbenchRoutes, AnalyseAndPreview) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  const auto analysis = app.json("POST", "/analyze", OrderedJson::object());
  EXPECT_EQ(analysis.status, 200);
  // Empty input has one error and one warning: 100 - 30 - 12 = 58, the same score as when the
  // analyzer is called directly.
  EXPECT_EQ(analysis.json()["score"], 58);
  // This is a shape for which analyze_transform throws AnalysisInputError; over HTTP it becomes a
  // 400.
  EXPECT_EQ(app.json("POST", "/analyze", {{"match", "ADT"}}).status, 400);

  engine.on("POST", "/api/v1/transforms/preview", {200, R"({"output": "x"})"});
  const auto preview = app.json("POST", "/transforms/preview", {{"raw", kMessage}});
  // The engine replied 200, but the gateway answers 202 and passes the engine's body through.
  EXPECT_EQ(preview.status, 202);
  EXPECT_EQ(preview.json(), OrderedJson({{"output", "x"}}));
  // The engine must receive the request's JSON as it was sent, with nothing added or dropped.
  EXPECT_EQ(engine.requests().back().body,
            platform::to_json_text(OrderedJson({{"raw", kMessage}})));

  GatewayApp offline("");
  const auto refused = offline.json("POST", "/transforms/preview", {{"raw", kMessage}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json()["error"], "Interface engine URL is not configured.");
}

TEST(WorkbenchRoutes, ATransformTestRunWhoseBodyHoldsNoObjectAnswers400) {
  GatewayApp app("");
  // An array, a string and a number are all valid JSON, so parsing succeeds and the refusal has to
  // come from a check on the type. The bodies go through call(), as literal text.
  for (const char* body : {"[1,2]", "\"text\"", "7"}) {
    const auto answer = app.call("POST", "/transform-tests/run", body);
    EXPECT_EQ(answer.status, 400) << body << " " << answer.body;
    EXPECT_EQ(answer.json(), OrderedJson({{"error", "The request body must be a JSON object."}}))
        << body;
  }
}

}  // namespace
}  // namespace tavrin::gateway
