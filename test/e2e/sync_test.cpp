// The sync commands: a batch loop driven by the commit hints, against day
// files in a temporary home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using ::testing::HasSubstr;

// Builds n JSONL lines for one day file, each with a distinct title "<date>#i" and a 09:00Z
// timestamp on that date; for example days(3, "2026-03-01") gives three lines titled 2026-03-01#0,
// #1 and #2.
std::string days(int n, const std::string& date) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "{\"appName\":\"a\",\"title\":\"" + date + "#" + std::to_string(i) +
           "\",\"content\":\"c\",\"timestamp\":\"" + date + "T09:00:00Z\"}\n";
  return out;
}

// Splits on whitespace through stream extraction, with no handling of quotes, which is enough for
// commit hints whose parts hold no spaces.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Each `sync next --all` either reports done or returns the next pending range with a
// commitCommand; running that command advances the checkpoint, so the following `next` moves on to
// a new range.
TEST(SyncE2E, BatchLoopFollowsTheCommitHint) {
  Home h;
  std::string dir = h.Profile("work") + "/notifications";
  WriteFile(dir + "/2026-03-02.jsonl", days(250, "2026-03-02"));
  WriteFile(dir + "/2026-03-01.jsonl", days(3, "2026-03-01"));
  int batches = 0;
  std::vector<int64_t> ends;
  while (true) {
    auto r = h.Run({"--profile", "work", "sync", "next", "--all"});
    ASSERT_EQ(r.code, 0) << r.out;
    auto v = r.Json();
    if (v.Find("done")->AsBool()) break;
    // Four batches are expected; the cap of 10 turns a loop whose commits never advance into a
    // test failure instead of a hang.
    ASSERT_LT(++batches, 10);
    ends.push_back(v.Find("endIndex")->AsInt());
    std::string hint = v.Find("commitCommand")->AsString();
    // argv[0] must be the program name; it is dropped because Run takes only the arguments, as
    // every other Run call here does.
    auto argv = words(hint);
    ASSERT_EQ(argv[0], "tandrel");
    ASSERT_EQ(argv.back(), "work");  // the hint names the profile it read
    argv.erase(argv.begin());
    auto c = h.Run(argv);
    ASSERT_EQ(c.code, 0) << c.out;
  }
  // 250 lines on 03-02 come out as batches ending at 99, 199 and 249 (100, 100, then the remaining
  // 50), and 03-01's 3 lines end at 2; 03-02 is drained first even though its file was written
  // first.
  EXPECT_EQ(ends, (std::vector<int64_t>{99, 199, 249, 2}));
  // The checkpoint keeps one lastIndex per date, keys in date order, pretty-printed with two-space
  // indent.
  EXPECT_EQ(ReadFile(dir + "/.checkpoint.json"),
            "{\n  \"2026-03-01\": {\n    \"lastIndex\": 2\n  },\n  \"2026-03-02\": {\n"
            "    \"lastIndex\": 249\n  }\n}\n");
  // Nothing was written for the default profile.
  EXPECT_FALSE(PathExists(h.Profile() + "/notifications/.checkpoint.json"));

  // Without --profile the hint is the bare command.
  WriteFile(h.Profile() + "/notifications/2026-03-01.jsonl", days(1, "2026-03-01"));
  // A one-line file has only index 0, so the hint commits --end-index 0, and it carries no
  // --profile.
  auto v = h.Run({"sync", "next", "--date", "2026-03-01"}).Json();
  EXPECT_EQ(v.Find("commitCommand")->AsString(),
            "tandrel sync commit --date 2026-03-01 --end-index 0");
}

TEST(SyncE2E, ScanFetchAndRefusals) {
  Home h;
  std::string dir = h.Profile() + "/notifications";
  WriteFile(dir + "/2026-03-01.jsonl", days(50, "2026-03-01"));
  auto r = h.Run({"sync", "scan", "--from-date", "2026-03-01", "--format", "table"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\"totalPending\": 50"));  // not tabular: printed as JSON

  // Capping at index 9 returns indices 0 through 9, i.e. 10 rows, and no nextStartIndex.
  r = h.Run({"sync", "fetch", "--date", "2026-03-01", "--max-end-index", "9"});
  auto v = r.Json();
  EXPECT_EQ(v.Find("returned")->AsInt(), 10);
  EXPECT_TRUE(v.Find("nextStartIndex")->IsNull());

  struct Case {
    std::vector<std::string> args;
    const char* code;
    const char* message;
  };
  // Each refusal must exit 1 with an exact error code and message. A path-like date is reported as
  // having no data. End index 50 is past the last index 49 of a 50-line file. "007" is refused for
  // its leading zeros. --all cannot be combined with a date.
  const Case cases[] = {
      {{"sync", "fetch"}, "TANDREL_INVALID_ARGUMENT", "--date 必填（YYYY-MM-DD）"},
      {{"sync", "commit", "--end-index", "3"}, "TANDREL_INVALID_ARGUMENT",
       "--date 必填（YYYY-MM-DD）"},
      {{"sync", "commit", "--date", "2026-03-09"}, "TANDREL_NOT_FOUND", "日期 2026-03-09 无通知数据"},
      {{"sync", "commit", "--date", "../notifications/2026-03-01"}, "TANDREL_NOT_FOUND",
       "日期 ../notifications/2026-03-01 无通知数据"},
      {{"sync", "commit", "--date", "2026-03-01", "--end-index", "50"}, "TANDREL_INVALID_ARGUMENT",
       "--end-index 超出当前日期通知文件范围"},
      {{"sync", "commit", "--date", "2026-03-01", "--end-index", "007"},
       "TANDREL_INVALID_ARGUMENT", "--end-index 必须是非负整数"},
      {{"sync", "scan", "--all", "--date", "2026-03-01"}, "TANDREL_INVALID_ARGUMENT",
       "--all 不能与日期范围参数同时使用"},
      {{"sync", "next", "--date", "2026-3-1"}, "TANDREL_INVALID_ARGUMENT",
       "--date 必须是 YYYY-MM-DD 格式"},
  };
  for (const auto& c : cases) {
    r = h.Run(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    auto body = r.Json();
    auto e = body.Find("error");
    ASSERT_NE(e, nullptr) << r.out;
    EXPECT_EQ(e->Find("code")->AsString(), c.code);
    EXPECT_EQ(e->Find("message")->AsString(), c.message);
  }
  // None of the refused commits left a checkpoint behind.
  EXPECT_FALSE(PathExists(dir + "/.checkpoint.json"));
  // A stray positional argument fails in the parser, so the error is plain text on stderr rather
  // than a JSON envelope.
  r = h.Run({"sync", "scan", "2026-03-01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: "));
}

}  // namespace
}  // namespace tn::testing
