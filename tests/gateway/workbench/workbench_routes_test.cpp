#include <gtest/gtest.h>

#include <string>

#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "platform/repositories/definition_repository.h"

namespace tavrin::gateway {
namespace {

using testing::FakeEngine;
using testing::GatewayApp;
using platform::OrderedJson;

const std::string kMessage =
    "MSH|^~\\&|APP|FAC|RAPP|RFAC|20240101120000||ADT^A01|CTRL1|P|2.5\r"
    "PID|1||12345^^^MRN||Doe^John||19800102|M";

const OrderedJson kSexStep = {{"type", "setValue"}, {"path", "PID-8"}, {"value", "F"}};

TEST(WorkbenchRoutes, SimulateWithTheBodysRouteOrAStoredOne) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  engine.on("GET", "/api/v1/routes/r%2F1",
            {200, R"({"id": "r/1", "name": "Engine map", "transform": {"steps": [{"type": "clearValue", "path": "PID-8"}]}})"});

  const auto own = app.json("POST", "/simulate",
                            {{"raw", kMessage},
                             {"routeId", "r/1"},
                             {"route", {{"name", "Mine"}, {"transform", {{"steps", OrderedJson::array({kSexStep})}}}}}});
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json()["route"]["name"], "Mine");
  EXPECT_EQ(engine.request_count(), 0u);

  const auto from_engine = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", "r/1"}});
  ASSERT_EQ(from_engine.status, 200) << from_engine.body;
  EXPECT_EQ(from_engine.json()["route"]["name"], "Engine map");
  EXPECT_EQ(from_engine.json()["steps"][0]["detail"], "Cleared PID-8");

  // The engine does not know route 4, the local store does.
  const int64_t stored = platform::EngineRouteRepository(app.config())
                             .create({{"name", "Local map"},
                                      {"sourceChannelId", "1"},
                                      {"destinationChannelId", "2"},
                                      {"transform", {{"steps", OrderedJson::array({kSexStep})}}}});
  const auto local = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", std::to_string(stored)}});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.json()["route"]["name"], "Local map");
  EXPECT_EQ(local.json()["steps"][0]["detail"], "Set PID-8");

  const auto unknown = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", "999"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.json().contains("error"));

  const size_t calls = engine.request_count();
  const auto climbing = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", ".."}});
  EXPECT_EQ(climbing.status, 400);
  EXPECT_EQ(engine.request_count(), calls);

  const auto blank = app.json("POST", "/simulate", {{"raw", " "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "A raw HL7 message is required for simulation.");
  const auto bad_path = app.json(
      "POST", "/simulate",
      {{"raw", kMessage}, {"transform", {{"steps", OrderedJson::array({{{"type", "copyValue"}, {"path", "PID-2"}}})}}}});
  EXPECT_EQ(bad_path.status, 400);
  EXPECT_EQ(bad_path.json()["error"], "Invalid HL7 path. Expected SEG-1, SEG[2]-3.1, or SEG[*]-3.1 format.");
}

TEST(WorkbenchRoutes, SimulateWithoutEngineFailsWithTheEnginesErrorWhenNothingIsStored) {
  GatewayApp app("");
  const auto missing = app.json("POST", "/simulate", {{"raw", kMessage}, {"routeId", "12"}});
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.json()["error"], "Interface engine URL is not configured.");
}

}  // namespace
}  // namespace tavrin::gateway
