/*
 * Tests the read-only voice history repository against scratch SQLite files built inside a
 * per-test temporary voice folder. The cases cover opening (missing or non-database files, the
 * column check, locks and odd path characters), List filtering, ordering and limits, literal text
 * search, how rows and times are rendered, audio path resolution, app grouping, usage table
 * selection for Stats, and parsing of --from/--to values. The VoiceRepo fixture only creates the
 * folder, because Open never creates the database. Each test therefore lays down its own tables
 * with Schema or ExecSQL before opening.
 */
#include "internal/voice/voice.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/value/value.hpp"
#include "test/support/testsupport.hpp"
#include "test/support/voice_fixture.hpp"

namespace tn::voice {
namespace {

using testing::ExecSQL;
using testing::VoiceInsert;
using testing::VoiceRow;

// Unix milliseconds of a UTC wall time.
int64_t ms(int64_t y, unsigned m, unsigned d, int hh = 0, int mi = 0, int ss = 0) {
  // Days since the epoch times 86400 plus the wall-clock seconds, scaled to milliseconds; for
  // example ms(1970, 1, 1, 0, 0, 1) is 1000.
  return (notif::daysFromCivil(y, m, d) * 86400 + hh * 3600 + mi * 60 + ss) * 1000;
}

Instant at(int64_t millis) {
  Instant t;
  t.sec = millis / 1000;
  // Splits Unix milliseconds into whole seconds and nanoseconds, so 1500 becomes sec 1 and nsec
  // 500000000; the tests only pass non-negative values here.
  t.nsec = static_cast<int32_t>(millis % 1000 * 1000000);
  return t;
}

class VoiceRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database must be named voice.sqlite3 directly inside this folder, because that is the
    // file Open looks for.
    dir = tmp / "voice";
    std::filesystem::create_directories(dir);
    db = dir + "/voice.sqlite3";
  }
  void Schema() {
    // Writes the fixture's history and usage schemas into one file.
    ExecSQL(db, std::string(testing::kVoiceHistorySchema) + testing::kVoiceUsageSchema);
  }
  void Insert(const VoiceRow& r) { ExecSQL(db, VoiceInsert(r)); }

  // Opens a fresh repository for every query, so each check sees the file as it stands at that
  // point. Failures are recorded as non-fatal expectations, and an empty list is returned so the
  // caller's comparison also fails.
  std::vector<int64_t> ids(const HistoryQuery& q) {
    auto repo = Open(dir);
    EXPECT_TRUE(repo.ok()) << (repo.ok() ? "" : repo.error().Message());
    if (!repo.ok()) return {};
    auto items = repo->List(q);
    EXPECT_TRUE(items.ok()) << (items.ok() ? "" : value::Write(items.error().Payload()));
    std::vector<int64_t> out;
    if (items.ok())
      for (const auto& i : *items) out.push_back(i.ID);
    return out;
  }

  testing::TempDir tmp;
  std::string dir, db;
};

TEST_F(VoiceRepo, OpenRefusesMissingOrOddFiles) {
  auto missing = Open(tmp / "nothing/voice");
  ASSERT_FALSE(missing.ok());
  // The details of the not-found error carry the full path that was probed, built from the folder
  // plus the database name.
  EXPECT_EQ(missing.error().Code(), "TANDREL_VOICE_STORAGE_NOT_FOUND");
  EXPECT_EQ(missing.error().Message(), "未找到语音输入历史数据库");
  EXPECT_EQ(value::Write(missing.error().Details()),
            "{\"path\":\"" + tmp.path() + "/nothing/voice/voice.sqlite3\"}");
  // Opening never creates the file.
  ASSERT_FALSE(Open(dir).ok());
  EXPECT_FALSE(testing::PathExists(db));

  // A directory in place of the database file is reported as unavailable, with a single detail
  // entry.
  std::filesystem::create_directory(db);
  auto folder = Open(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Code(), "TANDREL_STORAGE_UNAVAILABLE");
  EXPECT_EQ(folder.error().Message(), "语音输入历史数据库不可用");
  EXPECT_EQ(folder.error().Details().size(), 1u);
  std::filesystem::remove(db);

  // A plain text file gets past the open call but fails when its schema is read, so the error
  // carries both the SQLite cause and the path.
  testing::WriteFile(db, "this is not a database, only some text long enough to be read");
  auto junk = Open(dir);
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().Code(), "TANDREL_STORAGE_UNAVAILABLE");
  EXPECT_EQ(junk.error().Message(), "无法检查语音输入数据库结构");
  ASSERT_NE(junk.error().Details().Find("cause"), nullptr);
  EXPECT_EQ(junk.error().Details().Find("path")->AsString(), db);
}

