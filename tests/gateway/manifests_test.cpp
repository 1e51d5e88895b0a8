// Configuration and package manifests and snapshots: the local export and its import round trip
// (whole channels kept), imports refused whole, package previews, snapshot files (distinct ids
// within one second, owner-only files, unsafe ids), restore, the full form's guard and audit,
// and each route's engine path against a fake engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gateway/fake_engine.h"
#include "gateway/gateway_fixture.h"
#include "gateway/manifests/configuration_manifest.h"
#include "gateway/manifests/snapshot_store.h"
#include "platform/clock.h"
#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "support/recorders.h"

namespace tavrin::gateway {
namespace {

namespace fs = std::filesystem;
using platform::ChannelRepository;
using platform::EngineRouteRepository;
using platform::ProcessingDefinitionRepository;
using testing::FakeEngine;
using testing::GatewayApp;

constexpr const char* kToken = "tok-secret-123";
constexpr const char* kMask = "***REDACTED***";

// A disabled listener channel with a filter, a channel transformer and two destinations, the
// second an MLLP sender with its own transformer: everything a view-only rebuild would lose.
OrderedJson listener_channel() {
  return OrderedJson::parse(R"({
    "name": "ADT in", "description": "from the ward", "enabled": false,
    "source_type": "listener", "source_config": {"host": "127.0.0.1", "port": 2999},
    "filter_config": {"rules": [{"field": "MSH-9", "operator": "equals", "value": "ADT^A01"}]},
    "transformer_config": [{"type": "set_field", "path": "MSH-3", "value": "WARD"}],
    "initial_state": "stopped",
    "destinations": [
      {"name": "Store", "destination_type": "store_only", "destination_config": {}, "enabled": true,
       "sequence_number": 1},
      {"name": "Lab", "destination_type": "mllp_sender",
       "destination_config": {"host": "127.0.0.1", "port": 2998}, "enabled": true, "sequence_number": 2,
       "transformer_config": [{"type": "append_text", "value": "X"}]}
    ]})");
}

OrderedJson http_channel() {
  return {
      {"name", "Results out"},
      {"source_type", "manual"},
      {"destination_type", "http_sender"},
      {"destination_config", {{"url", "http://127.0.0.1:9/results"}, {"bearer_token", kToken}}}};
}

OrderedJson custom_definition(const std::string& channel_id) {
  return {{"channelId", channel_id},
          {"mode", "custom"},
          {"transformations",
           {{{"id", "t1"}, {"type", "set_field"}, {"path", "PID-3"}, {"value", "1"}}}}};
}

struct Store {
  int64_t listener = 0;
  int64_t http = 0;
};

Store seed(const platform::Config& config) {
  const ChannelRepository channels(config);
  Store store{channels.create(listener_channel()), channels.create(http_channel())};
  EngineRouteRepository(config).create({{"name", "ward to results"},
                                        {"sourceChannelId", std::to_string(store.listener)},
                                        {"destinationChannelId", std::to_string(store.http)},
                                        {"priority", 5}});
  EngineRouteRepository(config).create({{"name", "from elsewhere"}, {"sourceChannelId", "999"}});
  ProcessingDefinitionRepository(config).upsert_for_channel(
      store.listener, custom_definition(std::to_string(store.listener)));
  return store;
}

// The stored channel without what an import is free to change.
OrderedJson portable(OrderedJson channel) {
  for (const char* key : {"id", "created_at", "updated_at"}) channel.erase(key);
  for (auto& destination : channel["destinations"]) {
    for (const char* key : {"id", "channel_id", "created_at", "updated_at"}) destination.erase(key);
  }
  return channel;
}

size_t channel_count(const platform::Config& config) {
  return ChannelRepository(config).list().size();
}
size_t route_count(const platform::Config& config) {
  return EngineRouteRepository(config).list().size();
}

TEST(GatewayManifests, LocalExportMasksUnlessAnAdministratorAsksAndAuditsTheFullForm) {
  GatewayApp app("");
  seed(app.config());

  const auto masked = app.call("GET", "/config/export");
  ASSERT_EQ(masked.status, 200);
  const OrderedJson manifest = masked.json();
  EXPECT_EQ(manifest["version"], "local-1");
  for (const char* key : {"mode", "engineFallback", "externalError"})
    EXPECT_TRUE(manifest.contains(key)) << key;
  EXPECT_EQ(manifest["channels"].size(), 2u);
  EXPECT_EQ(manifest["routes"].size(), 2u);
  EXPECT_EQ(manifest["routes"][0]["name"], "ward to results");  // priority 5 before the default 100
  EXPECT_EQ(manifest["processingDefinitions"].size(), 1u);
  const OrderedJson& http = manifest["channels"][1];
  EXPECT_EQ(http["name"], "Results out");
  EXPECT_EQ(http["config"]["bearer_token"], kMask);
  EXPECT_EQ(http["channelExport"]["channel"]["destination_config"]["bearer_token"], kMask);
  EXPECT_EQ(masked.body.find(kToken), std::string::npos);
  EXPECT_TRUE(tavrin::testing::audits_of(app.config(), "CONFIG_MANIFEST_EXPORTED").empty());

  const auto full = app.call("GET", "/config/export?include_credentials=true");
  EXPECT_EQ(full.json()["channels"][1]["config"]["bearer_token"], kToken);
  const auto audits = tavrin::testing::audits_of(app.config(), "CONFIG_MANIFEST_EXPORTED");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0]["parsed"]["credentials"], "included");

  const auto package = app.call("GET", "/package-manifests/export");
  EXPECT_EQ(package.json()["schemaVersion"], "package.manifest.v1");
  EXPECT_EQ(package.json()["compatibility"]["engineConfigVersion"], "local-1");
  EXPECT_EQ(package.body.find(kToken), std::string::npos);
  const auto full_package = app.call("GET", "/package-manifests/export?include_credentials=1");
  EXPECT_EQ(full_package.json()["contents"]["channels"][1]["config"]["bearer_token"], kToken);
  EXPECT_EQ(tavrin::testing::audits_of(app.config(), "PACKAGE_MANIFEST_EXPORTED").size(), 1u);
}

