/*
 * Sends a sample ADT message through the interface engine with channels built from JSON, and
 * checks the returned run and, in many cases, the row read back from the database. A typical test
 * stores a channel, calls run or process_message with chosen options, then compares the status,
 * transformed message, maps, destination rows or acknowledgement. Filters, transformer steps,
 * dispatch order, channel selection, routing and response shaping are covered this way, while one
 * test drives ChannelSteps directly without a database. Engine state such as the global maps lasts
 * from one run to the next inside a test, so the order of runs matters there.
 */
#include <gtest/gtest.h>

#include "engine/pipeline/channel_steps.h"
#include "engine/pipeline/interface_engine.h"
#include "hl7/codec/validation.h"
#include "pipeline_fixture.h"
#include "platform/repositories/definition_repository.h"

namespace tavrin::engine::testing {
namespace {

// A destination that keeps the message and answers with the fixed text "Stored only", so a run
// reaches a known status and response without another system having to answer.
const OrderedJson kStoreOnly =
    OrderedJson::parse(R"([{"name": "keep", "destination_type": "store_only"}])");

// One row of the table test. The last two fields are read only when the run neither fails nor is
// refused, because the loop moves on before reaching them in those cases. Rows that expect an
// error or no run therefore leave them empty.
struct StepCase {
  const char* name;
  const char* channel;   // JSON: the channel's own keys
  const char* status;    // expected run status, or "" for no run at all
  const char* contains;  // expected in the transformed message ("" to skip)
  const char* absent;    // must not be in the transformed message ("" to skip)
};

// A step that would make the message longer than the engine's bound fails the run with a text
// naming the step, before it builds the longer text.
TEST_F(PipelineFixture, AStepThatWouldMakeTheMessageTooLongFailsTheRun) {
  // Leaves room for exactly 20 more bytes. Two appends of ten characters fill it and must pass,
  // while ten and then eleven make 21 and must fail.
  const size_t bound = kAdt.size() + 20;
  // The limit belongs to the engine of this fixture object. GoogleTest builds a new fixture for
  // each test, so the small bound does not carry over to the others.
  engine().set_max_message_bytes(bound);
  const std::string past =
      " would make the message longer than " + std::to_string(bound) + " bytes.";
  struct Case {
    std::string steps;
    std::string error;  // empty: the run goes through
  };
  // Growth decides, not the length of the inserted text. The literal replace_text turns the 5
  // characters of "first" into 26, a growth of 21, and set_field puts 22 characters where PID-8
  // held one, again 21. A step with an empty type is skipped but still counted, so the append
  // after it is reported as step 3. The last case gives the response bound + 1 characters, which
  // shows that the limit covers the response target as well as the message.
  const Case cases[] = {
      {R"([{"type": "append_text", "text": "0123456789"}, {"type": "append_text", "text": "0123456789"}])",
       ""},
      {R"([{"type": "append_text", "text": "0123456789"}, {"type": "", "text": "x"},
           {"type": "append_text", "text": "01234567890"}])",
       "Transformer step 3 (append_text)" + past},
      {R"([{"type": "replace_text", "find": "first", "replace": "first012345678901234567890"}])",
       "Transformer step 1 (replace_text)" + past},
      {R"([{"type": "replace_text", "find": "fi", "replace": "fixxxxxxxxxxxxxxxxxxxxxx", "regex": true}])",
       "Transformer step 1 (replace_text)" + past},
      {R"([{"type": "set_field", "path": "PID-8", "value": "0123456789012345678901"}])",
       "Transformer step 1 (set_field)" + past},
      {R"([{"type": "append_segment", "segment_text": "ZZZ|0123456789012345678"}])",
       "Transformer step 1 (append_segment)" + past},
      {R"([{"type": "append_text", "target": "response", "text": ")" + std::string(bound + 1, 'x') +
           "\"}]",
       "Transformer step 1 (append_text)" + past},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    const int64_t id = add_channel(
        {{"transformer_config", OrderedJson::parse(c.steps)}, {"destinations", kStoreOnly}});
    const ProcessMessageResult result = run(id);
    ASSERT_EQ(result.runs.size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(result.runs[0]["status"], "processed");
      // The limit is inclusive: a message of exactly bound bytes goes through.
      EXPECT_EQ(result.runs[0]["transformed_message"].get<std::string>().size(), bound);
    } else {
      EXPECT_EQ(result.runs[0]["status"], "error");
      EXPECT_EQ(result.runs[0]["error"], c.error);
    }
  }
}

