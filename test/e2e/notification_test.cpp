// The notification commands against day files in a temporary home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using ::testing::HasSubstr;
using value::Value;

std::string line(const std::string& app, const std::string& title, const std::string& content,
                 const std::string& ts, const std::string& label = "default",
                 const std::string& sender = "") {
  Value v = Value::Record();
  if (!label.empty()) v.Set("clientLabel", label);
  v.Set("appName", app);
  v.Set("appDisplayName", app);
  v.Set("title", title);
  v.Set("content", content);
  v.Set("timestamp", ts);
  if (!sender.empty()) v.Set("senderName", sender);
  value::WriteOptions o;
  o.escape_html = true;
  return value::Write(v, o) + "\n";
}

// Wall-clock texts at a fixed offset (the zone the command runs in).
std::string wall(time_t t, int offset_hours, const char* fmt) {
  // Shifts the seconds by the offset and formats them as UTC, so the text does not depend on the
  // test process's zone. For example, offset 8 gives the +08:00 calendar date the command sees
  // under TZ=XST-8.
  time_t shifted = t + offset_hours * 3600;
  struct tm tm {};
  gmtime_r(&shifted, &tm);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

class NotificationE2E : public ::testing::Test {
 protected:
  std::string day(const std::string& date) const {
    // Day files are named by date under the profile's notifications folder.
    return h.Profile() + "/notifications/" + date + ".jsonl";
  }
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    // UTC0 is the default so that day boundaries are fixed. Callers pass another TZ to test a
    // local zone.
    if (!env.count("TZ")) env["TZ"] = "UTC0";
    return h.Run(args, env);
  }
  std::vector<std::string> titles(const Value& list) const {
    std::vector<std::string> out;
    for (const auto& r : list.items()) out.push_back(r.Find("title")->AsString());
    return out;
  }
  Home h;
};

