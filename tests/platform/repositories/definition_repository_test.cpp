/*
 * Checks how the processing definitions of channels and the engine's routes are normalised, stored
 * and read back. A channel has at most one definition row: a save replaces it whole, and a channel
 * without one reads as a default. Routes are rows of their own, whose updates merge into what is
 * stored; their payloads may use snake_case or camelCase keys, but reads give camelCase. Raw SQL
 * is used to look at the stored columns and to plant values that the repositories would not write
 * themselves.
 */
#include <gtest/gtest.h>

#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/store_fixture.h"

namespace tavrin::platform {
namespace {

// A definition can only be saved for an existing channel, so one is created before each test. No
// definition is saved for it, which lets the first test see the empty state.
class DefinitionStore : public StoreTest {
 protected:
  DefinitionStore() { channel_ = ChannelRepository(config_).create({{"name", "Lab"}}); }

  ProcessingDefinitionRepository definitions_{config_};
  int64_t channel_ = 0;
};

TEST_F(DefinitionStore, AChannelWithoutADefinitionReadsAsPassThrough) {
  // With no row stored, the read gives a complete default instead of nothing, so callers need no
  // separate case for a new channel. The channel id appears in it as text.
  const OrderedJson definition = definitions_.get_for_channel(channel_);
  const OrderedJson expected = {{"contractVersion", "processing.definition.v1"},
                                {"channelId", std::to_string(channel_)},
                                {"mode", "pass-through"},
                                {"transformationGroups", OrderedJson::array()},
                                {"transformations", OrderedJson::array()},
                                {"ruleGroups", OrderedJson::array()},
                                {"rules", OrderedJson::array()},
                                {"preview", OrderedJson::object()},
                                {"evidence", OrderedJson::object()}};
  EXPECT_EQ(definition, expected);
  EXPECT_EQ(definition.dump(), expected.dump());  // the keys in contract order
  EXPECT_EQ(ProcessingDefinitionRepository::default_definition(channel_), expected);
  // Reading the default does not store it.
  EXPECT_TRUE(definitions_.list_all().empty());
}

TEST_F(DefinitionStore, TheModeIsCustomOnlyWhenAskedForAndSomethingIsDefined) {
  const OrderedJson rule = {{"id", "r1"}, {"when", "MSH-9 == 'ADT^A01'"}};
  struct Case {
    OrderedJson payload;
    std::string mode;
  };
  // The mode is trimmed and compared without regard to case. Rules, rule groups or transformation
  // steps each count as something defined, but a value that is not a list does not. A rule under a
  // missing, unknown or non-text mode stays pass-through, and a payload that is no object is saved
  // as an empty definition, not refused.
  const Case cases[] = {
      {{{"mode", " CusTom "}, {"rules", {rule}}}, "custom"},
      {{{"mode", "custom"}, {"ruleGroups", {{{"rules", {rule}}}}}}, "custom"},
      {{{"mode", "custom"}, {"transformationSteps", {{{"op", "set"}}}}}, "custom"},
      {{{"mode", "custom"}}, "pass-through"},
      {{{"mode", "custom"}, {"rules", "not a list"}}, "pass-through"},
      {{{"mode", "filter"}, {"rules", {rule}}}, "pass-through"},
      {{{"mode", 7}, {"rules", {rule}}}, "pass-through"},
      {{{"rules", {rule}}}, "pass-through"},
      {OrderedJson::array({1, 2}), "pass-through"},
  };
  for (const auto& c : cases) {
    // All cases save to the same channel, so a leftover would show: the fourth case sends only the
    // custom mode right after steps were saved, and must still give pass-through.
    const OrderedJson saved = definitions_.upsert_for_channel(channel_, c.payload);
    EXPECT_EQ(saved["mode"], c.mode) << c.payload;
    // The mode is also kept in a column of its own, which has to agree with the definition
    // returned.
    EXPECT_EQ(
        connect().scalar("SELECT mode FROM processing_definitions WHERE channel_id = ?", channel_),
        c.mode)
        << c.payload;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_definitions"), 1);
}

TEST_F(DefinitionStore, SavesKeepTheContractKeysOnlyWrittenSortedAndReadBackWithTimes) {
  const OrderedJson steps = {{{"op", "set"}, {"path", "PID-5"}, {"value", "X"}}};
  const OrderedJson saved =
      definitions_.upsert_for_channel(channel_, {{"mode", "custom"},
                                                 {"transformationSteps", steps},
                                                 {"preview", {{"z", 1}, {"a", 2}}},
                                                 {"evidence", "not a map"},
                                                 {"createdAt", "yesterday"},
                                                 {"extra", true}});
  // Steps sent as transformationSteps are kept under the contract's key, transformations, and the
  // key they came under is dropped.
  EXPECT_EQ(saved["transformations"], steps);
  EXPECT_FALSE(saved.contains("transformationSteps"));
  EXPECT_FALSE(saved.contains("extra"));
  // A value of the wrong type is replaced by an empty one and does not fail the save.
  EXPECT_EQ(saved["evidence"], OrderedJson::object());
  // The caller's creation time is ignored.
  EXPECT_NE(saved["createdAt"], "yesterday");
  EXPECT_TRUE(saved["createdAt"].is_string());
  EXPECT_TRUE(saved["updatedAt"].is_string());

  const std::string text =
      connect()
          .scalar("SELECT definition_json FROM processing_definitions WHERE channel_id = ?",
                  channel_)
          .get<std::string>();
  // Keys are sorted at the nested level too: preview was sent as z, a and is stored as a, z. The
  // two times are not part of this text; they are added on reading.
  EXPECT_EQ(text,
            "{\"channelId\": \"" + std::to_string(channel_) +
                "\", \"contractVersion\": \"processing.definition.v1\", \"evidence\": {}, "
                "\"mode\": \"custom\", \"preview\": {\"a\": 2, \"z\": 1}, \"ruleGroups\": [], "
                "\"rules\": [], \"transformationGroups\": [], \"transformations\": [{\"op\": "
                "\"set\", \"path\": \"PID-5\", \"value\": \"X\"}]}");

  // A second save overwrites the one row and stamps it.
  connect().execute("UPDATE processing_definitions SET updated_at = '2020-01-01 00:00:00'");
  // This payload has no transformations, so the earlier ones are gone: a save does not merge. The
  // update time was set back to 2020 because two saves within the same second could otherwise
  // carry equal stamps. The creation time survives.
  const OrderedJson again = definitions_.upsert_for_channel(channel_, {{"mode", "pass-through"}});
  EXPECT_EQ(again["mode"], "pass-through");
  EXPECT_EQ(again["transformations"], OrderedJson::array());
  EXPECT_NE(again["updatedAt"], "2020-01-01 00:00:00");
  EXPECT_EQ(again["createdAt"], saved["createdAt"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_definitions"), 1);
}

TEST_F(DefinitionStore, UnreadableRowsMissingChannelsAndListOrder) {
  const int64_t second = ChannelRepository(config_).create({{"name", "Second"}});
  // The second channel is saved first, so the list checked below, which begins with channel_, does
  // not follow the order of the saves.
  definitions_.upsert_for_channel(second, {{"channel_id", 77}});
  definitions_.upsert_for_channel(channel_, {});
  connect().execute(
      "UPDATE processing_definitions SET definition_json = '{broken' "
      "WHERE channel_id = ?",
      channel_);

  // Text that cannot be parsed reads as the default definition and does not throw. The createdAt
  // key shows that the row was found, since the plain default has none.
  const OrderedJson broken = definitions_.get_for_channel(channel_);
  EXPECT_EQ(broken["mode"], "pass-through");
  EXPECT_EQ(broken["channelId"], std::to_string(channel_));
  EXPECT_TRUE(broken.contains("createdAt"));

  const auto all = definitions_.list_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["channelId"], std::to_string(channel_));
  // A payload naming another channel, under either key, is still the definition of its own.
  EXPECT_EQ(all[1]["channelId"], std::to_string(second));
  EXPECT_EQ(definitions_.upsert_for_channel(second, {{"channelId", "9"}, {"mode", "custom"}})
                .at("channelId"),
            std::to_string(second));
  connect().execute(
      "UPDATE processing_definitions SET definition_json = "
      "'{\"channelId\": \"12\"}' WHERE channel_id = ?",
      second);
  // The channel the row belongs to also overrules an id inside the stored text, here 12.
  EXPECT_EQ(definitions_.get_for_channel(second)["channelId"], std::to_string(second));

  // The error is caught by hand because its kind matters: the missing channel must be refused by
  // the foreign key, not by some other database failure.
  try {
    definitions_.upsert_for_channel(9999, {{"mode", "custom"}, {"rules", {1}}});
    FAIL() << "a definition was stored for a missing channel";
  } catch (const DatabaseError& error) {
    EXPECT_TRUE(is_foreign_key_refusal(error)) << error.what();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_definitions"), 2);
}

class RouteStore : public StoreTest {
 protected:
  EngineRouteRepository routes_{config_};

  // Reads a route that should exist. A missing one is recorded as a failure and gives an empty
  // object, because the ASSERT macros cannot be used in a function that returns a value.
  OrderedJson route(int64_t id) {
    auto found = routes_.get(id);
    EXPECT_TRUE(found) << id;
    return found ? *found : OrderedJson::object();
  }
};

TEST_F(RouteStore, CreationFillsDefaultsAndReadsBackInCamelCase) {
  // A priority of 0 counts as not given and becomes 100, like the other defaults checked below.
  const int64_t id = routes_.create({{"priority", 0}});
  const OrderedJson created = route(id);
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "sourceChannelId", "destinationChannelId",
                                            "priority", "enabled", "autoDeliver", "match",
                                            "transform", "createdAt", "updatedAt"}));
  EXPECT_EQ(created["id"], std::to_string(id));
  EXPECT_EQ(created["name"], "Untitled route");
  EXPECT_EQ(created["sourceChannelId"], "");
  EXPECT_EQ(created["destinationChannelId"], "");
  EXPECT_EQ(created["priority"], 100);
  EXPECT_EQ(created["enabled"], true);
  EXPECT_EQ(created["autoDeliver"], true);
  EXPECT_EQ(created["match"], OrderedJson::object());
  EXPECT_EQ(created["transform"], OrderedJson::object());
  EXPECT_FALSE(routes_.get(id + 1));

  struct Case {
    OrderedJson payload;
    std::string source, destination;
    int64_t priority;
    bool auto_deliver;
  };
  // Either spelling of a key is accepted and channel ids become text, so 4 gives "4". With both
  // spellings present the camelCase one wins, even when it is true against false. An empty
  // camelCase id does not win: the third case falls through to "2". The priority "7" is read as 7,
  // and null gives the default.
  const Case cases[] = {
      {{{"source_channel_id", 4}, {"destination_channel_id", "5"}, {"auto_deliver", false}},
       "4",
       "5",
       100,
       false},
      {{{"sourceChannelId", "1"},
        {"source_channel_id", "2"},
        {"autoDeliver", true},
        {"auto_deliver", false},
        {"priority", "7"}},
       "1",
       "",
       7,
       true},
      {{{"sourceChannelId", ""}, {"source_channel_id", "2"}, {"priority", nullptr}},
       "2",
       "",
       100,
       true},
  };
  for (const auto& c : cases) {
    const OrderedJson read = route(routes_.create(c.payload));
    EXPECT_EQ(read["sourceChannelId"], c.source) << c.payload;
    EXPECT_EQ(read["destinationChannelId"], c.destination) << c.payload;
    EXPECT_EQ(read["priority"], c.priority) << c.payload;
    EXPECT_EQ(read["autoDeliver"], c.auto_deliver) << c.payload;
  }

  // Counted beforehand, so the check shows that the refused route left no row.
  const int64_t before = count("SELECT COUNT(*) FROM engine_routes");
  EXPECT_THROW(routes_.create({{"name", "bad"}, {"priority", "high"}}), StorePayloadError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_routes"), before);
}

TEST_F(RouteStore, UpdatesMergeOverTheStoredCamelCaseRoute) {
  const int64_t id = routes_.create({{"name", "ADT to lab"},
                                     {"sourceChannelId", "1"},
                                     {"destinationChannelId", "2"},
                                     {"match", {{"messageType", "ADT^A01"}}}});
  // The stored route is merged in camelCase, so source_channel_id lands beside the stored
  // sourceChannelId instead of replacing it. A caller that wants to change the channel must use
  // the camelCase key, as the next update does.
  ASSERT_TRUE(routes_.update(id, {{"source_channel_id", "9"}, {"enabled", false}}));
  OrderedJson read = route(id);
  EXPECT_EQ(read["sourceChannelId"], "1");  // the stored camelCase value wins
  EXPECT_EQ(read["enabled"], false);
  EXPECT_EQ(read["name"], "ADT to lab");
  EXPECT_EQ(read["match"], (OrderedJson{{"messageType", "ADT^A01"}}));

  ASSERT_TRUE(routes_.update(id, {{"sourceChannelId", "9"}, {"priority", 5}}));
  read = route(id);
  EXPECT_EQ(read["sourceChannelId"], "9");
  EXPECT_EQ(read["priority"], 5);
  EXPECT_EQ(read["destinationChannelId"], "2");

  // An unknown id is reported as false and creates no route.
  EXPECT_FALSE(routes_.update(id + 1, {{"name", "ghost"}}));
  // A refused priority leaves the stored 5 untouched.
  EXPECT_THROW(routes_.update(id, {{"priority", OrderedJson::array()}}), StorePayloadError);
  EXPECT_EQ(route(id)["priority"], 5);
  EXPECT_TRUE(routes_.remove(id));
  EXPECT_FALSE(routes_.remove(id));
  EXPECT_FALSE(routes_.get(id));
}

TEST_F(RouteStore, ListsOrderByPriorityThenNameAndImportsCreateInOrder) {
  // The import returns the routes in the order of the payload, not in the sorted order of list.
  const auto created = routes_.import_routes(OrderedJson::array({{{"name", "b"}, {"priority", 10}},
                                                                 {{"name", "a"}, {"priority", 10}},
                                                                 {{"name", "c"}, {"priority", 1}},
                                                                 {{"name", "d"}}}));
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(created[0]["name"], "b");
  EXPECT_EQ(created[3]["priority"], 100);
  // A row written with priority 0 reads, and sorts, as 100.
  connect().execute("INSERT INTO engine_routes (name, priority) VALUES ('e', 0)");

  std::vector<std::string> names;
  for (const auto& row : routes_.list()) names.push_back(row["name"].get<std::string>());
  // Lower priorities come first, and names decide between equal ones. Sorted by its raw 0, e would
  // lead the list; it comes last because it counts as 100 and its name follows d.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "d", "e"}));
  EXPECT_EQ(routes_.list().back()["priority"], 100);

  // Anything but a list, here null and an object, imports nothing and raises no error.
  EXPECT_TRUE(routes_.import_routes(nullptr).empty());
  EXPECT_TRUE(routes_.import_routes(OrderedJson::object()).empty());
  // One refused route leaves none of its list behind.
  EXPECT_THROW(routes_.import_routes(OrderedJson::array({{{"name", "x"}}, {{"priority", "?"}}})),
               StorePayloadError);
  // The four imported routes and e remain. The valid route x was undone together with the refused
  // one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM engine_routes"), 5);
}

}  // namespace
}  // namespace tavrin::platform
