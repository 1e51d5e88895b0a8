/*
 * Runs ChannelRepository against a test store and checks channels both through the records it
 * returns and through SQL on a separate connection, so what is stored can be told apart from what
 * is filled in on reading. The ChannelStore tests share one fixture; most create a channel, change
 * it by a single route (save, flag write, clone, import, delete), then read it back. Their
 * whole-table counts rely on the store being empty when a test begins. The ChannelSpecReading
 * tests need no store: they parse JSON rows and check how each member is read, and the last test
 * joins both halves by reading a stored channel into a ChannelSpec.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/repositories/channel_repository.h"
#include "platform/repositories/definition_repository.h"
#include "platform/repositories/store_fixture.h"

namespace tavrin::platform {
namespace {

class ChannelStore : public StoreTest {
 protected:
  // Built from the config_ inherited from StoreTest, which is ready by then because base members
  // are constructed before derived ones.
  ChannelRepository channels_{config_};

  // A fatal ASSERT needs a function returning void, so a missing channel is reported with EXPECT
  // and an empty object is handed back. The id goes into the failure message because the call site
  // is not shown there.
  OrderedJson channel(int64_t id) {
    auto record = channels_.get(id);
    EXPECT_TRUE(record) << id;
    return record ? *record : OrderedJson::object();
  }
  // Counts rows in the table itself. The destinations in a record are no substitute, since a
  // channel without rows still reads back with one made on the fly.
  int64_t destination_rows(int64_t channel_id) {
    return connect()
        .scalar("SELECT COUNT(*) FROM destinations WHERE channel_id = ?", channel_id)
        .get<int64_t>();
  }
  // Keys come out in the order the record holds them, so comparing the result with a list checks
  // the order of members as well as their presence.
  static std::vector<std::string> keys(const OrderedJson& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
  }
  static std::vector<OrderedJson> destination_ids(const OrderedJson& record) {
    std::vector<OrderedJson> out;
    for (const auto& destination : record["destinations"]) out.push_back(destination["id"]);
    return out;
  }
  // The sample has a listener source and two destinations of different types, neither with a
  // sequence number, so they take their positions. Lists are spelled with OrderedJson::array
  // because a brace list made up of pairs that begin with a string would turn into a JSON object
  // instead.
  OrderedJson lab_feed() {
    return {
        {"name", "Lab feed"},
        {"source_type", "listener"},
        {"source_config", {{"port", 2601}}},
        {"transformer_config", OrderedJson::array({{{"type", "set"}, {"path", "MSH-3"}}})},
        {"initial_state", "started"},
        {"destinations",
         OrderedJson::array({{{"name", "LIS"},
                              {"destination_type", "mllp_sender"},
                              {"destination_config", {{"host", "lis.local"}, {"port", 6661}}}},
                             {{"name", "Archive"},
                              {"destination_type", "http"},
                              {"destination_config",
                               {{"url", "https://archive.example/api"}, {"password", "s3cret"}}},
                              {"continue_on_error", true}}})}};
  }
};

TEST_F(ChannelStore, ANameAloneGivesDefaultsAndOneDestinationReadFromTheChannelsOwnColumns) {
  const int64_t id = channels_.create({{"name", "Bare"}});
  // With no destinations in the payload, create writes no destination row. The one checked further
  // down therefore exists in the record alone.
  EXPECT_EQ(destination_rows(id), 0);

  const OrderedJson record = channel(id);
  // The list is compared whole, so a column that is added, dropped or moved in the record fails
  // here.
  EXPECT_EQ(keys(record), (std::vector<std::string>{"id",
                                                    "name",
                                                    "description",
                                                    "enabled",
                                                    "deployed",
                                                    "source_type",
                                                    "source_config",
                                                    "filter_config",
                                                    "preprocessor_config",
                                                    "transformer_config",
                                                    "response_transformer_config",
                                                    "postprocessor_config",
                                                    "metadata_config",
                                                    "destination_type",
                                                    "destination_config",
                                                    "inbound_data_type",
                                                    "outbound_data_type",
                                                    "initial_state",
                                                    "layout_config",
                                                    "created_at",
                                                    "updated_at",
                                                    "destinations"}));
  EXPECT_EQ(record["description"], "");
  EXPECT_EQ(record["enabled"], true);
  EXPECT_EQ(record["deployed"], false);
  EXPECT_EQ(record["source_type"], "manual");
  EXPECT_EQ(record["source_config"], OrderedJson::object());
  EXPECT_EQ(record["filter_config"], OrderedJson::object());
  EXPECT_EQ(record["transformer_config"], OrderedJson::array());
  EXPECT_EQ(record["metadata_config"], OrderedJson::array());
  EXPECT_EQ(record["layout_config"], OrderedJson::object());
  EXPECT_EQ(record["inbound_data_type"], "HL7V2");
  EXPECT_EQ(record["initial_state"], "stopped");
  EXPECT_EQ(record["destination_type"], "store_only");

  // This has to be fatal: the next line indexes the first destination.
  ASSERT_EQ(record["destinations"].size(), 1u);
  const OrderedJson& made = record["destinations"][0];
  // A null id marks a destination that has no row yet. Its name and type are the channel's own,
  // \"Bare\" and \"store_only\".
  EXPECT_TRUE(made["id"].is_null());
  EXPECT_EQ(made["channel_id"], id);
  EXPECT_EQ(made["name"], "Bare");
  EXPECT_EQ(made["sequence_number"], 1);
  EXPECT_EQ(made["destination_set"], "default");
  EXPECT_EQ(made["destination_type"], "store_only");
  EXPECT_EQ(made["wait_for_response"], true);
  EXPECT_EQ(made["continue_on_error"], false);

  // The next save stores that destination as a real row.
  ASSERT_TRUE(channels_.update(id, {{"description", "now with a row"}}));
  // The update gives just a description, but it is merged over the record as read, made-up
  // destination included, so saving writes that destination out and the count goes from 0 to 1.
  EXPECT_EQ(destination_rows(id), 1);
  // Taken by value, because the record returned by channel() is a temporary that is gone after
  // this statement.
  const OrderedJson saved = channel(id)["destinations"][0];
  EXPECT_TRUE(saved["id"].is_number_integer());
  EXPECT_EQ(saved["name"], "Bare");
  EXPECT_EQ(saved["destination_type"], "store_only");
}

// Type names are trimmed, lower-cased and then mapped from short or older names, so \" FILE \"
// becomes \"file\" and then \"file_writer\". Empty and null fall back to a default, while a name
// that is already current, such as \"SMTP_Sender\", just changes case.
TEST_F(ChannelStore, TypesAreStoredUnderTheirCurrentNames) {
  struct Case {
    OrderedJson given;
    std::string destination_type;
  };
  const Case destination_cases[] = {{"http", "http_sender"}, {" FILE ", "file_writer"},
                                    {"Llp", "mllp_sender"},  {"", "store_only"},
                                    {nullptr, "store_only"}, {"SMTP_Sender", "smtp_sender"}};
  for (const auto& c : destination_cases) {
    const int64_t id = channels_.create(
        {{"name", "d"}, {"destinations", OrderedJson::array({{{"destination_type", c.given}}})}});
    const OrderedJson record = channel(id);
    EXPECT_EQ(record["destinations"][0]["destination_type"], c.destination_type) << c.given;
    // The payload names no type for the channel itself, so the channel takes the one of its first
    // destination, after mapping.
    EXPECT_EQ(record["destination_type"], c.destination_type) << c.given;
    // Reading the column directly shows that the name is mapped when saving and not merely when
    // the record is read.
    EXPECT_EQ(
        connect().scalar("SELECT destination_type FROM destinations WHERE channel_id = ?", id),
        c.destination_type);
  }
  // The channel's own type goes through the aliases too.
  EXPECT_EQ(channel(channels_.create(
                {{"name", "own"}, {"destination_type", " HTTP"}}))["destination_type"],
            "http_sender");

  struct SourceCase {
    OrderedJson given;
    std::string source_type;
  };
  // Source types follow the same steps with their own names and default: \" MLLP_Listener \" is
  // stored as \"listener\", and empty or null as \"manual\".
  const SourceCase source_cases[] = {{" MLLP_Listener ", "listener"},
                                     {"llp_listener", "listener"},
                                     {"", "manual"},
                                     {nullptr, "manual"},
                                     {"Channel_Reader", "channel_reader"}};
  for (const auto& c : source_cases) {
    const int64_t id = channels_.create({{"name", "s"}, {"source_type", c.given}});
    EXPECT_EQ(channel(id)["source_type"], c.source_type) << c.given;
  }
}

// The given sequence numbers are 3, \"1\" and none. Text is converted to a number and the missing
// one becomes the position, 3, so the rows sort as 1, 3, 3 and the second entry of the payload is
// read back first.
TEST_F(ChannelStore, DestinationsAreNormalisedAndOrderedBySequenceNumber) {
  const int64_t id = channels_.create(
      {{"name", "Ordered"},
       {"destinations", OrderedJson::array({{{"name", ""}, {"sequence_number", 3}, {"id", 999}},
                                            {{"sequence_number", "1"}, {"enabled", "false"}},
                                            {{"name", "Middle"},
                                             {"wait_for_response", 0},
                                             {"continue_on_error", "yes"},
                                             {"destination_set", "b"}}})}});
  const OrderedJson record = channel(id);
  ASSERT_EQ(record["destinations"].size(), 3u);
  const OrderedJson& first = record["destinations"][0];
  const OrderedJson& second = record["destinations"][1];
  const OrderedJson& third = record["destinations"][2];
  // A default name counts the place in the payload, not the sorted place: this was the second
  // entry given, so it is \"Destination 2\" although it reads back first. An empty name is treated
  // like a missing one.
  EXPECT_EQ(first["name"], "Destination 2");
  EXPECT_EQ(first["sequence_number"], 1);
  EXPECT_EQ(first["enabled"], false);
  EXPECT_EQ(second["name"], "Destination 1");
  EXPECT_EQ(second["sequence_number"], 3);
  EXPECT_NE(second["id"], 999);  // a given id is ignored
  EXPECT_EQ(third["name"], "Middle");
  EXPECT_EQ(third["sequence_number"], 3);  // its position
  // Flags inside a destination go by truth as the channel's do: 0 is false and \"yes\" is true.
  EXPECT_EQ(third["wait_for_response"], false);
  EXPECT_EQ(third["continue_on_error"], true);
  EXPECT_EQ(third["destination_set"], "b");
  // Same sequence number: the earlier row first.
  EXPECT_LT(second["id"].get<int64_t>(), third["id"].get<int64_t>());
  // A configuration left out reads back as the empty value of its own kind, an object for some
  // members and a list for others.
  EXPECT_EQ(third["destination_config"], OrderedJson::object());
  EXPECT_EQ(third["transformer_config"], OrderedJson::array());

  // The channel's own destination comes from its first destination when the payload has none.
  const int64_t own = channels_.create(
      {{"name", "Own"},
       {"destinations", OrderedJson::array({{{"destination_type", "file"},
                                             {"destination_config", {{"path", "/out"}}}}})}});
  EXPECT_EQ(channel(own)["destination_type"], "file_writer");
  EXPECT_EQ(channel(own)["destination_config"], (OrderedJson{{"path", "/out"}}));
}

// Empty values count as false: null, 0, empty text, an empty list or object. Text has two further
// false forms, \"false\" and \"0\"; other text such as \"anything\" is true, and so is a list with
// one element.
TEST_F(ChannelStore, FlagsAreTakenByTheirTruth) {
  struct Case {
    OrderedJson value;
    bool expected;
  };
  const Case cases[] = {{false, false},
                        {0, false},
                        {nullptr, false},
                        {"", false},
                        {OrderedJson::array(), false},
                        {OrderedJson::object(), false},
                        {"false", false},
                        {"0", false},
                        {true, true},
                        {1, true},
                        {"yes", true},
                        {"anything", true},
                        {OrderedJson::array({1}), true}};
  for (const auto& c : cases) {
    // The same value is given for both flags, so the true cases also show that deployed is ignored
    // on create.
    const int64_t id =
        channels_.create({{"name", "f"}, {"enabled", c.value}, {"deployed", c.value}});
    const OrderedJson record = channel(id);
    EXPECT_EQ(record["enabled"], c.expected) << c.value;
    EXPECT_EQ(record["deployed"], false) << c.value;  // only deploy sets it
    // The column must hold 1 or 0 rather than the value as given, so that SQL can filter on it.
    EXPECT_EQ(connect().scalar("SELECT enabled FROM channels WHERE id = ?", id),
              c.expected ? 1 : 0);
  }
}

// Each refusal is followed by a check that nothing was left behind, since a save touches two
// tables and must not stop halfway.
TEST_F(ChannelStore, RefusedPayloadsStoreNothing) {
  // Caught by hand because the error code is checked too, which EXPECT_THROW cannot do.
  try {
    // A missing name is not a payload error: it gets as far as the database and is turned down by
    // the NOT NULL constraint, hence the different exception type.
    channels_.create({{"description", "no name"}, {"destination_type", "http"}});
    FAIL() << "a channel without a name was stored";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_NOTNULL);
  }
  // The first destination is valid and the second has a sequence number that is not numeric, so
  // one bad entry has to refuse the whole payload.
  EXPECT_THROW(
      channels_.create({{"name", "n"},
                        {"destinations",
                         OrderedJson::array({{{"name", "ok"}}, {{"sequence_number", "second"}}})}}),
      StorePayloadError);
  EXPECT_THROW(channels_.create({{"name", "n"}, {"destinations", OrderedJson::array({"LIS"})}}),
               StorePayloadError);
  EXPECT_THROW(channels_.create(OrderedJson::array()), StorePayloadError);
  // No valid channel has been created up to here, so both tables must be completely empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destinations"), 0);

  // A refused update leaves the stored channel as it was.
  const int64_t id = channels_.create(lab_feed());
  const OrderedJson before = channel(id);
  // 1.5e300 is a proper JSON number but far beyond a 64-bit integer, so it has to be refused and
  // not converted. The new name in the same payload must be lost with it.
  EXPECT_THROW(channels_.update(
                   id, {{"name", "Renamed"},
                        {"destinations", OrderedJson::array({{{"sequence_number", 1.5e300}}})}}),
               StorePayloadError);
  // Comparing the full record covers the destination ids as well. They would differ if the old
  // rows had been replaced before the refusal.
  EXPECT_EQ(channel(id), before);
  // Updating an id that does not exist returns false and must not create the channel, which the
  // next line confirms.
  EXPECT_FALSE(channels_.update(id + 1, {{"name", "ghost"}}));
  EXPECT_FALSE(channels_.get(id + 1));
}

// A wrong kind is refused with the same words whether it arrives through create, update or import,
// so each case is run through all three.
TEST_F(ChannelStore, EverySaveRefusesAConfigurationMemberOfTheWrongKindNamingIt) {
  const int64_t id = channels_.create(lab_feed());
  const OrderedJson before = channel(id);
  // A well-formed list of rules, wrong merely because filter_config takes an object. It serves for
  // the channel and for a destination.
  const OrderedJson rule_list =
      OrderedJson::array({{{"path", "MSH-9.1"}, {"op", "equals"}, {"right", "ORU"}}});
  struct Case {
    OrderedJson members;  // merged into a named channel
    std::string error;
  };
  // Messages name the member by its path, counting destinations from zero: with a good first entry
  // and a bad second one the path is destinations[1].filter_config. Empty values of the wrong kind
  // are refused too, such as \"\" where a list belongs or [] where an object belongs.
  const Case cases[] = {
      {{{"filter_config", rule_list}}, "filter_config must be a JSON object, not a list."},
      {{{"transformer_config", {{"type", "set"}, {"path", "MSH-3"}}}},
       "transformer_config must be a list, not a JSON object."},
      {{{"destination_config", "mllp://lis.local:6661"}},
       "destination_config must be a JSON object, not a text."},
      {{{"source_config", 2601}}, "source_config must be a JSON object, not a number."},
      {{{"preprocessor_config", true}}, "preprocessor_config must be a list, not true or false."},
      {{{"response_transformer_config", ""}},
       "response_transformer_config must be a list, not a text."},
      {{{"postprocessor_config", OrderedJson::object()}},
       "postprocessor_config must be a list, not a JSON object."},
      {{{"metadata_config", "x"}}, "metadata_config must be a list, not a text."},
      {{{"layout_config", OrderedJson::array()}},
       "layout_config must be a JSON object, not a list."},
      {{{"destinations",
         OrderedJson::array({{{"name", "ok"}}, {{"name", "LIS"}, {"filter_config", rule_list}}})}},
       "destinations[1].filter_config must be a JSON object, not a list."},
      {{{"destinations", OrderedJson::array({{{"destination_config", "lis.local"}}})}},
       "destinations[0].destination_config must be a JSON object, not a text."},
      {{{"destinations", OrderedJson::array({{{"transformer_config", {{"type", "set"}}}}})}},
       "destinations[0].transformer_config must be a list, not a JSON object."},
      {{{"destinations", OrderedJson::array({{{"response_transformer_config", 3}}})}},
       "destinations[0].response_transformer_config must be a list, not a number."},
  };
  // Turns a save into text that can be compared: the refusal's message, or \"stored\" if nothing
  // was thrown. An exception of another type is not caught here and fails the test.
  const auto refusal = [](const auto& save) -> std::string {
    try {
      save();
    } catch (const StorePayloadError& error) {
      return error.what();
    }
    return "stored";
  };
  for (const Case& c : cases) {
    OrderedJson payload = {{"name", "Typed"}};
    // Puts the faulty member beside a valid name, so that the wrong kind is the sole reason for a
    // refusal.
    payload.update(c.members);
    const std::string text = to_json_text(c.members);
    EXPECT_EQ(refusal([&] { channels_.create(payload); }), c.error) << "create " << text;
    // Update gets the faulty member alone, as the name comes from the stored channel it is merged
    // over.
    EXPECT_EQ(refusal([&] { channels_.update(id, c.members); }), c.error) << "update " << text;
    EXPECT_EQ(refusal([&] {
                channels_.import_definition({{"channel", payload}});
              }),
              c.error)
        << "import " << text;
  }
  // The 13 cases make 39 refused saves, yet the lab feed remains the single channel.
  EXPECT_EQ(channels_.count(), 1);
  EXPECT_EQ(channel(id), before);

  // Null members keep being taken as they are today.
  const int64_t nulls = channels_.create(
      {{"name", "Nulls"},
       {"filter_config", nullptr},
       {"transformer_config", nullptr},
       {"destinations",
        OrderedJson::array({{{"filter_config", nullptr}, {"transformer_config", nullptr}}})}});
  // Null is kept as null and not replaced by the empty object that a left-out filter_config would
  // read as.
  EXPECT_TRUE(channel(nulls)["filter_config"].is_null());
  EXPECT_EQ(channel(nulls)["destinations"].size(), 1u);
}

TEST_F(ChannelStore, UpdatesMergeOverTheStoredChannelAndRenewDestinationIds) {
  const int64_t id = channels_.create(lab_feed());
  const OrderedJson before = channel(id);
  ASSERT_EQ(before["destinations"].size(), 2u);

  // Moves the save time far into the past, so that the changed time checked below does not depend
  // on how fast the test runs. The deployed flag is set in the same statement to see whether the
  // next save keeps it.
  connect().execute("UPDATE channels SET updated_at = '2020-01-01 00:00:00', deployed = 1");
  ASSERT_TRUE(channels_.update(id, {{"name", "Lab feed v2"}}));
  const OrderedJson renamed = channel(id);
  EXPECT_EQ(renamed["name"], "Lab feed v2");
  EXPECT_NE(renamed["updated_at"], "2020-01-01 00:00:00");
  EXPECT_EQ(renamed["created_at"], before["created_at"]);
  EXPECT_EQ(renamed["deployed"], true);  // kept from the stored channel
  // A body carrying the flag from a read taken before the deploy does not undo it, nor does one
  // that claims a deploy.
  ASSERT_TRUE(channels_.update(id, {{"deployed", false}}));
  EXPECT_EQ(channel(id)["deployed"], true);
  // The other direction: with the flag cleared, a body that says true must not set it. Whatever an
  // update says, the stored flag stays.
  ASSERT_TRUE(channels_.set_deployed(id, false));
  ASSERT_TRUE(channels_.update(id, {{"deployed", true}}));
  EXPECT_EQ(channel(id)["deployed"], false);
  ASSERT_TRUE(channels_.set_deployed(id, true));
  // The record called renamed was read right after the first update, so the flag writes in between
  // do not affect it. Members that the update left out must equal the stored ones.
  EXPECT_EQ(renamed["source_config"], before["source_config"]);
  EXPECT_EQ(renamed["initial_state"], "started");
  ASSERT_EQ(renamed["destinations"].size(), 2u);
  // A save replaces the destination rows even when the payload does not mention them, so ids held
  // elsewhere go stale. Apart from the id and the two times, each destination must come through
  // unchanged.
  for (size_t i = 0; i < 2; ++i) {
    OrderedJson old_one = before["destinations"][i];
    OrderedJson new_one = renamed["destinations"][i];
    EXPECT_NE(old_one["id"], new_one["id"]);
    for (auto* volatile_key : {"id", "created_at", "updated_at"}) {
      old_one.erase(volatile_key);
      new_one.erase(volatile_key);
    }
    EXPECT_EQ(old_one, new_one);
  }

  // An empty list still leaves one destination, made from the channel's own type and config.
  ASSERT_TRUE(channels_.update(id, {{"destinations", OrderedJson::array()}}));
  const OrderedJson emptied = channel(id);
  // Unlike a create without destinations, this save writes a row: the two old ones are gone and
  // one new one is stored.
  EXPECT_EQ(destination_rows(id), 1);
  ASSERT_EQ(emptied["destinations"].size(), 1u);
  // The name is the channel's current one, \"Lab feed v2\". The type and config checked next are
  // those the channel took from its first destination, LIS, when it was created.
  EXPECT_EQ(emptied["destinations"][0]["name"], "Lab feed v2");
  EXPECT_EQ(emptied["destinations"][0]["destination_type"], "mllp_sender");
  EXPECT_EQ(emptied["destinations"][0]["destination_config"], before["destination_config"]);
  EXPECT_EQ(emptied["destination_type"], "mllp_sender");
}

// The names are created out of order and one is used twice, so that sorting, ties and look-up by
// name can all be seen.
TEST_F(ChannelStore, ListsFindsAndFlagWrites) {
  const int64_t beta = channels_.create({{"name", "beta"}});
  const int64_t alpha = channels_.create({{"name", "Alpha"}, {"enabled", false}});
  const int64_t zed = channels_.create({{"name", "Zed"}, {"destination_type", "http"}});
  const int64_t alpha_twin = channels_.create({{"name", "Alpha"}});

  auto ids = [](const std::vector<OrderedJson>& records) {
    std::vector<int64_t> out;
    for (const auto& record : records) out.push_back(record["id"].get<int64_t>());
    return out;
  };
  // Capitals sort before small letters, as the database compares text.
  EXPECT_EQ(ids(channels_.list()), (std::vector<int64_t>{alpha, alpha_twin, zed, beta}));
  // The first argument keeps enabled channels, which drops the first Alpha; the second keeps
  // deployed ones, and there are none yet.
  EXPECT_EQ(ids(channels_.list(true)), (std::vector<int64_t>{alpha_twin, zed, beta}));
  EXPECT_TRUE(channels_.list(false, true).empty());
  // Index 2 is Zed in the order checked above. Listed records carry their destinations too, here
  // one made from the channel's own type.
  EXPECT_EQ(channels_.list()[2]["destinations"][0]["destination_type"], "http_sender");

  // Two channels share this name and the earlier one is returned, although it is disabled. The
  // match is on the exact, whole name, so \"alpha\" and \"Alph\" find nothing.
  EXPECT_EQ((*channels_.find_by_name("Alpha"))["id"], alpha);
  EXPECT_FALSE(channels_.find_by_name("alpha"));
  EXPECT_FALSE(channels_.find_by_name("Alph"));

  const std::string old_time = "2020-01-01 00:00:00";
  // An old time in each row shows which flag writes renew it: set_deployed leaves it alone,
  // whereas set_enabled counts as a change to the channel.
  connect().execute("UPDATE channels SET updated_at = ?", old_time);
  ASSERT_TRUE(channels_.set_deployed(zed, true));
  EXPECT_EQ(channel(zed)["updated_at"], old_time);
  EXPECT_EQ(ids(channels_.list(true, true)), (std::vector<int64_t>{zed}));
  ASSERT_TRUE(channels_.set_enabled(beta, false));
  EXPECT_EQ(channel(beta)["enabled"], false);
  EXPECT_NE(channel(beta)["updated_at"], old_time);
  EXPECT_FALSE(channels_.set_deployed(9999, true));

  // Zed had no destination row so far, and looking a destination up needs a real id, so one is
  // stored first.
  ASSERT_TRUE(channels_.update(zed, {{"destinations", OrderedJson::array({{{"name", "one"}}})}}));
  const OrderedJson destination = channel(zed)["destinations"][0];
  const auto found = channels_.get_destination(destination["id"].get<int64_t>());
  ASSERT_TRUE(found);
  // Looking up a single destination must give the same record as reading it within its channel.
  EXPECT_EQ(*found, destination);
  EXPECT_FALSE(channels_.get_destination(destination["id"].get<int64_t>() + 100));
}

TEST_F(ChannelStore, StoredJsonNullAndUnreadableColumnsDecodeAsTheyShould) {
  const int64_t id = channels_.create({{"name", "odd"}, {"source_config", nullptr}});
  // Written with SQL to put text into the columns that does not parse as JSON.
  connect().execute(
      "UPDATE channels SET filter_config = 'not json', metadata_config = '' "
      "WHERE id = ?",
      id);
  const OrderedJson record = channel(id);
  // A stored JSON null is a value and stays null. Text that cannot be parsed falls back to the
  // column's own empty value, {} for filter_config and [] for metadata_config.
  EXPECT_TRUE(record["source_config"].is_null());
  EXPECT_EQ(record["filter_config"], OrderedJson::object());
  EXPECT_EQ(record["metadata_config"], OrderedJson::array());
}

TEST_F(ChannelStore, ExportAndImportRebuildTheSameChannelUndeployed) {
  const int64_t id = channels_.create(lab_feed());
  ASSERT_TRUE(channels_.set_deployed(id, true));
  const auto file = channels_.export_definition(id);
  ASSERT_TRUE(file);
  EXPECT_EQ(keys(*file), (std::vector<std::string>{"format", "version", "exported_at", "channel"}));
  EXPECT_EQ((*file)["format"], "varnel-channel-export");
  EXPECT_EQ((*file)["version"], 1);
  const std::string exported_at = (*file)["exported_at"].get<std::string>();
  // Ten characters of date, the T, eight of time and six of offset make 25, which leaves no room
  // for fractions of a second.
  EXPECT_EQ(exported_at.size(), 25u);
  EXPECT_EQ(exported_at.substr(10, 1), "T");
  EXPECT_TRUE(exported_at.ends_with("+00:00"));
  EXPECT_TRUE(parse_stored_time(exported_at));
  const OrderedJson& exported = (*file)["channel"];
  // The exported channel holds the columns listed by channel_columns(), in that order, followed by
  // the destinations.
  std::vector<std::string> expected_keys = channel_columns();
  expected_keys.push_back("destinations");
  EXPECT_EQ(keys(exported), expected_keys);
  EXPECT_EQ(keys(exported["destinations"][0]), destination_export_fields());
  // Credentials travel as stored: importing must rebuild the same channel.
  EXPECT_EQ(exported["destinations"][1]["destination_config"]["password"], "s3cret");
  EXPECT_FALSE(channels_.export_definition(id + 1));

  const int64_t copy = channels_.import_definition(*file);
  EXPECT_NE(copy, id);
  const OrderedJson original = channel(id);
  const OrderedJson imported = channel(copy);
  // The flag was true when exported, so import must clear it. The initial state is carried over,
  // in contrast to a clone.
  EXPECT_EQ(imported["deployed"], false);
  EXPECT_EQ(imported["initial_state"], "started");
  for (const auto& column : channel_columns()) {
    if (column != "deployed") {
      EXPECT_EQ(imported[column], original[column]) << column;
    }
  }
  // Compared in exported form and not as read, because the copy's destinations have ids of their
  // own.
  EXPECT_EQ((*channels_.export_definition(copy))["channel"]["destinations"],
            exported["destinations"]);

  // A bare channel map imports too; its id is dropped and an empty state is "stopped".
  OrderedJson bare = exported;
  bare["id"] = id;
  bare["initial_state"] = "";
  bare["name"] = "Bare import";
  const int64_t from_bare = channels_.import_definition(bare);
  EXPECT_NE(from_bare, id);
  EXPECT_EQ(channel(from_bare)["initial_state"], "stopped");
  EXPECT_EQ(channel(from_bare)["name"], "Bare import");
  // The bare map carried the id of the original, so this checks that import added a channel and
  // did not overwrite that one.
  EXPECT_EQ(channel(id)["name"], "Lab feed");

  // The format is right but the channel is a number, which is refused as a payload error.
  EXPECT_THROW(channels_.import_definition({{"format", "varnel-channel-export"}, {"channel", 7}}),
               StorePayloadError);
}

TEST_F(ChannelStore, ClonesAreUndeployedAndStopped) {
  const int64_t id = channels_.create(lab_feed());
  ASSERT_TRUE(channels_.set_deployed(id, true));

  const auto copy = channels_.clone(id);
  ASSERT_TRUE(copy);
  const OrderedJson cloned = channel(*copy);
  // Without a name of its own, a clone gets the source's name followed by \" Copy\".
  EXPECT_EQ(cloned["name"], "Lab feed Copy");
  EXPECT_EQ(cloned["deployed"], false);
  // The source starts as \"started\", so the clone's state is really reset and not copied.
  EXPECT_EQ(cloned["initial_state"], "stopped");
  EXPECT_EQ(cloned["destinations"].size(), 2u);
  EXPECT_EQ(cloned["transformer_config"], channel(id)["transformer_config"]);

  const auto named = channels_.clone(id, "Lab feed (test)");
  ASSERT_TRUE(named);
  EXPECT_EQ(channel(*named)["name"], "Lab feed (test)");
  EXPECT_FALSE(channels_.clone(id + 100));
}

// Rows that belong to the channel go with it, while alerts, alert rules and metrics outlive it
// with their references set to null.
TEST_F(ChannelStore, DeletingAChannelTakesItsRowsAndEmptiesReferencesElsewhere) {
  const int64_t id = channels_.create(lab_feed());
  const int64_t other = channels_.create({{"name", "Other"}});
  const int64_t destination_id = channel(id)["destinations"][0]["id"].get<int64_t>();
  const int64_t run = channels_.create_run({{"channel_id", id}, {"status", "processed"}});
  // Refers to the run alone, without a destination, so it can be removed only by way of its run.
  channels_.create_destination_run({{"channel_run_id", run}, {"status", "sent"}});
  ProcessingDefinitionRepository(config_).upsert_for_channel(id,
                                                             {{"mode", "custom"}, {"rules", {1}}});
  {
    // The braces end this connection's life before the repository removes the channel.
    auto conn = connect();
    conn.execute(
        "INSERT INTO message_queue (channel_id, destination_id, payload_message) "
        "VALUES (?, ?, 'MSH|')",
        id, destination_id);
    conn.execute(
        "INSERT INTO alerts (event_type, channel_id, title, message) "
        "VALUES ('CHANNEL_ERROR', ?, 't', 'm')",
        id);
    conn.execute(
        "INSERT INTO alert_rules (name, event_type, channel_id) "
        "VALUES ('r', 'CHANNEL_ERROR', ?)",
        id);
    conn.execute(
        "INSERT INTO connector_metrics (channel_id, destination_id, status) "
        "VALUES (?, ?, 'sent')",
        id, destination_id);
  }

  ASSERT_TRUE(channels_.remove(id));
  EXPECT_FALSE(channels_.get(id));
  // A second removal finds nothing and says so by returning false.
  EXPECT_FALSE(channels_.remove(id));
  EXPECT_TRUE(channels_.get(other));
  // The other channel was created from a name alone and has no destination row, so the whole table
  // can be expected empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM destinations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destination_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_queue"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_definitions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alerts WHERE channel_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules WHERE name = 'r' AND channel_id IS NULL"), 1);
  // The metric loses both references, the channel's and that of the destination removed along with
  // it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connector_metrics WHERE channel_id IS NULL "
                  "AND destination_id IS NULL"),
            1);
}

TEST_F(ChannelStore, ASaveEmptiesTheOldDestinationIdInQueueItemsButNotInRuns) {
  const int64_t id = channels_.create(lab_feed());
  const int64_t destination_id = channel(id)["destinations"][0]["id"].get<int64_t>();
  const int64_t run = channels_.create_run({{"channel_id", id}, {"status", "processed"}});
  channels_.create_destination_run(
      {{"channel_run_id", run}, {"destination_id", destination_id}, {"status", "sent"}});
  connect().execute(
      "INSERT INTO message_queue (channel_id, destination_id, payload_message) "
      "VALUES (?, ?, 'MSH|')",
      id, destination_id);

  // Changing the description alone is enough to replace the destination rows, so the id taken
  // above no longer belongs to a row.
  ASSERT_TRUE(channels_.update(id, {{"description", "saved again"}}));
  EXPECT_TRUE(connect().scalar("SELECT destination_id FROM message_queue").is_null());
  // The run is a record of what happened and keeps the old number, whereas the queue item, still
  // present, has its reference set to null.
  EXPECT_EQ(connect().scalar("SELECT destination_id FROM destination_runs"), destination_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_queue"), 1);
}

// Every reader of a channel row branches on the record read from it; each field keeps the
// reading its readers have always given, malformed members included.
TEST(ChannelSpecReading, EachMemberKeepsItsReadingForMalformedRows) {
  // Holds one raw row and the reading expected for each member. Several members are read in two
  // ways that differ on purpose, so a value must not be moved from one field to the other.
  struct Case {
    const char* row;
    // Numeric text is accepted, so \"12\" gives 12, and a missing id gives no value, with empty
    // text beside it.
    std::optional<int64_t> id;
    std::string id_text;
    // Trimmed and lower-cased, but older names stay as they are: \" MLLP_Listener \" reads as
    // \"mllp_listener\", not \"listener\".
    std::string source_type;
    // Lower-cased without trimming, so the same input keeps its blanks here. Missing or empty
    // gives \"manual\" in both.
    std::string trigger_type;
    bool listens;
    // Only empty or missing counts as not given: two blanks are a given host, and the number 5 is
    // given and read as \"5\".
    bool host_given;
    std::string host;
    // Says that something was supplied, not that it is usable: \"twenty\" and 2575.5 are given
    // although port stays without a value. Empty text is not given.
    bool port_given;
    std::optional<int64_t> port;
    // Differs from port on floating-point input: 2575.0 gives 2575 in port but 0 here, while the
    // text \" 2575 \" gives 2575 in both. An unusable port is 0.
    int64_t port_number;
    // Goes by truth rather than type, so \"yes\" and [1] are true and 0 is false.
    bool strict;
    // Order is kept while repeats, the channel's own id and unusable entries drop out: for channel
    // 7, [8, \"9\", 8, 7, true, \"x\", 2.0] becomes 8, 9, 2. A text in place of the list gives
    // none.
    std::vector<int64_t> targets;
    // Ten when missing, 0 or true, otherwise held between 1 and 50: 3 stays 3, 500 becomes 50 and
    // -4 becomes 1.
    int64_t cap;
  };
  // The rows run from an empty object to ones whose structure is wrong altogether. A source_config
  // that is text, or a row that is a list, reads like the empty object and does not throw.
  const std::vector<Case> cases = {
      {R"({})",
       std::nullopt,
       "",
       "manual",
       "manual",
       false,
       false,
       "",
       false,
       std::nullopt,
       0,
       false,
       {},
       10},
      {R"({"id": 7, "source_type": "listener", "source_config": {"host": "0.0.0.0", "port": 2575,
          "strict_validation": true, "forward": {"targets": [8, "9", 8, 7, true, "x", 2.0], "cap": 3}}})",
       7,
       "7",
       "listener",
       "listener",
       true,
       true,
       "0.0.0.0",
       true,
       2575,
       2575,
       true,
       {8, 9, 2},
       3},
      {R"({"id": "12", "source_type": " MLLP_Listener ", "source_config": {"port": " 2575 ", "host": "  "}})",
       12,
       "12",
       "mllp_listener",
       " mllp_listener ",
       true,
       true,
       "  ",
       true,
       2575,
       2575,
       false,
       {},
       10},
      {R"({"id": 3, "source_type": "llp_listener", "source_config": {"port": 2575.0, "strict_validation": "yes"}})",
       3,
       "3",
       "llp_listener",
       "llp_listener",
       true,
       false,
       "",
       true,
       2575,
       0,
       true,
       {},
       10},
      {R"({"source_type": "", "source_config": {"port": "twenty", "host": 5, "strict_validation": 0,
          "forward": {"targets": "8", "cap": 0}}})",
       std::nullopt,
       "",
       "manual",
       "manual",
       false,
       true,
       "5",
       true,
       std::nullopt,
       0,
       false,
       {},
       10},
      {R"({"source_type": "http", "source_config": {"port": "", "host": "", "strict_validation": [1],
          "forward": {"cap": 500}}})",
       std::nullopt,
       "",
       "http",
       "http",
       false,
       false,
       "",
       false,
       std::nullopt,
       0,
       true,
       {},
       50},
      {R"({"source_config": "port 2575"})",
       std::nullopt,
       "",
       "manual",
       "manual",
       false,
       false,
       "",
       false,
       std::nullopt,
       0,
       false,
       {},
       10},
      {R"({"source_config": {"port": 2575.5, "forward": {"cap": true}}})",
       std::nullopt,
       "",
       "manual",
       "manual",
       false,
       false,
       "",
       true,
       std::nullopt,
       0,
       false,
       {},
       10},
      {R"({"source_config": {"forward": {"cap": -4}}})",
       std::nullopt,
       "",
       "manual",
       "manual",
       false,
       false,
       "",
       false,
       std::nullopt,
       0,
       false,
       {},
       1},
      {R"([1, 2])",
       std::nullopt,
       "",
       "manual",
       "manual",
       false,
       false,
       "",
       false,
       std::nullopt,
       0,
       false,
       {},
       10},
  };
  for (const Case& c : cases) {
    const ChannelSpec spec = ChannelSpec::read(OrderedJson::parse(c.row));
    // Adds the raw row to each failure below, since the line number is the same for all cases.
    SCOPED_TRACE(c.row);
    EXPECT_EQ(spec.id, c.id);
    EXPECT_EQ(spec.id_text, c.id_text);
    EXPECT_EQ(spec.source_type, c.source_type);
    EXPECT_EQ(spec.trigger_type, c.trigger_type);
    EXPECT_EQ(spec.listens, c.listens);
    EXPECT_EQ(spec.host_given, c.host_given);
    EXPECT_EQ(spec.host, c.host);
    EXPECT_EQ(spec.port_given, c.port_given);
    EXPECT_EQ(spec.port, c.port);
    EXPECT_EQ(spec.port_number, c.port_number);
    EXPECT_EQ(spec.strict_validation, c.strict);
    EXPECT_EQ(spec.forward_targets, c.targets);
    EXPECT_EQ(spec.forward_cap, c.cap);
  }
}

TEST(ChannelSpecReading, TheListenerIsNamedByItsNameOrAnOlderOne) {
  for (const char* type : {"listener", "llp_listener", "mllp_listener"})
    EXPECT_TRUE(is_listener_source_type(type));
  // The comparison is exact: a capital or a leading blank is enough to be turned away, so callers
  // must tidy the type first. A mere resemblance such as \"tcp_listener\" does not count either.
  for (const char* type : {"", "manual", "tcp_listener", "Listener", " listener", "mllp"}) {
    EXPECT_FALSE(is_listener_source_type(type)) << type;
  }
}

// Ties the two halves together: the record the repository returns can go straight into
// ChannelSpec::read. The lab feed gives a port but no host, so the host must read as not given.
TEST_F(ChannelStore, AStoredRowReadsIntoItsRecord) {
  const int64_t id = channels_.create(lab_feed());
  const ChannelSpec spec = ChannelSpec::read(channel(id));
  EXPECT_EQ(spec.id, id);
  EXPECT_EQ(spec.source_type, "listener");
  EXPECT_TRUE(spec.listens);
  EXPECT_EQ(spec.port, 2601);
  EXPECT_FALSE(spec.host_given);
}

}  // namespace
}  // namespace tavrin::platform
