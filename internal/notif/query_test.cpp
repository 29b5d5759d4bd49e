/*
 * Tests for the read side of the notification store. Each test writes day files into a temporary
 * folder and checks Query, QueryWithStats and ScanMatches against expected records, or against a
 * plain definition written inline. Other tests cover the app filter, MatchesQuery,
 * BuildQueryOptions errors, rankings, labels and stats bounds. The helpers rec, writeDay and build
 * make a record, write one .jsonl day, and build options from flag text with every other flag
 * empty. Tests that turn timestamps into local dates or hours pin the zone with ScopedTZ, so their
 * expected dates stay fixed.
 */
#include "internal/notif/query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test/support/testsupport.hpp"

namespace tn::notif {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Sets appName and appDisplayName to the same text, so an app filter can match either one. An
// empty label gives a legacy record, which ClientLabelOf reports as "legacy" and the "legacy"
// client filter selects.
StoredNotification rec(std::string app, std::string title, std::string content, std::string ts,
                       std::string label = "default") {
  StoredNotification r;
  r.clientLabel = std::move(label);
  r.appName = app;
  r.appDisplayName = std::move(app);
  r.title = std::move(title);
  r.content = std::move(content);
  r.timestamp = std::move(ts);
  return r;
}

// The file name date.jsonl is the date key the scan reads the day under, whatever dates the
// records inside carry.
void writeDay(const TempDir& dir, const std::string& date,
              const std::vector<StoredNotification>& records) {
  WriteFile(dir / (date + ".jsonl"), encodeJSONLines(records));
}

// Only from, to and limit are set. The default limit is kEveryMatch, so an empty limit means no
// cut at all.
QueryOptions build(const std::string& from = "", const std::string& to = "",
                   const std::string& limit = "") {
  auto q = BuildQueryOptions(from, to, "", "", "", "", "", limit, kEveryMatch);
  EXPECT_TRUE(q.ok());
  return *q;
}

// Filters are trimmed and compared whole and case-insensitively, against a package name or a name
// in one of the alias groups. A package name that belongs to another group fails the first group's
// names but matches a name of its own group.
TEST(AppFilter, WholeNamesAndAliasGroups) {
  StoredNotification only;
  only.appName = "com.tencent.xin";
  EXPECT_TRUE(MatchesAppFilter("微信", only));
  only.appName = "com.tencent.mm";
  EXPECT_TRUE(MatchesAppFilter("  WeChat ", only));
  only.appName = "com.tencent.wework";
  EXPECT_FALSE(MatchesAppFilter("微信", only));
  EXPECT_FALSE(MatchesAppFilter("WeChat", only));
  EXPECT_TRUE(MatchesAppFilter("企业微信", only));
  // The match is whole-name, not substring. A bare lower-case name matches its capitalised filter,
  // but a package name that merely contains it does not.
  only.appName = "slack";
  EXPECT_TRUE(MatchesAppFilter("Slack", only));
  only.appName = "com.slack.android";
  EXPECT_FALSE(MatchesAppFilter("Slack", only));
  // A filter of only spaces trims to empty and acts as no filter.
  EXPECT_TRUE(MatchesAppFilter("   ", only));
  // The display name is a second candidate.
  StoredNotification both;
  both.appName = "x";
  both.appDisplayName = "LARK";
  EXPECT_TRUE(MatchesAppFilter("飞书", both));
  // Both spellings map to the same group index after trimming. An empty name and a spaced variant
  // outside every group both give -1.
  EXPECT_EQ(appAliasGroupIndex(" QQ "), 4);
  EXPECT_EQ(appAliasGroupIndex("腾讯QQ"), 4);
  EXPECT_EQ(appAliasGroupIndex(""), -1);
  EXPECT_EQ(appAliasGroupIndex("wechat work"), -1);
}

// Each row sets one member on otherwise default options, so only that filter decides the result.
TEST(MatchesQuery, Filters) {
  StoredNotification legacy = rec("mail", "Annual report", "body", "2026-03-01T09:00:00Z", "");
  StoredNotification grp = rec("feishu", "Release", "Ops: go", "2026-03-01T09:00:00Z", "default");
  grp.senderName = "Ops";
  grp.conversationType = "group";
  grp.conversationName = "Release";
  struct Case {
    const char* name;
    const StoredNotification& r;
    QueryOptions q;
    bool want;
  };
  // The generic lambda takes a setter, so each row reads as one assignment on a default
  // QueryOptions: no bounds, and a limit of kEveryMatch.
  auto with = [](auto set) {
    QueryOptions q;
    set(q);
    return q;
  };
  // Client and sender compare case-sensitively, and "all" selects every client. Sender falls back
  // to the title: "Ann" is found in "Annual report". The "across members" rows show that the
  // searched texts are joined by line feeds, so a filter can span from the end of one member to
  // the start of the next.
  const Case cases[] = {
      {"legacy client", legacy, with([](QueryOptions& q) { q.Client = "legacy"; }), true},
      {"default is not legacy", legacy, with([](QueryOptions& q) { q.Client = "default"; }), false},
      {"client case matters", grp, with([](QueryOptions& q) { q.Client = "Default"; }), false},
      {"all clients", legacy, with([](QueryOptions& q) { q.Client = "all"; }), true},
      {"sender via title", legacy, with([](QueryOptions& q) { q.Sender = "Ann"; }), true},
      {"sender case matters", legacy, with([](QueryOptions& q) { q.Sender = "ann"; }), false},
      {"sender across members", grp, with([](QueryOptions& q) { q.Sender = "Ops\nRel"; }), true},
      {"keyword in conversation", grp, with([](QueryOptions& q) { q.Keyword = "lease"; }), true},
      {"keyword across members", grp,
       with([](QueryOptions& q) { q.Keyword = "go\nOps\nRelease"; }), true},
      {"keyword missing", grp, with([](QueryOptions& q) { q.Keyword = "nope"; }), false},
      {"type without one", legacy, with([](QueryOptions& q) { q.ConversationType = "group"; }),
       false},
      {"type", grp, with([](QueryOptions& q) { q.ConversationType = "group"; }), true},
      {"app alias", grp, with([](QueryOptions& q) { q.App = "Lark"; }), true},
  };
  // The row name is streamed in, so a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(MatchesQuery(c.r, c.q), c.want) << c.name;

  // Bounds are inclusive; unreadable timestamps never match.
  auto q = build("2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z");
  // From and to both equal the record's own time, so the record is the only instant both bounds
  // admit.
  EXPECT_TRUE(MatchesQuery(legacy, q));
  // One second after the record excludes it.
  q = build("2026-03-01T09:00:01Z");
  EXPECT_FALSE(MatchesQuery(legacy, q));
  // Neither the space form nor the zoneless form nor the empty string parses. Such a record fails
  // even with no bounds, so a readable timestamp is needed to match at all.
  for (const char* ts : {"2026-03-01 09:00:00Z", "2026-03-01T09:00:00", ""}) {
    StoredNotification bad = legacy;
    bad.timestamp = ts;
    // A default QueryOptions sets no filter and no bound, so only the unreadable timestamp can
    // reject the record.
    EXPECT_FALSE(MatchesQuery(bad, QueryOptions{})) << ts;
  }
}

// Each message is compared exactly. Two rows show that a form error and a calendar error give
// different texts: month 13 and April 31 pass the ISO form and fail as dates. The limit rejects
// zero, negatives, trailing text, a leading space, and 9223372036854775808, which is one past the
// int64 maximum.
TEST(BuildQueryOptions, Errors) {
  struct Case {
    std::vector<std::string> args;  // from, to, type, limit
    const char* message;
  };
  const Case cases[] = {
      {{"", "", "Group", ""}, "--conversation-type 只能是 group 或 private"},
      {{"2026-03-01", "", "", ""}, "--from 必须是 ISO 8601 时间，例如 2026-03-01T09:00:00+08:00"},
      {{"2026-03-01T09:00:00.1234Z", "", "", ""},
       "--from 必须是 ISO 8601 时间，例如 2026-03-01T09:00:00+08:00"},
      {{"2026-13-01T09:00:00Z", "", "", ""}, "--from 不是合法时间"},
      {{"", "2026-04-31T09:00:00Z", "", ""}, "--to 不是合法时间"},
      {{"2026-03-02T00:00Z", "2026-03-01T00:00Z", "", ""}, "--from 不能晚于 --to"},
      {{"", "", "", "0"}, "--limit 必须是大于 0 的整数"},
      {{"", "", "", "-5"}, "--limit 必须是大于 0 的整数"},
      {{"", "", "", "10x"}, "--limit 必须是大于 0 的整数"},
      {{"", "", "", " 10"}, "--limit 必须是大于 0 的整数"},
      {{"", "", "", "9223372036854775808"}, "--limit 必须是大于 0 的整数"},
  };
  for (const auto& c : cases) {
    // Sender, keyword, app and client stay empty, and 100 is the default limit used when the limit
    // text is empty.
    auto r = BuildQueryOptions(c.args[0], c.args[1], "", "", c.args[2], "", "", c.args[3], 100);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT");
    EXPECT_EQ(r.error().Message(), c.message);
    // Argument errors carry only a code and a message, with no details.
    EXPECT_EQ(r.error().Details().size(), 0u);
  }
  // A leading plus sign is accepted, so "+7" parses to 7, while a leading space is not.
  auto ok = BuildQueryOptions("", "", "", "", "", "", "", "+7", 100);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Limit, 7);
  EXPECT_EQ(BuildQueryOptions("", "", "", "", "", "", "", "", 100)->Limit, 100);
  // Equal bounds are allowed.
  EXPECT_TRUE(BuildQueryOptions("2026-03-01T00:00Z", "2026-03-01T00:00Z", "", "", "", "", "", "",
                                1)
                  .ok());
}