// PID-8 of the sample is the text M and the right side is the JSON number 3, and the engine
// refuses to order them instead of converting one. A filter that raises an error still yields a
// run result, unlike a filter that simply says no. The exact wording is pinned here because the
// table below only asks for a text that is not empty.
TEST_F(PipelineFixture, OrderingATextAgainstANumberSaysSoInTheRunError) {
  const int64_t id = add_channel(OrderedJson::parse(
      R"({"filter_config": {"rules": [{"path": "PID-8", "op": ">", "right": 3}]}})"));
  const ProcessMessageResult result = run(id);
  ASSERT_EQ(result.runs.size(), 1u);
  EXPECT_EQ(result.runs[0]["error"],
            "A filter rule cannot order a text against a number with '>'.");
}

TEST_F(PipelineFixture, ChannelsOverATableOfFiltersAndSteps) {
  // In the or group, MSH-4 is NORTH, so the first rule fails and the nested group has to pass with
  // LAB and M. The first append_text evaluates to 0, a false value, and adds nothing, so |tail
  // follows the OBR line directly. The segment name "ob" takes out OBX despite the lower case, and
  // OBR then comes straight after PID. build_message replaces the whole text, so PID is gone. In
  // the regex row, JSON halves the doubled backslashes before the pattern is used.
  const StepCase cases[] = {
      {"no filter", R"({})", "processed", "PID|1||12345", ""},
      {"expression filter refuses",
       R"({"filter_config": {"expression": "summary.message_type == 'ORU^R01'"}})", "", "", ""},
      {"expression filter passes",
       R"({"filter_config": {"expression": "field('PID-5.1') == 'Doe'"}})", "processed", "", ""},
      {"or group with a path rule", R"({"filter_config": {"operator": "or", "rules": [
          {"path": "MSH-4", "op": "equals", "right": "ELSEWHERE"},
          {"rules": [{"left": "summary.sending_app", "left_type": "expression", "right": "LAB"},
                     {"path": "PID-8", "op": "regex", "right": "^[MF]$"}]}]}})",
       "processed", "", ""},
      {"and group with a failing rule", R"({"filter_config": {"rules": [
          {"path": "PID-8", "op": "starts_with", "right": "F"}]}})",
       "", "", ""},
      {"list form refuses the type", R"({"filter_config": {"message_types": ["ORU^R01"]}})", "", "",
       ""},
      {"list form passes",
       R"({"filter_config": {"message_types": ["ADT^A01"], "sending_facilities": ["NORTH"],
          "control_id_regex": "^CTRL"}})",
       "processed", "", ""},
      {"set_field with a template", R"({"transformer_config": [
          {"type": "set_field", "path": "PID-5.1", "value": "{{ upper(field('PID-5.1')) }}"}]})",
       "processed", "PID|1||12345^^^MRN||DOE^John", ""},
      {"set_field by segment and field", R"({"transformer_config": [
          {"type": "set_field", "segment": "PID", "field": 8, "value": "F"}]})",
       "processed", "||19800101|F", ""},
      {"replace_text by regex", R"({"transformer_config": [
          {"type": "replace_text", "find": "Doe\\^\\w+", "replace": "X^Y", "regex": true}]})",
       "processed", "||X^Y||", "Doe"},
      {"replace_text literal with an expression", R"({"transformer_config": [
          {"type": "replace_text", "find": "first", "replace": "'1st'", "replace_expression": true}]})",
       "processed", "||1st", "first"},
      {"append_segment",
       R"({"transformer_config": [{"type": "append_segment", "segment_text": "ZZZ|{{ summary.control_id }}"}]})",
       "processed", "OBR|1|||X\rZZZ|CTRL1", ""},
      {"append_text skips a false value", R"({"transformer_config": [
          {"type": "append_text", "value": "0", "value_expression": true},
          {"type": "append_text", "text": "|tail"}]})",
       "processed", "OBR|1|||X|tail", ""},
      {"remove_segment by prefix",
       R"({"transformer_config": [{"type": "remove_segment", "segment": "ob"}]})", "processed",
       "PID|1||12345^^^MRN||Doe^John||19800101|M\rOBR", "OBX"},
      {"remove_segment without a name keeps the header",
       R"({"transformer_config": [{"type": "remove_segment"}]})", "processed", "MSH|^~\\&|LAB", ""},
      {"build_message", R"({"transformer_config": [{"type": "build_message",
          "template": "MSH|^~\\&|NEW|||||||{{ summary.message_type }}|C2|P|2.5"}]})",
       "processed", "|NEW|", "PID"},
      {"drop_message ends the list", R"({"transformer_config": [
          {"type": "drop_message", "when": "summary.message_type == 'ADT^A01'"},
          {"type": "append_text", "text": "|never"}]})",
       "filtered", "", "never"},
      {"drop_message refused by its condition", R"({"transformer_config": [
          {"type": "drop_message", "when": "false"}, {"type": "append_text", "text": "|kept"}]})",
       "processed", "|kept", ""},
      {"empty step type is skipped", R"({"transformer_config": [{"type": ""}]})", "processed", "",
       ""},
      {"unknown step type", R"({"transformer_config": [{"type": "explode"}]})", "error", "", ""},
      {"unknown map scope",
       R"({"transformer_config": [{"type": "set_map", "scope": "nowhere", "key": "k", "value": "v"}]})",
       "error", "", ""},
      {"unknown rule operator",
       R"({"filter_config": {"rules": [{"path": "PID-8", "op": "near", "right": "M"}]}})", "error",
       "", ""},
      {"ordering a text against a number",
       R"({"filter_config": {"rules": [{"path": "PID-8", "op": ">", "right": 3}]}})", "error", "",
       ""},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson channel = OrderedJson::parse(c.channel);
    // Set after parsing, so every row ends in the same single destination and the destination
    // count checked below depends on the status alone.
    channel["destinations"] = kStoreOnly;
    const int64_t id = add_channel(channel);
    const ProcessMessageResult result = run(id);
    // A message refused by the channel's filter leaves nothing behind, neither a run in the result
    // nor a stored row. That differs from the status "filtered", which a drop_message step gives
    // to a run that is recorded.
    if (std::string(c.status).empty()) {
      EXPECT_TRUE(result.runs.empty());
      EXPECT_TRUE(channels().list_runs(id).empty());
      continue;
    }
    ASSERT_EQ(result.runs.size(), 1u);
    const OrderedJson& run_result = result.runs[0];
    EXPECT_EQ(run_result["status"], c.status) << run_result.dump();
    if (std::string(c.status) == "error") {
      EXPECT_FALSE(run_result["error"].get<std::string>().empty());
      const auto stored = channels().list_runs(id);
      // A failure before the run opened leaves no record; one after it closes the record.
      for (const auto& row : stored) EXPECT_EQ(row["status"], "error");
      continue;
    }
    const std::string transformed = run_result["transformed_message"].get<std::string>();
    if (*c.contains) {
      EXPECT_NE(transformed.find(c.contains), std::string::npos) << transformed;
    }
    if (*c.absent) {
      EXPECT_EQ(transformed.find(c.absent), std::string::npos) << transformed;
    }
    // Compares the saved row with the returned run, so a value that reaches the caller but not the
    // database is noticed.
    const OrderedJson stored = stored_run(run_result);
    EXPECT_EQ(stored["status"], c.status);
    EXPECT_EQ(stored["transformed_message"], transformed);
    // drop_message ends the run before dispatch, so a filtered run has no destination rows. A
    // processed one has exactly the store_only row.
    const size_t destination_runs = std::string(c.status) == "filtered" ? 0 : 1;
    ASSERT_EQ(stored["destinations"].size(), destination_runs);
    if (destination_runs) {
      EXPECT_EQ(stored["destinations"][0]["status"], "stored");
      EXPECT_EQ(stored["destinations"][0]["response_message"], "Stored only");
    }
  }
}

