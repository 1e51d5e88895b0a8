/*
 * Checks how runs of a channel and their destination runs are stored, completed, read back and
 * listed. Writes go through ChannelRepository, and the result is read either by raw SQL, which
 * shows the text in the columns, or through get_run and list_runs, which show what callers
 * receive. The fixture creates two channels first, because a run must belong to an existing
 * channel and the lists can be filtered by one. Where order matters, the start times are
 * overwritten by SQL after the runs are created.
 */
#include <gtest/gtest.h>

#include "platform/repositories/channel_repository.h"
#include "platform/repositories/message_repository.h"
#include "platform/repositories/store_fixture.h"

namespace tavrin::platform {
namespace {

class ChannelRuns : public StoreTest {
 protected:
  ChannelRuns() {
    lab_ = channels_.create({{"name", "Lab"}});
    pharmacy_ = channels_.create({{"name", "Pharmacy"}});
  }
  // Writes the start time past the repository, so a test can choose both the moment and the text
  // form in which it is stored.
  void stamp(int64_t run_id, const std::string& started_at) {
    connect().execute("UPDATE channel_runs SET started_at = ? WHERE id = ?", started_at, run_id);
  }
  static std::vector<int64_t> ids(const std::vector<OrderedJson>& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row["id"].get<int64_t>());
    return out;
  }
  // True for a time such as 2026-01-02T03:04:05+00:00, which is 25 characters long. A fraction of
  // a second would make it longer, and the database's own form, 2026-03-01 11:00:00, has only 19.
  // Parsing it as well rejects text that merely has the right length and ending.
  static bool is_code_time(const OrderedJson& value) {
    return value.is_string() && value.get<std::string>().size() == 25 &&
           value.get<std::string>().ends_with("+00:00") &&
           parse_stored_time(value.get<std::string>());
  }

  ChannelRepository channels_{config_};
  int64_t lab_ = 0;
  int64_t pharmacy_ = 0;
};

TEST_F(ChannelRuns, RunsStoreTheirMapsAsJsonTextAndCompleteWithTheCurrentTime) {
  const int64_t message =
      MessageRepository(config_).create({{"message_raw", "MSH|"}, {"direction", "IN"}});
  const int64_t run = channels_.create_run({{"channel_id", lab_},
                                            {"message_id", message},
                                            {"status", "running"},
                                            {"source", "TCP:10.0.0.5:4001"},
                                            {"message_type", "ADT^A01"},
                                            {"metadata_json", {{"size", 12}, {"name", "Müller"}}}});
  auto row = connect().query_one("SELECT * FROM channel_runs WHERE id = ?", run);
  ASSERT_TRUE(row);
  // The stored text keeps the keys in the order given, puts a space after each colon and comma,
  // and escapes non-ASCII letters.
  EXPECT_EQ((*row)["metadata_json"], "{\"size\": 12, \"name\": \"M\\u00fcller\"}");
  EXPECT_EQ((*row)["maps_json"], "{}");
  EXPECT_TRUE((*row)["completed_at"].is_null());
  EXPECT_TRUE((*row)["started_at"].is_string());

  // The update names neither completed_at nor metadata_json. The first is filled with the current
  // time, while the second loses its old value.
  ASSERT_TRUE(channels_.update_run(run, {{"status", "processed"},
                                         {"transformed_message", "MSH|x"},
                                         {"maps_json", {{"channel", {{"k", "v"}}}}}}));
  // Unlike the raw row above, get_run parses the JSON columns and adds the channel's name and the
  // list of destinations.
  const auto done = channels_.get_run(run);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "processed");
  EXPECT_EQ((*done)["channel_name"], "Lab");
  EXPECT_EQ((*done)["transformed_message"], "MSH|x");
  EXPECT_EQ((*done)["metadata_json"], OrderedJson::object());  // overwritten
  EXPECT_EQ((*done)["maps_json"], (OrderedJson{{"channel", {{"k", "v"}}}}));
  EXPECT_TRUE(is_code_time((*done)["completed_at"])) << (*done)["completed_at"];
  EXPECT_EQ((*done)["destinations"], OrderedJson::array());

  // A completion time in the payload is kept as given instead of the current time.
  ASSERT_TRUE(channels_.update_run(
      run,
      {{"status", "error"}, {"error", "boom"}, {"completed_at", "2026-01-02T03:04:05+00:00"}}));
  EXPECT_EQ((*channels_.get_run(run))["completed_at"], "2026-01-02T03:04:05+00:00");
  EXPECT_FALSE(channels_.update_run(run + 1, {{"status", "error"}}));
  EXPECT_FALSE(channels_.get_run(run + 1));
  // A run needs a status and an existing channel.
  EXPECT_THROW(channels_.create_run({{"channel_id", lab_}}), DatabaseError);
  EXPECT_THROW(channels_.create_run({{"channel_id", 9999}, {"status", "running"}}), DatabaseError);
}