// XST-8 is a POSIX TZ string eight hours ahead of UTC. So 2026-03-01T23:59:59Z is 07:59:59 local
// on the 2nd, which puts ToDate on the later date.
TEST(BuildQueryOptions, DateKeysInALocalZone) {
  testing::ScopedTZ tz("XST-8");
  auto q = build("2026-03-01T00:00:00Z", "2026-03-01T23:59:59Z");
  EXPECT_EQ(q.FromDate, "2026-03-01");
  EXPECT_EQ(q.ToDate, "2026-03-02");
  q = build("2026-03-01T01:00:00+09:00");
  EXPECT_EQ(q.FromDate, "2026-03-01");  // the written date, earlier than the local 2026-03-01
  // 07:00 at +09:00 is 06:00 local on the 2nd, so the written date and the local date agree.
  q = build("2026-03-02T07:00:00+09:00");
  EXPECT_EQ(q.FromDate, "2026-03-02");
  q = build("2026-03-02T00:30:00+09:00");
  EXPECT_EQ(q.FromDate, "2026-03-01");  // 23:30 local on the 1st

  // The day files of both dates are read, so early records of the 2nd are found.
  TempDir dir;
  // t1 is 00:00Z on the 1st and lies in range. t2 is 23:59:59Z on the 1st and sits right at the
  // inclusive upper bound. t3 is 00:00Z on the 2nd, one second past it.
  writeDay(dir, "2026-03-01", {rec("a", "t1", "c", "2026-03-01T08:00:00+08:00")});
  writeDay(dir, "2026-03-02", {rec("a", "t2", "c", "2026-03-02T07:59:59+08:00"),
                               rec("a", "t3", "c", "2026-03-02T08:00:00+08:00")});
  auto got = Query(dir.path(), build("2026-03-01T00:00:00Z", "2026-03-01T23:59:59Z"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "t2");
  EXPECT_EQ(got[1].title, "t1");
}

// Three days of 60 matches: the newest two days fill a limit of 100.
class ThreeDays : public ::testing::Test {
 protected:
  // Day d gets 60 records. Record i is stamped at hour i/6+1 and minute (i%6)*10, so i=59 is 10:50
  // and times rise with i. The seed d makes each shuffle repeatable.
  void SetUp() override {
    for (int d = 1; d <= 3; ++d) {
      std::vector<StoredNotification> day;
      for (int i = 0; i < 60; ++i) {
        char ts[64];
        std::snprintf(ts, sizeof ts, "2026-03-0%dT%02d:%02d:00Z", d, i / 6 + 1, i % 6 * 10);
        day.push_back(rec("a", "d" + std::to_string(d) + "-" + std::to_string(i), "c", ts));
      }
      // File order is not time order: the scan sorts each day.
      std::shuffle(day.begin(), day.end(), std::mt19937(d));
      writeDay(dir, "2026-03-0" + std::to_string(d), day);
    }
  }
  TempDir dir;
};

// With no time bound the scan reads newest days first and stops at the limit. Day 3 gives 60
// matches, then day 2 gives 40 more (d2-59 down to d2-20). That reaches 100 with only 100 items
// read and day 1 never opened.
TEST_F(ThreeDays, LimitedScanStopsEarly) {
  auto q = build("", "", "100");
  auto stats = QueryWithStats(dir.path(), q);
  EXPECT_EQ(stats.daysScanned, 2);
  EXPECT_EQ(stats.matched, 100);
  EXPECT_EQ(stats.itemsScanned, 100);
  EXPECT_TRUE(stats.stoppedAfterLimit);
  auto got = Query(dir.path(), q);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[0].title, "d3-59");
  EXPECT_EQ(got[59].title, "d3-0");
  EXPECT_EQ(got[60].title, "d2-59");
  EXPECT_EQ(got[99].title, "d2-20");
  // At the limit the records come back in scan order, and here that equals Query's newest-first
  // order because each day is sorted before it is taken.
  EXPECT_EQ(stats.records, got);

  // With a time bound every day of the range is read, and the result is the same.
  auto bounded = build("2026-02-01T00:00:00Z", "", "100");
  EXPECT_EQ(Query(dir.path(), bounded), got);
  // With a bound and a limit of 200, all three days are read: 180 items, every one a match. The
  // scan is not stopped, because 180 stays below 200.
  auto all = QueryWithStats(dir.path(), build("2026-02-01T00:00:00Z", "", "200"));
  EXPECT_EQ(all.daysScanned, 3);
  EXPECT_EQ(all.itemsScanned, 180);
  EXPECT_EQ(all.matched, 180);
  EXPECT_FALSE(all.stoppedAfterLimit);
}

