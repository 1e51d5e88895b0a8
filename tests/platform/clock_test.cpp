#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono;

TEST(Clock, ATestClockFixesAndMovesTheTimeUntilItsScopeEnds) {
  const TimePoint moment = sys_days{2024y / February / 29} + hours(23) + minutes(59) + seconds(30);
  {
    TestClock clock(moment);
    EXPECT_EQ(Clock::now(), moment);
    EXPECT_EQ(utc_now_iso(), "2024-02-29T23:59:30+00:00");
    clock.advance(seconds(45));
    EXPECT_EQ(utc_now_iso(), "2024-03-01T00:00:15+00:00");
  }
  // The wall clock again: far from the fixed moment.
  EXPECT_GT(Clock::now() - moment, hours(24 * 365));
}

TEST(Clock, StoredTimesReadInEveryFormAndRoundTrip) {
  const TimePoint moment = sys_days{2023y / December / 31} + hours(22) + minutes(5) + seconds(9);
  EXPECT_EQ(parse_stored_time(utc_iso(moment)), moment);
  EXPECT_EQ(parse_stored_time("2023-12-31 22:05:09"), moment);
  EXPECT_EQ(parse_stored_time("2023-12-31T22:05:09Z"), moment);
  EXPECT_EQ(parse_stored_time("2024-01-01T00:05:09+02:00"), moment);
  EXPECT_EQ(parse_stored_time("2023-12-31 22:05"), moment - seconds(9));
  EXPECT_EQ(parse_stored_time("2023-12-31T22:05:09.250"), moment + milliseconds(250));
  for (const char* bad : {"", "yesterday", "2023-13-01 00:00:00", "2023-12-31 22:05:09 CET"}) {
    EXPECT_FALSE(parse_stored_time(bad)) << bad;
  }
}

TEST(Clock, FormatsAnyPatternOfTheUtcParts) {
  const TimePoint moment = sys_days{2021y / July / 4} + hours(8) + minutes(9) + seconds(10);
  EXPECT_EQ(format_utc(moment, "%Y%m%d%H%M%S"), "20210704080910");
  EXPECT_EQ(format_utc(moment, "%a, %d %b %Y %H:%M:%S GMT"), "Sun, 04 Jul 2021 08:09:10 GMT");
  EXPECT_EQ(format_utc(moment, ""), "");
  // Longer than any first buffer: written whole.
  const std::string wide(5000, 'x');
  EXPECT_EQ(format_utc(moment, wide + "%Y"), wide + "2021");
  EXPECT_EQ(from_utc_parts(utc_parts(moment)), moment);
}

}  // namespace
}  // namespace tavrin::platform
