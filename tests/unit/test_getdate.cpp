// The free-form date parser against instants computed independently.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "util/getdate.h"
#include "tests/unit/row_text.h"

namespace {

// 2024-03-15 12:34:56.5 UTC, a Friday.
constexpr time_t NOW = 1710506096;
// Half a second makes it visible whether a result took its fraction from the clock or from the
// text.
constexpr long NOW_NS = 500000000;

// Sets TZ for one scope and puts it back on every way out, including an early return from a failed
// ASSERT. The variable belongs to the whole process, so a leftover zone would shift the results of
// later tests.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char *tz) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied into a string because the setenv call below may overwrite or free the text that
    // getenv pointed to.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed variable; the destructor needs the same call after
    // restoring it.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, which old_ alone could not do.
  bool had_ = false;
  std::string old_;
};

struct date_case {
  const char *tz;
  // Parts missing from the text come from the clock or from midnight: "Jan 5" takes the year 2024,
  // and "friday" means the start of the current day, since the clock stands on a Friday.
  const char *text;
  // Worked values: "2024-03-01 EST" is midnight UTC, 1709251200, plus 5 hours, giving 1709269200.
  // "2024-01-31 1 month" would be 31 February and runs on to 2 March, 1709337600.
  time_t sec;
  // Counts forward from sec and is not negative, so "@-1.5" is stored as -2 seconds and 500000000
  // nanoseconds.
  long nsec;
};

// Absolute texts carry no fraction; relative ones keep the clock's.
const date_case cases[] = {
    {"UTC0", "2024-03-01", 1709251200, 0},
    {"UTC0", "2024-03-01T12:30:15Z", 1709296215, 0},
    {"UTC0", "2024-03-01t12:30:15.25", 1709296215, 250000000},
    {"UTC0", "2024-03-01 12:30 +0200", 1709289000, 0},
    {"UTC0", "2024-03-01 12:30:00-05:00", 1709314200, 0},
    {"UTC0", "2024-03-01 12:30:00,5 UTC", 1709296200, 500000000},
    {"UTC0", "2024-03-01 EST", 1709269200, 0},
    {"UTC0", "2024-03-01 00:00 UTC+1", 1709247600, 0},
    {"UTC0", "1 Mar 2024 10pm", 1709330400, 0},
    {"UTC0", "March 1, 2024", 1709251200, 0},
    {"UTC0", "mar. 1 2024 12:00 am", 1709251200, 0},
    {"UTC0", "3/1/2024", 1709251200, 0},
    {"UTC0", "2024/03/01", 1709251200, 0},
    {"UTC0", "20240301", 1709251200, 0},
    {"UTC0", "Jan 5", 1704412800, 0},
    {"UTC0", "12:00", 1710504000, 0},
    {"UTC0", "now", NOW, NOW_NS},
    {"UTC0", "today", NOW, NOW_NS},
    {"UTC0", "yesterday", NOW - 86400, NOW_NS},
    {"UTC0", "tomorrow", NOW + 86400, NOW_NS},
    {"UTC0", "2 days ago", NOW - 2 * 86400, NOW_NS},
    {"UTC0", "-1 week 3 hours", NOW - 7 * 86400 + 3 * 3600, NOW_NS},
    {"UTC0", "1 fortnight", NOW + 14 * 86400, NOW_NS},
    {"UTC0", "3 minutes 10 seconds ago", NOW - 190, NOW_NS},
    {"UTC0", "1 year ago", 1678883696, NOW_NS},
    {"UTC0", "2024-01-31 1 month", 1709337600, 0},
    {"UTC0", "next friday", 1711065600, 0},
    {"UTC0", "last friday", 1709856000, 0},
    {"UTC0", "friday", 1710460800, 0},
    {"UTC0", "monday", 1710720000, 0},
    {"UTC0", "Fri, 01 Mar 2024 10:00:00 +0000", 1709287200, 0},
    // The year may follow the time of day, as date(1) prints it.
    {"UTC0", "Sat Mar  2 10:00:00 UTC 2024", 1709373600, 0},
    {"UTC0", "Mar 2 10:00 2024", 1709373600, 0},
    {"UTC0", "2024-03-01 10:00:00.123456789123", 1709287200, 123456789},
    {"UTC0", "12/31/99", 946598400, 0},
    {"UTC0", "99-12-31", 946598400, 0},
    // Two-digit years: 69 to 99 are 19xx, 00 to 68 are 20xx.
    {"UTC0", "69-07-20", -14256000, 0},
    {"UTC0", "7/20/69", -14256000, 0},
    {"UTC0", "68-07-20", 3109968000, 0},
    {"UTC0", "2024-02-29", 1709164800, 0},
    {"UTC0", "@1700000000", 1700000000, 0},
    {"UTC0", "@1700000000.25", 1700000000, 250000000},
    {"UTC0", "@-1.5", -2, 500000000},
    // Local time follows TZ, including its daylight saving rule.
    {"EST5EDT,M3.2.0,M11.1.0", "2024-03-01", 1709269200, 0},
    {"EST5EDT,M3.2.0,M11.1.0", "2024-07-01 12:00", 1719849600, 0},
    {"EST5EDT,M3.2.0,M11.1.0", "2024-07-01 12:00 UTC", 1719835200, 0},
    {"EST5EDT,M3.2.0,M11.1.0", "2024-07-01T12:00 GMT", 1719835200, 0},
    {"EST5EDT,M3.2.0,M11.1.0", "2024-07-01 12:00 PDT", 1719860400, 0},
    {"EST5EDT,M3.2.0,M11.1.0", "yesterday 09:15", 1710422100, 0},
    {"EST5EDT,M3.2.0,M11.1.0", "5 hours ago", NOW - 5 * 3600, NOW_NS},
};