// The run's status sums up its destinations. A failure alone gives "error", a failure beside a
// stored destination gives "partial_error", stored with or without filtered ones gives
// "processed", and nothing but filtered ones gives "filtered".
TEST_F(PipelineFixture, RunStatusFollowsTheDestinations) {
  struct Case {
    const char* name;
    const char* destinations;
    const char* status;
    // Expected in the order of dispatch. The length matters too: a destination that is disabled,
    // or comes after a failure that stops the loop, must have no entry.
    std::vector<std::string> destination_statuses;
  };
  // The last case depends on sorting. Set "a" comes before set "b", so "early" is stored before
  // "late" fails, which gives stored, error and a partial_error. In the order written, "late"
  // would fail first and, lacking continue_on_error, stop the loop with a single error. A
  // destination without a type is stored, as "b" in the other cases shows.
  const Case cases[] = {
      {"first fails and stops the loop",
       R"([{"name": "a", "destination_type": "nowhere"}, {"name": "b"}])",
       "error",
       {"error"}},
      {"continue on error",
       R"([{"name": "a", "destination_type": "nowhere", "continue_on_error": true},
          {"name": "b", "destination_type": "sink"}])",
       "partial_error",
       {"error", "stored"}},
      {"stored then filtered is processed",
       R"([{"name": "a"},
          {"name": "b", "filter_config": {"expression": "false"}}])",
       "processed",
       {"stored", "filtered"}},
      {"filtered then stored is processed",
       R"([{"name": "a", "filter_config": {"expression": "false"}, "sequence_number": 1},
          {"name": "b", "sequence_number": 2}])",
       "processed",
       {"filtered", "stored"}},
      {"all filtered",
       R"([{"name": "a", "filter_config": {"message_types": ["ORU^R01"]}}])",
       "filtered",
       {"filtered"}},
      {"a disabled destination leaves no record",
       R"([{"name": "a", "enabled": false}, {"name": "b"}])",
       "processed",
       {"stored"}},
      {"sorted by set then sequence",
       R"([{"name": "late", "destination_set": "b", "destination_type": "nowhere"},
          {"name": "early", "destination_set": "a", "sequence_number": 5}])",
       "partial_error",
       {"stored", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson channel{{"destinations", OrderedJson::parse(c.destinations)}};
    const int64_t id = add_channel(channel);
    const ProcessMessageResult result = run(id);
    ASSERT_EQ(result.runs.size(), 1u);
    EXPECT_EQ(result.runs[0]["status"], c.status);
    const OrderedJson stored = stored_run(result.runs[0]);
    std::vector<std::string> statuses;
    for (const auto& d : stored["destinations"]) statuses.push_back(d["status"]);
    EXPECT_EQ(statuses, c.destination_statuses);
    const bool failed =
        std::string(c.status) == "error" || std::string(c.status) == "partial_error";
    // The run carries one general sentence, or null when no destination failed. The cause is kept
    // on the row of the destination that failed.
    EXPECT_EQ(stored["error"],
              failed ? OrderedJson("One or more destinations failed.") : OrderedJson(nullptr));
    if (failed) {
      for (const auto& d : stored["destinations"]) {
        if (d["status"] == "error") {
          EXPECT_EQ(d["error"], "Unsupported destination type: nowhere");
        }
      }
    }
  }
}