TEST_F(ThreeDays, UnboundedScanNeverOpensOlderDays) {
  // An old day holding a record stamped in the future would lead the result if
  // the scan read it.
  writeDay(dir, "2026-01-01", {rec("a", "future", "c", "2030-01-01T00:00:00Z")});
  // Without a bound, days 3 and 2 fill the limit first, so the 2026-01-01 file is never read. The
  // from bound of 2025 then puts that file in range, and its 2030 record sorts first.
  auto got = Query(dir.path(), build("", "", "100"));
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[0].title, "d3-59");
  got = Query(dir.path(), build("2025-01-01T00:00:00Z", "", "100"));
  EXPECT_EQ(got[0].title, "future");
}

// The first 80 of 150 records hold "hit". With no keyword, 100 matches fill the limit and the scan
// stops. With the keyword, the whole day of 150 items is read for 80 matches, and the limit is
// never reached.
TEST(QueryWithStats, LimitAgainstMatches) {
  TempDir dir;
  std::vector<StoredNotification> day;
  for (int i = 0; i < 150; ++i)
    day.push_back(rec("a", "t", i < 80 ? "hit" : "other", "2026-03-01T09:00:00Z"));
  writeDay(dir, "2026-03-01", day);
  auto q = build("", "", "100");
  auto s = QueryWithStats(dir.path(), q);
  EXPECT_EQ(s.matched, 100);
  EXPECT_TRUE(s.stoppedAfterLimit);
  q.Keyword = "hit";
  s = QueryWithStats(dir.path(), q);
  EXPECT_EQ(s.matched, 80);
  EXPECT_EQ(s.records.size(), 80u);
  EXPECT_EQ(s.itemsScanned, 150);
  EXPECT_EQ(s.daysScanned, 1);
  EXPECT_FALSE(s.stoppedAfterLimit);
  // A missing folder gives nothing.
  s = QueryWithStats(dir / "missing", q);
  // For a folder that does not exist, the sum of the three counters being zero means each of them
  // is zero.
  EXPECT_EQ(s.daysScanned + s.itemsScanned + s.matched, 0);
  EXPECT_FALSE(s.stoppedAfterLimit);
}

