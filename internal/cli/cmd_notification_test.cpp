/*
 * Tests the notification helpers and the command tree they sit in. atoiDefault is checked against
 * a table of texts that read a number or fall back to the default 30. Zone-dependent helpers are
 * checked under fixed POSIX TZ strings, which ZoneTest sets and clears around each test. The last
 * test checks the order of the notification group's children, some flag defaults, and where the
 * group sits among the root's children.
 */
#include "internal/cli/cmd_notification.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "internal/cli/root.hpp"

namespace tn::cli {
namespace {

TEST(NotificationHelpers, AtoiDefault) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Each of these texts falls back to 30: an empty text, no digits, a sign with no digits after
  // it, a newline before the digits, and one past INT64_MAX. A tab and an ideographic space are
  // skipped. "0x10" reads only its leading 0.
  const Case cases[] = {
      {"", 30},
      {"12abc", 12},
      {"-3", -3},
      {"+4", 4},
      {"  7 ", 7},
      {"\t8", 8},
      {"\xE3\x80\x80"
       "9",
       9},  // ideographic space
      {"\n5", 30},
      {"abc", 30},
      {"-", 30},
      {"- 5", 30},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 30},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(atoiDefault(c.text, 30), c.want) << c.text;
}

class ZoneTest : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again before the next local-time call. TearDown unsets TZ so
  // later tests get the system zone.
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(ZoneTest, LocalTZOffset) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX TZ strings count hours west of UTC, so "XST-8" is eight hours east and shows as +08:00,
  // while "NST3:30" shows as -03:30.
  for (const auto& c : {Case{"UTC0", "+00:00"}, Case{"XST-8", "+08:00"}, Case{"EST5", "-05:00"},
                        Case{"IST-5:30", "+05:30"}, Case{"NST3:30", "-03:30"}}) {
    use(c.tz);
    EXPECT_EQ(localTZOffset(), c.want) << c.tz;
  }
}

TEST_F(ZoneTest, LocalDaysAgoCountsCalendarDays) {
  use("XST-8");
  time_t now = time(nullptr);
  for (int n : {0, 1, 7, 31, 366}) {
    struct tm tm {};
    localtime_r(&now, &tm);
    // A negative day count is normalised by mktime; for example, day 3 minus 7 rolls back into the
    // previous month. Setting noon keeps a DST shift from moving the date, and tm_isdst -1 lets
    // mktime decide whether DST applies.
    tm.tm_mday -= n;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    time_t back = mktime(&tm);
    char want[16];
    strftime(want, sizeof want, "%Y-%m-%d", localtime_r(&back, &tm));
    EXPECT_EQ(localDaysAgo(n), want) << n;
  }
  EXPECT_EQ(localDaysAgo(0), localToday());
}

TEST(NotificationCmd, TreeShape) {
  auto root = newRootCmd();
  Command* n = root->FindChild("notification");
  ASSERT_NE(n, nullptr);
  std::vector<std::string> names;
  for (const auto& c : n->children()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"search", "summary", "summary-job", "stats",
                                             "storage-path", "+today", "+recent", "+unread"}));
  Command* summary = n->FindChild("summary");
  EXPECT_EQ(summary->LookupFlag("limit")->def_value, "100");
  EXPECT_EQ(summary->LookupFlag("sample")->def_value, "30");
  EXPECT_EQ(n->FindChild("stats")->LookupFlag("dim")->def_value, "all");
  // The two groups keep their place relative to each other.
  int at_n = -1, at_s = -1, i = 0;
  for (const auto& c : root->children()) {
    if (c->Name() == "notification") at_n = i;
    if (c->Name() == "sync") at_s = i;
    ++i;
  }
  // The sync group must come directly after the notification group among the root's children.
  EXPECT_EQ(at_s, at_n + 1);
}

}  // namespace
}  // namespace tn::cli
