#include <gtest/gtest.h>

#include <string>

#include "engine/scheduling/scheduler_manager.h"
#include "platform/clock.h"

namespace tavrin::engine {
namespace {

platform::TimePoint at(const std::string& iso) { return platform::parse_stored_time(iso).value(); }

struct Case {
  const char* name;
  OrderedJson job;
  const char* from;
  const char* next;
};

TEST(NextRunTime, IntervalsAndTheThreeCronFormsWithTheirFallBack) {
  const Case cases[] = {
      {"interval below the floor",
       {{"interval_seconds", 10}},
       "2026-03-01T10:00:00Z",
       "2026-03-01T10:00:30+00:00"},
      {"interval 0 means 300",
       {{"interval_seconds", 0}},
       "2026-03-01T10:00:00Z",
       "2026-03-01T10:05:00+00:00"},
      {"interval absent means 300", OrderedJson::object(), "2026-03-01T10:00:00Z",
       "2026-03-01T10:05:00+00:00"},
      {"interval as text",
       {{"interval_seconds", "45"}},
       "2026-03-01T10:00:00Z",
       "2026-03-01T10:00:45+00:00"},
      {"every 15 minutes",
       {{"schedule_type", "cron"}, {"cron_expression", " */15 * * * * "}},
       "2026-03-01T10:17:42Z",
       "2026-03-01T10:32:42+00:00"},
      {"every 0 minutes is every minute",
       {{"schedule_type", "CRON"}, {"cron_expression", "*/0 * * * *"}},
       "2026-03-01T10:17:42Z",
       "2026-03-01T10:18:42+00:00"},
      {"a step that is no number falls back",
       {{"schedule_type", "cron"}, {"cron_expression", "*/x * * * *"}, {"interval_seconds", 60}},
       "2026-03-01T10:17:42Z",
       "2026-03-01T10:18:42+00:00"},
      {"another cron form falls back",
       {{"schedule_type", "cron"}, {"cron_expression", "30 2 * * 1"}},
       "2026-03-01T10:17:42Z",
       "2026-03-01T10:22:42+00:00"},
      {"next full hour",
       {{"schedule_type", "cron"}, {"cron_expression", "0 * * * *"}},
       "2026-03-01T10:17:42Z",
       "2026-03-01T11:00:00+00:00"},
      {"an hour on the boundary moves a whole hour",
       {{"schedule_type", "cron"}, {"cron_expression", "0 * * * *"}},
       "2026-03-01T11:00:00Z",
       "2026-03-01T12:00:00+00:00"},
      {"next midnight across a month's end",
       {{"schedule_type", "cron"}, {"cron_expression", "0 0 * * *"}},
       "2026-02-28T23:59:59Z",
       "2026-03-01T00:00:00+00:00"},
      {"a cron text on an interval job is not read",
       {{"schedule_type", "interval"}, {"cron_expression", "0 * * * *"}, {"interval_seconds", 30}},
       "2026-03-01T10:17:42Z",
       "2026-03-01T10:18:12+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::utc_iso(next_run_time(c.job, at(c.from))), c.next) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::engine