class GetDate : public ::testing::TestWithParam<date_case> {};

TEST_P(GetDate, ParsesToInstant) {
  const date_case &c = GetParam();
  // Must come before the parse, which reads local times by the zone in force.
  ZoneGuard zone(c.tz);
  struct timespec now = {NOW, NOW_NS};
  struct timespec got = {0, 0};
  // Ends the test on a failed parse, as the time in got would then mean nothing.
  ASSERT_TRUE(get_date(&got, c.text, &now)) << c.text;
  EXPECT_EQ(got.tv_sec, c.sec) << c.text;
  EXPECT_EQ(got.tv_nsec, c.nsec) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, GetDate, ::testing::ValuesIn(cases),
                         [](const auto &i) { return case_name(i.index, i.param.text); });

class GetDateRejects : public ::testing::TestWithParam<const char *> {};

TEST_P(GetDateRejects, Fails) {
  ZoneGuard zone("UTC0");
  struct timespec now = {NOW, NOW_NS};
  // Marker values that no parse produced. Finding them unchanged shows that a failed call leaves
  // the caller's result alone, even when part of the text was readable.
  struct timespec got = {123, 456};
  EXPECT_FALSE(get_date(&got, GetParam(), &now)) << GetParam();
  EXPECT_EQ(got.tv_sec, 123);
  EXPECT_EQ(got.tv_nsec, 456);
}

// The rows cover unknown words, days that the calendar lacks (2023 has no 29 February), hours and
// minutes out of range, a second date or weekday, and counts too large to compute.
// 9223372036854775807 still fits in 64 bits, but no such year can be reached.
INSTANTIATE_TEST_SUITE_P(Table, GetDateRejects,
                         ::testing::Values("bogus", "ref", "2024-02-30", "2023-02-29", "2024-13-01", "25:00",
                                           "12:60", "@", "@12x", "1 day agoo", "ago",
                                           "99999999999999999999 days",
                                           "9223372036854775807 years", "13pm",
                                           "2024-03-01 2024-03-02", "friday monday",
                                           "1.5 days"),
                         [](const auto &i) { return case_name(i.index, i.param); });

}  // namespace
