/*
 * Tests the log reader's line parser, its line splitter, its log file discovery and its filtered
 * search over a live log and its dated copies. The parser cases show which heads make an entry
 * line and how its date, time, level and message are cut from it. Search tests build fixtures in a
 * temporary directory: a live file with a continuation line and a blank line, and one dated copy.
 * They check newest-first order across files, the limit, and how the level, date and keyword
 * filters treat continuation lines.
 */
#include "internal/logread/logread.hpp"

#include <gtest/gtest.h>

#include "test/support/testsupport.hpp"

namespace tn::logread {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(ParseLine, Table) {
  struct Case {
    const char* raw;
    bool ok;
    const char* date;
    const char* time;
    const char* level;
    const char* message;
  };
  // Time is the whole first token, date included, and level comes back lower-cased. A level
  // followed only by whitespace passes with an empty message. A level with nothing after it fails,
  // as do empty brackets, a space inside the brackets, a one-digit month, a leading indent and any
  // character other than T after the date.
  const Case cases[] = {
      {"2026-03-05T09:07:01.040+08:00 [WARN] disk low", true, "2026-03-05",
       "2026-03-05T09:07:01.040+08:00", "warn", "disk low"},
      {"2026-03-05 [Info]    padded", true, "2026-03-05", "2026-03-05", "info", "padded"},
      {"2026-03-05T1\t[error_x] \t", true, "2026-03-05", "2026-03-05T1", "error_x", ""},
      {"2026-03-05T [INFO] x", false, "", "", "", ""},
      {"2026-03-05T09:00 [INFO]", false, "", "", "", ""},
      {"2026-03-05T09:00 [] x", false, "", "", "", ""},
      {"2026-03-05T09:00 [IN FO] x", false, "", "", "", ""},
      {"2026-3-05 [INFO] x", false, "", "", "", ""},
      {"  at frame 3", false, "", "", "", ""},
      {"2026-03-05X [INFO] x", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto l = parseLine(c.raw);
    ASSERT_EQ(l.has_value(), c.ok) << c.raw;
    if (!c.ok) continue;
    EXPECT_EQ(l->date, c.date) << c.raw;
    EXPECT_EQ(l->time, c.time) << c.raw;
    EXPECT_EQ(l->level, c.level) << c.raw;
    EXPECT_EQ(l->message, c.message) << c.raw;
    EXPECT_EQ(l->raw, c.raw);
  }
}

TEST(NonEmptyLines, DropsOnlyEmptyPieces) {
  // Splits only on '\n', so a lone "\r" or " " piece is kept, and v[0] is "a". Only the empty
  // pieces between "\n\n" and at the ends are dropped.
  auto v = nonEmptyLines("a\n\n \n\r\nb");
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[1], " ");
  EXPECT_EQ(v[2], "\r");
  EXPECT_EQ(v[3], "b");
  EXPECT_TRUE(nonEmptyLines("").empty());
  EXPECT_TRUE(nonEmptyLines("\n\n").empty());
}

TEST(LogFiles, LiveFirstThenDatedNewestFirst) {
  TempDir d;
  std::string live = d / "daemon.log";
  WriteFile(live, "");
  WriteFile(live + ".2026-03-01", "");
  WriteFile(live + ".2026-03-04", "");
  // Neither a suffix that is not a date nor a dated copy of another base name counts, so three
  // files are expected.
  WriteFile(live + ".backup1234", "");
  WriteFile(d / "other.log.2026-03-02", "");
  auto files = logFiles(live);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], live);
  EXPECT_EQ(files[1], live + ".2026-03-04");
  EXPECT_EQ(files[2], live + ".2026-03-01");

  TempDir none;
  // A directory that does not exist yields no files rather than an error.
  EXPECT_TRUE(logFiles(none / "missing/daemon.log").empty());
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(live + ".2026-03-03",
              "2026-03-03T08:00:00.000Z [INFO] old start\n"
              "2026-03-03T09:00:00.000Z [ERROR] old failure\n");
    // The blank line is not counted as a hit. The four other live lines plus the two old ones make
    // six.
    WriteFile(live,
              "2026-03-05T08:00:00.000Z [INFO] started\n"
              "2026-03-05T08:00:01.000Z [ERROR] 请求处理异常：boom\n"
              "  frame one\n"
              "\n"
              "2026-03-05T08:00:02.000Z [WARN] Error budget low\n");
  }
  std::vector<std::string> raws(const std::vector<Line>& v) {
    std::vector<std::string> out;
    for (const auto& l : v) out.push_back(l.raw);
    return out;
  }
  TempDir d;
  std::string live = d / "daemon.log";
};

TEST_F(SearchTest, NewestFirstAcrossFilesUpToLimit) {
  // Within a file the order is reversed too, so the last live line comes first and the first line
  // of the older copy is at index 5.
  auto all = Search(live, "", "", "", "", 100);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].message, "Error budget low");
  EXPECT_EQ(all[1].raw, "  frame one");
  EXPECT_EQ(all[1].message, "  frame one");
  EXPECT_EQ(all[1].date, "");
  EXPECT_EQ(all[5].message, "old start");
  EXPECT_EQ(raws(Search(live, "", "", "", "", 2)),
            (std::vector<std::string>{all[0].raw, all[1].raw}));
  // Zero and negative limits both give nothing.
  EXPECT_TRUE(Search(live, "", "", "", "", 0).empty());
  EXPECT_TRUE(Search(live, "", "", "", "", -5).empty());
}

TEST_F(SearchTest, FiltersKeepContinuationLines) {
  // Level: continuation lines pass, other levels do not.
  auto errors = Search(live, "", "ERROR", "", "", 50);
  // Three hits: the undated continuation line, the live ERROR entry and the old ERROR entry. The
  // INFO and WARN entries are dropped.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].raw, "  frame one");
  EXPECT_EQ(errors[1].message, "请求处理异常：boom");
  EXPECT_EQ(errors[2].message, "old failure");
  // Dates: inclusive bounds; undated lines pass.
  auto day = Search(live, "", "", "2026-03-04", "2026-03-05", 50);
  // The three dated live entries plus the undated continuation make four. Both old entries fall
  // before the lower bound.
  EXPECT_EQ(day.size(), 4u);
  auto old = Search(live, "", "", "", "2026-03-03", 50);
  // The continuation plus both old entries. The live entries are after the upper bound.
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old[0].raw, "  frame one");
  // Keyword: both sides lower-cased, over the whole raw line.
  auto kw = Search(live, "ERROR", "", "", "", 50);
  // Three lines contain "error" in any case: the WARN line through its message and the two [ERROR]
  // lines through their brackets. That is why the newest hit has level warn.
  ASSERT_EQ(kw.size(), 3u);
  EXPECT_EQ(kw[0].level, "warn");
  // Bracket text in the raw line is searchable, so the lower-case keyword finds the [WARN] line.
  EXPECT_EQ(Search(live, "[warn]", "", "", "", 50).size(), 1u);
  EXPECT_EQ(Search(live, "处理异常", "", "", "", 50).size(), 1u);
}

TEST(Search, MissingLogGivesNothing) {
  TempDir d;
  EXPECT_TRUE(Search(d / "logs/daemon.log", "", "", "", "", 50).empty());
}

}  // namespace
}  // namespace tn::logread
