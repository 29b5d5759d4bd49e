// daemon logs, log and log +errors over log files written by hand.

#include <gtest/gtest.h>

#include <ctime>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// Counts back whole days of 86400 seconds from now, then formats the result with the local zone,
// so it gives the same YYYY-MM-DD text that the command uses for dated copies of the log. The
// 16-byte buffer holds the ten characters and the terminator.
std::string localDate(int days_back) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class LogE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The live log sits under the profile, and a dated copy is named as this path plus "." plus a
    // date. `old` is nine days back, which puts it outside the default window of `log`.
    logs = h.Profile() + "/logs/daemon.log";
    today = localDate(0);
    yesterday = localDate(1);
    old = localDate(9);
  }
  Home h;
  std::string logs, today, yesterday, old;
};

TEST_F(LogE2E, DaemonLogsTailsTheLiveFile) {
  // Even with no log file, `daemon logs` succeeds with an empty array. The top-level keys come out
  // in alphabetical order.
  auto r = h.Run({"daemon", "logs"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"file":")" + logs + R"(","lines":[],"ok":true,"total":0})" "\n");
  WriteFile(logs, "");
  EXPECT_EQ(h.Run({"daemon", "logs"}).Json().Find("total")->AsInt(), 0);

  // Five non-empty lines are written. The blank line after "two" is dropped, as the unparsable
  // --lines case below shows with its total of 5. The indented stack line counts as a line of its
  // own.
  WriteFile(logs, today + "T01:00:00.000Z [INFO] one\n" + today + "T01:00:01.000Z [WARN] two\n\n" +
                      today + "T01:00:02.000Z [INFO] mentions [WARN] here\n" + today +
                      "T01:00:03.000Z [ERROR] four\n  stack line\n");
  // `daemon logs` reads only the live file, so this line from yesterday's copy never appears.
  WriteFile(logs + "." + yesterday, yesterday + "T01:00:00.000Z [WARN] not read\n");
  Value v = h.Run({"daemon", "logs", "--lines", "3"}).Json();
  EXPECT_EQ(value::Write(*v.Find("lines")),
            "[\"" + today + "T01:00:02.000Z [INFO] mentions [WARN] here\",\"" + today +
                "T01:00:03.000Z [ERROR] four\",\"  stack line\"]");
  EXPECT_EQ(v.Find("total")->AsInt(), 3);
  // The level filter matches the bracketed text anywhere in the line, so the INFO line that
  // contains "[WARN]" counts as well. With -f the command still returns.
  v = h.Run({"daemon", "logs", "--level", "warn", "-f"}).Json();
  EXPECT_EQ(v.Find("total")->AsInt(), 2);  // the [WARN] entry and the line that mentions it
  // A --lines value that is not a number falls back to all five lines. A negative value yields
  // none and still exits 0.
  EXPECT_EQ(h.Run({"daemon", "logs", "--lines", "abc"}).Json().Find("total")->AsInt(), 5);
  auto neg = h.Run({"daemon", "logs", "--lines", "-2"});
  EXPECT_EQ(neg.code, 0);
  EXPECT_EQ(neg.Json().Find("total")->AsInt(), 0);
  EXPECT_EQ(h.Run({"daemon", "logs", "x"}).code, 1);  // no positional arguments
}

TEST_F(LogE2E, SearchAndErrors) {
  // With no files at all, `log` reports null lines rather than an empty array.
  auto r = h.Run({"log"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"keyword":null,"lines":null,"ok":true,"total":0})" "\n");

  WriteFile(logs + "." + old, old + "T01:00:00.000Z [ERROR] ancient failure\n");
  WriteFile(logs + "." + yesterday, yesterday + "T23:00:00.000+08:00 [ERROR] Disk Error\n" +
                                        yesterday + "T23:00:01.000+08:00 [INFO] fine\n");
  WriteFile(logs, today + "T01:00:00.000Z [ERROR] 请求处理异常：boom\n  at frame\n" + today +
                      "T01:00:01.000Z [INFO]    padded message\n");
  // Yesterday's two lines and today's three make five. Newest first puts the padded INFO line at
  // the front: its message loses the leading spaces while raw keeps them. The continuation line
  // has empty date, level and time.
  r = h.Run({"log"});
  Value v = r.Json();
  EXPECT_EQ(v.Find("total")->AsInt(), 5);  // the copy from nine days back is outside the week
  // Records in their member order, newest first.
  EXPECT_EQ(r.out.find(R"({"keyword":null,"lines":[{"date":")" + today + R"(","level":"info","time":")" +
                       today + R"(T01:00:01.000Z","message":"padded message","raw":")" + today +
                       R"(T01:00:01.000Z [INFO]    padded message"},{"date":"","level":"","time":"","message":"  at frame","raw":"  at frame"},)"),
            0u)
      << r.out;

  // The keyword matches today's error and "Disk Error". The continuation line lacks the word and
  // is skipped, so "Disk Error" lands at index 1.
  v = h.Run({"log", "ERROR", "--limit", "2"}).Json();
  EXPECT_EQ(v.Find("keyword")->AsString(), "ERROR");
  ASSERT_EQ(v.Find("total")->AsInt(), 2);
  EXPECT_EQ(v.Find("lines")->items()[1].Find("message")->AsString(), "Disk Error");
  // --from reaches back to the nine-day-old copy, so the error count becomes four: ancient
  // failure, Disk Error, today's error and its continuation.
  EXPECT_EQ(h.Run({"log", "--from", old, "--level", "error"}).Json().Find("total")->AsInt(), 4);
  // --limit 0 gives the same empty shape as having no files, even though files exist.
  EXPECT_EQ(h.Run({"log", "--limit", "0"}).out,
            R"({"keyword":null,"lines":null,"ok":true,"total":0})" "\n");
  EXPECT_EQ(h.Run({"log", "a", "b"}).code, 1);

  // The continuation line inherits its entry's error level, which is why it is counted and, being
  // newest, comes first.
  r = h.Run({"log", "+errors"});
  EXPECT_EQ(r.code, 0);
  v = r.Json();
  EXPECT_EQ(v.Find("level")->AsString(), "error");
  ASSERT_EQ(v.Find("total")->AsInt(), 3);  // today's error, its continuation, yesterday's error
  EXPECT_EQ(v.Find("lines")->items()[0].Find("raw")->AsString(), "  at frame");
  EXPECT_FALSE(v.Has("keyword"));
}

}  // namespace
}  // namespace tn::testing