TEST_F(ChannelRuns, DestinationRunsTakeWholeNumbersWithTheirDefaults) {
  const int64_t run = channels_.create_run({{"channel_id", lab_}, {"status", "running"}});
  struct Case {
    OrderedJson payload;
    int64_t attempts, latency_ms, bytes_sent, bytes_received;
  };
  // Missing and zero attempts both become 1. Fractions are cut, not rounded (12.7 gives 12), and
  // digits in a string count as a number.
  const Case cases[] = {
      {OrderedJson::object(), 1, 0, 0, 0},
      {{{"attempts", 0}}, 1, 0, 0, 0},
      {{{"attempts", 3}, {"latency_ms", 12.7}, {"bytes_sent", "120"}, {"bytes_received", 7}},
       3,
       12,
       120,
       7},
  };
  for (const auto& c : cases) {
    OrderedJson payload = c.payload;
    payload["channel_run_id"] = run;
    payload["status"] = "sent";
    const int64_t id = channels_.create_destination_run(payload);
    auto row = connect().query_one("SELECT * FROM destination_runs WHERE id = ?", id);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["attempts"], c.attempts) << c.payload;
    EXPECT_EQ((*row)["latency_ms"], c.latency_ms) << c.payload;
    EXPECT_EQ((*row)["bytes_sent"], c.bytes_sent) << c.payload;
    EXPECT_EQ((*row)["bytes_received"], c.bytes_received) << c.payload;
    EXPECT_TRUE(is_code_time((*row)["completed_at"]));
  }
  // Text that is no number is refused before a row is written, so the count stays at the three
  // rows of the cases.
  EXPECT_THROW(channels_.create_destination_run(
                   {{"channel_run_id", run}, {"status", "sent"}, {"attempts", "twice"}}),
               StorePayloadError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destination_runs"), 3);

  const auto read = channels_.get_run(run);
  ASSERT_TRUE(read);
  ASSERT_EQ((*read)["destinations"].size(), 3u);
  // Destinations come in ascending id order, so the last one is the third case, with 3 attempts.
  EXPECT_LT((*read)["destinations"][0]["id"].get<int64_t>(),
            (*read)["destinations"][2]["id"].get<int64_t>());
  EXPECT_EQ((*read)["destinations"][2]["attempts"], 3);
}

TEST_F(ChannelRuns, RunListsComeNewestFirstByTheTimeTheyDenote) {
  const int64_t early = channels_.create_run({{"channel_id", lab_}, {"status", "processed"}});
  const int64_t late = channels_.create_run({{"channel_id", lab_}, {"status", "processed"}});
  const int64_t other = channels_.create_run({{"channel_id", pharmacy_}, {"status", "error"}});
  const int64_t tie = channels_.create_run({{"channel_id", lab_}, {"status", "processed"}});
  // Both stored time forms: 10:30 in ISO form is earlier than 11:00 in the database's form.
  stamp(early, "2026-03-01T10:30:00+00:00");
  // Compared as text, early would sort after this time, because 'T' is greater than a space.
  stamp(late, "2026-03-01 11:00:00");
  stamp(other, "2026-03-01 09:00:00");
  stamp(tie, "2026-03-01 11:00:00");
  channels_.create_destination_run({{"channel_run_id", late}, {"status", "sent"}});
  channels_.create_destination_run({{"channel_run_id", late}, {"status", "error"}});
  connect().execute("UPDATE channel_runs SET metadata_json = '{\"a\": 1}' WHERE id = ?", late);

  const auto all = channels_.list_runs();
  // The two runs at 11:00 are ordered by the higher id first, then come 10:30 and 09:00.
  EXPECT_EQ(ids(all), (std::vector<int64_t>{tie, late, early, other}));
  EXPECT_EQ(all[1]["destination_count"], 2);
  EXPECT_EQ(all[0]["destination_count"], 0);
  EXPECT_EQ(all[1]["channel_name"], "Lab");
  EXPECT_EQ(all[3]["channel_name"], "Pharmacy");
  EXPECT_EQ(all[1]["metadata_json"], "{\"a\": 1}");  // lists keep the text

  EXPECT_EQ(ids(channels_.list_runs(lab_)), (std::vector<int64_t>{tie, late, early}));
  // The limit applies after filtering and sorting, so it keeps the two newest runs of the channel.
  EXPECT_EQ(ids(channels_.list_runs(lab_, 2)), (std::vector<int64_t>{tie, late}));
  EXPECT_TRUE(channels_.list_runs(9999).empty());
}

}  // namespace
}  // namespace tavrin::platform