// Credential headers, URL user information and credential query values of an HTTP destination
// leave masked from every answer that carries the configuration, while the snapshot file keeps
// them so that a restore rebuilds the channel whole.
TEST(GatewayManifests, CredentialHeadersAndUrlPartsAreMaskedInEveryConfigurationAnswer) {
  GatewayApp app("");
  const OrderedJson web_config = {{"url", "https://u:p@host/path?access_token=abc&x=1"},
                                  {"headers",
                                   {{"Cookie", "sid=c00kie"},
                                    {"X-Auth", "xauth-1"},
                                    {"Ocp-Apim-Subscription-Key", "apim-key-1"},
                                    {"Accept", "application/json"}}}};
  const std::string mask = kMask;
  const OrderedJson shown_config = {
      {"url", "https://" + mask + "@host/path?access_token=" + mask + "&x=1"},
      {"headers",
       {{"Cookie", mask},
        {"X-Auth", mask},
        {"Ocp-Apim-Subscription-Key", mask},
        {"Accept", "application/json"}}}};
  const int64_t channel_id = ChannelRepository(app.config())
                                 .create({{"name", "Hooks"},
                                          {"source_type", "manual"},
                                          {"destination_type", "http_sender"},
                                          {"destination_config", web_config}});
  const std::string id = std::to_string(channel_id);
  const auto snapshot = app.json("POST", "/config/snapshots", {{"name", "with hooks"}});
  ASSERT_EQ(snapshot.status, 201) << snapshot.body;
  const std::string snapshot_id = snapshot.json()["id"];

  struct Case {
    std::string method;
    std::string path;
    std::vector<OrderedJson::json_pointer> configs;  // where the configuration sits
  };
  using Pointer = OrderedJson::json_pointer;
  const Case cases[] = {
      {"GET", "/channels", {Pointer("/channels/0/config")}},
      {"GET", "/channels/" + id, {Pointer("/config")}},
      {"GET",
       "/config/export",
       {Pointer("/channels/0/config"),
        Pointer("/channels/0/channelExport/channel/destination_config")}},
      {"GET", "/package-manifests/export", {Pointer("/contents/channels/0/config")}},
      {"GET", "/config/snapshots/" + snapshot_id, {Pointer("/manifest/channels/0/config")}},
      {"POST", "/config/snapshots", {Pointer("/manifest/channels/0/config")}},
  };
  for (const auto& c : cases) {
    const auto answer = c.method == "GET" ? app.call("GET", c.path)
                                          : app.json(c.method, c.path, OrderedJson::object());
    ASSERT_LT(answer.status, 300) << c.path << " " << answer.body;
    for (const char* secret : {"c00kie", "xauth-1", "apim-key-1", "u:p@", "abc"}) {
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << c.path << ": " << secret;
    }
    for (const auto& at : c.configs) EXPECT_EQ(answer.json().at(at), shown_config) << c.path;
  }

  // The masked view saved back keeps every stored credential.
  const OrderedJson view = app.call("GET", "/channels/" + id).json();
  const auto saved = app.json("PUT", "/channels/" + id,
                              {{"name", "Hooks"},
                               {"direction", "outbound"},
                               {"protocol", "http"},
                               {"config", view["config"]}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(
      ChannelRepository(app.config()).get(channel_id)->at("destinations")[0]["destination_config"],
      web_config);

  // The snapshot file holds the stored form, and its restore rebuilds the credentials.
  const auto restored = app.call("POST", "/config/snapshots/" + snapshot_id + "/restore");
  ASSERT_EQ(restored.status, 201) << restored.body;
  EXPECT_EQ(restored.body.find("c00kie"), std::string::npos);
  const int64_t copy = std::stoll(restored.json()["channels"][0]["id"].get<std::string>());
  EXPECT_EQ(ChannelRepository(app.config()).get(copy)->at("destination_config"), web_config);
}

TEST(GatewayManifests, OnlyAnAdministratorGetsTheFullForm) {
  GatewayApp app("", {{"AUTH_REQUIRED", true}});
  seed(app.config());
  const auto snapshot_id = EngineSnapshotStore(app.config())
                               .create("", local_config_manifest(app.config(), nullptr))["id"]
                               .get<std::string>();
  const int64_t operator_id = app.add_user("otto", "operator");
  const int64_t admin_id = app.add_user("ada", "admin");
  struct Case {
    std::string method, path;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/config/export"},
                                         {"GET", "/package-manifests/export"},
                                         {"GET", "/config/snapshots/" + snapshot_id},
                                         {"POST", "/config/snapshots"}}) {
    app.sign_in_as(operator_id);
    const auto masked = app.call(c.method, c.path);
    EXPECT_LT(masked.status, 300) << c.path;
    EXPECT_EQ(masked.body.find(kToken), std::string::npos) << c.path;
    EXPECT_EQ(app.call(c.method, c.path + "?include_credentials=true").status, 403) << c.path;
    app.sign_in_as(admin_id);
    const auto full = app.call(c.method, c.path + "?include_credentials=true");
    EXPECT_LT(full.status, 300) << c.path;
    EXPECT_NE(full.body.find(kToken), std::string::npos) << c.path;
  }
  const auto audits = tavrin::testing::audits_of(app.config(), "SNAPSHOT_EXPORTED");
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0]["actor"], "ada");
  EXPECT_EQ(audits[0]["parsed"]["snapshot_id"], snapshot_id);
}