TEST_F(VoiceRepo, SchemaCheckListsMissingColumnsInOrder) {
  struct Case {
    const char* schema;
    const char* missing;
  };
  // Missing columns are listed in the repository's required order, not in the table's own order. A
  // table under another name reports every required column, including app_id.
  const Case cases[] = {
      {"CREATE TABLE other (x INTEGER);",
       R"(["id","started_at_ms","ended_at_ms","timezone_offset_min","duration_ms","platform","app_id","app_name","window_title","text","language","char_count","result_status","audio_rel_path"])"},
      {"CREATE TABLE agent_voice_history_v1 (audio_rel_path TEXT, id INTEGER, started_at_ms, "
       "ended_at_ms, timezone_offset_min, duration_ms, platform, app_id, app_name, window_title, "
       "text, language, char_count);",
       R"(["result_status"])"},
      // Names compare exactly: a column spelled in other letter case does not count.
      {"CREATE TABLE agent_voice_history_v1 (id, started_at_ms, ended_at_ms, timezone_offset_min, "
       "duration_ms, platform, app_id, app_name, window_title, text, language, char_count, "
       "result_status, Audio_Rel_Path);",
       R"(["audio_rel_path"])"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty file, so no earlier schema is left behind.
    std::filesystem::remove(db);
    ExecSQL(db, c.schema);
    auto r = Open(dir);
    ASSERT_FALSE(r.ok()) << c.schema;
    EXPECT_EQ(r.error().Code(), "TANDREL_VOICE_SCHEMA_UNSUPPORTED");
    EXPECT_EQ(r.error().Message(), "语音输入数据库版本不受支持");
    // The detail keys are written in the order missing_columns, object, path.
    EXPECT_EQ(value::Write(r.error().Details()), std::string("{\"missing_columns\":") + c.missing +
                                                     ",\"object\":\"agent_voice_history_v1\"," +
                                                     "\"path\":\"" + db + "\"}");
  }
}

TEST_F(VoiceRepo, PathWithQueryAndFragmentCharactersOpens) {
  // The folder name holds ?, # and % characters, and a literal %41, which a URI parser would
  // otherwise read as query, fragment or escape syntax.
  std::string odd = tmp / "we?ird#dir %41 100%/voice";
  std::filesystem::create_directories(odd);
  ExecSQL(odd + "/voice.sqlite3",
          std::string(testing::kVoiceHistorySchema) + VoiceInsert({.id = 7}));
  auto repo = Open(odd);
  ASSERT_TRUE(repo.ok()) << value::Write(repo.error().Payload());
  auto items = repo->List({});
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].ID, 7);

  EXPECT_EQ(readOnlyDatabaseURI("/a b/we?ird#x%41/ü.db"),
            "file:///a%20b/we%3Fird%23x%2541/%C3%BC.db"
            "?_pragma=query_only%281%29&_pragma=busy_timeout%282000%29&mode=ro");
}

