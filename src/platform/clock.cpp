/*
 * Answers the current time from one atomic tick count that tests can set, and turns moments into
 * UTC text and back. While the reserved tick value is stored, the system clock answers instead.
 * Writing goes from a moment through gmtime_r to calendar parts and then strftime. Reading goes
 * the other way: it checks fixed character positions, then builds the moment with timegm, so the
 * local time zone takes no part in either direction.
 */
#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include "platform/text.h"

namespace tavrin::platform {

namespace {

// The test time in ticks of the system clock; the lowest value means "not set".
constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_test_ticks{kUnset};

}  // namespace

// Loads the ticks once, so the check for "not set" and the returned time rest on the same reading
// even if another thread resets the clock in between.
TimePoint Clock::now() {
  const int64_t ticks = g_test_ticks.load(std::memory_order_acquire);
  if (ticks == kUnset) return std::chrono::system_clock::now();
  return TimePoint(std::chrono::system_clock::duration(ticks));
}

void Clock::set_for_tests(TimePoint when) {
  g_test_ticks.store(static_cast<int64_t>(when.time_since_epoch().count()),
                     std::memory_order_release);
}

// With no test time set this starts from the wall clock, and the clock then stands still at that
// moment plus `by`.
void Clock::advance_for_tests(std::chrono::system_clock::duration by) { set_for_tests(now() + by); }

void Clock::reset_for_tests() { g_test_ticks.store(kUnset, std::memory_order_release); }

// Floors to whole seconds before converting, so half a second before 1970 gives 23:59:59 of the
// day before, not midnight.
std::tm utc_parts(TimePoint when) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

// timegm normalises the parts it is given in place, so it works on a copy.
TimePoint from_utc_parts(const std::tm& parts) {
  std::tm copy = parts;
  return std::chrono::system_clock::from_time_t(timegm(&copy));
}

std::string format_utc(const std::tm& parts, std::string_view pattern) {
  if (pattern.empty()) return "";
  const std::string format(pattern);
  // strftime gives 0 both for an empty result and for a full buffer; grow a bounded number of
  // times and accept an empty result after that.
  for (size_t size = 256; size <= 64 * 1024; size *= 4) {
    std::string out(size, '\0');
    const size_t written = std::strftime(out.data(), out.size(), format.c_str(), &parts);
    if (written > 0) {
      out.resize(written);
      return out;
    }
  }
  return "";
}

std::string format_utc(TimePoint when, std::string_view pattern) {
  return format_utc(utc_parts(when), pattern);
}

std::string utc_iso(TimePoint when) { return format_utc(when, "%Y-%m-%dT%H:%M:%S+00:00"); }

std::string utc_now_iso() { return utc_iso(Clock::now()); }

std::optional<TimePoint> parse_stored_time(std::string_view text) {
  text = trim_view(text);
  auto digits = [&](size_t pos, size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second = 0;
  // The length check comes before the fixed positions are indexed; they reach up to 15, and a
  // shorter text would be read past its end.
  if (!digits(0, 4, year) || text.size() < 16 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != ' ' && text[10] != 'T') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute)) {
    return std::nullopt;
  }
  // Seconds may be left out, as the database's own time functions allow.
  size_t pos = 16;
  if (pos < text.size() && text[pos] == ':') {
    if (!digits(17, 2, second)) return std::nullopt;
    pos = 19;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::chrono::microseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int64_t value = 0;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the sixth are read over and dropped, not rounded. Fewer are padded below, so
      // ".5" becomes 500000 microseconds.
      if (count < 6) {
        value = value * 10 + (text[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    while (count++ < 6) value *= 10;
    fraction = std::chrono::microseconds(value);
  }
  int offset_minutes = 0;
  if (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (rest == "Z" || rest == "z") {
      // UTC
    } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 6 && rest[3] == ':') {
      int oh, om;
      if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return std::nullopt;
      // The sign covers the whole sum, so "-00:30" gives -30. The offset is subtracted later:
      // 10:20 at "+02:00" is 08:20 UTC.
      offset_minutes = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const std::time_t seconds = timegm(&parts) - static_cast<std::time_t>(offset_minutes) * 60;
  // The clock counts nanoseconds, so it reaches only from 1678 to 2262: a time beyond is held at
  // the nearest end instead of wrapping round to the other side of the range.
  using SystemClock = std::chrono::system_clock;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(SystemClock::duration::max());
  // Stops one second short of the limit, which leaves room for the fraction added below without
  // overflow.
  if (seconds >= limit.count() - 1) return TimePoint::max();
  if (seconds <= -limit.count() + 1) return TimePoint::min();
  return SystemClock::from_time_t(seconds) +
         std::chrono::duration_cast<SystemClock::duration>(fraction);
}

}  // namespace tavrin::platform
