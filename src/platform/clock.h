// The process's one source of the current time and its one reader and writer of UTC time texts.
//
// `Clock::now()` is the wall clock unless a test has set it: `Clock::set_for_tests` fixes the
// time every caller then sees (and `advance_for_tests` moves it), until `reset_for_tests` or the
// end of a `TestClock` scope. Code that decides by the time of day (expiries, back-off, schedules,
// time stamps written to stores) asks `Clock::now()`, so a test can stand at any moment without
// waiting or racing the machine's speed. Elapsed-time limits (time-outs of a running evaluation or
// a socket) keep using the steady clock.
//
// Thread safety: every function may be called from any thread; the test time is one atomic value.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  static TimePoint now();

  static void set_for_tests(TimePoint when);
  static void advance_for_tests(std::chrono::system_clock::duration by);
  static void reset_for_tests();
};

// Sets the clock for the life of the scope.
class TestClock {
 public:
  explicit TestClock(TimePoint when) { Clock::set_for_tests(when); }
  ~TestClock() { Clock::reset_for_tests(); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void advance(std::chrono::system_clock::duration by) { Clock::advance_for_tests(by); }
};

// The calendar parts of a moment in UTC, and the moment of UTC parts (days past a month's end
// roll over, as the C library does).
std::tm utc_parts(TimePoint when);
TimePoint from_utc_parts(const std::tm& parts);

// strftime of the UTC parts with `pattern` ("" when the pattern writes nothing). Output up to
// 64 KiB is written whole; a longer one gives "".
std::string format_utc(const std::tm& parts, std::string_view pattern);
std::string format_utc(TimePoint when, std::string_view pattern);

// ISO 8601 to the second with the offset "+00:00", of a moment and of now.
std::string utc_iso(TimePoint when);
std::string utc_now_iso();

// Reads either stored form: "YYYY-MM-DD HH:MM:SS" or with "T", the seconds and their fractions
// optional, then an optional "Z" or "+HH:MM"/"-HH:MM" offset (none means UTC). None when it does
// not read.
std::optional<TimePoint> parse_stored_time(std::string_view text);

}  // namespace tavrin::platform