TEST_F(PipelineFixture, MapsKeepTheirScopesAndStoredRunsLeaveOutTheConfigurationMap) {
  // Replaces the settings made by SetUp so that the configuration map has an entry. The engine
  // stays the same, and the new map reaches it through the config passed with each run.
  configure(Json{{"INTERFACE_ENGINE_CONFIGURATION_MAP", Json{{"api_key", "s3cret"}}}});
  // In the append_text expression, maps.channel shows the map without the entry the step before
  // has just set, while map_get reads the current one, hence "|unseen|one". The count starts from
  // the default 0 and grows by one with each run of this channel. The last step writes to the
  // configuration scope to show that such a change does not reach later runs.
  const int64_t writer = add_channel({{"name", "a writer"},
                                      {"destinations", kStoreOnly},
                                      {"transformer_config", OrderedJson::parse(R"J([
        {"type": "set_map", "key": "local", "value": "one"},
        {"type": "append_text", "value": "'|' + str(maps.channel.get('local', 'unseen')) + '|' + map_get('channel', 'local')",
         "value_expression": true},
        {"type": "set_map", "scope": "global", "key": "g", "value": "{{ summary.control_id }}"},
        {"type": "set_map", "scope": "global_channel", "key": "count", "value": "map_get('global_channel', 'count', 0) + 1",
         "value_expression": true},
        {"type": "set_map", "scope": "configuration", "key": "api_key", "value": "changed"}])J")}});
  // Reads the maps from another channel after the writer has run. The global entry is visible, but
  // global_channel belongs to one channel, so "own" falls back to "none". An entry may be labelled
  // by name or key, and one with neither is left out of the metadata.
  const int64_t reader = add_channel({{"name", "b reader"},
                                      {"destinations", kStoreOnly},
                                      {"metadata_config", OrderedJson::parse(R"J([
        {"name": "global", "expression": "map_get('global', 'g')"},
        {"key": "own", "expression": "map_get('global_channel', 'count', 'none')"},
        {"name": "config", "expression": "map_get('configuration', 'api_key')"},
        {"name": "pid", "path": "PID-3.1"},
        {"name": "fixed", "value": "{{ summary.sending_facility }}"},
        {"expression": "'no name: skipped'"}])J")}});

  const ProcessMessageResult first = run(writer);
  EXPECT_NE(first.runs[0]["transformed_message"].get<std::string>().find("|unseen|one"),
            std::string::npos);
  // A second run raises the writer's count from 1 to 2, which the check on the latest stored run
  // relies on.
  run(writer);
  const ProcessMessageResult read = run(reader);
  EXPECT_EQ(read.runs[0]["metadata"], OrderedJson::parse(R"({"global": "CTRL1", "own": "none",
      "config": "s3cret", "pid": "12345", "fixed": "NORTH"})"));

  const OrderedJson stored = stored_run(first.runs[0]);
  EXPECT_FALSE(stored["maps_json"].contains("configuration"));
  // Searches the text of the whole row, because the configured value could also slip into a column
  // other than the maps.
  EXPECT_EQ(platform::to_json_text(stored).find("s3cret"), std::string::npos);
  EXPECT_EQ(stored["maps_json"]["channel"]["local"], "one");
  // The newest run comes first in list_runs. Its maps_json is still text and has to be parsed,
  // whereas stored_run gives it already decoded.
  const OrderedJson second_writer_run = channels().list_runs(writer)[0];
  EXPECT_EQ(platform::json_load(second_writer_run["maps_json"], {})["global_channel"]["count"], 2);

  // Deploying a channel empties its own map.
  engine().reset_channel_map(writer, false);
  // Emptying the live map leaves history alone: the run stored earlier still shows 2.
  EXPECT_EQ(platform::json_load(channels().list_runs(writer)[0]["maps_json"],
                                {})["global_channel"]["count"],
            2);
  // With the map emptied, map_get falls back to 0 again, so this run stores 1 and not 3.
  run(writer);
  EXPECT_EQ(platform::json_load(channels().list_runs(writer)[0]["maps_json"],
                                {})["global_channel"]["count"],
            1);
}

// The maps stored with a run held for its caller are written straight to text: the text is the
// one the stored snapshot's value gives, escapes, nesting and empty maps included, and leaves the
// configuration map out.
TEST(ChannelStepsTest, RunMapsTextIsTheStoredSnapshotsText) {
  ChannelSteps steps;
  ChannelContext context;
  // The two shared maps come from the steps object and are attached by hand. The channel, source
  // and configuration maps are used without being assigned, so a new context must already hold
  // them.
  context.maps.global = steps.global_map();
  context.maps.global_channel = steps.channel_map(7);
  (*context.maps.channel)["name"] = "M\u00fcller \"quoted\"\n";
  (*context.maps.source) =
      OrderedJson::parse(R"({"message_id": 12, "nested": {"list": [1, "two", null]}})");
  (*context.maps.global)["count"] = 3.5;
  (*context.maps.configuration)["api_key"] = "s3cret";
  // The false argument asks for the snapshot without the configuration map, the same form the
  // direct text must take. Comparing whole texts also fixes the key order and the escaping of the
  // quotes, the line break and the non-ASCII letter.
  EXPECT_EQ(steps.run_maps_text(context),
            platform::to_json_text(steps.maps_snapshot(context, false)));
  // A context may have no map for its channel. The writer has to cope with the null pointer and
  // still agree with the snapshot.
  context.maps.global_channel.reset();
  EXPECT_EQ(steps.run_maps_text(context),
            platform::to_json_text(steps.maps_snapshot(context, false)));
  EXPECT_EQ(steps.run_maps_text(context).find("s3cret"), std::string::npos);
}

// Without a channel id, the trigger and source type choose among the enabled channels. With an id,
// the enabled flag no longer counts but the source type still does. The numbers in the names
// follow the order of creation, so the ids can be compared as ordered lists.
TEST_F(PipelineFixture, ChannelSelectionByTriggerAndSourceType) {
  const int64_t manual =
      add_channel({{"name", "1 manual"}, {"source_type", "manual"}, {"destinations", kStoreOnly}});
  const int64_t any =
      add_channel({{"name", "2 any"}, {"source_type", "any"}, {"destinations", kStoreOnly}});
  const int64_t listener = add_channel(
      {{"name", "3 listener"}, {"source_type", "listener"}, {"destinations", kStoreOnly}});
  const int64_t off = add_channel({{"name", "4 off"},
                                   {"source_type", "any"},
                                   {"enabled", false},
                                   {"destinations", kStoreOnly}});
  // Done before the listener trigger is tried without a channel id. The manual and any channels
  // run below without this call.
  channels().set_deployed(listener, true);

  // Returns the ids of the channels that produced a run, in run order. The filters are left out of
  // these channels, so a missing id means the channel was not selected.
  auto ran = [&](ProcessOptions options) {
    std::vector<int64_t> ids;
    for (const auto& r : engine().process_message(config(), kAdt, options).runs)
      ids.push_back(r["channel_id"]);
    return ids;
  };
  // Default options act like a manual run: they take the manual and any channels and pass over the
  // listener and the disabled one.
  EXPECT_EQ(ran({}), (std::vector<int64_t>{manual, any}));
  ProcessOptions by_listener;
  by_listener.trigger = "listener";
  by_listener.dispatch_destinations = false;
  EXPECT_EQ(ran(by_listener), (std::vector<int64_t>{listener}));
  ProcessOptions writer;
  writer.trigger = "channel_writer";
  // The channel_writer trigger accepts the listener source type as well, so the disabled channel
  // is the only one missing.
  EXPECT_EQ(ran(writer), (std::vector<int64_t>{manual, any, listener}));
  ProcessOptions named;
  named.channel_id = off;
  // Naming a channel runs it even though it is disabled.
  EXPECT_EQ(ran(named), (std::vector<int64_t>{off}));
  named.channel_id = listener;  // a manual run of a listener channel: the source type refuses it
  EXPECT_TRUE(ran(named).empty());
  named.trigger = "channel_reader";
  // The same channel id is accepted once the trigger is channel_reader, so the refusal above came
  // from the trigger and not from the channel's state.
  EXPECT_EQ(ran(named), (std::vector<int64_t>{listener}));

  // The listener path records the run without dispatching anything.
  const ProcessMessageResult listened = engine().process_message(config(), kAdt, by_listener);
  EXPECT_EQ(stored_run(listened.runs[0])["destinations"].size(), 0u);
  EXPECT_EQ(hl7::parse_ack_code(listened.response_message), "AA");
}

// The acknowledgement comes from what happened to the message: a create_ack step supplies its own
// code and text, a failed channel is answered AE, and a rejection by a processing rule is answered
// AR. The code is in the first field of the MSA segment, followed by the control id of the
// incoming message and the text.
TEST_F(PipelineFixture, ListenerAcknowledgementChoice) {
  // Names the channel by id, so the channels made earlier in this test do not take part, and skips
  // dispatch as a listener does.
  auto listen = [&](int64_t id) {
    ProcessOptions options;
    options.trigger = "listener";
    options.channel_id = id;
    options.dispatch_destinations = false;
    return engine().process_message(config(), kAdt, options);
  };
  // The text is a template: with the sample's control id it becomes "Look CTRL1". The step's code
  // AE replaces the AA that an ordinary accepted message gets.
  const int64_t acks = add_channel(
      {{"source_type", "listener"},
       {"transformer_config",
        OrderedJson::parse(
            R"([{"type": "create_ack", "ack_code": "AE", "text": "Look {{ summary.control_id }}"}])")}});
  ProcessMessageResult result = listen(acks);
  EXPECT_EQ(hl7::parse_ack_code(result.response_message), "AE");
  EXPECT_NE(result.response_message.find("MSA|AE|CTRL1|Look CTRL1"), std::string::npos);

  const int64_t broken =
      add_channel({{"source_type", "listener"},
                   {"transformer_config", OrderedJson::parse(R"([{"type": "explode"}])")}});
  result = listen(broken);
  // The sender gets a general sentence, while the detail about the unsupported step stays in the
  // run's own error.
  EXPECT_NE(result.response_message.find("MSA|AE|CTRL1|Channel processing error"),
            std::string::npos);
  EXPECT_EQ(result.runs[0]["error"], "Unsupported transformer type: explode");

  // A processing rule's rejection is answered AR, even when the channel filter then refuses.
  const OrderedJson reject = OrderedJson::parse(
      R"({"mode": "custom", "rules": [{"actions": [{"type": "reject_message"}]}]})");
  const int64_t rejecting =
      add_channel({{"source_type", "listener"}, {"destinations", kStoreOnly}});
  // The definition is stored under the channel's id, so the channel has to be created first. Its
  // single rule has no condition and therefore applies to the sample message.
  platform::ProcessingDefinitionRepository(config()).upsert_for_channel(rejecting, reject);
  result = listen(rejecting);
  ASSERT_EQ(result.runs.size(), 1u);
  EXPECT_EQ(result.runs[0]["status"], "filtered");
  EXPECT_NE(result.response_message.find("MSA|AR|CTRL1|Rejected by processing rule"),
            std::string::npos);
  // The verdict is kept in the stored channel map under "processing", so it can be read from the
  // run later.
  EXPECT_EQ(stored_run(result.runs[0])["maps_json"]["channel"]["processing"]["actions"]["rejected"],
            true);

  const int64_t refusing =
      add_channel({{"source_type", "listener"},
                   {"filter_config", OrderedJson::parse(R"({"expression": "false"})")}});
  platform::ProcessingDefinitionRepository(config()).upsert_for_channel(refusing, reject);
  result = listen(refusing);
  // The filter leaves no run to take an acknowledgement from, yet the sender must still learn of
  // the rule's rejection.
  EXPECT_TRUE(result.runs.empty());
  EXPECT_EQ(hl7::parse_ack_code(result.response_message), "AR");
}

TEST_F(PipelineFixture, ARunThatFailsOnceUnderWayIsStoredOnceWithItsError) {
  // A postprocessor runs after the run's row is begun: on the listener road (no destinations
  // dispatched) the row is first written with its outcome, elsewhere it was written at the start.
  const OrderedJson explode = OrderedJson::parse(R"([{"type": "explode"}])");
  // Both ways of writing the row are tried with the same failing postprocessor, and each has to
  // end in one completed row.
  for (const bool dispatching : {false, true}) {
    SCOPED_TRACE(dispatching ? "dispatching" : "listener road");
    const int64_t id = add_channel({{"source_type", "listener"},
                                    {"destinations", kStoreOnly},
                                    {"postprocessor_config", explode}});
    ProcessOptions options;
    options.trigger = "listener";
    options.channel_id = id;
    options.dispatch_destinations = dispatching;
    const ProcessMessageResult result = engine().process_message(config(), kAdt, options);
    ASSERT_EQ(result.runs.size(), 1u);
    EXPECT_EQ(result.runs[0]["error"], "Unsupported transformer type: explode");
    const std::vector<OrderedJson> stored = channels().list_runs(id);
    // Exactly one row shows that the failure closes the run already begun and does not add a
    // second record beside it.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["status"], "error");
    EXPECT_EQ(stored[0]["error"], "Unsupported transformer type: explode");
    EXPECT_EQ(stored[0]["message_type"], "ADT^A01");
    EXPECT_FALSE(stored[0]["completed_at"].is_null());
    // When dispatching, the store_only destination has already run by the time the postprocessor
    // fails, so its row remains and the count is 1. On the listener road nothing was sent and the
    // count is 0.
    EXPECT_EQ(stored[0]["destination_count"], dispatching ? 1 : 0);
  }
}

// A route_to_destination action limits dispatch to the destination it names. A name that matches
// nothing sends to none of them and leaves a warning, instead of falling back to the full list.
TEST_F(PipelineFixture, ProcessingRouteNarrowsTheDestinations) {
  const int64_t id = add_channel(
      {{"destinations", OrderedJson::parse(R"([{"name": "first"}, {"name": "second"}])")}});
  // Saves a definition for the same channel and then runs the message. The second call takes the
  // place of the first definition, so the route to "second" no longer applies when "missing" is
  // tried.
  auto route = [&](const char* target) {
    platform::ProcessingDefinitionRepository(config()).upsert_for_channel(
        id, OrderedJson{
                {"mode", "custom"},
                {"rules",
                 OrderedJson::array({OrderedJson{
                     {"actions", OrderedJson::array({OrderedJson{{"type", "route_to_destination"},
                                                                 {"destination", target}}})}}})}});
    return stored_run(run(id).runs[0]);
  };
  OrderedJson stored = route("second");
  ASSERT_EQ(stored["destinations"].size(), 1u) << stored.dump();
  EXPECT_EQ(stored["destinations"][0]["destination_name"], "second");
  stored = route("missing");
  EXPECT_EQ(stored["destinations"].size(), 0u);
  EXPECT_EQ(stored["maps_json"]["channel"]["processing"]["warnings"].back()["message"],
            "Selected destination 'missing' was not found.");
}

// Follows the text through the stages in order. The destination answers "Stored only", its own
// response transformer adds "+dest", the channel's adds "+channel" and the postprocessor adds
// "+post". An append_text without a target changes the message, which is why "|post" lands there
// and not in the response.
TEST_F(PipelineFixture, ResponseTransformersAndPostprocessorShapeTheResponse) {
  const int64_t id = add_channel(
      {{"destinations", OrderedJson::parse(R"([{"name": "keep",
      "response_transformer_config": [{"type": "append_text", "text": "+dest"}]}])")},
       {"response_transformer_config",
        OrderedJson::parse(R"([{"type": "append_text", "text": "+channel"}])")},
       {"postprocessor_config", OrderedJson::parse(R"([{"type": "append_text", "text": "|post"},
          {"type": "append_text", "target": "response", "text": "+post"}])")},
       {"preprocessor_config",
        OrderedJson::parse(R"([{"type": "replace_text", "find": "Doe", "replace": "Roe"},
          {"type": "set_map", "key": "pre", "value": "lost"}])")}});
  const ProcessMessageResult result = run(id);
  const OrderedJson& r = result.runs[0];
  EXPECT_EQ(r["response_message"], "Stored only+dest+channel+post");
  EXPECT_NE(r["transformed_message"].get<std::string>().find("Roe^John"), std::string::npos);
  // The postprocessor's change shows in the returned message although dispatch is over by then.
  EXPECT_NE(r["transformed_message"].get<std::string>().find("OBR|1|||X|post"), std::string::npos);
  const OrderedJson stored = stored_run(r);
  // The preprocessor's edit of the message is kept, as Roe shows, but the map entry it set does
  // not appear in the run's stored channel map.
  EXPECT_FALSE(stored["maps_json"]["channel"].contains("pre"));
  // The destination's row holds the response as it stood after its own transformer. The channel's
  // and postprocessor's additions appear on the run alone.
  EXPECT_EQ(stored["destinations"][0]["response_message"], "Stored only+dest");
  EXPECT_EQ(stored["response_message"], "Stored only+dest+channel+post");
}

}  // namespace
}  // namespace tavrin::engine::testing
