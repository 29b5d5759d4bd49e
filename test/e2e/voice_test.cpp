// The voice commands over a history database the test builds itself.

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <sstream>

#include "test/support/testsupport.hpp"
#include "test/support/voice_fixture.hpp"

namespace tn::testing {
namespace {

using value::Value;

// Wall-clock milliseconds since the epoch, used to place rows relative to the default window.
int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Unix seconds of an RFC 3339 text in the +08:00 zone the tests run in.
int64_t secondsOf(const std::string& text) {
  // Only +08:00 texts are accepted. Only the first 19 characters are parsed, so fractions are
  // dropped. For example "1970-01-01T08:00:01+08:00" gives timegm 28801, minus 28800, which is 1.
  EXPECT_TRUE(text.size() > 6 && text.substr(text.size() - 6) == "+08:00") << text;
  std::tm tm{};
  EXPECT_NE(strptime(text.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
  return static_cast<int64_t>(timegm(&tm)) - 8 * 3600;
}

// Collects item ids in output order; a body without items gives an empty list.
std::vector<int64_t> idsOf(const Value& v) {
  std::vector<int64_t> out;
  const Value* items = v.Find("items");
  if (!items) return out;
  for (const auto& it : items->items()) out.push_back(it.Find("id")->AsInt());
  return out;
}

class VoiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // In POSIX TZ notation "XST-8" is 8 hours east of UTC, which matches the +08:00 offsets
    // expected in the outputs.
    h.env["TZ"] = "XST-8";
    dir = h.Profile() + "/voice";
    db = dir + "/voice.sqlite3";
  }
  // Creates both the history and usage tables; tests that need a missing database never call it.
  void Create() {
    std::filesystem::create_directories(dir);
    ExecSQL(db, std::string(kVoiceHistorySchema) + kVoiceUsageSchema);
  }
  void Insert(const VoiceRow& r) { ExecSQL(db, VoiceInsert(r)); }
  // Expects success, and on failure prints both streams to explain it.
  Value Ok(const std::vector<std::string>& args) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r.Json();
  }
  // Code and message of a failing command.
  std::string Fail(const std::vector<std::string>& args) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 1) << r.out;
    Value v = r.Json();
    const Value* e = v.Find("error");
    // Without an error envelope, returns the raw output so the comparison fails and shows it.
    if (!e) return "no envelope: " + r.out + r.err;
    return e->Find("code")->AsString() + " " + e->Find("message")->AsString();
  }

  Home h;
  std::string dir, db;
};

TEST_F(VoiceE2E, WithoutDatabase) {
  auto r = h.Run({"voice", "storage-path"});
  EXPECT_EQ(r.code, 0);
  // storage-path needs no database and only reports where it would be.
  EXPECT_EQ(r.out, "{\"database\":\"" + db + "\",\"ok\":true,\"path\":\"" + dir + "\"}\n");
  // Each reading command refuses with the same storage error carrying the database path.
  for (auto args : std::vector<std::vector<std::string>>{{"list"},
                                                         {"search", "x"},
                                                         {"show", "1"},
                                                         {"apps"},
                                                         {"+latest"},
                                                         {"+today"},
                                                         {"stats"}}) {
    args.insert(args.begin(), "voice");
    auto res = h.Run(args);
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.out,
              "{\"error\":{\"code\":\"TANDREL_VOICE_STORAGE_NOT_FOUND\",\"message\":"
              "\"未找到语音输入历史数据库\",\"path\":\"" +
                  db + "\"},\"ok\":false}\n")
        << args[1];
  }
  EXPECT_FALSE(PathExists(dir));  // nothing was created
}