// The scan takes shortcuts (raw-byte rule-outs, views, compaction of bounded
// results); it must give what the plain definition gives: every day read,
// every record tested, a stable sort newest first, the limit cut.
TEST(Query, AgreesWithThePlainDefinition) {
  TempDir dir;
  // Fixed seeds make the generated days the same on every run, so any failure repeats.
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"会议", "<b>", "a&b", "x", "line\nbreak", "\"q\"",
                                          "é", "\xEF\xBF\xBD", "Ann", "ann"};
  const std::vector<std::string> apps = {"wechat", "com.tencent.mm", "Slack", "飞书", "mail"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  // Enough days that a scan for a word reads them ahead on several threads.
  for (int d = 1; d <= 9; ++d) {
    std::vector<StoredNotification> day;
    for (int i = 0; i < 300; ++i) {
      char ts[64];
      // Some records fall on other days, a few cannot be read at all.
      int hour = static_cast<int>(rng() % 30);
      std::snprintf(ts, sizeof ts, "2026-03-%02dT%02d:%02d:00+08:00", d + (hour >= 24 ? 1 : 0),
                    hour % 24, static_cast<int>(rng() % 4));
      StoredNotification r = rec(pick(apps), pick(words) + pick(words), pick(words), ts,
                                 rng() % 3 ? "default" : "");
      if (rng() % 50 == 0) r.timestamp = "soon";
      if (rng() % 4 == 0) r.senderName = pick(words);
      if (rng() % 5 == 0) r.conversationName = pick(words);
      day.push_back(r);
    }
    std::string bytes = encodeJSONLines(day);
    // Raw lines written by other writers: unescaped "<" and invalid UTF-8.
    bytes += "{\"appName\":\"mail\",\"title\":\"<b>\xFF\",\"content\":\"x\",\"timestamp\":\"2026-03-0" +
             std::to_string(d) + "T10:00:00Z\"}\n";
    // Escapes that stand for ordinary characters, which other writers may use.
    bytes += "{\"appName\":\"mail\",\"title\":\"\\u4f1a\\u8bae \\u0041nn\",\"content\":\"\\ud83d\\ude00 "
             "x\\/y\\n\",\"senderName\":\"A\\u006En\",\"timestamp\":\"2026-03-0" +
             std::to_string(d) + "T11:00:00Z\"}\n";
    if (d == 5) {
      // One legacy day among them: the same records as one array.
      std::string array = "[";
      // The loop splits the bytes at each line feed and joins the lines with ",\n". No separator
      // comes before the first line, which gives a valid JSON array of the same records.
      for (size_t at = 0, nl; (nl = bytes.find('\n', at)) != std::string::npos; at = nl + 1)
        array += (at ? ",\n" : "") + bytes.substr(at, nl - at);
      WriteFile(dir / "2026-03-05.json", array + "]\n");
      continue;
    }
    WriteFile(dir / ("2026-03-0" + std::to_string(d) + ".jsonl"), bytes);
  }
  // 300 encoded records plus the 2 raw lines: the legacy array must decode every one of them.
  ASSERT_EQ(readDateFile(dir.path(), "2026-03-05").size(), 302u);
  // Reads each date key within FromDate..ToDate and stable-sorts each day, readable timestamps
  // first and newest first. It then filters, and stops at the limit only when there is no time
  // bound. Finally it stable-sorts everything newest first and cuts to the limit.
  auto plain = [&](const QueryOptions& q) {
    std::vector<StoredNotification> all;
    for (const auto& date : listDateKeys(dir.path())) {
      if (!q.FromDate.empty() && date < q.FromDate) continue;
      if (!q.ToDate.empty() && date > q.ToDate) continue;
      auto day = readDateFile(dir.path(), date);
      std::stable_sort(day.begin(), day.end(), [](const auto& a, const auto& b) {
        Instant ta, tb;
        bool oa = ParseTime(a.timestamp, &ta), ob = ParseTime(b.timestamp, &tb);
        // When only one of the two timestamps parses, that one sorts first. Two unreadable ones
        // keep their file order.
        if (oa != ob) return oa;
        return oa && ta > tb;
      });
      for (const auto& r : day) {
        if (!MatchesQuery(r, q)) continue;
        all.push_back(r);
        // This mirrors the early stop of the unbounded scan. The records return in scan order,
        // without the final sort.
        if (!q.From && !q.To && static_cast<int64_t>(all.size()) >= q.Limit) return all;
      }
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      Instant ta, tb;
      ParseTime(a.timestamp, &ta);
      ParseTime(b.timestamp, &tb);
      return ta > tb;
    });
    if (static_cast<int64_t>(all.size()) > q.Limit) all.resize(static_cast<size_t>(q.Limit));
    return all;
  };
  // The test requires more than 100 non-empty results, so agreement cannot come from both sides
  // returning nothing.
  int non_empty = 0;
  // The three from values are no bound, local midnight of the 2nd, and a date before every day.
  // The keywords mix words from the data, a fragment that crosses a line feed, and texts that only
  // the escaped raw lines hold once decoded.
  for (const char* from : {"", "2026-03-02T00:00:00+08:00", "2026-02-01T00:00:00Z"}) {
    for (const char* limit : {"1", "5", ""}) {
      for (const std::string& keyword : std::vector<std::string>{"", "<b>", "a&b", "\"q\"", "会议",
                                                                 "k\nb", "\xEF\xBF\xBD", "é",
                                                                 "x/y", "\xF0\x9F\x98\x80 x",
                                                                 "议 A"}) {
        for (auto [sender, app] : {std::pair{"", ""}, std::pair{"Ann", ""}, std::pair{"", "微信"}}) {
          {
            auto q = BuildQueryOptions(from, "", app, sender, "", keyword, "", limit, kEveryMatch);
            ASSERT_TRUE(q.ok());
            auto want = plain(*q);
            auto got = Query(dir.path(), *q);
            ASSERT_EQ(got, want) << from << " " << limit << " " << keyword << " " << sender;
            auto stats = QueryWithStats(dir.path(), *q);
            EXPECT_EQ(stats.matched, static_cast<int64_t>(stats.records.size()));
            // ScanMatches ignores the limit, so it is checked only when the limit is kEveryMatch.
            // Here the count of visited matches equals the plain count, and the kept records equal
            // the plain result's first three.
            if (q->Limit == kEveryMatch) {
              // Streaming every match and keeping the newest few agrees too.
              int64_t seen = 0;
              auto kept = ScanMatches(dir.path(), *q, 3,
                                      [&](const RecordView&, const Instant&) { ++seen; });
              EXPECT_EQ(seen, static_cast<int64_t>(want.size()));
              want.resize(std::min<size_t>(want.size(), 3));
              EXPECT_EQ(kept, want);
            }
            if (!want.empty()) ++non_empty;
          }
        }
      }
    }
  }
  EXPECT_GT(non_empty, 100);
}