TEST_F(NotificationE2E, SearchNewestFirstAcrossDays) {
  std::string d1, d2;
  // 70 records per day, one minute apart, with hour i/60 and minute i%60. i=69 gives 01:09.
  for (int i = 0; i < 70; ++i) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2026-03-01T%02d:%02d:00Z", i / 60, i % 60);
    d1 += line("mail", "a" + std::to_string(i), "x", ts);
    std::snprintf(ts, sizeof ts, "2026-03-02T%02d:%02d:00Z", i / 60, i % 60);
    d2 += line("mail", "b" + std::to_string(i), "<b>&", ts);
  }
  WriteFile(day("2026-03-01"), d1);
  WriteFile(day("2026-03-02"), d2);
  auto r = run({"notification", "search"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto list = r.Json();
  // The default limit is 100: all 70 "b" records from the newer day, b69 down to b0, then 30 "a"
  // records. So index 70 is a69 and the last is a40.
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(titles(list).front(), "b69");
  EXPECT_EQ(titles(list)[70], "a69");
  EXPECT_EQ(titles(list).back(), "a40");
  // Standard output carries "<" and "&" raw; the file holds them escaped.
  EXPECT_THAT(r.out, HasSubstr("\"content\":\"<b>&\""));
  EXPECT_THAT(ReadFile(day("2026-03-02")), HasSubstr("\\u003cb\\u003e\\u0026"));
  // Offset 2 skips "[{", so the first record starts with clientLabel and then appName, in the
  // order they were written.
  EXPECT_EQ(r.out.find("\"clientLabel\":\"default\",\"appName\":\"mail\""), 2u);

  // The ndjson format prints one record per line, so three records give three newlines.
  r = run({"notification", "search", "--limit", "3", "--format", "ndjson"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  // Only day-two content holds "<b>", so the limit keeps the two newest of those.
  r = run({"notification", "search", "--keyword", "<b>", "--from", "2026-03-01T00:00:00Z",
           "--limit", "2"});
  EXPECT_EQ(titles(r.Json()), (std::vector<std::string>{"b69", "b68"}));

  // Zero, a negative and a number with trailing text all fail with the same JSON error.
  for (const char* bad : {"0", "-5", "10x"}) {
    r = run({"notification", "search", "--limit", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.out,
              "{\"error\":{\"code\":\"TANDREL_INVALID_ARGUMENT\",\"message\":\"--limit "
              "必须是大于 0 的整数\"},\"ok\":false}\n");
  }
  // An extra positional word is rejected by argument parsing: stdout stays empty and the message
  // goes to stderr, unlike the JSON errors.
  r = run({"notification", "search", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("error: "));
}

TEST_F(NotificationE2E, SummaryCountsAndSamples) {
  std::string d;
  // i%3 non-zero gives wechat for 100 of the 150 records, and the multiples of 3 give mail for 50.
  // Odd i gives 75 records with sender Ann, and the rest have no sender.
  for (int i = 0; i < 150; ++i) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2026-03-01T%02d:%02d:00Z", i / 60, i % 60);
    d += line(i % 3 ? "wechat" : "mail", "t" + std::to_string(i), "x", ts, "default",
              i % 2 ? "Ann" : "");
  }
  WriteFile(day("2026-03-01"), d);
  auto r = run({"notification", "summary"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto v = r.Json();
  EXPECT_EQ(v.Find("total")->AsInt(), 150);  // the declared --limit does not cut a summary
  EXPECT_EQ(value::Write(*v.Find("range")), R"({"from":null,"to":null})");
  EXPECT_THAT(r.out, HasSubstr(R"("topApps":[{"key":"wechat","count":100},{"key":"mail","count":50}])"));
  EXPECT_EQ(v.Find("topSenders")->items()[0].Find("key")->AsString(), "Ann");
  EXPECT_EQ(v.Find("topSenders")->items()[0].Find("count")->AsInt(), 75);
  EXPECT_EQ(v.Find("sample")->size(), 30u);
  // The default sample is 30 records, newest first, so it opens with t149.
  EXPECT_EQ(titles(*v.Find("sample"))[0], "t149");

  // Here --limit does cap a summary at 50. "5x" is read by its leading digits as a sample of 5,
  // unlike --limit, which rejects such text.
  v = run({"notification", "summary", "--limit", "50", "--sample", "5x", "--top", "1",
           "--from", "2026-03-01T00:00:00Z"})
          .Json();
  EXPECT_EQ(v.Find("total")->AsInt(), 50);
  EXPECT_EQ(v.Find("sample")->size(), 5u);
  EXPECT_EQ(v.Find("topApps")->size(), 1u);
  EXPECT_EQ(value::Write(*v.Find("range")), R"({"from":"2026-03-01T00:00:00Z","to":null})");

  // An unreadable --sample falls back to 30, while --top 0 empties both top lists.
  v = run({"notification", "summary", "--sample", "abc", "--top", "0"}).Json();
  EXPECT_EQ(v.Find("sample")->size(), 30u);
  EXPECT_EQ(v.Find("topApps")->size(), 0u);
  EXPECT_EQ(v.Find("topSenders")->size(), 0u);
  // Negative values clamp to empty lists, and the total is not affected.
  v = run({"notification", "summary", "--sample", "-2", "--top", "-1"}).Json();
  EXPECT_EQ(v.Find("sample")->size(), 0u);
  EXPECT_EQ(v.Find("topApps")->size(), 0u);
  EXPECT_EQ(v.Find("total")->AsInt(), 150);

  r = run({"notification", "summary", "--limit", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("--limit 必须是大于 0 的整数"));
}

TEST_F(NotificationE2E, StatsRangesAndDimensions) {
  // Local zone +08:00. A day file counts whole for a date bound, whatever
  // times its records carry.
  std::map<std::string, std::string> east = {{"TZ", "XST-8"}};
  // The 2026-03-01 file also holds a record stamped 02-20, which the date bounds still count,
  // while the 03-02 file stays outside. POSIX TZ XST-8 is UTC+8.
  WriteFile(day("2026-03-01"),
            line("mail", "early", "x", "2026-03-01T09:00:00+08:00") +
                line("wechat", "late", "x", "2026-03-01T11:00:00+08:00", "", "Sam") +
                line("mail", "stray", "x", "2026-02-20T11:00:00+08:00", "phone"));
  WriteFile(day("2026-03-02"), line("mail", "next", "x", "2026-03-02T01:00:00+08:00"));
  auto r = run({"notification", "stats", "--from", "2026-03-01", "--to", "2026-03-01"}, east);
  ASSERT_EQ(r.code, 0) << r.out;
  auto v = r.Json();
  EXPECT_EQ(v.Find("total")->AsInt(), 3);
  // The date dimension groups by each record's own timestamp, not by its file.
  EXPECT_THAT(r.out,
              HasSubstr(R"("date":[{"key":"2026-03-01","count":2},{"key":"2026-02-20","count":1}])"));
  // The record without clientLabel is reported as "legacy". Records without a sender fall back to
  // their title. Ties here come out in byte order, so "Sam" sorts before "early".
  EXPECT_THAT(r.out, HasSubstr(R"("client":[{"key":"default","count":1},{"key":"legacy","count":1},)"
                               R"({"key":"phone","count":1}])"));
  EXPECT_THAT(r.out, HasSubstr(R"("sender":[{"key":"Sam","count":1},{"key":"early","count":1},)"
                               R"({"key":"stray","count":1}])"));

  // A bound with a time is compared against each record: 09:00 and the 02-20 record drop out,
  // leaving 11:00 in local hour bucket "11". With --dim only that dimension is output.
  r = run({"notification", "stats", "--from", "2026-03-01T10:00:00+08:00", "--to", "2026-03-01",
           "--dim", "hour"},
          east);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            "{\"dim\":\"hour\",\"hour\":[{\"key\":\"11\",\"count\":1}],\"ok\":true,"
            "\"range\":{\"from\":\"2026-03-01T10:00:00+08:00\",\"to\":\"2026-03-01\"},"
            "\"total\":1}\n");

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // --dim is case-sensitive, reversed bounds fail, 02-30 is rejected as an impossible date, and a
  // word instead of a date fails with the format hint.
  for (const auto& c : {Case{{"--dim", "HOUR"}, "--dim 只能是 date|app|sender|hour|client|all"},
                        Case{{"--from", "2026-03-02", "--to", "2026-03-01"}, "--from 不能晚于 --to"},
                        Case{{"--from", "2026-02-30"}, "--from 必须是合法日期 YYYY-MM-DD"},
                        Case{{"--to", "yesterday"},
                             "--to 必须是 YYYY-MM-DD 或 ISO 8601 时间，例如 2026-06-02 或 "
                             "2026-06-02T09:00:00+08:00"}}) {
    std::vector<std::string> args = {"notification", "stats"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args, east);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_EQ(r.Json().Find("error")->Find("message")->AsString(), c.message);
  }

  // No flag: from seven days ago through today.
  time_t now = time(nullptr);
  // With no bounds the range runs from the local date seven days back through today. All five
  // dimensions are present as arrays even with no data.
  r = run({"notification", "stats"}, east);
  v = r.Json();
  EXPECT_EQ(value::Write(*v.Find("range")),
            "{\"from\":\"" + wall(now - 7 * 86400, 8, "%Y-%m-%d") + "\",\"to\":\"" +
                wall(now, 8, "%Y-%m-%d") + "\"}");
  EXPECT_EQ(v.Find("total")->AsInt(), 0);
  for (const char* dim : {"date", "app", "sender", "hour", "client"})
    EXPECT_TRUE(v.Find(dim)->IsArray()) << dim;
}

TEST_F(NotificationE2E, TodayAndRecentInALocalZone) {
  std::map<std::string, std::string> east = {{"TZ", "XST-8"}};
  time_t now = time(nullptr);
  std::string today = wall(now, 8, "%Y-%m-%d");
  std::string yesterday = wall(now - 86400, 8, "%Y-%m-%d");
  // Today's file holds records at both ends of the local day, one from ten minutes ago and one 30
  // days ahead. Yesterday's file holds its last second and one from two hours ago.
  WriteFile(day(today), line("mail", "last moment", "x", today + "T23:59:59.500+08:00") +
                            line("mail", "midnight", "x", today + "T00:00:00+08:00", "phone") +
                            line("mail", "recent", "x", wall(now - 600, 0, "%Y-%m-%dT%H:%M:%SZ")) +
                            line("mail", "future", "x", wall(now + 86400 * 30, 0, "%Y-%m-%dT%H:%M:%SZ")));
  WriteFile(day(yesterday),
            line("mail", "yesterday", "x", yesterday + "T23:59:59+08:00") +
                line("mail", "two hours ago", "x", wall(now - 7200, 0, "%Y-%m-%dT%H:%M:%SZ")));
  auto r = run({"notification", "+today"}, east);
  ASSERT_EQ(r.code, 0) << r.out;
  auto got = titles(r.Json());
  // The ten-minute-old record may fall on either local day, so only the ends of the list are
  // fixed. The future record is not part of +today, since the list starts with "last moment".
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), "last moment");
  EXPECT_EQ(got.back(), "midnight");
  EXPECT_EQ(std::count(got.begin(), got.end(), "yesterday"), 0);
  EXPECT_EQ(titles(run({"notification", "+today", "--client", "phone"}, east).Json()),
            (std::vector<std::string>{"midnight"}));

  // +recent keeps the ten-minute-old record and not the two-hour-old one. The future-dated record
  // is kept and, being newest, comes first.
  r = run({"notification", "+recent"}, east);
  ASSERT_EQ(r.code, 0) << r.out;
  got = titles(r.Json());
  EXPECT_EQ(got.front(), "future");
  EXPECT_EQ(std::count(got.begin(), got.end(), "recent"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "two hours ago"), 0);
}

TEST_F(NotificationE2E, StoragePathUnreadAndMissingFolder) {
  // storage-path only reports the folder. Search, summary and +unread do not create it either, as
  // the last check shows.
  auto r = run({"notification", "storage-path"});
  EXPECT_EQ(r.out, "{\"ok\":true,\"path\":\"" + h.Profile() + "/notifications\"}\n");
  r = run({"notification", "search"});
  EXPECT_EQ(r.out, "[]\n");
  auto v = run({"notification", "summary"}).Json();
  EXPECT_EQ(v.Find("total")->AsInt(), 0);
  EXPECT_EQ(v.Find("sample")->size(), 0u);
  r = run({"notification", "+unread"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "{\"error\":{\"code\":\"TANDREL_NOT_IMPLEMENTED\",\"message\":\"+unread "
            "预留：需要先落地通知的已读状态模型\"},\"ok\":false}\n");
  EXPECT_FALSE(PathExists(h.Profile() + "/notifications"));
}

}  // namespace
}  // namespace tn::testing