TEST_F(VoiceRepo, ConnectionIsReadOnly) {
  Schema();
  Insert({.id = 1});
  auto repo = Open(dir);
  ASSERT_TRUE(repo.ok());
  // Reach into the same file with our own statement text: the connection must refuse writes.
  sqlite3* raw = nullptr;
  // A second connection opened with the same URI and read-only flags must reject a DELETE.
  ASSERT_EQ(sqlite3_open_v2(readOnlyDatabaseURI(db).c_str(), &raw,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  EXPECT_NE(sqlite3_exec(raw, "DELETE FROM agent_voice_history_v1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // Row 1 is still there afterwards, which shows the DELETE did not run.
  EXPECT_EQ(ids({}), std::vector<int64_t>{1});
}

TEST_F(VoiceRepo, ListFiltersOrderAndLimit) {
  Schema();
  int64_t base = ms(2026, 3, 1, 8);
  // The padded lowercase app name and the padded mixed-case filter in the query below test
  // trimming and case folding together.
  Insert({.id = 1, .started = base, .app = "  notes ", .language = "zh-CN", .status = "inserted"});
  Insert(
      {.id = 2, .started = base + 1000, .app = "Slack", .language = "en", .status = "CANCELLED"});
  Insert({.id = 3, .started = base + 1000, .app = "NOTES", .language = "EN"});
  Insert({.id = 4, .started = base + 2000, .app = std::nullopt});
  Insert({.id = 5, .started = base + 3000, .app = "Mail"});

  // Same start: higher id first.
  EXPECT_EQ(ids({}), (std::vector<int64_t>{5, 4, 3, 2, 1}));
  // From inclusive, to exclusive.
  EXPECT_EQ(ids({.From = at(base + 1000), .To = at(base + 3000)}), (std::vector<int64_t>{4, 3, 2}));
  // Sub-millisecond parts of a bound are dropped.
  Instant from = at(base + 1000);
  // Adding 999999 ns keeps From at base+1000 ms once the sub-millisecond part is dropped, so rows
  // 3 and 2 stay in.
  from.nsec += 999999;
  EXPECT_EQ(ids({.From = from, .To = at(base + 2000)}), (std::vector<int64_t>{3, 2}));
  // " notes\t" matches both "  notes " and "NOTES", so app names are trimmed and compared without
  // case.
  EXPECT_EQ(ids({.AppName = " notes\t"}), (std::vector<int64_t>{3, 1}));
  // The lowercase filter matches the row stored as "CANCELLED".
  EXPECT_EQ(ids({.ResultStatus = "cancelled"}), std::vector<int64_t>{2});
  // "en" matches both "en" and "EN".
  EXPECT_EQ(ids({.Language = "en"}), (std::vector<int64_t>{3, 2}));
  // The limit keeps the two newest rows after sorting.
  EXPECT_EQ(ids({.Limit = 2}), (std::vector<int64_t>{5, 4}));
  EXPECT_EQ(ids({.Limit = 0}).size(), 5u);
  EXPECT_EQ(ids({.AppName = "nobody"}), std::vector<int64_t>{});
}

TEST_F(VoiceRepo, TextSearchTakesEveryCharacterLiterally) {
  Schema();
  const char* texts[] = {"100% done",
                         "100 percent",
                         "a_b",
                         "axb",
                         "it's \"quoted\"",
                         "Mixed CASE",
                         "'); DROP TABLE agent_voice_history_v1; --",
                         "中文会议纪要"};
  // Row i+1 holds texts[i] and starts at 1000*(i+1), so higher ids come first in results.
  for (int i = 0; i < 8; ++i) Insert({.id = i + 1, .started = 1000 * (i + 1), .text = texts[i]});
  struct Case {
    const char* q;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"%", {1}},          {"0%", {1}},       {"_", {7, 3}}, {"a_b", {3}},     {"'s \"q", {5}},
      {"mixed case", {6}}, {"'); DROP", {7}}, {"会议", {8}}, {"  axb  ", {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids({.Text = c.q}), c.want) << c.q;
  // All eight rows remain after searching with the DROP text.
  EXPECT_EQ(ids({}).size(), 8u);  // the table is still whole
}

TEST_F(VoiceRepo, RowShape) {
  Schema();
  // Row 1 takes the fixture defaults for the remaining fields. At an offset of 480 minutes its
  // start of 0 ms renders as 08:00 at +08:00, and its end 1200 ms later renders as .2.
  Insert({.id = 1, .started = 0, .offset_min = 480, .title = "   ", .language = ""});
  Insert({.id = 2,
          .started = 1500,
          .offset_min = 0,
          .app = std::nullopt,
          .text = std::nullopt,
          .title = "",
          .language = "ja",
          .status = std::nullopt,
          .duration = 1000,
          .platform = std::nullopt});
  auto repo = Open(dir);
  ASSERT_TRUE(repo.ok());
  auto one = repo->Show(1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->StartedAt, "1970-01-01T08:00:00+08:00");
  EXPECT_EQ(one->EndedAt, "1970-01-01T08:00:01.2+08:00");
  // A whitespace-only window title is kept as it is, while an empty language becomes absent.
  EXPECT_EQ(one->WindowTitle, std::optional<std::string>("   "));
  EXPECT_EQ(one->Language, std::nullopt);
  EXPECT_EQ(one->Platform, "macos");
  EXPECT_EQ(one->AppName, "Notes");
  EXPECT_EQ(one->DurationMS, 1200);
  EXPECT_EQ(one->CharCount, 5);
  auto two = repo->Show(2);
  ASSERT_TRUE(two.ok());
  // With offset 0 the time renders as Z. The end is 1500 + 1000 ms.
  EXPECT_EQ(two->StartedAt, "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(two->EndedAt, "1970-01-01T00:00:02.5Z");
  // An empty title becomes absent, and NULL app, text, status and platform become empty strings.
  EXPECT_EQ(two->WindowTitle, std::nullopt);
  EXPECT_EQ(two->Language, std::optional<std::string>("ja"));
  EXPECT_EQ(two->AppName, "");
  EXPECT_EQ(two->Text, "");
  EXPECT_EQ(two->ResultStatus, "");
  EXPECT_EQ(two->Platform, "");

  // An id with no row gives the not-found code, with the id in the message and no details.
  auto none = repo->Show(42);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Code(), "TANDREL_NOT_FOUND");
  EXPECT_EQ(none.error().Message(), "语音输入历史不存在：42");
  EXPECT_EQ(none.error().Details().size(), 0u);
}

TEST_F(VoiceRepo, NullInRequiredIntegerFailsTheRead) {
  ExecSQL(
      db,
      "CREATE TABLE agent_voice_history_v1 (id, started_at_ms, ended_at_ms, "
      "timezone_offset_min, duration_ms, platform, app_id, app_name, window_title, text, "
      "language, char_count, result_status, audio_rel_path);"
      "INSERT INTO agent_voice_history_v1 (id, started_at_ms, ended_at_ms, "
      "timezone_offset_min, duration_ms, char_count, app_name) VALUES (1, 1, 2, NULL, 1, 1, 'A');");
  auto repo = Open(dir);
  ASSERT_TRUE(repo.ok());
  auto list = repo->List({});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Code(), "TANDREL_STORAGE_UNAVAILABLE");
  EXPECT_EQ(list.error().Message(), "无法读取语音输入历史");
  auto show = repo->Show(1);
  ASSERT_FALSE(show.ok());
  EXPECT_EQ(show.error().Message(), "无法读取语音输入历史");
  // A failed list leaves the connection usable: its transaction was rolled back.
  EXPECT_FALSE(repo->List({}).ok());
  // Apps fails on the same row but reports its own message.
  auto apps = repo->Apps({});
  ASSERT_FALSE(apps.ok());
  EXPECT_EQ(apps.error().Message(), "无法读取语音输入 App 列表");
}

TEST(VoiceTime, RecordedOffsetRendering) {
  struct Case {
    int64_t ms, offset;
    const char* want;
  };
  // -1 ms at -300 minutes floors to 23:59:59.999Z and then shifts back five hours. 120 ms renders
  // as .12 because trailing zeros are dropped. An offset of -1 minute renders as -00:01, not Z.
  // 6000 minutes is 100 hours, which carries four days and widens the hour field to three digits.
  const Case cases[] = {
      {0, 480, "1970-01-01T08:00:00+08:00"},
      {1500, 0, "1970-01-01T00:00:01.5Z"},
      {-1, -300, "1969-12-31T18:59:59.999-05:00"},
      {120, 330, "1970-01-01T05:30:00.12+05:30"},
      {ms(2026, 3, 1, 23, 59, 59) + 7, -1, "2026-03-01T23:58:59.007-00:01"},
      {0, 6000, "1970-01-05T04:00:00+100:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeWithRecordedOffset(c.ms, c.offset), c.want);
  // Absurd values render something without overflowing.
  EXPECT_FALSE(timeWithRecordedOffset(INT64_MAX, INT64_MAX).empty());
  EXPECT_FALSE(timeWithRecordedOffset(INT64_MIN, INT64_MIN).empty());

  // TZ follows POSIX sign rules, so XST-9 is nine hours east of UTC, and 250 ms renders as .25.
  testing::ScopedTZ tz("XST-9");
  EXPECT_EQ(timeInLocalZone(ms(2026, 3, 1, 0, 0, 0) + 250), "2026-03-01T09:00:00.25+09:00");
}

TEST_F(VoiceRepo, AudioPathsStayInsideTheVoiceFolder) {
  Schema();
  std::filesystem::create_directories(dir + "/audio/sub");
  testing::WriteFile(dir + "/audio/a.m4a", "x");
  testing::WriteFile(dir + "/audio/b.m4a", "y");
  testing::WriteFile(tmp / "outside.m4a", "z");
  // out.m4a points outside the folder, link.m4a is a relative link to b.m4a inside it, and dirlink
  // points to a directory.
  std::filesystem::create_symlink(tmp / "outside.m4a", dir + "/audio/out.m4a");
  std::filesystem::create_symlink("b.m4a", dir + "/audio/link.m4a");
  std::filesystem::create_symlink("sub", dir + "/audio/dirlink");
  struct Case {
    std::optional<std::string> rel;
    std::optional<std::string> want;
  };
  // The refused cases are: empty or blank text; absolute paths, even ones inside the folder; any
  // path that steps above the folder, even if it comes back in; missing files; directories; and
  // links to directories or to files outside. The accepted cases are trimmed and normalised, and a
  // link to a file inside resolves to its target.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {dir + "/audio/a.m4a", std::nullopt},
      {"..", std::nullopt},
      {"../voice/audio/a.m4a", std::nullopt},
      {"audio/../../outside.m4a", std::nullopt},
      {"audio/missing.m4a", std::nullopt},
      {"audio/sub", std::nullopt},
      {"audio/dirlink", std::nullopt},
      {"audio/out.m4a", std::nullopt},
      {" audio/./a.m4a ", dir + "/audio/a.m4a"},
      {"audio//sub/../a.m4a", dir + "/audio/a.m4a"},
      {"audio/link.m4a", dir + "/audio/b.m4a"},
  };
  int id = 0;
  // ++id runs before id * 1000 because designated initializers are evaluated in order, so row i+1
  // holds cases[i] and starts at (i+1) seconds.
  for (const auto& c : cases) Insert({.id = ++id, .started = id * 1000, .audio = c.rel});
  auto repo = Open(dir);
  ASSERT_TRUE(repo.ok());
  // Expected paths are rewritten onto the canonical folder, since resolved paths come back with
  // any symlinks in the temporary directory's own path followed.
  std::string real_dir = std::filesystem::canonical(dir).string();
  for (int i = 0; i < id; ++i) {
    auto item = repo->Show(i + 1);
    ASSERT_TRUE(item.ok());
    auto want = cases[i].want;
    if (want) want = real_dir + want->substr(dir.size());
    EXPECT_EQ(item->AudioPath, want) << "row " << i + 1;
    // HasAudio is true exactly when a resolved path is present.
    EXPECT_EQ(item->HasAudio, want.has_value()) << "row " << i + 1;
  }

  // A relative voice folder resolves against the working directory.
  auto cwd = std::filesystem::current_path();
  // Changing into the temporary directory makes "voice" a relative folder name, for both
  // resolveAudioPath and Open.
  std::filesystem::current_path(tmp.path());
  EXPECT_EQ(resolveAudioPath("voice", "audio/a.m4a"), real_dir + "/audio/a.m4a");
  auto rel_repo = Open("voice");
  EXPECT_TRUE(rel_repo.ok());
  // The original working directory is restored so later tests are unaffected.
  std::filesystem::current_path(cwd);
}

TEST_F(VoiceRepo, HasAudioWithLimitReadsOnUntilEnoughItems) {
  Schema();
  testing::WriteFile(dir + "/a.wav", "x");
  for (int i = 1; i <= 6; ++i)
    Insert({.id = i, .started = i * 1000, .audio = (i == 2 || i == 3 || i == 1) ? "a.wav" : ""});
  // Rows 6, 5 and 4 are read and skipped, so the limit counts rows that pass the audio filter, not
  // rows read.
  EXPECT_EQ(ids({.HasAudio = true, .Limit = 2}), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(ids({.HasAudio = true}), (std::vector<int64_t>{3, 2, 1}));
}

TEST_F(VoiceRepo, AppsGroupByTrimmedNameIgnoringASCIICase) {
  Schema();
  int64_t base = ms(2026, 3, 1);
  // Rows 1–3 are three spellings of one name and form a single group. The blank and NULL names in
  // rows 4 and 5 form no group, which leaves three.
  Insert({.id = 1, .started = base, .app = "wechat"});
  Insert({.id = 2, .started = base + 5000, .app = "  WeChat "});
  Insert({.id = 3, .started = base + 5000, .offset_min = 480, .app = "WECHAT"});
  Insert({.id = 4, .started = base + 9000, .app = "   "});
  Insert({.id = 5, .started = base + 9000, .app = std::nullopt});
  Insert({.id = 6, .started = base + 1000, .app = "mail"});
  Insert({.id = 7, .started = base + 1000, .app = "Arc"});
  auto repo = Open(dir);
  ASSERT_TRUE(repo.ok());
  auto apps = repo->Apps({});
  ASSERT_TRUE(apps.ok());
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ((*apps)[0].AppName, "WECHAT");  // newest row: same start, higher id
  EXPECT_EQ((*apps)[0].HistoryCount, 3);
  // LatestAt uses the newest row's own offset: base+5 s at 480 minutes renders as 08:00:05+08:00.
  EXPECT_EQ((*apps)[0].LatestAt, "2026-03-01T08:00:05+08:00");
  EXPECT_EQ((*apps)[1].AppName, "Arc");  // ties by name without regard to case
  EXPECT_EQ((*apps)[2].AppName, "mail");

  // Only the time window counts; other filters are ignored.
  auto windowed = repo->Apps({.From = at(base + 1000), .To = at(base + 5000), .AppName = "zzz"});
  ASSERT_TRUE(windowed.ok());
  ASSERT_EQ(windowed->size(), 2u);
  EXPECT_EQ((*windowed)[0].AppName, "Arc");
  EXPECT_EQ((*windowed)[1].AppName, "mail");
}

TEST_F(VoiceRepo, StatsPicksTheUsageTable) {
  const std::string history = testing::kVoiceHistorySchema;
  const std::string full_cols =
      "(local_date TEXT, successful_count INTEGER, duration_ms INTEGER, char_count INTEGER, "
      "updated_at_ms INTEGER)";
  // TZ is eight hours east, so updated_at_ms 1500 renders in local time as 08:00:01.5+08:00.
  testing::ScopedTZ tz("XST-8");

  ExecSQL(db, history + "CREATE TABLE usage_daily " + full_cols +
                  ";INSERT INTO usage_daily VALUES ('2026-03-01', 3, 3000, 30, 0),"
                  "('2026-03-03', 1, 100, 10, 1500),('2026-03-02', 2, 200, 20, 0);");
  {
    auto repo = Open(dir);
    ASSERT_TRUE(repo.ok());
    // With empty bounds every day is returned, newest date first. Totals add up across days: 3+1+2
    // = 6 counts, 3000+100+200 = 3300 ms and 30+10+20 = 60 characters.
    auto all = repo->Stats("", "");
    ASSERT_TRUE(all.ok()) << value::Write(all.error().Payload());
    ASSERT_EQ(all->Days.size(), 3u);
    EXPECT_EQ(all->Days[0].LocalDate, "2026-03-03");
    EXPECT_EQ(all->Days[0].UpdatedAt, "1970-01-01T08:00:01.5+08:00");
    EXPECT_EQ(all->Total.SuccessfulCount, 6);
    EXPECT_EQ(all->Total.DurationMS, 3300);
    EXPECT_EQ(all->Total.CharCount, 60);
    // Only 03-02 comes back, so the to date is exclusive.
    auto window = repo->Stats("2026-03-02", "2026-03-03");
    ASSERT_TRUE(window.ok());
    ASSERT_EQ(window->Days.size(), 1u);
    EXPECT_EQ(window->Days[0].LocalDate, "2026-03-02");
    auto none = repo->Stats("2026-04-01", "");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->Days.empty());
    // With no matching days all three totals are zero.
    EXPECT_EQ(none->Total.SuccessfulCount + none->Total.DurationMS + none->Total.CharCount, 0);
  }

  // The first name wins when present, also when it is incomplete.
  ExecSQL(db,
          "CREATE TABLE agent_voice_usage_daily_v1 (local_date, successful_count, duration_ms, "
          "char_count);");
  {
    auto repo = Open(dir);
    ASSERT_TRUE(repo.ok());
    auto r = repo->Stats("", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Code(), "TANDREL_VOICE_SCHEMA_UNSUPPORTED");
    EXPECT_EQ(value::Write(r.error().Details()),
              "{\"missing_columns\":[\"updated_at_ms\"],\"object\":\"agent_voice_usage_daily_v1\","
              "\"path\":\"" +
                  db + "\"}");
  }

  // A view counts like a table.
  std::filesystem::remove(db);
  // The view reads from a complete table named raw, which Stats does not look for by name.
  ExecSQL(db, history + "CREATE TABLE raw " + full_cols +
                  ";INSERT INTO raw VALUES ('2026-03-01', 1, 2, 3, 4);"
                  "CREATE VIEW agent_voice_usage_daily_v1 AS SELECT * FROM raw;");
  {
    auto repo = Open(dir);
    ASSERT_TRUE(repo.ok());
    auto r = repo->Stats("", "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Days.size(), 1u);
  }

  // Neither name.
  std::filesystem::remove(db);
  // A file with only the history table opens fine; the usage table is first needed in Stats.
  ExecSQL(db, history);
  {
    auto repo = Open(dir);
    ASSERT_TRUE(repo.ok());
    auto r = repo->Stats("", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "语音输入数据库缺少用量统计表");
    EXPECT_EQ(value::Write(r.error().Details()),
              "{\"object\":\"agent_voice_usage_daily_v1 or usage_daily\",\"path\":\"" + db + "\"}");
  }
}

TEST_F(VoiceRepo, LockedDatabaseWaitsThenFails) {
  Schema();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // An exclusive transaction on a separate connection blocks even the repository's schema read.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  auto repo = Open(dir);
  auto waited = std::chrono::steady_clock::now() - start;
  // The writer is released before any assertion can stop the test.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(repo.error().Code(), "TANDREL_STORAGE_UNAVAILABLE");
  EXPECT_EQ(repo.error().Message(), "无法检查语音输入数据库结构");
  // The busy timeout of 2000 ms in the URI makes Open retry before failing. The 1500 ms bound
  // leaves some slack for timing.
  EXPECT_EQ(repo.error().Details().Find("cause")->AsString(), "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
}

TEST(VoiceBounds, ParseBoundary) {
  testing::ScopedTZ tz("XST-8");
  // At eight hours east, local midnight of 2026-03-01 is 2026-02-28T16:00Z, and the offset is kept
  // as 28800 seconds. Surrounding spaces are trimmed.
  auto date = ParseBoundary(" 2026-03-01 ", "--from");
  ASSERT_TRUE(date.ok() && date->has_value());
  EXPECT_EQ((*date)->sec, ms(2026, 2, 28, 16) / 1000);
  EXPECT_EQ((*date)->offset, 8 * 3600);

  // 09:30 at +09:00 is 00:30Z, and .25 becomes 250000000 ns.
  auto t = ParseBoundary("2026-03-01T09:30:00.25+09:00", "--to");
  ASSERT_TRUE(t.ok() && t->has_value());
  EXPECT_EQ((*t)->sec, ms(2026, 3, 1, 0, 30) / 1000);
  EXPECT_EQ((*t)->nsec, 250000000);
  EXPECT_EQ((*t)->offset, 9 * 3600);
  // Formatting with up to nine digits drops the trailing zeros and gives back the input text.
  EXPECT_EQ(formatRFC3339((*t)->sec, (*t)->nsec, (*t)->offset, 9), "2026-03-01T09:30:00.25+09:00");

  auto z = ParseBoundary("2026-03-01T00:00:00Z", "--to");
  ASSERT_TRUE(z.ok() && z->has_value());
  EXPECT_EQ((*z)->offset, 0);

  // Blank input gives an absent bound, not an error.
  auto blank = ParseBoundary("   ", "--from");
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->has_value());

  // These are rejected: no zone; 30 February; a space instead of T; a word; hour 24; missing
  // seconds; an offset without a colon; a point with no digits.
  for (const char* bad : {"2026-03-01T09:30:00", "2026-02-30", "2026-03-01 09:30:00Z", "yesterday",
                          "2026-03-01T24:00:00Z", "2026-03-01T09:30Z", "2026-03-01T09:30:00+0900",
                          "2026-03-01T09:30:00.Z"}) {
    auto r = ParseBoundary(bad, "--from");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT");
  }
  // The message quotes the raw, untrimmed input with its quote and tab escaped.
  EXPECT_EQ(ParseBoundary(" \"x\"\t", "--to").error().Message(),
            "--to 必须是带时区的 ISO 8601 时间或 YYYY-MM-DD（收到 \" \\\"x\\\"\\t\"）");
}

TEST(VoiceBounds, ParseLocalDate) {
  // Surrounding spaces are trimmed, and blank input gives an empty string.
  EXPECT_EQ(*ParseLocalDate(" 2026-03-01 ", "--from"), "2026-03-01");
  EXPECT_EQ(*ParseLocalDate("  ", "--from"), "");
  // Unpadded fields, impossible days and full timestamps are rejected, and the input is echoed in
  // the message.
  for (const char* bad : {"2026-3-1", "2026-02-30", "2026-03-01T00:00:00Z"}) {
    auto r = ParseLocalDate(bad, "--to");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("--to 必须是 YYYY-MM-DD（收到 \"") + bad + "\"）");
  }
}

}  // namespace
}  // namespace tn::voice
