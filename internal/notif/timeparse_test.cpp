/*
 * Checks the notification time helpers against fixed expectations. It covers which texts ParseTime
 * accepts and what instant and offset it gives, what the pattern matchers and the calendar check
 * accept, how local dates follow a zone set for the test, that day counts round-trip, and that
 * LocalCalendar's cached answers match localtime_r. Expected instants are built from
 * daysFromCivil, so those cases check how the parser handles zones rather than the day arithmetic.
 */
#include "internal/notif/timeparse.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <random>
#include <vector>

#include "test/support/testsupport.hpp"

namespace tn::notif {
namespace {

// Expected Unix seconds of a UTC wall time: the parts are summed as given, with no range checks.
int64_t utc(int64_t y, unsigned m, unsigned d, int hh, int mi, int ss) {
  return daysFromCivil(y, m, d) * 86400 + hh * 3600 + mi * 60 + ss;
}

TEST(ParseTime, AcceptedForms) {
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  };
  // The instant is the written wall time minus the offset. 09:00 at +08:00 is 01:00 UTC, 23:30 at
  // -08:00 is 07:30 UTC the next day, and 00:00 at +24:00 is midnight UTC of the day before. The
  // offset field keeps what was written.
  const Case cases[] = {
      {"2026-03-01T09:00+08:00", utc(2026, 3, 1, 1, 0, 0), 0, 8 * 3600},
      {"2026-03-01T09:00:00.123456789Z", utc(2026, 3, 1, 9, 0, 0), 123456789, 0},
      {"2026-03-01T9:00:00Z", utc(2026, 3, 1, 9, 0, 0), 0, 0},
      {"2026-03-01T09:00:00,5Z", utc(2026, 3, 1, 9, 0, 0), 500000000, 0},
      // Digits past the ninth are read and ignored.
      {"2026-03-01T09:00:00.1234567891234Z", utc(2026, 3, 1, 9, 0, 0), 123456789, 0},
      {"2026-03-01T23:30:00-08:00", utc(2026, 3, 2, 7, 30, 0), 0, -8 * 3600},
      {"2026-03-01T00:00:00+24:00", utc(2026, 2, 28, 0, 0, 0), 0, 24 * 3600},
      {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12, 0, 0), 0, 0},
      {"2000-02-29T12:00:00Z", utc(2000, 2, 29, 12, 0, 0), 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
  };
  for (const auto& c : cases) {
    Instant t;
    ASSERT_TRUE(ParseTime(c.text, &t)) << c.text;
    EXPECT_EQ(t.sec, c.sec) << c.text;
    EXPECT_EQ(t.nsec, c.nsec) << c.text;
    EXPECT_EQ(t.offset, c.offset) << c.text;
  }
}

// Each text breaks one rule: a missing zone, an impossible day, a field out of range, a wrong
// separator or letter case, a misplaced or empty fraction, a wrong digit count, an offset without
// a colon, a trailing blank, or empty input.
TEST(ParseTime, RefusedForms) {
  for (const char* text : {
           "2026-03-01T09:00:00",      // no zone
           "2026-02-30T09:00:00Z",     // no such day
           "2100-02-29T09:00:00Z",     // not a leap year
           "2026-13-01T09:00:00Z",
           "2026-03-01 09:00:00Z",     // blank for T
           "2026-03-01t09:00:00Z",
           "2026-03-01T09:00.5Z",      // fraction after the minutes
           "2026-03-01T09:00:00.Z",    // fraction without digits
           "2026-03-01T24:00:00Z",
           "2026-03-01T09:60:00Z",
           "2026-03-01T09:00:60Z",
           "2026-03-01T09:0:00Z",
           "2026-03-01T123:00:00Z",
           "2026-03-01T09:00:00z",
           "2026-03-01T09:00:00+25:00",
           "2026-03-01T09:00:00+08:61",
           "2026-03-01T09:00:00+0800",
           "2026-03-01T09:00:00Z ",
           "26-03-01T09:00:00Z",
           "",
       }) {
    Instant t;
    EXPECT_FALSE(ParseTime(text, &t)) << text;
  }
}

// The matchers check shape only, so digits out of range still match and day validity is left to
// isCalendarDate. The instant pattern refuses some forms that ParseTime takes: a one-digit hour, a
// comma fraction, or more than three fraction digits.
TEST(Patterns, InstantAndDateKey) {
  for (const char* ok : {"2026-03-01T09:00Z", "2026-03-01T09:00:00+08:00",
                         "2026-03-01T09:00:00.123-05:00", "2026-99-99T99:99:99Z"})
    EXPECT_TRUE(matchesInstantPattern(ok)) << ok;
  for (const char* bad : {"2026-03-01T09:00:00.1234Z", "2026-03-01T9:00:00Z",
                          "2026-03-01T09:00:00", "2026-03-01T09:00:00,5Z",
                          "2026-03-01T09:00:00Z\n", "2026-03-01"})
    EXPECT_FALSE(matchesInstantPattern(bad)) << bad;
  EXPECT_TRUE(matchesDateKeyPattern("2026-02-30"));
  EXPECT_FALSE(isCalendarDate("2026-02-30"));
  EXPECT_TRUE(isCalendarDate("2024-02-29"));
  for (const char* bad : {"2026-3-01", "2026-03-1", "２026-03-01", "2026/03/01", "2026-03-01 "})
    EXPECT_FALSE(matchesDateKeyPattern(bad)) << bad;
}

// In a zone eight hours east, 07:30 UTC on the 2nd is 15:30 local that day. Local midnight on 1
// March is 16:00 UTC on 28 February.
TEST(LocalTime, DatesFollowTheZone) {
  testing::ScopedTZ tz("XST-8");
  Instant t;
  ASSERT_TRUE(ParseTime("2026-03-01T23:30:00-08:00", &t));
  EXPECT_EQ(localDateOf(t.sec), "2026-03-02");
  EXPECT_EQ(localHourOf(t.sec), 15);
  EXPECT_EQ(localOffsetAt(t.sec), 8 * 3600);
  EXPECT_EQ(localToUnix(2026, 3, 1, 0, 0, 0), utc(2026, 2, 28, 16, 0, 0));
}

// Negative, zero and large positive day counts must come back unchanged; formatDate pads the month
// and day to two digits.
TEST(Civil, RoundTrip) {
  for (int64_t z : {-719468LL, -1LL, 0LL, 20513LL, 2932896LL}) {
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(z, &y, &m, &d);
    EXPECT_EQ(daysFromCivil(y, m, d), z);
  }
  EXPECT_EQ(formatDate(2026, 3, 5), "2026-03-05");
}

// The cached calendar must give what localtime_r gives, in zones with summer
// time, with half-hour and with odd-second offsets, across their changes.
TEST(LocalCalendar, AgreesWithLocaltime) {
  // The POSIX TZ sign counts west as positive, so XST-8 is eight hours east. The set covers summer
  // time in both hemispheres, a half-hour offset and an offset with seconds.
  const char* zones[] = {"XST-8", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "LMT-8:05:43",
                         "NZST-12NZDT,M9.5.0,M4.1.0/3", "UTC0"};
  std::mt19937_64 rng(99);
  for (const char* zone : zones) {
    testing::ScopedTZ tz(zone);
    LocalCalendar cal;
    std::vector<int64_t> secs;
    // Every minute around a spring and an autumn change of 2026, then random instants.
    for (int64_t s = utc(2026, 3, 7, 0, 0, 0); s < utc(2026, 3, 10, 0, 0, 0); s += 59) secs.push_back(s);
    // Steps of 59 and 61 seconds are not aligned to the minute, so samples land at many seconds
    // around each quarter-hour edge.
    for (int64_t s = utc(2026, 10, 31, 0, 0, 0); s < utc(2026, 11, 3, 0, 0, 0); s += 61) secs.push_back(s);
    for (int i = 0; i < 20000; ++i)
      secs.push_back(static_cast<int64_t>(rng() % (400ULL * 365 * 86400)) - 200LL * 365 * 86400);
    for (int64_t s : secs) {
      struct tm tm {};
      time_t t = static_cast<time_t>(s);
      ASSERT_NE(localtime_r(&t, &tm), nullptr);
      // One calendar object serves every instant in order, so its cached quarter is reused,
      // invalidated and rebuilt as the instants move forward and jump back.
      LocalCalendar::Local l = cal.Of(s);
      ASSERT_EQ(l.year, tm.tm_year + 1900) << zone << " " << s;
      ASSERT_EQ(l.month, static_cast<unsigned>(tm.tm_mon + 1)) << zone << " " << s;
      ASSERT_EQ(l.day, static_cast<unsigned>(tm.tm_mday)) << zone << " " << s;
      ASSERT_EQ(l.hour, tm.tm_hour) << zone << " " << s;
    }
  }
}

}  // namespace
}  // namespace tn::notif
