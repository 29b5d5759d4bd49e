/*
 * Tests log-line formatting in several time zones, the line budget's window and skipped count,
 * level thresholds, file and directory modes, escaping of control characters, and daily rotation
 * with seven-day cleanup. Time comes from injected clocks and from modification times set with
 * utimes, and ZoneGuard sets TZ for one scope, so local-time results do not depend on the host's
 * zone.
 */
#include "internal/daemon/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

#include "test/support/testsupport.hpp"

namespace tn::daemon {
namespace {

using std::chrono::system_clock;
using testing::FileMode;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class ZoneGuard {
 public:
  // The previous TZ and whether it was set are kept, then restored or unset on destruction; tzset
  // runs after each change because localtime_r need not reread TZ on its own.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied because setenv may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2026-03-05T01:07:01Z plus the given milliseconds.
system_clock::time_point at(long long unix_secs, int ms = 0) {
  return system_clock::time_point(std::chrono::milliseconds(unix_secs * 1000 + ms));
}
constexpr long long kMar5 = 1772672821;  // 2026-03-05T01:07:01Z

void setMtime(const std::string& path, long long unix_secs) {
  // Both access and modification times are set; rotation reads only the modification time.
  struct timeval tv[2] = {{static_cast<time_t>(unix_secs), 0}, {static_cast<time_t>(unix_secs), 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(LogLine, StampInUtcAndWithOffset) {
  {
    // "UTC0" has offset zero and prints Z; in POSIX TZ strings the sign is inverted, so "CST-8" is
    // eight hours east, +08:00.
    ZoneGuard z("UTC0");
    EXPECT_EQ(formatLogLine(at(kMar5, 40), "warn", "disk low"),
              "2026-03-05T01:07:01.040Z [WARN] disk low");
    EXPECT_EQ(formatLogLine(at(kMar5), "info", "x"), "2026-03-05T01:07:01.000Z [INFO] x");
  }
  {
    ZoneGuard z("CST-8");
    EXPECT_EQ(formatLogLine(at(kMar5, 40), "warn", "disk low"),
              "2026-03-05T09:07:01.040+08:00 [WARN] disk low");
  }
  {
    // Three and a half hours west moves the clock back across midnight onto the previous day.
    ZoneGuard z("XXX+3:30");
    EXPECT_EQ(formatLogLine(at(kMar5, 999), "error", "a\nb"),
              "2026-03-04T21:37:01.999-03:30 [ERROR] a\nb");
  }
}

TEST(LineBudget, AFewLinesASecondThenTheCountOfTheRest) {
  // The clock stays fixed until the test advances now by hand.
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  LineBudget budget(3, [&] { return now; });
  uint64_t skipped = 99;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(budget.Take(&skipped));
    // The first three report zero skipped, overwriting the 99 set above.
    EXPECT_EQ(skipped, 0u);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(budget.Take(&skipped));
  now += std::chrono::milliseconds(999);
  EXPECT_FALSE(budget.Take(&skipped));
  now += std::chrono::milliseconds(1);
  ASSERT_TRUE(budget.Take(&skipped));
  // 1000 refusals plus the one at 999 ms make 1001, reported on the first line of the new window.
  EXPECT_EQ(skipped, 1001u);
  ASSERT_TRUE(budget.Take(&skipped));
  EXPECT_EQ(skipped, 0u);
  // A quiet spell starts a fresh second.
  now += std::chrono::minutes(5);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(&skipped));
  EXPECT_FALSE(budget.Take(&skipped));
}

TEST(Logger, LevelThresholds) {
  struct Case {
    const char* threshold;
    const char* expect;  // which of d, i, w, e get through
  };
  // "INFO", "verbose" and "" are not lower-case known names, so each ranks as info; trace admits
  // debug as well.
  const Case cases[] = {{"warn", "we"},   {"trace", "diwe"}, {"debug", "diwe"}, {"INFO", "iwe"},
                        {"verbose", "iwe"}, {"", "iwe"},     {"error", "e"}};
  ZoneGuard z("UTC0");
  for (const auto& c : cases) {
    TempDir d;
    std::string file = d / "logs/daemon.log";
    {
      // The logger is destroyed at the end of the block, closing the file before it is read.
      Logger l(file, c.threshold, false, [] { return at(kMar5); });
      l.Debug("d");
      l.Info("i");
      l.Warn("w");
      l.Error("e");
    }
    std::string got;
    std::string data = ReadFile(file);
    // Each "] " ends a level tag, and the character after it is the message letter.
    for (size_t p = data.find("] "); p != std::string::npos; p = data.find("] ", p + 1))
      got += data[p + 2];
    EXPECT_EQ(got, c.expect) << c.threshold;
  }
}

TEST(Logger, FileModesAndMultiLineEntries) {
  ZoneGuard z("UTC0");
  TempDir d;
  std::string file = d / "logs/daemon.log";
  auto l = NewLogger(file, "", false);
  EXPECT_EQ(l->level(), "info");
  EXPECT_EQ(FileMode(d / "logs"), 0700);
  // Construction creates only the directory; the file appears with the first entry.
  EXPECT_FALSE(PathExists(file));  // opened on the first entry only
  // The message's CR LF is escaped so the text that looks like a second entry stays on the same
  // line, while the stack tail is written raw as two lines.
  l->ErrorWithStack("请求处理异常：boom\r\n2026-01-01T00:00:00.000Z [ERROR] x", "  frame 1\n  frame 2");
  l->Info("<&>");
  EXPECT_EQ(FileMode(file), 0644);
  std::string data = ReadFile(file);
  EXPECT_NE(data.find(" [ERROR] 请求处理异常：boom\\r\\n2026-01-01T00:00:00.000Z [ERROR] x\n"
                      "  frame 1\n  frame 2\n"),
            std::string::npos)
      << data;
  EXPECT_NE(data.find(" [INFO] <&>\n"), std::string::npos);
  // Four line feeds: the escaped error line, two frame lines and the info line.
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 4);
}

// Whatever a caller put into a message, each entry is one line of the file.
TEST(Logger, ControlCharactersCannotForgeLines) {
  ZoneGuard z("UTC0");
  TempDir d;
  std::string file = d / "logs/daemon.log";
  Logger l(file, "debug", false, [] { return at(kMar5); });
  l.Info("reason=x\n2026-01-01T00:00:00.000Z [ERROR] forged");
  l.Warn("a\rb\tc\x1b[2K\x7f");
  l.Debug(std::string("nul\0end", 7));
  // A backslash already in the message is written unchanged.
  l.Error("plain \\n stays");
  EXPECT_EQ(ReadFile(file),
            "2026-03-05T01:07:01.000Z [INFO] reason=x\\n2026-01-01T00:00:00.000Z [ERROR] forged\n"
            "2026-03-05T01:07:01.000Z [WARN] a\\rb\\tc\\u001b[2K\\u007f\n"
            "2026-03-05T01:07:01.000Z [DEBUG] nul\\u0000end\n"
            "2026-03-05T01:07:01.000Z [ERROR] plain \\n stays\n");
}

TEST(Logger, RotatesAtStartAndOnTheFirstEntryOfANewDay) {
  ZoneGuard z("UTC0");
  TempDir d;
  std::string file = d / "daemon.log";
  WriteFile(file, "old\n");
  // The live file was last modified the day before the clock, so the constructor moves it aside.
  setMtime(file, kMar5 - 86400);  // written on 2026-03-04
  auto now = at(kMar5);
  {
    Logger l(file, "info", false, [&] { return now; });
    EXPECT_EQ(ReadFile(file + ".2026-03-04"), "old\n");
    EXPECT_FALSE(PathExists(file));
    l.Info("day five");
    // The same day again: no rotation.
    now = at(kMar5 + 3600);
    l.Info("later");
    EXPECT_FALSE(PathExists(file + ".2026-03-05"));
    // Past midnight; entries below the threshold do not count.
    now = at(kMar5 + 86400);
    // Debug is below the threshold, so the date check is never reached and rotation waits for an
    // entry that passes.
    l.Debug("dropped");
    EXPECT_FALSE(PathExists(file + ".2026-03-05"));
    // Real writes stamp the host's time, not the injected clock's, so the mtime is set back to the
    // first day to fix the rotated name.
    setMtime(file, kMar5 + 3600);
    l.Warn("day six");
    std::string prev = ReadFile(file + ".2026-03-05");
    EXPECT_NE(prev.find("day five"), std::string::npos);
    EXPECT_NE(prev.find("later"), std::string::npos);
    std::string live = ReadFile(file);
    EXPECT_NE(live.find(" [WARN] day six"), std::string::npos);
    EXPECT_EQ(live.find("day five"), std::string::npos);
  }
  // With its mtime on the clock's day, the restarted logger finds nothing to rotate and appends.
  setMtime(file, kMar5 + 86400 + 10);
  // A daemon restarted on the same day appends to the same file.
  Logger again(file, "info", false, [&] { return now; });
  again.Info("restarted");
  std::string live = ReadFile(file);
  EXPECT_NE(live.find("day six"), std::string::npos);
  EXPECT_NE(live.find("restarted"), std::string::npos);
}

TEST(Logger, RotationAppendsToAnExistingDatedCopy) {
  ZoneGuard z("UTC0");
  TempDir d;
  std::string file = d / "daemon.log";
  // A dated copy already exists, so rotation appends the live file's bytes after its content.
  WriteFile(file + ".2026-03-04", "first part\n");
  WriteFile(file, "second part\n");
  setMtime(file, kMar5 - 86400);
  Logger l(file, "info", false, [] { return at(kMar5); });
  EXPECT_EQ(ReadFile(file + ".2026-03-04"), "first part\nsecond part\n");
  EXPECT_FALSE(PathExists(file));
}

TEST(Logger, CleanupKeepsSevenDays) {
  ZoneGuard z("CST-8");
  TempDir d;
  std::string file = d / "daemon.log";
  // Of these, only the regular file dated before the cutoff may go; wrong lengths, an unpadded
  // date, other suffixes and a directory must survive.
  for (const char* n : {".2026-03-02", ".2026-03-03", ".2026-03-09", ".backup1234", ".2026-3-1",
                        ".2026-03-01.gz"})
    WriteFile(file + n, "x\n");
  ASSERT_EQ(mkdir((file + ".2026-02-01").c_str(), 0700), 0);
  // 2026-03-10T10:00 local (+08:00).
  Logger l(file, "info", false, [] { return at(kMar5 + 5 * 86400 - 3 * 3600 + 60 * 13); });
  EXPECT_FALSE(PathExists(file + ".2026-03-02"));
  for (const char* n : {".2026-03-03", ".2026-03-09", ".backup1234", ".2026-3-1",
                        ".2026-03-01.gz", ".2026-02-01"})
    EXPECT_TRUE(PathExists(file + n)) << n;
}

}  // namespace
}  // namespace tn::daemon
