/*
 * Exercises Storage end to end on a temporary folder, with the process zone pinned to UTC and the
 * store's clock reading the fixture's now field. Each test runs Ingest batches, then checks the
 * day files, the .ids and .keys indexes, file modes and the logged warnings directly on disk.
 * Calling open() again builds a new Storage over the same folder, which is how restarts and other
 * retention settings are simulated.
 */
#include "internal/notif/storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/notif/timeparse.hpp"
#include "test/support/testsupport.hpp"

namespace tn::notif {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using tn::testing::FileMode;
using tn::testing::ListDir;
using tn::testing::PathExists;
using tn::testing::ReadFile;
using tn::testing::TempDir;
using tn::testing::WriteFile;

// Keeps every Info and Warn line in order, so tests can compare exact warning texts.
class RecordingLogger : public Logger {
 public:
  void Info(const std::string& line) override { infos.push_back(line); }
  void Warn(const std::string& line) override { warns.push_back(line); }
  std::vector<std::string> infos, warns;
};

// The app defaults to "wechat"; passing an empty app is how tests reach the "Unknown" name.
RawNotification item(std::string id, std::string title, std::string body, std::string ts,
                     std::string app = "wechat") {
  RawNotification r;
  r.id = std::move(id);
  r.app = std::move(app);
  r.title = std::move(title);
  r.body = std::move(body);
  r.timestamp = std::move(ts);
  return r;
}

// Unix seconds of a UTC wall time.
int64_t at(int64_t y, unsigned m, unsigned d, int hh = 12) {
  // Days from daysFromCivil times 86400, plus the hour: the default hh of 12 adds 43200 seconds,
  // so at(2026, 3, 1) is noon UTC on 2026-03-01.
  return daysFromCivil(y, m, d) * 86400 + hh * 3600;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // A second call acts like a restart, because the old day cache goes with the old store and Init
  // runs again. The clock lambda reads now through this, so assigning now before a batch moves the
  // store's clock. ASSERT_TRUE here leaves only this helper, not the test.
  void open(std::optional<int64_t> retention = std::nullopt) {
    store = NewStorage(dir.path(), retention, {"com.ignored"}, &log);
    store->SetClock([this] { return now; });
    ASSERT_TRUE(store->Init().ok());
  }
  std::string path(const std::string& rel) const { return dir / rel; }
  // A final newline leaves no empty last element, but an unterminated last line is still returned,
  // which lets tests see a cut line.
  std::vector<std::string> lines(const std::string& rel) const {
    std::vector<std::string> out;
    std::string data = ReadFile(path(rel));
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string::npos) nl = data.size();
      out.push_back(data.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Declared first, so the zone is set before the store exists and a timestamp's local day equals
  // its UTC date unless a test sets another zone.
  testing::ScopedTZ tz{"UTC0"};
  TempDir dir;
  RecordingLogger log;
  // Noon UTC on 2026-03-01, the day most timestamps fall on; retention cutoffs and quarantine
  // names come from it.
  int64_t now = at(2026, 3, 1);
  std::unique_ptr<Storage> store;
};

TEST_F(StorageTest, StoredLineAndFiles) {
  // The body is trimmed and an empty app becomes "Unknown". The time 09:00+08:00 is 01:00 UTC,
  // still 2026-03-01, and the timestamp text is stored unchanged.
  auto it = item("n1", "<Boss>", "  see you & bye  ", "2026-03-01T09:00:00+08:00", "");
  auto res = store->Ingest({it}, "");
  EXPECT_EQ(res.Received, 1);
  EXPECT_EQ(res.Ingested, 1);
  ASSERT_EQ(res.Inserted.size(), 1u);
  EXPECT_EQ(res.Inserted[0].appDisplayName, "Unknown");
  EXPECT_EQ(ReadFile(path("2026-03-01.jsonl")),
            "{\"clientLabel\":\"default\",\"appName\":\"Unknown\",\"appDisplayName\":\"Unknown\","
            "\"title\":\"\\u003cBoss\\u003e\",\"content\":\"see you \\u0026 bye\","
            "\"timestamp\":\"2026-03-01T09:00:00+08:00\"}\n");
  // Under the default label the id index holds the bare id; the content index holds one 64-digit
  // hex key per record.
  EXPECT_EQ(ReadFile(path(".ids/2026-03-01.ids")), "n1\n");
  EXPECT_EQ(lines(".keys/2026-03-01.keys").size(), 1u);
  EXPECT_THAT(lines(".keys/2026-03-01.keys")[0], MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(FileMode(path("2026-03-01.jsonl")), 0600);
  EXPECT_EQ(FileMode(path(".ids/2026-03-01.ids")), 0600);
  EXPECT_EQ(FileMode(path(".keys/2026-03-01.keys")), 0600);
  for (const char* d : {"", ".ids", ".keys"}) EXPECT_EQ(FileMode(path(d)), 0700) << d;
  // Counts serialises its keys in alphabetical order.
  EXPECT_EQ(value::Write(res.Counts()),
            R"({"dedupedByContent":0,"dedupedById":0,"failed":0,"ingested":1,"invalid":0,"received":1})");
  EXPECT_EQ(store->Config().IgnoredApps, std::vector<std::string>{"com.ignored"});
}

TEST_F(StorageTest, BatchCounters) {
  auto a = item("", "t", "hello", "2026-03-01T09:00:00Z");
  // The first and third items match in every field and have no id, so the third is a content
  // duplicate. The middle one has a space instead of T and is rejected as invalid, with its id in
  // the warning.
  auto res = store->Ingest({a, item("x", "t", "b", "2026-03-01 09:00:00Z"), a}, "phone");
  EXPECT_EQ(res.Received, 3);
  EXPECT_EQ(res.Ingested, 1);
  EXPECT_EQ(res.DedupedByContent, 1);
  EXPECT_EQ(res.Invalid, 1);
  EXPECT_THAT(log.warns, ElementsAre("忽略非法 timestamp 的通知: x"));

  // The same id with other text counts as an id duplicate.
  auto b = item("id-9", "t", "one", "2026-03-01T10:00:00Z");
  // Blanks around an id are trimmed, so " id-9 " matches "id-9".
  auto c = item(" id-9 ", "t", "two", "2026-03-01T10:00:00Z");
  res = store->Ingest({b, item("", "t", "z", "bad"), c}, "phone");
  EXPECT_EQ(res.Ingested, 1);
  EXPECT_EQ(res.DedupedByID, 1);
  EXPECT_EQ(res.Invalid, 1);
  // Every received item lands in exactly one counter.
  EXPECT_EQ(res.Received, res.Ingested + res.DedupedByID + res.DedupedByContent + res.Invalid +
                              res.Failed);

  // An id of only blanks never de-duplicates by id.
  res = store->Ingest({item("  ", "t", "p", "2026-03-01T11:00:00Z"),
                       item("  ", "t", "q", "2026-03-01T11:00:00Z"),
                       item("  ", "t", "q", "2026-03-01T11:00:00Z")},
                      "phone");
  // Blank ids trim to nothing, so only content decides: p and the first q are kept.
  EXPECT_EQ(res.Ingested, 2);
  EXPECT_EQ(res.DedupedByContent, 1);
  EXPECT_EQ(res.DedupedByID, 0);
}

TEST_F(StorageTest, IdKeysPerClientLabel) {
  // Each retry changes the body, so any match can only come from the id.
  auto n = item("42", "t", "x", "2026-03-01T09:00:00Z");
  EXPECT_EQ(store->Ingest({n}, "A").Ingested, 1);
  n.body = "y";
  EXPECT_EQ(store->Ingest({n}, "B").Ingested, 1);
  n.body = "z";
  EXPECT_EQ(store->Ingest({n}, "").Ingested, 1);
  n.body = "w";
  // The empty label and "default" share one id key.
  EXPECT_EQ(store->Ingest({n}, "default").DedupedByID, 1);
  EXPECT_EQ(store->Ingest({n}, "A").DedupedByID, 1);
  // The literal is split so that the hex escape stops at \x1f instead of also taking the digits 4
  // and 2. A labelled key is the label, a unit separator and the id; the default label writes the
  // id alone.
  EXPECT_THAT(lines(".ids/2026-03-01.ids"), ElementsAre("A\x1f" "42", "B\x1f" "42", "42"));
  // The label "legacy" also yields the bare id.
  EXPECT_EQ(idKey("legacy", "7"), "7");
}

TEST_F(StorageTest, ContentKeysAcrossLabels) {
  // Records written by another writer: one without a label, one with a sender.
  WriteFile(path("2026-03-01.jsonl"),
            "{\"appName\":\"wechat\",\"title\":\"t\",\"content\":\"old\",\"timestamp\":\"2026-03-01T09:00:00Z\"}\n"
            "{\"clientLabel\":\"B\",\"appName\":\"wechat\",\"title\":\"t\",\"content\":\"b\",\"timestamp\":\"2026-03-01T09:00:00Z\"}\n"
            "{\"clientLabel\":\"default\",\"appName\":\"wechat\",\"appDisplayName\":\"Other\",\"title\":\"t\",\"content\":\"s\",\"timestamp\":\"2026-03-01T09:00:00Z\",\"senderName\":\"Sam\"}\n");
  auto res = store->Ingest({item("", "t", "old", "2026-03-01T09:00:00Z")}, "default");
  EXPECT_EQ(res.DedupedByContent, 1);  // "default" also matches unlabelled records
  // The label is part of the content key, so client A's copy of the same text is new.
  res = store->Ingest({item("", "t", "old", "2026-03-01T09:00:00Z")}, "A");
  EXPECT_EQ(res.Ingested, 1);
  res = store->Ingest({item("", "t", "b", "2026-03-01T09:00:00Z")}, "A");
  EXPECT_EQ(res.Ingested, 1);  // client B's record is not A's
  // Sender and display name take no part in the content key.
  res = store->Ingest({item("", "t", "s", "2026-03-01T09:00:00Z")}, "");
  // The empty label matches the record stored under "default", even though that record has a
  // sender and another display name.
  EXPECT_EQ(res.DedupedByContent, 1);
}

TEST_F(StorageTest, FilesUnderTheLocalDate) {
  // XST-8 is a POSIX zone eight hours east of UTC. 23:30 at -08:00 is 07:30 UTC on 03-02, which is
  // 15:30 local, so the record goes under 2026-03-02 although its own text says 03-01.
  testing::ScopedTZ east("XST-8");
  auto res = store->Ingest({item("", "t", "late", "2026-03-01T23:30:00-08:00")}, "");
  EXPECT_EQ(res.Ingested, 1);
  EXPECT_THAT(ReadFile(path("2026-03-02.jsonl")),
              HasSubstr("\"timestamp\":\"2026-03-01T23:30:00-08:00\""));
  EXPECT_FALSE(PathExists(path("2026-03-01.jsonl")));
}

TEST_F(StorageTest, LegacyDayIsConverted) {
  // A legacy day is a JSON array in a .json file with the same date stem.
  WriteFile(path("2026-03-01.json"),
            "[\n  {\"appName\":\"a\",\"title\":\"one\",\"content\":\"1\",\"timestamp\":\"2026-03-01T08:00:00Z\"},\n"
            "  {\"appName\":\"a\",\"title\":\"two\",\"content\":\"2\",\"timestamp\":\"2026-03-01T08:30:00Z\"}\n]\n");
  auto res = store->Ingest({item("", "two", "2", "2026-03-01T08:30:00Z", "a"),
                            item("", "three", "3", "2026-03-01T09:00:00Z", "a")},
                           "");
  EXPECT_EQ(res.DedupedByContent, 1);
  EXPECT_EQ(res.Ingested, 1);
  // Conversion removes the .json file; the .jsonl file gets the legacy records in order, then the
  // new one.
  EXPECT_FALSE(PathExists(path("2026-03-01.json")));
  auto day = lines("2026-03-01.jsonl");
  ASSERT_EQ(day.size(), 3u);
  EXPECT_THAT(day[0], HasSubstr("\"title\":\"one\""));
  EXPECT_THAT(day[1], HasSubstr("\"title\":\"two\""));
  EXPECT_THAT(day[2], HasSubstr("\"title\":\"three\""));
  EXPECT_EQ(FileMode(path("2026-03-01.jsonl")), 0600);
}

TEST_F(StorageTest, LegacyDaySpoiledAfterLoadingFailsTheBatchAndKeepsTheFile) {
  const std::string legacy =
      "[{\"appName\":\"a\",\"title\":\"one\",\"content\":\"1\",\"timestamp\":\"2026-03-01T08:00:00Z\"}]";
  WriteFile(path("2026-03-01.json"), legacy);
  // The first batch caches the legacy day's keys. Its only item is a duplicate, so the legacy file
  // stays in place for the next step.
  EXPECT_EQ(store->Ingest({item("", "one", "1", "2026-03-01T08:00:00Z", "a")}, "").DedupedByContent, 1);
  // The day's keys are cached; the conversion reads the file again.
  WriteFile(path("2026-03-01.json"), "[{\"title\": oops");
  // This batch has a new item, so the flush reads the now unparsable legacy file again. The day
  // fails, the file is left byte for byte, and no .jsonl file is created.
  auto res = store->Ingest({item("", "two", "2", "2026-03-01T09:00:00Z", "a")}, "");
  EXPECT_EQ(res.Failed, 1);
  EXPECT_EQ(ReadFile(path("2026-03-01.json")), "[{\"title\": oops");
  EXPECT_FALSE(PathExists(path("2026-03-01.jsonl")));
  // The next batch reads the day afresh and quarantines it.
  res = store->Ingest({item("", "two", "2", "2026-03-01T09:00:00Z", "a")}, "");
  // Loaded afresh, the day is found corrupt, quarantined and started empty.
  EXPECT_EQ(res.Ingested, 1);
  EXPECT_FALSE(PathExists(path("2026-03-01.json")));
  EXPECT_THAT(lines("2026-03-01.jsonl"), ElementsAre(HasSubstr("\"title\":\"two\"")));
}

TEST_F(StorageTest, CorruptLegacyDayIsQuarantined) {
  WriteFile(path("2026-03-01.json"), "[{\"title\": oops");
  // The day's id index already lists n1 before the batch.
  WriteFile(path(".ids/2026-03-01.ids"), "n1\n");
  auto res = store->Ingest({item("n1", "t", "fresh", "2026-03-01T09:00:00Z")}, "");
  // The old ids went with the unreadable records.
  EXPECT_EQ(res.Ingested, 1);
  auto names = ListDir(dir.path());
  std::vector<std::string> corrupt;
  for (const auto& n : names)
    if (n.rfind("2026-03-01.json.corrupt-", 0) == 0) corrupt.push_back(n);
  ASSERT_EQ(corrupt.size(), 1u);
  // The suffix is the store clock's time, 12:00:00 on 2026-03-01, written as yyyymmddThhmmss.
  EXPECT_THAT(corrupt[0], MatchesRegex("2026-03-01\\.json\\.corrupt-20260301T120000"));
  EXPECT_EQ(ReadFile(path(corrupt[0])), "[{\"title\": oops");
  EXPECT_FALSE(PathExists(path("2026-03-01.json")));
  EXPECT_THAT(lines("2026-03-01.jsonl"), ElementsAre(HasSubstr("\"content\":\"fresh\"")));
  EXPECT_EQ(ReadFile(path(".ids/2026-03-01.ids")), "n1\n");
  ASSERT_EQ(log.warns.size(), 1u);
  // The single warning names the quarantine file and gives the cause inside full-width
  // parentheses.
  EXPECT_THAT(log.warns[0], HasSubstr("当天通知文件损坏，已隔离为 " + corrupt[0] + "（"));
  EXPECT_THAT(log.warns[0], HasSubstr("）"));
}

TEST_F(StorageTest, BlankLegacyDayIsEmpty) {
  // A file holding only whitespace is an empty day: there is no warning, and the file is removed
  // once the day is written.
  WriteFile(path("2026-03-01.json"), " \n\t");
  EXPECT_EQ(store->Ingest({item("", "t", "x", "2026-03-01T09:00:00Z")}, "").Ingested, 1);
  EXPECT_TRUE(log.warns.empty());
  EXPECT_EQ(lines("2026-03-01.jsonl").size(), 1u);
  EXPECT_FALSE(PathExists(path("2026-03-01.json")));
}

TEST_F(StorageTest, AppendRepairsACutLineAndReportsBadLines) {
  // The second line is cut short with no newline, as a crash in mid-append would leave it.
  WriteFile(path("2026-03-01.jsonl"),
            "{\"appName\":\"a\",\"title\":\"t\",\"content\":\"1\",\"timestamp\":\"2026-03-01T08:00:00Z\"}\n"
            "{\"appName\":\"a\",\"tit");
  auto res = store->Ingest({item("", "t", "2", "2026-03-01T09:00:00Z", "a")}, "");
  EXPECT_EQ(res.Ingested, 1);
  auto day = lines("2026-03-01.jsonl");
  ASSERT_EQ(day.size(), 3u);
  // The cut bytes stay as a line of their own, because the store ends them with a newline before
  // appending the new record.
  EXPECT_EQ(day[1], "{\"appName\":\"a\",\"tit");
  EXPECT_THAT(day[2], HasSubstr("\"content\":\"2\""));
  // Only the unparsable line is counted, and the warning names the day.
  EXPECT_THAT(log.warns, ElementsAre("当天通知文件有 1 个坏行已跳过: 2026-03-01"));
}

TEST_F(StorageTest, OtherWritersBytesAreKept) {
  store->Ingest({item("", "t", "1", "2026-03-01T09:00:00Z")}, "");
  std::string mine = ReadFile(path("2026-03-01.jsonl"));
  std::string theirs =
      "{\"appName\":\"x\",\"title\":\"t\",\"content\":\"ext\",\"timestamp\":\"2026-03-01T09:30:00Z\"}\n";
  WriteFile(path("2026-03-01.jsonl"), mine + theirs);
  // The store appends to the file as it finds it, so the other writer's line stays second, byte
  // for byte.
  store->Ingest({item("", "t", "2", "2026-03-01T10:00:00Z")}, "");
  auto day = lines("2026-03-01.jsonl");
  ASSERT_EQ(day.size(), 3u);
  EXPECT_EQ(day[1] + "\n", theirs);
}

TEST_F(StorageTest, FailedDayWrite) {
  // A directory where the 2026-03-02 day file belongs makes both reading and writing that day
  // fail.
  mkdir(path("2026-03-02.jsonl").c_str(), 0700);
  // Flushing is per day, so the two 03-02 items fail together while the 03-01 item is stored and
  // alone in Inserted.
  auto res = store->Ingest({item("i1", "t", "a", "2026-03-02T09:00:00Z"),
                            item("i2", "t", "b", "2026-03-02T09:00:00Z"),
                            item("i3", "t", "c", "2026-03-01T09:00:00Z")},
                           "");
  EXPECT_EQ(res.Failed, 2);
  EXPECT_EQ(res.Ingested, 1);
  ASSERT_EQ(res.Inserted.size(), 1u);
  EXPECT_EQ(res.Inserted[0].content, "c");
  ASSERT_EQ(log.warns.size(), 2u);
  // The read failure is treated as an empty day; the write failure is warned next.
  EXPECT_THAT(log.warns[0], HasSubstr("读取当天通知文件失败，按空处理: 2026-03-02, "));
  EXPECT_THAT(log.warns[1], HasSubstr("当天通知落盘失败，本批不计入库存: 2026-03-02, "));
  // No id index is written for a day whose records did not land.
  EXPECT_FALSE(PathExists(path(".ids/2026-03-02.ids")));
  // Nothing of the failed batch counts as stored: the same items try again.
  rmdir(path("2026-03-02.jsonl").c_str());
  // i1 was not remembered as stored, so once the day can be written it is ingested.
  res = store->Ingest({item("i1", "t", "a", "2026-03-02T09:00:00Z")}, "");
  EXPECT_EQ(res.Ingested, 1);
}

TEST_F(StorageTest, ControlCharactersInLogTextAreEscaped) {
  store->Ingest({item("a\nb\x1b[31m\r", "t", "x", "never")}, "");
  ASSERT_EQ(log.warns.size(), 1u);
  EXPECT_EQ(log.warns[0], "忽略非法 timestamp 的通知: a\\nb\\u001b[31m\\r");
  // U+0085 and U+2028 are escaped along with the ASCII controls, while other non-ASCII text such
  // as 好 passes through.
  EXPECT_EQ(escapeLogText("ok 好 \xC2\x85 \xE2\x80\xA8"), "ok 好 \\u0085 \\u2028");
}

TEST_F(StorageTest, RestartKeepsIdsAndRebuildsContentKeys) {
  store->Ingest({item("n1", "t", "x", "2026-03-01T09:00:00Z")}, "");
  // A stray file in .keys shows that Init empties that folder on reopen.
  WriteFile(path(".keys/stale.keys"), "junk\n");
  open();
  EXPECT_TRUE(ListDir(path(".keys")).empty());
  EXPECT_EQ(FileMode(path(".keys")), 0700);
  // Ids persist across a restart, so n1 with other content is an id duplicate.
  EXPECT_EQ(store->Ingest({item("n1", "t", "other", "2026-03-01T09:00:00Z")}, "").DedupedByID, 1);
  // Content keys are rebuilt from the day file, so n2 with n1's fields is a content duplicate.
  EXPECT_EQ(store->Ingest({item("n2", "t", "x", "2026-03-01T09:00:00Z")}, "").DedupedByContent, 1);
  EXPECT_EQ(lines("2026-03-01.jsonl").size(), 1u);
}

// A crash can cut the id index's last line short: "n1" is what was written
// of "n123". It must not count as the id n1, and the next id goes on a line
// of its own.
TEST_F(StorageTest, ACutIdLineIsNoId) {
  store->Ingest({item("old", "t", "o", "2026-03-01T08:00:00Z"),
                 item("n123", "t", "x", "2026-03-01T09:00:00Z")},
                "");
  // The fragment is tried once after a complete line and once as the whole file.
  for (const char* cut : {"old\nn1", "n1"}) {
    SCOPED_TRACE(cut);
    std::string kept = std::string(cut) == "n1" ? "" : "old\n";
    WriteFile(path(".ids/2026-03-01.ids"), cut);
    open();
    // The body differs per pass, so the n1 stored in the first pass never matches by content. The
    // item is ingested because the fragment is no id.
    auto res = store->Ingest({item("n1", "t", "new " + kept, "2026-03-01T10:00:00Z")}, "");
    EXPECT_EQ(res.Ingested, 1);
    // The fragment is dropped, not left in front, so the index ends with exactly one complete n1
    // line.
    EXPECT_EQ(ReadFile(path(".ids/2026-03-01.ids")), kept + "n1\n");
    open();
    // n123's id line was lost with the crash; its content still matches.
    EXPECT_EQ(store->Ingest({item("n123", "t", "x", "2026-03-01T09:00:00Z")}, "").DedupedByContent, 1);
    EXPECT_EQ(store->Ingest({item("n1", "t", "again", "2026-03-01T11:00:00Z")}, "").DedupedByID, 1);
  }
}

TEST_F(StorageTest, ColdDaysLeaveTheCache) {
  auto old = item("", "t", "x", "2026-02-10T09:00:00Z");
  EXPECT_EQ(store->Ingest({old}, "").Ingested, 1);
  // A batch of repeats looked at the day, so it stays cached.
  EXPECT_EQ(store->Ingest({old}, "").DedupedByContent, 1);
  // Deleting the file leaves the cached keys alone, so the repeat still counts as a duplicate.
  ASSERT_EQ(unlink(path("2026-02-10.jsonl").c_str()), 0);
  EXPECT_EQ(store->Ingest({old}, "").DedupedByContent, 1);
  // A batch of another day lets it go: the next one reads the day from disk
  // again and sees it gone.
  EXPECT_EQ(store->Ingest({item("", "t", "y", "2026-02-11T09:00:00Z")}, "").Ingested, 1);
  EXPECT_EQ(store->Ingest({old}, "").Ingested, 1);
}

TEST_F(StorageTest, RetentionByStems) {
  // Date-stem files with several suffixes, a quarantined day, hidden files, a summaries folder, a
  // date-named folder and an unpadded look-alike folder.
  for (const char* f : {"2026-02-20.jsonl", "2026-02-21.json", "2026-02-21.md", "2026-02-22.jsonl",
                        "2026-02-10.json.corrupt-20260210T000000", ".checkpoint.json",
                        ".a1b2c3d4e5f6.tmp", "notes.txt", ".ids/2026-02-20.ids",
                        ".ids/2026-02-22.ids", ".summaries/job/meta.json",
                        "2026-02-01/x.md", "2026-2-1/y.md"})
    WriteFile(path(f), "x\n");
  // The clock is set before open, so the cutoff is counted back from 03-01.
  now = at(2026, 3, 1, 12);
  open(7);  // keeps 2026-02-22 to 2026-03-01
  // Written after open, because Init empties .keys; it shows that retention also clears this
  // folder.
  WriteFile(path(".keys/2026-02-20.keys"), "k\n");
  auto res = store->Ingest({item("", "t", "today", "2026-03-01T09:00:00Z")}, "");
  EXPECT_EQ(res.Ingested, 1);
  // Removed are the 02-20 and 02-21 files of every suffix and the folder 2026-02-01. Kept are the
  // hidden entries, notes.txt, the quarantined file, the unpadded folder and days from 02-22 on.
  EXPECT_THAT(ListDir(dir.path()),
              ElementsAre(".a1b2c3d4e5f6.tmp", ".checkpoint.json", ".ids", ".keys", ".summaries",
                          "2026-02-10.json.corrupt-20260210T000000", "2026-02-22.jsonl",
                          "2026-03-01.jsonl", "2026-2-1", "notes.txt"));
  EXPECT_THAT(ListDir(path(".ids")), ElementsAre("2026-02-22.ids"));
  EXPECT_THAT(ListDir(path(".keys")), ElementsAre("2026-03-01.keys"));
}

TEST_F(StorageTest, RetentionZeroRemovesEveryEarlierDay) {
  open(0);
  auto res = store->Ingest({item("", "t", "old", "2026-02-27T09:00:00Z"),
                            item("", "t", "now", "2026-03-01T09:00:00Z")},
                           "");
  // The 02-27 item still counts as ingested and appears in Inserted, though retention removes its
  // day file and id index in the same batch.
  EXPECT_EQ(res.Ingested, 2);
  EXPECT_EQ(res.Inserted.size(), 2u);
  EXPECT_FALSE(PathExists(path("2026-02-27.jsonl")));
  EXPECT_FALSE(PathExists(path(".ids/2026-02-27.ids")));
  EXPECT_TRUE(PathExists(path("2026-03-01.jsonl")));
  // A file that appears later is removed by a later batch.
  WriteFile(path("2026-02-01.jsonl"), "x\n");
  store->Ingest({item("", "t", "again", "2026-03-01T10:00:00Z")}, "");
  EXPECT_FALSE(PathExists(path("2026-02-01.jsonl")));
}

TEST_F(StorageTest, RetentionNoticesFilesAddedToAQuietFolder) {
  open(3);
  store->Ingest({item("", "t", "a", "2026-03-01T09:00:00Z")}, "");
  // Make the folders look long untouched (on the real clock the file system
  // uses), so a listing may be skipped.
  time_t real = time(nullptr) - 7200;
  // Both access and modification times are set two hours back on the real clock, since folder
  // times come from the file system and not from the pinned clock.
  struct timespec old[2] = {{real, 0}, {real, 0}};
  // path("") is the profile folder itself.
  for (const char* d : {"", ".ids", ".keys"}) utimensat(AT_FDCWD, path(d).c_str(), old, 0);
  store->Ingest({item("", "t", "b", "2026-03-01T09:10:00Z")}, "");
  // New files change the folders' modification times, and the test expects retention to list the
  // folders again and remove these old days.
  WriteFile(path("2026-02-01.jsonl"), "x\n");
  WriteFile(path(".ids/2026-02-01.ids"), "x\n");
  store->Ingest({item("", "t", "c", "2026-03-01T09:20:00Z")}, "");
  EXPECT_FALSE(PathExists(path("2026-02-01.jsonl")));
  EXPECT_FALSE(PathExists(path(".ids/2026-02-01.ids")));
  EXPECT_EQ(lines("2026-03-01.jsonl").size(), 3u);
}

TEST_F(StorageTest, NegativeRetentionKeepsEverything) {
  WriteFile(path("2020-01-01.jsonl"), "x\n");
  open(-1);
  EXPECT_EQ(store->Ingest({item("", "t", "a", "2026-03-01T09:00:00Z")}, "").Ingested, 1);
  EXPECT_TRUE(PathExists(path("2020-01-01.jsonl")));
  EXPECT_TRUE(PathExists(path("2026-03-01.jsonl")));
}

TEST(StorageInit, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // The store's folder would lie under a regular file, so Init cannot create it.
  auto store = NewStorage(dir / "file/notifications", 7, {}, nullptr);
  EXPECT_FALSE(store->Init().ok());
}

}  // namespace
}  // namespace tn::notif