TEST(GatewayManifests, ExportImportRoundTripRebuildsWholeChannelsAndRemapsIds) {
  GatewayApp app("");
  const Store store = seed(app.config());
  const OrderedJson manifest = app.call("GET", "/config/export?include_credentials=true").json();

  const auto imported = app.json("POST", "/config/import", manifest);
  ASSERT_EQ(imported.status, 201) << imported.body;
  const OrderedJson answer = imported.json();
  EXPECT_EQ(answer["mode"], "local");
  ASSERT_EQ(answer["channels"].size(), 2u);
  EXPECT_EQ(answer["channels"][1]["config"]["bearer_token"], kMask);  // the answer masks
  const int64_t new_listener = std::stoll(answer["channels"][0]["id"].get<std::string>());
  const int64_t new_http = std::stoll(answer["channels"][1]["id"].get<std::string>());
  EXPECT_NE(new_listener, store.listener);

  // Filters, transformers, every destination with its type and transformer, the disabled state
  // and the stored credential come back; the copy is not deployed.
  const ChannelRepository channels(app.config());
  EXPECT_EQ(portable(*channels.get(new_listener)), portable(*channels.get(store.listener)));
  EXPECT_EQ(portable(*channels.get(new_http)), portable(*channels.get(store.http)));
  EXPECT_EQ((*channels.get(new_listener))["enabled"], false);
  EXPECT_EQ((*channels.get(new_http))["destination_config"]["bearer_token"], kToken);
  EXPECT_EQ(channel_count(app.config()), 4u);

  // Routes point at the new channels; a route naming a channel outside the manifest keeps it.
  ASSERT_EQ(answer["routes"].size(), 2u);
  EXPECT_EQ(answer["routes"][0]["sourceChannelId"], std::to_string(new_listener));
  EXPECT_EQ(answer["routes"][0]["destinationChannelId"], std::to_string(new_http));
  EXPECT_EQ(answer["routes"][1]["sourceChannelId"], "999");
  EXPECT_EQ(answer["routes"][1]["destinationChannelId"], "");
  ASSERT_EQ(answer["processingDefinitions"].size(), 1u);
  EXPECT_EQ(answer["processingDefinitions"][0]["channelId"], std::to_string(new_listener));
  EXPECT_EQ(ProcessingDefinitionRepository(app.config()).get_for_channel(new_listener)["mode"],
            "custom");

  // A manifest from elsewhere, with views only, still imports through the view's legs; a
  // definition for a channel that exists nowhere is skipped.
  const OrderedJson views_only = {
      {"channels",
       {{{"id", "e7"},
         {"name", "Engine one"},
         {"direction", "outbound"},
         {"protocol", "file"},
         {"config", {{"directory", ""}, {"filename", "out.hl7"}}}}}},
      {"processingDefinitions", {custom_definition("e7"), custom_definition("424242")}}};
  const auto second = app.json("POST", "/config/import", views_only);
  ASSERT_EQ(second.status, 201) << second.body;
  const int64_t engine_one = std::stoll(second.json()["channels"][0]["id"].get<std::string>());
  EXPECT_EQ((*channels.get(engine_one))["destination_type"], "file_writer");
  EXPECT_EQ(second.json()["processingDefinitions"].size(), 1u);
}