// Day files larger than the read-ahead's chunks, with lines across chunk
// boundaries, one line longer than a chunk and a last line without a line
// feed: every match is found.
TEST(Query, WordScanOverLargeDays) {
  TempDir dir;
  std::mt19937 rng(11);
  int64_t planted = 0;
  for (int d = 1; d <= 9; ++d) {
    std::vector<StoredNotification> day;
    // Timestamps use minute i/60%60 and second i%60, so the 1500 records of a day are distinct.
    // The filler of x characters can never form the word by accident.
    for (int i = 0; i < 1500; ++i) {
      char ts[64];
      std::snprintf(ts, sizeof ts, "2026-03-%02dT10:%02d:%02d+08:00", d, i / 60 % 60, i % 60);
      std::string content(50 + rng() % 400, 'x');
      // About one record in 40 gets the word at a random place, and planted counts each one.
      if (rng() % 40 == 0) {
        content.insert(rng() % content.size(), "needle");
        ++planted;
      }
      day.push_back(rec("mail", "t" + std::to_string(i), content, ts, "default"));
    }
    if (d == 4) {
      // A content of 300 KB followed by the word gives one line far longer than the others.
      day[700].content = std::string(300 * 1024, 'y') + "needle";
      ++planted;
    }
    std::string bytes = encodeJSONLines(day);
    if (d == 6) {
      bytes.pop_back();  // the last line has no line feed
      // 11 is the length of "content":" with its quotes. The insert puts the word at the start of
      // the last record's content, so the unterminated last line holds a match.
      if (day.back().content.find("needle") == std::string::npos) {
        bytes.insert(bytes.rfind("\"content\":\"") + 11, "needle");
        ++planted;
      }
    }
    WriteFile(dir / ("2026-03-0" + std::to_string(d) + ".jsonl"), bytes);
  }
  auto q = BuildQueryOptions("", "", "", "", "", "needle", "", "", kEveryMatch);
  ASSERT_TRUE(q.ok());
  // Each planted record matches once, so the result size must equal the number planted.
  EXPECT_EQ(static_cast<int64_t>(Query(dir.path(), *q).size()), planted);
}