TEST_F(VoiceE2E, ListDefaultWindowAllAndFilters) {
  Create();
  int64_t now = nowMs();
  const int64_t hour = 3600 * 1000;
  // The default window is the last 72 hours up to now. Row 1 at -73h falls before it, rows 2
  // (-71h) and 3 (-1h) fall inside, and row 4 at +1h falls after it, giving {3, 2} newest first.
  Insert({.id = 1, .started = now - 73 * hour, .audio = "a.wav"});
  Insert({.id = 2, .started = now - 71 * hour});
  Insert({.id = 3, .started = now - hour, .app = "Slack"});
  Insert({.id = 4, .started = now + hour});  // not yet: past the window's end
  WriteFile(dir + "/a.wav", "x");

  Value v = Ok({"voice", "list"});
  EXPECT_EQ(idsOf(v), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(v.Find("total")->AsInt(), 2);
  EXPECT_TRUE(v.Find("default_range_applied")->AsBool());
  EXPECT_EQ(
      v.Find("notice")->AsString(),
      "未提供任何筛选条件，已默认返回最近 3 天（72 小时）的语音输入历史；如需全部历史，请使用 "
      "--all。");
  std::string from = v.Find("range")->Find("from")->AsString();
  std::string to = v.Find("range")->Find("to")->AsString();
  // The window spans exactly 72 hours and ends within two minutes of now.
  EXPECT_EQ(secondsOf(to) - secondsOf(from), 72 * 3600);
  EXPECT_NEAR(static_cast<double>(secondsOf(to)), static_cast<double>(now / 1000), 120);

  // Rows 10 to 15 sit at -10h to -15h. A limit of 5 keeps the five newest in the window: 3, then
  // 10 through 13.
  for (int i = 0; i < 6; ++i) Insert({.id = 10 + i, .started = now - (10 + i) * hour});
  v = Ok({"voice", "list", "--limit", "5"});
  EXPECT_EQ(idsOf(v), (std::vector<int64_t>{3, 10, 11, 12, 13}));
  EXPECT_TRUE(v.Find("default_range_applied")->AsBool());

  auto all = h.Run({"voice", "list", "--all"});
  v = all.Json();
  // --all drops the window entirely, so the future row 4 and the old row 1 appear, newest first,
  // with null range bounds.
  EXPECT_EQ(idsOf(v), (std::vector<int64_t>{4, 3, 10, 11, 12, 13, 14, 15, 2, 1}));
  EXPECT_EQ(value::Write(*v.Find("range")), "{\"from\":null,\"to\":null}");
  EXPECT_FALSE(v.Has("default_range_applied"));
  EXPECT_FALSE(v.Has("notice"));

  // A selection filter switches the window off.
  EXPECT_EQ(idsOf(Ok({"voice", "list", "--has-audio"})), std::vector<int64_t>{1});
  // The app filter trims spaces and ignores case: " slack " matches "Slack".
  v = Ok({"voice", "list", "--app", " slack "});
  EXPECT_EQ(idsOf(v), std::vector<int64_t>{3});
  EXPECT_FALSE(v.Has("notice"));
  // A date-only --from becomes local midnight at +08:00, while --to is echoed with its own offset
  // and fraction.
  v = Ok({"voice", "list", "--from", "2000-01-01", "--to", "2000-01-02T00:00:00.5+09:00"});
  EXPECT_EQ(value::Write(*v.Find("range")),
            "{\"from\":\"2000-01-01T00:00:00+08:00\",\"to\":\"2000-01-02T00:00:00.5+09:00\"}");
  EXPECT_EQ(v.Find("total")->AsInt(), 0);
  EXPECT_EQ(value::Write(*v.Find("items")), "[]");

  // ndjson: one row per line, the window still applied, no notice.
  auto nd = h.Run({"voice", "list", "--format", "ndjson"});
  EXPECT_EQ(nd.code, 0);
  std::istringstream lines(nd.out);
  std::string line;
  std::vector<int64_t> ids;
  while (std::getline(lines, line)) {
    Value row;
    ASSERT_TRUE(value::Parse(line, &row)) << line;
    ids.push_back(row.Find("id")->AsInt());
  }
  // The default window still applies, so rows 4 and 1 are absent.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 10, 11, 12, 13, 14, 15, 2}));
  // With no matching rows, ndjson prints nothing at all.
  EXPECT_EQ(h.Run({"voice", "list", "--app", "nobody", "--format", "ndjson"}).out, "");
}

TEST_F(VoiceE2E, ArgumentErrorsComeFirst) {
  // No database at all: argument errors are reported before it is looked for.
  const std::string bad = "TANDREL_INVALID_ARGUMENT ";
  // 08:00Z is the same instant as 16:00+08:00, and an equal pair is refused just like a reversed
  // one.
  EXPECT_EQ(Fail({"voice", "list", "--from", "2026-03-01T08:00:00Z", "--to",
                  "2026-03-01T16:00:00+08:00"}),
            bad + "--from 必须早于 --to");
  EXPECT_EQ(Fail({"voice", "list", "--limit", "0"}), bad + "--limit 必须是大于 0 的整数");
  EXPECT_EQ(Fail({"voice", "search", "x", "--limit", "-1"}), bad + "--limit 必须是大于 0 的整数");
  EXPECT_EQ(Fail({"voice", "list", "--from", "2026-03-01 08:00"}),
            bad + "--from 必须是带时区的 ISO 8601 时间或 YYYY-MM-DD（收到 \"2026-03-01 08:00\"）");
  // 2026-02-30 is not a real date, so it is refused despite its valid shape.
  EXPECT_EQ(Fail({"voice", "apps", "--to", "2026-02-30"}),
            bad + "--to 必须是带时区的 ISO 8601 时间或 YYYY-MM-DD（收到 \"2026-02-30\"）");
  EXPECT_EQ(Fail({"voice", "apps", "--from", "2026-03-02", "--to", "2026-03-01"}),
            bad + "--from 必须早于 --to");
  // The blank keyword is reported before the bad --from.
  EXPECT_EQ(Fail({"voice", "search", "  ", "--from", "nonsense"}), bad + "搜索关键词不能为空");
  // Zero, non-digits, an explicit sign, a fraction and a value beyond int64 all get the same
  // message.
  for (const char* id : {"0", "abc", "+0", "1.5", "99999999999999999999"})
    EXPECT_EQ(Fail({"voice", "show", id}), bad + "语音输入历史 ID 必须是大于 0 的整数") << id;
  // "--" lets "-3" reach the handler as the id instead of being read as an option.
  EXPECT_EQ(Fail({"voice", "show", "--", "-3"}), bad + "语音输入历史 ID 必须是大于 0 的整数");
  EXPECT_EQ(Fail({"voice", "stats", "--from", "2026-03-01", "--to", "2026-03-01"}),
            bad + "--from 必须早于 --to");
  EXPECT_EQ(Fail({"voice", "stats", "--to", "2026-3-1"}),
            bad + "--to 必须是 YYYY-MM-DD（收到 \"2026-3-1\"）");

  // The parser refuses before any handler runs.
  auto r = h.Run({"voice", "list", "--limit", "abc"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error:"), std::string::npos);
  EXPECT_EQ(h.Run({"voice", "show"}).code, 1);
  EXPECT_EQ(h.Run({"voice", "search", "a", "b"}).out, "");
}

TEST_F(VoiceE2E, SearchShowLatestAppsToday) {
  Create();
  // An empty history yields voice: null with success, not a not-found error.
  EXPECT_EQ(h.Run({"voice", "+latest"}).out, "{\"ok\":true,\"voice\":null}\n");

  int64_t now = nowMs();
  Insert({.id = 1,
          .started = 1000,
          .offset_min = 480,
          .app = "WeChat",
          .text = "会议 100% 确认",
          .title = "Chat <1>",
          .language = "zh"});
  Insert({.id = 2, .started = 2000, .app = "wechat", .text = "100 percent _x_"});
  Insert({.id = 3, .started = now, .app = "Notes", .text = "today's note"});

  // The id is accepted with surrounding spaces. ended_at is started plus 1200 ms: 1000 + 1200 =
  // 2200 ms, shown as 08:00:02.2+08:00.
  auto r = h.Run({"voice", "show", " 1 "});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"voice\":{\"app_name\":\"WeChat\",\"audio_path\":null,\"char_count\":18,"
            "\"duration_ms\":1200,\"ended_at\":\"1970-01-01T08:00:02.2+08:00\",\"has_audio\":false,"
            "\"id\":1,\"language\":\"zh\",\"platform\":\"macos\",\"result_status\":\"inserted\","
            "\"started_at\":\"1970-01-01T08:00:01+08:00\",\"text\":\"会议 100% 确认\","
            "\"timezone_offset_min\":480,\"window_title\":\"Chat <1>\"}}\n");
  EXPECT_EQ(Fail({"voice", "show", "42"}), "TANDREL_NOT_FOUND 语音输入历史不存在：42");

  Value v = Ok({"voice", "search", " 会议 "});
  EXPECT_EQ(v.Find("keyword")->AsString(), "会议");
  EXPECT_EQ(idsOf(v), std::vector<int64_t>{1});
  EXPECT_EQ(value::Write(*v.Find("range")), "{\"from\":null,\"to\":null}");
  // % and _ are matched literally rather than as wildcards, so "%" hits only row 1 and "_x" only
  // row 2; a quote in "'s" matches row 3.
  EXPECT_EQ(idsOf(Ok({"voice", "search", "%"})), std::vector<int64_t>{1});
  EXPECT_EQ(idsOf(Ok({"voice", "search", "_x"})), std::vector<int64_t>{2});
  EXPECT_EQ(idsOf(Ok({"voice", "search", "'s"})), std::vector<int64_t>{3});
  // Both the keyword and the app filter ignore case.
  EXPECT_EQ(idsOf(Ok({"voice", "search", "PERCENT", "--app", "WECHAT"})), std::vector<int64_t>{2});
  // Search looks only at the text, so an app name finds nothing.
  EXPECT_EQ(idsOf(Ok({"voice", "search", "wechat"})), std::vector<int64_t>{});  // text only

  v = Ok({"voice", "+latest"});
  EXPECT_EQ(v.Find("voice")->Find("id")->AsInt(), 3);

  r = h.Run({"voice", "apps"});
  // The apps array must be the first key of the output.
  EXPECT_EQ(r.out.substr(0, r.out.find("\"apps\":[") + 8), "{\"apps\":[");
  v = r.Json();
  EXPECT_EQ(v.Find("total")->AsInt(), 2);
  // "WeChat" and "wechat" are counted as one app with 2 rows, listed as "wechat", and latest_at is
  // given in UTC form.
  EXPECT_EQ(value::Write(v.Find("apps")->items()[1]),
            "{\"app_name\":\"wechat\",\"history_count\":2,\"latest_at\":\"1970-01-01T00:00:02Z\"}");
  EXPECT_EQ(h.Run({"voice", "apps", "--format", "ndjson"}).out.find("{\"app_name\":\"Notes\""), 0u);

  // +today runs from local midnight for 24 hours; only row 3, stamped now, falls inside.
  v = Ok({"voice", "+today", "--app", "NOTES"});
  EXPECT_EQ(idsOf(v), std::vector<int64_t>{3});
  std::string date = v.Find("date")->AsString();
  EXPECT_EQ(value::Write(*v.Find("range")), "{\"from\":\"" + date + "T00:00:00+08:00\",\"to\":\"" +
                                                v.Find("range")->Find("to")->AsString() + "\"}");
  EXPECT_EQ(
      secondsOf(v.Find("range")->Find("to")->AsString()) - secondsOf(date + "T00:00:00+08:00"),
      86400);
  // The WeChat rows date from 1970, so none of them is today.
  EXPECT_EQ(idsOf(Ok({"voice", "+today", "--app", "WeChat"})), std::vector<int64_t>{});
}

TEST_F(VoiceE2E, Stats) {
  Create();
  // With an empty usage table, stats still succeeds, with an empty daily list and zero totals.
  auto r = h.Run({"voice", "stats"});
  EXPECT_EQ(r.out,
            "{\"daily\":[],\"ok\":true,\"range\":{\"from\":null,\"to\":null},"
            "\"scope\":\"all_successful_voice_inputs\",\"total\":{\"successful_count\":0,"
            "\"duration_ms\":0,\"char_count\":0}}\n");
  // The columns are inferred from the output: local date, count, duration, characters and
  // updated_at in ms (0 and 1500).
  ExecSQL(db,
          "INSERT INTO agent_voice_usage_daily_v1 VALUES ('2026-02-28', 4, 4000, 40, 0),"
          "('2026-03-01', 2, 2000, 20, 1500);");
  // daily lists newest first, and the totals sum both days: 4+2=6, 4000+2000=6000, 40+20=60. Even
  // with ndjson the whole result is a single object.
  r = h.Run({"voice", "stats", "--to", "2026-03-02", "--format", "ndjson"});
  EXPECT_EQ(r.out,
            "{\"daily\":[{\"char_count\":20,\"duration_ms\":2000,\"local_date\":\"2026-03-01\","
            "\"successful_count\":2,\"updated_at\":\"1970-01-01T08:00:01.5+08:00\"},"
            "{\"char_count\":40,\"duration_ms\":4000,\"local_date\":\"2026-02-28\","
            "\"successful_count\":4,\"updated_at\":\"1970-01-01T08:00:00+08:00\"}],\"ok\":true,"
            "\"range\":{\"from\":null,\"to\":\"2026-03-02\"},"
            "\"scope\":\"all_successful_voice_inputs\",\"total\":{\"successful_count\":6,"
            "\"duration_ms\":6000,\"char_count\":60}}\n");
  // The --from value is trimmed, and starting at 2026-03-01 keeps only that day's 2.
  EXPECT_EQ(Ok({"voice", "stats", "--from", " 2026-03-01 "})
                .Find("total")
                ->Find("successful_count")
                ->AsInt(),
            2);

  // Rebuilt with only the history table, stats is refused while list still works.
  std::filesystem::remove(db);
  ExecSQL(db, kVoiceHistorySchema);
  EXPECT_EQ(Fail({"voice", "stats"}),
            "TANDREL_VOICE_SCHEMA_UNSUPPORTED 语音输入数据库缺少用量统计表");
  // The other commands need the history table only.
  EXPECT_EQ(h.Run({"voice", "list", "--all"}).code, 0);
}

TEST_F(VoiceE2E, SchemaAndOddRootPath) {
  std::filesystem::create_directories(dir);
  // A table with only an id column is refused, listing 13 missing columns and the table's name.
  ExecSQL(db, "CREATE TABLE agent_voice_history_v1 (id INTEGER);");
  auto r = h.Run({"voice", "+latest"});
  EXPECT_EQ(r.code, 1);
  Value e = *r.Json().Find("error");
  EXPECT_EQ(e.Find("code")->AsString(), "TANDREL_VOICE_SCHEMA_UNSUPPORTED");
  EXPECT_EQ(e.Find("missing_columns")->size(), 13u);
  EXPECT_EQ(e.Find("object")->AsString(), "agent_voice_history_v1");

  // A root folder whose name holds URI syntax still names the right file.
  TempDir t;
  // The root name holds ?, # and % along with a space; the database under it must still be found
  // and row 9 listed.
  std::string root = t / "r?o#o%t 2%3F";
  std::string odd = root + "/profiles/default/voice";
  std::filesystem::create_directories(odd);
  ExecSQL(odd + "/voice.sqlite3",
          std::string(kVoiceHistorySchema) + VoiceInsert({.id = 9, .text = "odd"}));
  r = h.Run({"voice", "list", "--all"}, {{"TANDREL_HOME", root}});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(idsOf(r.Json()), std::vector<int64_t>{9});
}

}  // namespace
}  // namespace tn::testing
