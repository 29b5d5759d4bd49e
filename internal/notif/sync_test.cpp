/*
 * Exercises the checkpointed sync hand-over end to end against a temporary folder of per-day
 * JSON-lines files. Scope resolution and index parsing are tested first, then NextSync, ScanSync,
 * FetchSync and CommitSync, which all read the day files and the checkpoint file that CommitSync
 * rewrites. writeDay builds each day so that a record's title carries its index, which lets a
 * batch be checked by its first and last titles. Several tests write the checkpoint file directly
 * to set a starting position or a broken document, and many compare exact serialized output, so
 * member order and formatting are checked too.
 */
#include "internal/notif/sync.hpp"

#include <gtest/gtest.h>

#include "internal/notif/record.hpp"
#include "internal/notif/timeparse.hpp"
#include "test/support/testsupport.hpp"

namespace tn::notif {
namespace {

using tn::testing::PathExists;
using tn::testing::ReadFile;
using tn::testing::TempDir;
using tn::testing::WriteFile;

// Writes a day file of n records titled "<date>#<i>", so title i marks index i. The extra text is
// appended raw after the encoded lines, which lets a test add an undecodable line.
void writeDay(const TempDir& dir, const std::string& date, int n, const std::string& extra = "") {
  std::vector<StoredNotification> rs;
  for (int i = 0; i < n; ++i) {
    StoredNotification r;
    r.appName = "a";
    r.title = date + "#" + std::to_string(i);
    r.content = "c";
    r.timestamp = date + "T09:00:00Z";
    rs.push_back(r);
  }
  // Rewriting a date replaces the whole file, which is how later tests grow or shrink a day under
  // an existing checkpoint.
  WriteFile(dir / (date + ".jsonl"), encodeJSONLines(rs) + extra);
}

// Reads an integer member of a result document by key.
int64_t num(const value::Value& v, const char* key) { return v.Find(key)->AsInt(); }

// The unrestricted scope; its ToValue holds only the mode.
SyncScope all() { return *ResolveScanScope(true, "", "", ""); }

TEST(SyncScope, Resolve) {
  struct Case {
    bool all;
    const char* date;
    const char* from;
    const char* to;
    const char* message;
  };
  // Every rejected combination must carry the invalid-argument code and exactly this message, so a
  // message is part of the contract.
  const Case errors[] = {
      {true, "2026-03-01", "", "", "--all 不能与日期范围参数同时使用"},
      {true, "", "", "2026-03-01", "--all 不能与日期范围参数同时使用"},
      {false, "2026-03-01", "2026-03-01", "", "--date 不能与日期范围参数同时使用"},
      {false, "2026-02-30", "", "", "--date 不是合法日期"},
      {false, "2026-3-1", "", "", "--date 必须是 YYYY-MM-DD 格式"},
      {false, "", "2026-03-02", "2026-03-01", "--from-date 不能晚于 --to-date"},
      {false, "", "20260301", "", "--from-date 必须是 YYYY-MM-DD 格式"},
      {false, "", "", "2026-04-31", "--to-date 不是合法日期"},
  };
  for (const auto& c : errors) {
    auto r = ResolveScanScope(c.all, c.date, c.from, c.to);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT");
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // With all set, no date members appear at all.
  EXPECT_EQ(value::Write(all().ToValue()), R"({"mode":"all"})");
  // A single date fills both ends of the range with that date.
  EXPECT_EQ(value::Write(ResolveScanScope(false, "2026-03-01", "", "")->ToValue()),
            R"({"mode":"date","fromDate":"2026-03-01","toDate":"2026-03-01"})");
  // Only a to-date gives range mode, and the empty from-date is left out of the record.
  EXPECT_EQ(value::Write(ResolveScanScope(false, "", "", "2026-03-01")->ToValue()),
            R"({"mode":"range","toDate":"2026-03-01"})");
  // With no arguments the scope is today's local date at both ends, so the expected value is
  // computed at test time rather than fixed.
  auto today = ResolveScanScope(false, "", "", "");
  EXPECT_EQ(today->mode, "today");
  EXPECT_EQ(today->fromDate, localToday());
  EXPECT_EQ(today->toDate, localToday());
}

TEST(SyncScope, IndexOption) {
  // The accepted range covers 0 through INT64_MAX inclusive.
  EXPECT_EQ(*parseIndexOption("0", "--end-index"), 0);
  EXPECT_EQ(*parseIndexOption("9223372036854775807", "--end-index"), INT64_MAX);
  // Rejected forms include a leading zero, any sign, surrounding spaces, an exponent and INT64_MAX
  // plus one, so only canonical decimal digits parse.
  for (const char* bad : {"", "007", "+7", "-1", " 7", "7 ", "1e2", "9223372036854775808", "x"}) {
    auto r = parseIndexOption(bad, "--end-index");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "--end-index 必须是非负整数");
  }
}

TEST(Sync, BatchesThroughADay) {
  TempDir dir;
  writeDay(dir, "2026-03-02", 250);
  // 250 records with no checkpoint: the first batch is indices 0 to 99, the kSyncBatch size of
  // 100.
  auto next = NextSync(dir.path(), all());
  EXPECT_FALSE(next.Find("done")->AsBool());
  EXPECT_EQ(next.Find("date")->AsString(), "2026-03-02");
  EXPECT_EQ(num(next, "startIndex"), 0);
  EXPECT_EQ(num(next, "endIndex"), 99);
  EXPECT_EQ(num(next, "returned"), 100);
  EXPECT_TRUE(next.Find("hasMoreInDate")->AsBool());
  // Counts what stays pending after this batch: 250 - 100 = 150.
  EXPECT_EQ(num(next, "remainingInScope"), 150);
  // The hint names the batch's end index, and no profile flag appears without a profile hint.
  EXPECT_EQ(next.Find("commitCommand")->AsString(),
            "tandrel sync commit --date 2026-03-02 --end-index 99");
  const auto& batch = next.Find("notifications")->items();
  ASSERT_EQ(batch.size(), 100u);
  EXPECT_EQ(batch.front().Find("title")->AsString(), "2026-03-02#0");
  EXPECT_EQ(batch.back().Find("title")->AsString(), "2026-03-02#99");
  // The batch must be a typed list, not a plain sequence of values.
  EXPECT_TRUE(next.Find("notifications")->IsTypedList());

  // Committing the exact end index advances the day to 99, so the next start is 100 and records
  // remain.
  auto commit = CommitSync(dir.path(), "2026-03-02", "99");
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(value::Write(*commit),
            R"({"commitMode":"exact-end-index","committedIndex":99,"date":"2026-03-02",)"
            R"("hasMore":true,"limit":100,"nextStartIndex":100,"ok":true})");
  // The checkpoint is stored as a date key mapped to an object with lastIndex, indented by two
  // spaces with a trailing newline, and written with mode 0644.
  EXPECT_EQ(ReadFile(checkpointPath(dir.path())),
            "{\n  \"2026-03-02\": {\n    \"lastIndex\": 99\n  }\n}\n");
  EXPECT_EQ(tn::testing::FileMode(checkpointPath(dir.path())), 0644);

  next = NextSync(dir.path(), all());
  EXPECT_EQ(num(next, "startIndex"), 100);
  EXPECT_EQ(num(next, "endIndex"), 199);
  ASSERT_TRUE(CommitSync(dir.path(), "2026-03-02", "199").ok());
  next = NextSync(dir.path(), all());
  // The third batch is the remaining 250 - 200 = 50 records, ending at index 249 with nothing left
  // in the day or the scope.
  EXPECT_EQ(num(next, "returned"), 50);
  EXPECT_EQ(num(next, "endIndex"), 249);
  EXPECT_FALSE(next.Find("hasMoreInDate")->AsBool());
  EXPECT_EQ(num(next, "remainingInScope"), 0);
  ASSERT_TRUE(CommitSync(dir.path(), "2026-03-02", "249").ok());
  next = NextSync(dir.path(), all());
  // Once every record is committed, the result is the bare done form with all three totals at zero
  // and no batch members.
  EXPECT_EQ(value::Write(next),
            R"({"allDatesTotalPending":0,"done":true,"ok":true,"outsideScopePending":0,)"
            R"("scope":{"mode":"all"},"totalPending":0})");
}

TEST(Sync, ScopesAndTotals) {
  TempDir dir;
  writeDay(dir, "2026-03-01", 3);
  // The appended broken line is not counted, so this day holds two pending records, not three.
  writeDay(dir, "2026-03-02", 2, "broken line\n");
  writeDay(dir, "2026-02-27", 4);
  // A lastIndex of 0 means index 0 is consumed, leaving 4 - 1 = 3 pending on the earliest day.
  WriteFile(checkpointPath(dir.path()), R"({"2026-02-27":{"lastIndex":0}})");
  // The newest pending day comes first.
  auto next = NextSync(dir.path(), all());
  EXPECT_EQ(next.Find("date")->AsString(), "2026-03-02");
  // The newest day is served first, and its 2 records leave the other days' 3 + 3 = 6 pending.
  EXPECT_EQ(num(next, "remainingInScope"), 3 + 3);

  auto from = *ResolveScanScope(false, "", "2026-03-01", "");
  auto scan = ScanSync(dir.path(), from);
  // The total across all days is 2 + 3 + 3 = 8; the from-date scope holds 5 of them, and 3 lie
  // outside it. Pending days are listed newest first.
  EXPECT_EQ(value::Write(scan),
            R"({"allDatesTotalPending":8,"ok":true,"outsideScopePending":3,)"
            R"("pending":[{"date":"2026-03-02","count":2,"startIndex":0},)"
            R"({"date":"2026-03-01","count":3,"startIndex":0}],)"
            R"("scope":{"mode":"range","fromDate":"2026-03-01"},"totalPending":5})");

  // A scope with nothing pending is done, and tells what lies outside it.
  auto day = *ResolveScanScope(false, "2026-03-05", "", "");
  // A day with no file still resolves to a scope; with nothing pending in it the result is done
  // while reporting the 8 elsewhere.
  next = NextSync(dir.path(), day);
  EXPECT_TRUE(next.Find("done")->AsBool());
  EXPECT_EQ(num(next, "totalPending"), 0);
  EXPECT_EQ(num(next, "outsideScopePending"), 8);
  EXPECT_EQ(num(next, "allDatesTotalPending"), 8);
  // A folder that does not exist scans as an empty pending list.
  scan = ScanSync(dir / "missing", all());
  EXPECT_EQ(scan.Find("pending")->size(), 0u);
}

TEST(Sync, FetchWindows) {
  TempDir dir;
  writeDay(dir, "2026-03-01", 50);
  // The window ends at the given maximum: indices 0 to 9, so 10 records are returned and counted,
  // with no next start.
  auto f = FetchSync(dir.path(), "2026-03-01", "9");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(num(*f, "returned"), 10);
  EXPECT_EQ(num(*f, "totalUnprocessed"), 10);
  EXPECT_EQ(num(*f, "maxEndIndex"), 9);
  EXPECT_EQ(num(*f, "endIndex"), 9);
  EXPECT_FALSE(f->Find("hasMore")->AsBool());
  EXPECT_TRUE(f->Find("nextStartIndex")->IsNull());

  writeDay(dir, "2026-03-02", 300);
  // A checkpoint at 49 moves the window to start at 50.
  WriteFile(checkpointPath(dir.path()), R"({"2026-03-02":{"lastIndex":49}})");
  f = FetchSync(dir.path(), "2026-03-02", "");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(num(*f, "startIndex"), 50);
  EXPECT_EQ(num(*f, "returned"), 100);
  EXPECT_EQ(num(*f, "endIndex"), 149);
  // Without a maximum it defaults to the last index, 299, so 300 - 50 = 250 are unprocessed while
  // one batch returns 100.
  EXPECT_EQ(num(*f, "totalUnprocessed"), 250);
  EXPECT_EQ(num(*f, "nextStartIndex"), 150);
  EXPECT_EQ(num(*f, "maxEndIndex"), 299);
  EXPECT_EQ(f->Find("notifications")->items()[0].Find("title")->AsString(), "2026-03-02#50");
  // A maximum before the checkpoint leaves an empty window.
  f = FetchSync(dir.path(), "2026-03-02", "10");
  // A maximum of 10 is before the checkpoint at 49, so nothing is returned and the end index stays
  // at the checkpoint.
  EXPECT_EQ(num(*f, "returned"), 0);
  EXPECT_EQ(num(*f, "totalUnprocessed"), 0);
  EXPECT_EQ(num(*f, "endIndex"), 49);

  struct Case {
    std::string folder;
    const char* date;
    const char* max;
    const char* code;
    const char* message;
  };
  // A date that steps out of the folder is a day without records.
  for (const auto& c : {Case{dir.path(), "2026-03-09", "", "TANDREL_NOT_FOUND",
                             "日期 2026-03-09 无通知数据"},
                        Case{dir / "sub", "../2026-03-01", "", "TANDREL_NOT_FOUND",
                             "日期 ../2026-03-01 无通知数据"},
                        Case{dir.path(), "2026-03-01", "-1", "TANDREL_INVALID_ARGUMENT",
                             "--max-end-index 必须是非负整数"}}) {
    // A date holding a relative path step is looked up as a plain day key and reported as missing,
    // the same as an absent day.
    auto r = FetchSync(c.folder, c.date, c.max);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Code(), c.code);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // A commit for such a date fails as not found before anything is written, so the subfolder is
  // never created.
  EXPECT_EQ(CommitSync(dir / "sub", "../2026-03-01", "").error().Code(), "TANDREL_NOT_FOUND");
  EXPECT_FALSE(PathExists(dir / "sub"));
}

TEST(Sync, CommitRules) {
  TempDir dir;
  writeDay(dir, "2026-03-01", 30);
  // With no end index, commit takes the farthest allowed point: the day's last index 29, since
  // fewer than 100 records follow the checkpoint.
  auto c = CommitSync(dir.path(), "2026-03-01", "");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(value::Write(*c),
            R"({"commitMode":"legacy-batch-limit","committedIndex":29,"date":"2026-03-01",)"
            R"("hasMore":false,"limit":100,"nextStartIndex":null,"ok":true})");

  writeDay(dir, "2026-03-02", 300);
  // This sets the day's checkpoint to 10 for the rejection cases below.
  ASSERT_TRUE(CommitSync(dir.path(), "2026-03-02", "10").ok());
  struct Case {
    const char* end;
    const char* message;
  };
  // Against a checkpoint of 10 in a 300-record day: 300 is past the last index 299, 9 moves
  // backwards, and 111 exceeds 10 + 100. Non-canonical numbers are rejected by parseIndexOption's
  // rule.
  for (const auto& k : {Case{"300", "--end-index 超出当前日期通知文件范围"},
                        Case{"9", "--end-index 早于当前 checkpoint，不能回退消费进度"},
                        Case{"111", "--end-index 超出单批 fetch 上限，不能跳过未处理通知"},
                        Case{"007", "--end-index 必须是非负整数"},
                        Case{"+7", "--end-index 必须是非负整数"}}) {
    auto r = CommitSync(dir.path(), "2026-03-02", k.end);
    ASSERT_FALSE(r.ok()) << k.end;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT");
    EXPECT_EQ(r.error().Message(), k.message);
  }
  // The checkpoint itself is accepted again, and 100 past it is the farthest.
  EXPECT_TRUE(CommitSync(dir.path(), "2026-03-02", "10").ok());
  EXPECT_TRUE(CommitSync(dir.path(), "2026-03-02", "110").ok());
  auto missing = CommitSync(dir.path(), "2026-03-09", "0");
  EXPECT_EQ(missing.error().Code(), "TANDREL_NOT_FOUND");
  // The rewritten file keeps both days, in key order.
  EXPECT_EQ(ReadFile(checkpointPath(dir.path())),
            "{\n  \"2026-03-01\": {\n    \"lastIndex\": 29\n  },\n  \"2026-03-02\": {\n"
            "    \"lastIndex\": 110\n  }\n}\n");
}

TEST(Sync, ShorterDayThanItsCheckpoint) {
  TempDir dir;
  writeDay(dir, "2026-03-01", 5);
  WriteFile(checkpointPath(dir.path()),
            R"({"2026-03-01":{"lastIndex":9},"2025-01-01":{"lastIndex":3}})");
  // A checkpoint of 9 on a five-record day leaves nothing pending, with no negative count.
  EXPECT_TRUE(NextSync(dir.path(), all()).Find("done")->AsBool());
  writeDay(dir, "2026-03-01", 12);
  auto scan = ScanSync(dir.path(), all());
  // After the day grows to 12 records, pending resumes after the checkpoint: indices 10 and 11.
  EXPECT_EQ(value::Write(*scan.Find("pending")),
            R"([{"date":"2026-03-01","count":2,"startIndex":10}])");
  writeDay(dir, "2026-03-01", 5);
  // After shrinking back to five records, an explicit end of 4 is still refused because it is
  // before the checkpoint at 9.
  EXPECT_EQ(CommitSync(dir.path(), "2026-03-01", "4").error().Message(),
            "--end-index 早于当前 checkpoint，不能回退消费进度");
  // Without an end index, the commit is capped at the day's last index, 4, even though that is
  // below the old checkpoint.
  auto c = CommitSync(dir.path(), "2026-03-01", "");
  EXPECT_EQ(num(*c, "committedIndex"), 4);
  // The member of a day that retention removed is written back unchanged.
  EXPECT_EQ(readCheckpoint(dir.path()).at("2025-01-01"), 3);
}

TEST(Sync, BrokenCheckpointsReadEmpty) {
  TempDir dir;
  writeDay(dir, "2026-03-01", 3);
  // Each of these documents, including one member of the wrong shape, must make the whole map read
  // empty, so all 3 records count as pending.
  for (const char* doc : {"null", "{oops", "[]", R"({"2026-03-01":{"lastIndex":"2"}})",
                          R"({"2026-03-01":{"lastIndex":1.5}})", R"({"2026-03-01":7})"}) {
    WriteFile(checkpointPath(dir.path()), doc);
    EXPECT_TRUE(readCheckpoint(dir.path()).empty()) << doc;
    EXPECT_EQ(num(ScanSync(dir.path(), all()), "totalPending"), 3) << doc;
  }
  // Committing over an unreadable file writes a fresh document holding only this day.
  WriteFile(checkpointPath(dir.path()), "{oops");
  ASSERT_TRUE(CommitSync(dir.path(), "2026-03-01", "0").ok());
  EXPECT_EQ(ReadFile(checkpointPath(dir.path())),
            "{\n  \"2026-03-01\": {\n    \"lastIndex\": 0\n  }\n}\n");
  // A member without lastIndex, or a negative one, commits nothing more.
  WriteFile(checkpointPath(dir.path()), R"({"2026-03-01":{"LASTINDEX":1},"x":null})");
  // A member spelled in capitals is still read as 1, and a null member under another key does not
  // make the map empty.
  EXPECT_EQ(lastIndexFor(readCheckpoint(dir.path()), "2026-03-01"), 1);
  WriteFile(checkpointPath(dir.path()), R"({"2026-03-01":{"lastIndex":-50}})");
  // A negative stored index reads back as -1, the same as no progress, so all 3 records stay
  // pending.
  EXPECT_EQ(lastIndexFor(readCheckpoint(dir.path()), "2026-03-01"), -1);
  EXPECT_EQ(num(ScanSync(dir.path(), all()), "totalPending"), 3);
}

TEST(Sync, CommitHintNamesAChosenProfile) {
  TempDir dir;
  writeDay(dir, "2026-03-01", 1);
  // A chosen profile is added to the commit hint as a profile flag.
  EXPECT_EQ(NextSync(dir.path(), all(), "work").Find("commitCommand")->AsString(),
            "tandrel sync commit --date 2026-03-01 --end-index 0 --profile work");
  // A profile containing a space and a semicolon is single-quoted, so a shell receives it as one
  // argument.
  EXPECT_EQ(NextSync(dir.path(), all(), "my work;rm").Find("commitCommand")->AsString(),
            "tandrel sync commit --date 2026-03-01 --end-index 0 --profile 'my work;rm'");
  // An embedded single quote is written as close-quote, escaped quote, reopen.
  EXPECT_EQ(shellWord("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace tn::notif