// A legacy array is decoded only when its bytes may hold the word: the word
// hidden behind escapes (in a text or in a member's name), split by one, or
// standing where no searched text holds it must give what a full decode gives,
// on a scan of its own and on one that reads ahead on threads.
TEST(Query, LegacyArrayRuledOutByItsBytes) {
  const std::string ts = R"("timestamp":"2026-03-05T09:00:00Z")";
  // About 400 KB of records, the last holding `last` in its content.
  auto big = [&](const std::string& sep, const std::string& last) {
    std::string a = "[";
    for (int i = 0; i < 4000; ++i)
      a += sep + R"({"title":"t <b>","content":")" + std::string(40, 'x') + R"(",)" + ts +
           "},";
    return a + sep + R"({"content":")" + last + R"(",)" + ts + "}]";
  };
  struct Case {
    const char* name;
    std::string array;
    std::string keyword;
    std::string sender;
    size_t want;
  };
  // Each row's want is the number of matches a full decode gives. The rows show the following: a
  // member name in another case or behind an escape still counts; app names and member names are
  // not searched; invalid bytes beside the word do not stop a match. A trailing comma, a number
  // where text is expected, an unreadable timestamp or a null array each give no match.
  const std::vector<Case> cases = {
      {"plain word", R"([{"title":"a quokka","content":"c",)" + ts + "}]", "quokka", "", 1},
      {"word absent", R"([{"title":"a","content":"c",)" + ts + "}]", "quokka", "", 0},
      {"every letter escaped",
       R"([{"title":"\u0071\u0075\u006f\u006b\u006b\u0061","content":"c",)" + ts + "}]", "quokka",
       "", 1},
      {"split by one escape", R"([{"content":"quo\u006bka",)" + ts + "}]", "quokka", "", 1},
      {"escaped angle bracket", R"([{"content":"x \u003cb\u003e y",)" + ts + "}]", "<b>", "", 1},
      {"escapes of other characters", R"([{"content":"\u003cq\u003e quok ka",)" + ts + "}]",
       "quokka", "", 0},
      {"escaped member name", R"([{"con\u0074ent":"quokka",)" + ts + "}]", "quokka", "", 1},
      {"member name in other case", R"([{"CONTENT":"quokka",)" + ts + "}]", "quokka", "", 1},
      {"only in a member that is not searched", R"([{"appName":"quokka","title":"t",)" + ts + "}]",
       "quokka", "", 0},
      {"only in a member name", R"([{"quokka":"x","title":"t",)" + ts + "}]", "quokka", "", 0},
      {"surrogate pair", R"([{"content":"hi \ud83d\ude00",)" + ts + "}]", "\xF0\x9F\x98\x80", "",
       1},
      {"escaped quote", R"([{"content":"say \"hi\"",)" + ts + "}]", "\"hi\"", "", 1},
      {"laid out over lines",
       "[\n  {\n    \"content\": \"quokka\",\n    " + ts + "\n  },\n  null\n]\n", "quokka", "", 1},
      {"invalid UTF-8 beside the word", "[{\"content\":\"\xFFquokka\xFE\"," + ts + "}]", "quokka",
       "", 1},
      {"array that does not decode", R"([{"content":"quokka",)" + ts + "},]", "quokka", "", 0},
      {"a member of another type", R"([{"content":"quokka","title":5,)" + ts + "}]", "quokka", "",
       0},
      {"unreadable timestamp", R"([{"content":"quokka","timestamp":"soon"}])", "quokka", "", 0},
      {"sender behind an escape", R"([{"senderName":"\u0041nn","content":"c",)" + ts + "}]", "",
       "Ann", 1},
      {"sender and word both needed", R"([{"senderName":"Ann","content":"c",)" + ts + "}]",
       "quokka", "Ann", 0},
      {"null array", "null", "quokka", "", 0},
      // Arrays larger than the chunks the threads read them in.
      {"escaped word far in, laid out", big("\n", R"(qu\u006fkka)"), "quokka", "", 1},
      {"escaped word far in, one line", big("", R"(qu\u006fkka)"), "quokka", "", 1},
      {"no word in a large array", big("\n", "quok ka"), "quokka", "", 0},
  };
  // Day 5 is tested alone, then among eight other days that each hold one record without the word,
  // so the scan reads ahead.
  for (bool many_days : {false, true}) {
    for (const auto& c : cases) {
      TempDir dir;
      WriteFile(dir / "2026-03-05.json", c.array);
      if (many_days) {
        // Days without the word around it, enough for the threads that read ahead.
        for (int d : {1, 2, 3, 4, 6, 7, 8, 9})
          writeDay(dir, "2026-03-0" + std::to_string(d),
                   {rec("mail", "t", "c", "2026-03-0" + std::to_string(d) + "T09:00:00Z")});
      }
      auto q = BuildQueryOptions("", "", "", c.sender, "", c.keyword, "", "", kEveryMatch);
      ASSERT_TRUE(q.ok());
      std::vector<StoredNotification> want;
      // The expected records come from readDateFile and MatchesQuery, which is the full decode the
      // rule-out by bytes must agree with.
      for (const auto& r : readDateFile(dir.path(), "2026-03-05"))
        if (MatchesQuery(r, *q)) want.push_back(r);
      EXPECT_EQ(want.size(), c.want) << c.name;
      EXPECT_EQ(Query(dir.path(), *q), want) << c.name << (many_days ? " (many days)" : "");
      // A time-bounded scan reads every day and takes the same way.
      auto bounded =
          BuildQueryOptions("2026-03-01T00:00:00Z", "", "", c.sender, "", c.keyword, "", "", 1000);
      ASSERT_TRUE(bounded.ok());
      EXPECT_EQ(Query(dir.path(), *bounded), want) << c.name << " (bounded)";
    }
  }
}