// Value maps and lookup tables hold message values as keys: an identifier type code named like a
// credential is shown as it is, so the masked export of a configuration without credentials
// imports as it was exported.
TEST(GatewayManifests, DataMapKeysAreShownAsTheyAreAndTheMaskedExportImports) {
  GatewayApp app("");
  const int64_t channel = ChannelRepository(app.config()).create(listener_channel());
  // In key order, as the stores write their maps.
  const OrderedJson value_map = {{"MR", "MR"}, {"PIN", "PN"}};
  ProcessingDefinitionRepository(app.config())
      .upsert_for_channel(channel, {{"channelId", std::to_string(channel)},
                                    {"mode", "custom"},
                                    {"transformations",
                                     {{{"id", "t1"},
                                       {"operation", "map_field_value"},
                                       {"path", "PID-3.5"},
                                       {"map", value_map}}}}});
  EngineRouteRepository(app.config())
      .create(
          {{"name", "codes"},
           {"sourceChannelId", std::to_string(channel)},
           {"transform",
            {{"steps", {{{"type", "lookupValue"}, {"path", "PID-3.5"}, {"map", value_map}}}}}}});

  const OrderedJson manifest = app.call("GET", "/config/export").json();
  EXPECT_EQ(manifest["processingDefinitions"][0]["transformations"][0]["map"], value_map);
  EXPECT_EQ(manifest["routes"][0]["transform"]["steps"][0]["map"], value_map);
  const OrderedJson package = app.call("GET", "/package-manifests/export").json();
  EXPECT_EQ(package["contents"]["processingDefinitions"][0]["transformations"][0]["map"],
            value_map);

  const auto imported = app.json("POST", "/config/import", manifest);
  ASSERT_EQ(imported.status, 201) << imported.body;
  const int64_t copy = std::stoll(imported.json()["channels"][0]["id"].get<std::string>());
  EXPECT_EQ(ProcessingDefinitionRepository(app.config())
                .get_for_channel(copy)["transformations"][0]["map"],
            value_map);
  EXPECT_EQ(imported.json()["routes"][0]["transform"]["steps"][0]["map"], value_map);
}