// The array holds the word and the line file does not, so an empty result shows the .json file of
// that date was not read.
TEST(Query, LegacyDayBesideALineDay) {
  // With both files of a date the line file is the day, whatever the array holds.
  for (bool many_days : {false, true}) {
    TempDir dir;
    WriteFile(dir / "2026-03-05.json",
              R"([{"title":"quokka","content":"c","timestamp":"2026-03-05T09:00:00Z"}])");
    writeDay(dir, "2026-03-05", {rec("mail", "t", "c", "2026-03-05T10:00:00Z")});
    if (many_days)
      for (int d : {1, 2, 3, 4, 6, 7, 8, 9})
        writeDay(dir, "2026-03-0" + std::to_string(d),
                 {rec("mail", "t", "c", "2026-03-0" + std::to_string(d) + "T09:00:00Z")});
    auto q = BuildQueryOptions("", "", "", "", "", "quokka", "", "", kEveryMatch);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(Query(dir.path(), *q).empty());
  }
}

TEST(Query, MissingFolderAndLegacyDays) {
  TempDir dir;
  // A folder that does not exist gives an empty result, not an error.
  EXPECT_TRUE(Query(dir / "missing", QueryOptions{}).empty());
  WriteFile(dir / "2026-03-01.json",
            R"([{"appName":"a","title":"old","content":"c","timestamp":"2026-03-01T09:00:00Z"}])");
  // With only a .json file for the date, the legacy array is the day and is read.
  auto got = Query(dir.path(), QueryOptions{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "old");
}

TEST(TopCounts, RankingAndTies) {
  std::vector<StoredNotification> rs;
  // The empty label counts nothing. The counts are c=3, a=2, b=2, and the tie puts "a" before "b"
  // by label, so n=2 drops b.
  for (const char* l : {"b", "a", "b", "a", "c", "c", "c", ""}) rs.push_back(rec(l, "", "", ""));
  auto top = TopCounts(rs, AppLabel, 2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].Key, "c");
  EXPECT_EQ(top[0].Count, 3);
  EXPECT_EQ(top[1].Key, "a");
  EXPECT_EQ(top[1].Count, 2);
  EXPECT_TRUE(TopCounts(rs, AppLabel, 0).empty());
  // Each Count writes as an object with key before count, in rank order.
  EXPECT_EQ(value::Write(CountsValue(top)), R"([{"key":"c","count":3},{"key":"a","count":2}])");
}

TEST(Labels, FallbacksAndLocalTime) {
  testing::ScopedTZ tz("XST-8");
  StoredNotification r;
  r.appName = "app";
  r.title = "title";
  // Each label falls back: the app label to appName, the sender to the title, the client to
  // "legacy".
  EXPECT_EQ(AppLabel(r), "app");
  EXPECT_EQ(SenderLabel(r), "title");
  EXPECT_EQ(ClientLabelOf(r), "legacy");
  r.appDisplayName = "Display";
  r.senderName = "Sam";
  r.clientLabel = "phone";
  EXPECT_EQ(AppLabel(r), "Display");
  EXPECT_EQ(SenderLabel(r), "Sam");
  EXPECT_EQ(ClientLabelOf(r), "phone");
  // 23:30 at -08:00 is 07:30Z on the 2nd, which is 15:30 local at +08, so the date is 2026-03-02
  // and the hour is "15".
  EXPECT_EQ(TsLocalDate("2026-03-01T23:30:00-08:00"), "2026-03-02");
  EXPECT_EQ(TsLocalHour("2026-03-01T23:30:00-08:00"), "15");
  // 17:00Z is 01:00 local the next day, and the hour is zero-padded to two digits.
  EXPECT_EQ(TsLocalHour("2026-03-01T17:00:00Z"), "01");
  // A timestamp that does not parse gives an empty date or hour.
  EXPECT_EQ(TsLocalDate("2026-03-01 09:00:00Z"), "");
  EXPECT_EQ(TsLocalHour("garbage"), "");
}

TEST(StatsBoundary, DatesAndInstants) {
  testing::ScopedTZ tz("XST-8");
  // A bare date has no instant and covers the whole local day. Start is 00:00 at +08:00 and End is
  // 23:59:59.999, and LowDate and HighDate are both the date itself.
  auto b = ParseStatsBoundary("2026-03-01", "--from");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->Instant.has_value());
  Instant start, end;
  ASSERT_TRUE(ParseTime("2026-03-01T00:00:00+08:00", &start));
  ASSERT_TRUE(ParseTime("2026-03-01T23:59:59.999+08:00", &end));
  EXPECT_EQ(b->Start, start);
  EXPECT_EQ(b->End, end);
  EXPECT_EQ(b->LowDate, "2026-03-01");
  EXPECT_EQ(b->HighDate, "2026-03-01");

  // 23:30 at -08:00 is 15:30 local on the 2nd. Start is the instant itself. LowDate keeps the
  // written date and HighDate takes the local one, so both day files fall in range.
  b = ParseStatsBoundary("2026-03-01T23:30:00-08:00", "--to");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->Instant.has_value());
  EXPECT_EQ(b->Start, *b->Instant);
  EXPECT_EQ(b->LowDate, "2026-03-01");
  EXPECT_EQ(b->HighDate, "2026-03-02");

  struct Case {
    const char* text;
    const char* message;
  };
  // The same invalid day gives a date message as a date and a time message as a time. An unpadded
  // month and a time without a zone fail the form check and get the longer message that names both
  // accepted forms.
  for (const auto& c : {Case{"2026-02-30", "--from 必须是合法日期 YYYY-MM-DD"},
                        Case{"2026-02-30T09:00:00Z", "--from 不是合法时间"},
                        Case{"2026-3-1", "--from 必须是 YYYY-MM-DD 或 ISO 8601 时间，例如 "
                                         "2026-06-02 或 2026-06-02T09:00:00+08:00"},
                        Case{"2026-03-01T09:00:00", "--from 必须是 YYYY-MM-DD 或 ISO 8601 时间，"
                                                    "例如 2026-06-02 或 "
                                                    "2026-06-02T09:00:00+08:00"}}) {
    auto r = ParseStatsBoundary(c.text, "--from");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT");
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tn::notif