TEST(GatewayManifests, BadImportsAreRefusedWholeBeforeAnythingIsWritten) {
  GatewayApp app("");
  seed(app.config());
  const OrderedJson good = app.call("GET", "/config/export?include_credentials=true").json();
  const auto with = [&](const char* key, OrderedJson value) {
    OrderedJson manifest = good;
    manifest[key] = std::move(value);
    return manifest;
  };
  const auto appended = [&](const char* key, OrderedJson entry) {
    OrderedJson manifest = good;
    manifest[key].push_back(std::move(entry));
    return manifest;
  };
  OrderedJson masked_route = good;
  masked_route["routes"][1]["transform"] = {{"password", kMask}};
  struct Case {
    const char* name;
    OrderedJson manifest;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a mask anywhere", masked_route,
       "Redacted placeholder values cannot be saved. Re-enter the credential for: "},
      {"a masked export", app.call("GET", "/config/export").json(),
       "Redacted placeholder values cannot be saved."},
      {"a channel that is not a map", appended("channels", "oops"),
       "Manifest channel 3 must be a JSON object."},
      {"an exported channel without a name",
       appended("channels", {{"channelExport", {{"channel", {{"name", " "}}}}}}),
       "Manifest channel 3: the exported channel needs a name."},
      {"destinations that are not maps",
       appended("channels",
                {{"channelExport", {{"channel", {{"name", "x"}, {"destinations", {1}}}}}}}),
       "Manifest channel 3: each destination must be a JSON object."},
      {"a file destination outside the allowed folders",
       appended("channels", {{"name", "f"},
                             {"direction", "outbound"},
                             {"protocol", "file"},
                             {"config", {{"directory", "/etc"}, {"filename", "passwd"}}}}),
       "Manifest channel 3: "},
      {"a database destination outside the allowed folders",
       appended("channels",
                {{"channelExport",
                  {{"channel",
                    {{"name", "d"},
                     {"destinations",
                      {{{"name", "db"},
                        {"destination_type", "database_writer"},
                        {"destination_config",
                         {{"db_path", "/tmp/elsewhere.db"}, {"sql", "CREATE TABLE t(x)"}}}}}}}}}}}),
       "Manifest channel 3: Output directory /tmp is outside the outgoing folder"},
      // Passes every check and fails in the store, after the first two channels were written.
      {"a store refusal after earlier channels were written",
       appended("channels",
                {{"channelExport",
                  {{"channel",
                    {{"name", "x"},
                     {"destinations", {{{"name", "d"}, {"sequence_number", "first"}}}}}}}}}),
       "sequence_number must be a whole number"},
      {"a filter given as a list",
       appended("channels",
                {{"channelExport",
                  {{"channel",
                    {{"name", "x"},
                     {"filter_config",
                      {{{"path", "MSH-9.1"}, {"op", "equals"}, {"right", "ORU"}}}}}}}}}),
       "filter_config must be a JSON object, not a list."},
      {"a view whose configuration is text",
       appended("channels", {{"name", "v"}, {"direction", "inbound"}, {"config", "port 2575"}}),
       "config must be a JSON object, not a text."},
      {"a route priority in words", appended("routes", {{"name", "r"}, {"priority", "high"}}),
       "Manifest route 3: priority must be a whole number"},
      {"channels that are not a list", with("channels", {{"name", "x"}}),
       "Manifest channels must be a list."},
      {"an invalid processing definition",
       appended("processingDefinitions",
                {{"channelId", "1"}, {"mode", "custom"}, {"rules", {{{"priority", "soon"}}}}}),
       "Processing definition is invalid."},
  };
  for (const auto& c : cases) {
    const auto answer = app.json("POST", "/config/import", c.manifest);
    EXPECT_EQ(answer.status, 400) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.json()["error"].get<std::string>().rfind(c.error_start, 0), 0u)
        << c.name << ": " << answer.body;
    EXPECT_EQ(channel_count(app.config()), 2u) << c.name;
    EXPECT_EQ(route_count(app.config()), 2u) << c.name;
  }
}

TEST(GatewayManifests, LocalPackageImportWarnsWithoutChangingAnything) {
  GatewayApp app("");
  struct Case {
    const char* name;
    OrderedJson package;
    std::vector<std::string> extra_warnings;
  };
  const std::string compatibility =
      "Package compatibility could not be validated against the standalone engine.";
  const std::vector<Case> cases = {
      {"no compatibility", OrderedJson::object(), {compatibility}},
      {"null version", {{"compatibility", {{"engineConfigVersion", nullptr}}}}, {compatibility}},
      {"local-1", {{"compatibility", {{"engineConfigVersion", "local-1"}}}}, {}},
      {"empty version", {{"compatibility", {{"engineConfigVersion", ""}}}}, {}},
      {"other engine", {{"compatibility", {{"engineConfigVersion", "engine-9"}}}}, {compatibility}},
      {"required secrets by name, else path",
       {{"compatibility", {{"engineConfigVersion", "local-1"}}},
        {"secretReferences",
         {{{"name", "LAB_TOKEN"}, {"required", true}},
          {{"path", "vault/lab"}, {"required", true}},
          {{"name", "OPTIONAL"}, {"required", false}}}}},
       {"Required secret reference LAB_TOKEN must be resolved before import.",
        "Required secret reference vault/lab must be resolved before import."}},
  };
  for (const auto& c : cases) {
    OrderedJson package = c.package;
    package["auditContext"] = {{"ticket", "CHG-1"}};
    const auto answer = app.json("POST", "/package-manifests/import?dryRun=false", package);
    EXPECT_EQ(answer.status, 200) << c.name;
    OrderedJson expected =
        OrderedJson::array({"Engine package import unavailable; local package validation only."});
    for (const auto& warning : c.extra_warnings) expected.push_back(warning);
    EXPECT_EQ(answer.json()["warnings"], expected) << c.name;
    EXPECT_EQ(answer.json()["dryRun"], true) << c.name;
    EXPECT_EQ(answer.json()["auditContext"]["ticket"], "CHG-1") << c.name;
  }
}

TEST(GatewayManifests, LocalPackageCommandPreviewsOrBlocks) {
  GatewayApp app("");
  const platform::TestClock clock(
      std::chrono::system_clock::from_time_t(1735726500));  // 2025-01-01T10:15:00Z
  OrderedJson package = local_package_manifest(local_config_manifest(app.config(), nullptr));
  package["contents"]["channels"] = {{{"id", 7}, {"name", "A"}}, {{"name", nullptr}}};
  package["contents"]["routes"] = {{{"id", "r1"}}};

  const auto preview = app.json("POST", "/package-manifests/actions", {{"manifest", package}});
  ASSERT_EQ(preview.status, 200);
  const OrderedJson result = preview.json();
  EXPECT_EQ(result["id"], "local-package-1735726500");
  EXPECT_EQ(result["auditId"], "local-package-audit-1735726500");
  EXPECT_EQ(result["action"], "validate");
  EXPECT_EQ(result["status"], "previewed");
  EXPECT_EQ(result["packageId"], "local-package-preview");
  EXPECT_EQ(result["packageName"], "Local package preview");
  EXPECT_EQ(result["addedResources"],
            OrderedJson::parse(R"([{"type": "channel", "id": "7", "name": "A"},
                                   {"type": "channel", "id": "", "name": "Unnamed channel"},
                                   {"type": "route", "id": "r1", "name": "Unnamed route"}])"));
  EXPECT_EQ(result["errors"], OrderedJson::array());
  EXPECT_EQ(result["evidence"],
            (OrderedJson{{"mode", "local"}, {"createdAt", "2025-01-01T10:15:00+00:00"}}));
  EXPECT_EQ(result["mode"], "local");

  const auto apply = app.json("POST", "/package-manifests/actions",
                              {{"manifest", package},
                               {"action", "apply"},
                               {"dryRunEvidenceId", "ev-1"},
                               {"confirmed", true}});
  EXPECT_EQ(apply.json()["status"], "blocked");
  EXPECT_EQ(apply.json()["auditId"], "ev-1");
  EXPECT_EQ(apply.json()["confirmed"], true);
  // A confirmation counts only as a yes: true, 1 or a yes-word, never any other value.
  const std::pair<OrderedJson, bool> confirmations[] = {{" Yes ", true},     {1, true},
                                                        {"anything", false}, {2, false},
                                                        {"false", false},    {nullptr, false}};
  for (const auto& [confirmed, echoed] : confirmations) {
    const auto answer =
        app.json("POST", "/package-manifests/actions",
                 {{"manifest", package}, {"action", "apply"}, {"confirmed", confirmed}});
    EXPECT_EQ(answer.json()["confirmed"], echoed) << platform::to_json_text(confirmed);
  }
  EXPECT_EQ(apply.json()["errors"],
            OrderedJson::array(
                {"Package apply blocked until standalone engine command evidence is available."}));
  EXPECT_EQ(apply.json()["blockedResources"][0]["name"], "Local package preview");

  package["secretReferences"] = {{{"name", "S"}, {"required", true}}};
  const auto missing = app.json("POST", "/package-manifests/actions", {{"manifest", package}});
  EXPECT_EQ(missing.json()["status"], "blocked");
  EXPECT_EQ(missing.json()["missingSecrets"].size(), 1u);
  EXPECT_EQ(missing.json()["errors"], OrderedJson::array());
}

TEST(GatewaySnapshots, SnapshotsOfOneSecondGetDistinctIdsNewestFirstOwnerOnlyFiles) {
  GatewayApp app("");
  platform::TestClock clock(
      std::chrono::system_clock::from_time_t(1735726500));  // 2025-01-01T10:15:00Z
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const auto created =
        app.json("POST", "/config/snapshots", {{"name", i == 0 ? "" : "n" + std::to_string(i)}});
    ASSERT_EQ(created.status, 201);
    ids.push_back(created.json()["id"].get<std::string>());
  }
  EXPECT_EQ(ids[0], "20250101T101500Z");
  EXPECT_EQ(ids[1], "20250101T101500Z-2");
  EXPECT_EQ(ids[9], "20250101T101500Z-10");
  clock.advance(std::chrono::seconds(1));
  const std::string later =
      app.json("POST", "/config/snapshots", OrderedJson::object()).json()["id"];

  const OrderedJson listed = app.call("GET", "/config/snapshots").json()["snapshots"];
  ASSERT_EQ(listed.size(), 11u);
  EXPECT_EQ(listed[0]["id"], later);
  for (size_t i = 1; i < listed.size(); ++i) EXPECT_EQ(listed[i]["id"], ids[10 - i]) << i;
  EXPECT_EQ(listed.back(), (OrderedJson{{"id", "20250101T101500Z"},
                                        {"name", "Snapshot 20250101T101500Z"},
                                        {"createdAt", "2025-01-01T10:15:00+00:00"},
                                        {"channelCount", 0},
                                        {"routeCount", 0}}));

  const fs::path folder = fs::path(app.config().text("DATA_DIR")) / "interface-engine-snapshots";
  for (const auto& id : ids) {
    EXPECT_EQ(fs::status(folder / (id + ".json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << id;
  }
  // Files that are not snapshots are left out of the list.
  std::ofstream(folder / "broken.json") << "{not json";
  EXPECT_EQ(app.call("GET", "/config/snapshots").json()["snapshots"].size(), 11u);
}

TEST(GatewaySnapshots, StoresOnManyThreadsInOneSecondNeverShareAnId) {
  GatewayApp app("");
  const platform::TestClock clock(std::chrono::system_clock::from_time_t(1735726500));
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> ids;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // One store object per request, as the routes build them.
        const std::string id =
            EngineSnapshotStore(app.config()).create("", OrderedJson::object())["id"];
        const std::lock_guard lock(mutex);
        ids.insert(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ids.size(), 30u);
  EXPECT_EQ(EngineSnapshotStore(app.config()).list().size(), 30u);
}

TEST(GatewaySnapshots, SnapshotRestoreRoundTripAndUnsafeIds) {
  GatewayApp app("");
  const Store store = seed(app.config());
  const auto created = app.json("POST", "/config/snapshots", {{"name", "before upgrade"}});
  ASSERT_EQ(created.status, 201);
  const std::string id = created.json()["id"];
  EXPECT_EQ(created.body.find(kToken), std::string::npos);
  const auto read = app.call("GET", "/config/snapshots/" + id);
  EXPECT_EQ(read.json()["name"], "before upgrade");
  EXPECT_EQ(read.json()["manifest"]["channels"][1]["config"]["bearer_token"], kMask);
  EXPECT_EQ(app.call("GET", "/config/snapshots").json()["snapshots"][0]["channelCount"], 2);

  const auto restored = app.call("POST", "/config/snapshots/" + id + "/restore");
  ASSERT_EQ(restored.status, 201) << restored.body;
  EXPECT_EQ(channel_count(app.config()), 4u);
  const int64_t copy = std::stoll(restored.json()["channels"][0]["id"].get<std::string>());
  EXPECT_EQ(portable(*ChannelRepository(app.config()).get(copy)),
            portable(*ChannelRepository(app.config()).get(store.listener)));
  const int64_t http_copy = std::stoll(restored.json()["channels"][1]["id"].get<std::string>());
  EXPECT_EQ((*ChannelRepository(app.config()).get(http_copy))["destination_config"]["bearer_token"],
            kToken);

  // A file beside the folder and ids that climb out of it are never reached.
  std::ofstream(fs::path(app.config().text("DATA_DIR")) / "outside.json") << R"({"manifest": {}})";
  for (const std::string unsafe :
       {".", "..", "%2E%2E", "..%2Foutside", "%2E%2E%2Foutside", "nope", "a..b"}) {
    EXPECT_EQ(app.call("GET", "/config/snapshots/" + unsafe).status, 404) << unsafe;
    EXPECT_EQ(app.call("POST", "/config/snapshots/" + unsafe + "/restore").status, 404) << unsafe;
  }
  EXPECT_EQ(app.call("GET", "/config/snapshots/nope").json(),
            (OrderedJson{{"error", "Snapshot not found."}}));
  EXPECT_FALSE(EngineSnapshotStore::is_safe_id("../outside"));
  EXPECT_TRUE(EngineSnapshotStore::is_safe_id("20250101T101500Z-2"));
}

TEST(GatewaySnapshots, WhileTheEngineIsRequiredLocalWritesAreRefusedButSnapshotsAreTaken) {
  GatewayApp app("", {{"INTERFACE_ENGINE_REQUIRED", true}});
  seed(app.config());
  const auto created = app.json("POST", "/config/snapshots", OrderedJson::object());
  ASSERT_EQ(created.status, 201);
  const std::string id = created.json()["id"];
  for (const std::string& path :
       {"/config/snapshots/" + id + "/restore", std::string("/config/import"),
        std::string("/package-manifests/import"), std::string("/package-manifests/actions")}) {
    const auto refused = app.json("POST", path, OrderedJson::object());
    EXPECT_EQ(refused.status, 503) << path;
    EXPECT_EQ(refused.json()["code"], "interface_engine_required") << path;
  }
  EXPECT_EQ(channel_count(app.config()), 2u);
  EXPECT_EQ(app.call("GET", "/config/export").status, 200);
}

TEST(GatewayManifests, EnginePathsPassThroughWithCredentialsMasked) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  const std::string engine_export =
      R"({"version": "engine-9", "channels": [{"id": "e1", "config": {"password": "pw-1"}}]})";
  engine.on("GET", "/api/v1/config/export", {200, engine_export});
  engine.on("GET", "/api/v1/package-manifests/export",
            {200, R"({"secretReferences": [{"name": "LAB", "path": "vault/lab", "required": true}],
                      "contents": {"channels": [{"config": {"password": "pw-1"}}]}})"});
  engine.on("POST", "/api/v1/config/import", {200, R"({"imported": 1})"});
  engine.on("POST", "/api/v1/package-manifests/import", {200, R"({"dryRun": true})"});
  engine.on("POST", "/api/v1/package-manifests/actions", {202, R"({"status": "queued"})"});

  const auto exported = app.call("GET", "/config/export");
  EXPECT_EQ(exported.json()["channels"][0]["config"]["password"], kMask);
  EXPECT_FALSE(exported.json().contains("mode"));
  EXPECT_EQ(app.call("GET", "/config/export?include_credentials=yes").json(),
            OrderedJson::parse(engine_export));
  const OrderedJson package = app.call("GET", "/package-manifests/export").json();
  EXPECT_EQ(package["secretReferences"][0],
            OrderedJson::parse(R"({"name": "LAB", "path": "vault/lab", "required": true})"));
  EXPECT_EQ(package["contents"]["channels"][0]["config"]["password"], kMask);

  EXPECT_EQ(app.json("POST", "/config/import", {{"channels", OrderedJson::array()}}).status, 201);
  EXPECT_EQ(app.json("POST", "/package-manifests/import", {{"name", "p"}}).status, 200);
  EXPECT_EQ(app.json("POST", "/package-manifests/import?dryRun=FALSE", {{"name", "p"}}).status,
            201);
  EXPECT_EQ(app.json("POST", "/package-manifests/actions", {{"action", "validate"}}).status, 202);

  // A snapshot holds the engine's export unchanged; its restore goes to the engine's import.
  const auto created = app.json("POST", "/config/snapshots", {{"name", "engine"}});
  ASSERT_EQ(created.status, 201);
  const std::string id = created.json()["id"];
  const auto stored = EngineSnapshotStore(app.config()).get(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["manifest"], OrderedJson::parse(engine_export));
  EXPECT_EQ(app.call("POST", "/config/snapshots/" + id + "/restore").status, 201);

  std::vector<std::string> calls;
  for (const auto& request : engine.requests()) {
    if (request.method == "POST")
      calls.push_back(request.method + " " + request.uri + " " + request.body);
  }
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1], R"(POST /api/v1/package-manifests/import?dryRun=true {"name": "p"})");
  EXPECT_EQ(calls[2], R"(POST /api/v1/package-manifests/import?dryRun=FALSE {"name": "p"})");
  EXPECT_EQ(OrderedJson::parse(calls[4].substr(calls[4].find('{'))),
            OrderedJson::parse(engine_export));
  EXPECT_EQ(channel_count(app.config()), 0u);
}

TEST(GatewaySnapshots, AFailedEngineExportStoresTheLocalManifest) {
  FakeEngine engine;
  GatewayApp app(engine.url());
  seed(app.config());
  engine.on("GET", "/api/v1/config/export", {500, "broken"});
  const auto created = app.json("POST", "/config/snapshots", OrderedJson::object());
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.json()["manifest"]["version"], "local-1");
  EXPECT_EQ(created.json()["manifest"]["channels"].size(), 2u);
}

}  // namespace
}  // namespace tavrin::gateway
