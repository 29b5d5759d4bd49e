/*
 * Exercises the recordings store and its free helpers with GoogleTest: the transition table, the
 * duration, size, time and file-name formatters, sorting, and the Storage class working on a
 * temporary profile folder. Store tests seed index.json by hand and run Init. They then drive
 * Ingest, the setters, status changes and Delete, and check both the entries in memory and the
 * bytes, modes and files on disk. MemLog gathers the logged lines so warnings can be counted.
 * Time-dependent cases pin TZ to Asia/Shanghai, eight hours ahead of UTC, before parsing or
 * naming.
 */
#include "internal/recording/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/paths/paths.hpp"
#include "internal/recording/mem_log_test.hpp"
#include "test/support/testsupport.hpp"

namespace tn::recording {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The rows cover allowed moves, a move that skips transcribing, a source that is not a recording
// status ("sync_failed"), a move to the same state and an empty source; each must be accepted or
// refused as marked.
TEST(RecordingTransitions, Table) {
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  } cases[] = {
      {"synced", "transcribing", true},       {"synced", "transcribed", false},
      {"transcribing", "transcribed", true},  {"transcribing", "transcribe_failed", true},
      {"transcribed", "transcribing", true},  {"receiving_failed", "receiving", true},
      {"oss_uploaded", "synced", true},       {"sync_failed", "synced", false},
      {"transcribing", "transcribing", false}, {"", "synced", false},
  };
  for (const auto& c : cases) {
    auto err = ValidateTransition(c.from, c.to);
    EXPECT_EQ(!err.has_value(), c.ok) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(ValidateTransition("synced", "transcribed")->Text(), "非法状态转换: synced -> transcribed");
  EXPECT_TRUE(IsRecordingStatus("pending_oss_upload"));
  EXPECT_FALSE(IsRecordingStatus("sync_failed"));
  // A failed transcription may be started again, while one that is running may not.
  EXPECT_TRUE(CanStartTranscription("transcribe_failed"));
  EXPECT_FALSE(CanStartTranscription("transcribing"));
}

// Durations are cut to whole seconds (59.9 gives "59s") and negatives clamp to zero; once hours or
// minutes appear, the smaller units are shown even when zero, as in "2h 0m 0s".
TEST(RecordingFormat, DurationAndSize) {
  struct D {
    double in;
    const char* out;
  } ds[] = {{0, "0s"}, {-3, "0s"}, {59.9, "59s"}, {60, "1m 0s"}, {3661, "1h 1m 1s"}, {7200, "2h 0m 0s"}};
  for (const auto& d : ds) EXPECT_EQ(FormatDurationDisplay(d.in), d.out) << d.in;
  // Sizes step by 1000: up to 900 bytes stay in B, and 901 becomes 0.90 kB. The cases expect two
  // decimals below 1 kB, one below 10 and none above. Rounding can carry into the next unit, so
  // 999999 bytes shows as "1 MB". A negative size gives "--".
  struct S {
    int64_t in;
    const char* out;
  } ss[] = {{0, "0 B"},       {-1, "--"},       {900, "900 B"},     {901, "0.90 kB"},
            {1000, "1 kB"},   {1536, "1.5 kB"}, {1999, "2 kB"},     {15360, "15 kB"},
            {999999, "1 MB"}, {950, "0.95 kB"}, {2500000, "2.5 MB"}};
  for (const auto& s : ss) EXPECT_EQ(FormatShortFileSize(s.in), s.out) << s.in;
  // The largest int64 must still format to some text rather than to nothing.
  EXPECT_FALSE(FormatShortFileSize(INT64_MAX).empty());
}

TEST(RecordingTime, Forms) {
  // Pinning TZ and calling tzset fixes the local zone, so zone-less forms read as UTC+8.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  struct Case {
    const char* in;
    bool ok;
    int64_t sec;
  } cases[] = {
      {"2026-03-05T01:30:00Z", true, 1772674200},
      {"2026-03-05T09:30:00+08:00", true, 1772674200},
      {"2026-03-05 09:30:00.5 +0800", true, 1772674200},
      {"2026-03-05 09:30:00+08:00", true, 1772674200},
      {"2026-03-05T09:30:00.123456789+0800", true, 1772674200},
      {"2026-03-05T09:30:00", true, 1772674200},
      {"2026-03-05 09:30:00", true, 1772674200},
      {"  2026-03-05  ", true, 1772640000},
      {"2026-03-05T09:30:00 +08:00", false, 0},
      {"2026-02-30", false, 0},
      {"2026-03-05T09:30", false, 0},
      {"yesterday", false, 0},
      {"", false, 0},
  };
  // Every accepted timestamp names the same instant, so all share one seconds value. The date
  // alone gives local midnight, 34200 seconds (9.5 hours) earlier. A space before the zone is
  // accepted only after a space separator. An impossible day, a time without seconds, words and
  // empty text are refused.
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(t->sec, c.sec) << c.in;
    }
  }
}

TEST(RecordingNames, FilesAndExtensions) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // The prefix is the creation time in the local zone to the hour, ten digits, so the +08:00 input
  // keeps hour 09. A title sanitized to nothing drops the middle part, and an unparseable time
  // drops the prefix.
  EXPECT_EQ(artifactFilename("r42", "Weekly sync", "2026-03-05T09:30:00+08:00"),
            "2026030509_Weekly sync_r42.md");
  EXPECT_EQ(artifactFilename("r42", "/:*?", "2026-03-05T09:30:00+08:00"), "2026030509_r42.md");
  EXPECT_EQ(artifactFilename("r42", "Title", "not a time"), "Title_r42.md");
  std::string long_title(80, 'x');
  // Titles are cut to 60 characters.
  EXPECT_EQ(sanitizeFilename(long_title), std::string(60, 'x'));
  // Surrounding spaces, path and reserved characters and control bytes are removed. A byte that is
  // not valid UTF-8 is replaced rather than dropped. Multibyte characters pass through whole.
  EXPECT_EQ(sanitizeFilename(" a/b\x01<c>\xff "), "abc\xef\xbf\xbd");
  EXPECT_EQ(sanitizeFilename(" 会议:纪要 "), "会议纪要");
  struct Ext {
    const char* url;
    const char* ext;
  } exts[] = {
      {"", ".ogg"},
      {"https://oss.example/a/b/rec.M4A?sig=1&x=2", ".m4a"},
      {"https://oss.example/a/rec", ".ogg"},
      {"https://oss.example/a/rec.abcdefghijklm", ".ogg"},
      {"https://oss.example/a/rec.mp-3", ".ogg"},
      {"https://oss.example/a.dir/rec", ".ogg"},
      {"https://oss.example/rec%2Ewav", ".wav"},
      {"rec.MP3?x=%zz", ".mp3"},
  };
  // Extensions come from the last path segment only, after the query is cut and percent escapes
  // are decoded, and they are lowercased. No dot, a dot only in a folder, a thirteen-letter
  // extension or a non-alphanumeric character gives the ".ogg" default. The bad escape in the
  // query never matters because the query is gone first.
  for (const auto& e : exts) EXPECT_EQ(extractAudioExt(e.url), e.ext) << e.url;
  // The audio name joins the id with that extension.
  EXPECT_EQ(AudioFilename("r1", "https://x/y"), "r1.ogg");
}

TEST(RecordingSort, NewestFirstAndTimelessLast) {
  std::vector<Entry> es(5);
  es[0].id = "none1";
  es[1].id = "old";
  es[1].metadata.created_at = "2026-01-01T00:00:00Z";
  es[2].id = "none2";
  es[3].id = "new";
  es[3].metadata.created_at = "2026-02-01T00:00:00Z";
  es[4].id = "byIngest";
  es[4].metadata.created_at = "garbage";
  es[4].ingestedAt = "2026-01-15T00:00:00Z";
  // Entries go newest first by created_at. When created_at does not parse, ingestedAt stands in,
  // so "byIngest" lands between the two dated entries. Entries with no usable time go last in
  // their original order.
  SortByCreatedDesc(es);
  std::vector<std::string> ids;
  for (auto& e : es) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "byIngest", "old", "none1", "none2"}));
}

// Each test gets a fresh temporary folder and a MemLog that records what the store logs.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  MemLog log;
  std::string root() const { return dir.path(); }
};

TEST_F(StoreTest, InitNormalisesAndRewritesOnlyWhenNeeded) {
  WriteFile(root() + "/audio/b.ogg", "12345");
  WriteFile(root() + "/index.json", R"({"recordings":[
    {"id":"a","metadata":{"name":"A","duration_sec":12.7,"duration_display":"x","created_at":"","oss_audio_url":"u"},"status":"transcribing","ingestedAt":"t","updatedAt":"t"},
    {"id":"b","metadata":{"name":"B","duration_sec":-1,"duration_display":"0s","created_at":"","oss_audio_url":" u2 "},"status":"sync_failed","audioFile":"audio/b.ogg","ingestedAt":"t","updatedAt":"t"},
    {"id":"c","metadata":{"name":"C","duration_sec":0,"duration_display":"0s","created_at":"","oss_audio_url":"u3"},"status":"synced","audioStatus":"downloaded","audioFile":"audio/gone.ogg","audioSourceUrl":"u3","ingestedAt":"t","updatedAt":"t"}
  ]})");
  Storage s(root(), &log);
  ASSERT_TRUE(s.Init().ok());
  // A recording left in transcribing cannot still be running after a restart, so Init marks it
  // failed with a message and stamps updatedAt. It also cuts the duration from 12.7 to 12 and
  // redoes the display. With an audio URL and no file, its audio is pending.
  auto a = *s.FindByID("a");
  EXPECT_EQ(a.status, "transcribe_failed");
  EXPECT_EQ(a.lastError, "转写任务已中断，请重新发起转写");
  EXPECT_NE(a.updatedAt, "t");
  EXPECT_EQ(a.metadata.duration_sec, 12);
  EXPECT_EQ(a.metadata.duration_display, "12s");
  EXPECT_EQ(a.audioStatus, "pending");
  auto b = *s.FindByID("b");
  // An unknown status falls back to synced and the negative duration becomes 0. The 5-byte file
  // gives "5 B", the URL is trimmed, and the existing copy counts as downloaded.
  EXPECT_EQ(b.status, "synced");
  EXPECT_EQ(b.metadata.duration_sec, 0);
  EXPECT_EQ(b.metadata.file_size_display, "5 B");
  EXPECT_EQ(b.audioSourceUrl, "u2");
  EXPECT_EQ(b.audioStatus, "downloaded");
  auto c = *s.FindByID("c");
  // A copy recorded as downloaded but gone from disk is forgotten, source URL included. It then
  // waits for a new download, with a lastError saying why.
  EXPECT_EQ(c.audioFile, "");
  EXPECT_EQ(c.audioSourceUrl, "");
  EXPECT_EQ(c.audioStatus, "pending");
  EXPECT_EQ(c.lastError, "本地音频文件缺失，等待重新下载");
  // The repaired entries are written back, with index.json at mode 0644 and the audio folder at
  // 0700.
  auto disk = ReadIndex(root());
  ASSERT_EQ(disk.size(), 3u);
  EXPECT_EQ(disk[0].status, "transcribe_failed");
  EXPECT_EQ(testing::FileMode(root() + "/index.json"), 0644);
  EXPECT_EQ(testing::FileMode(root() + "/audio"), 0700);

  // A second start finds nothing to change and leaves the file alone.
  std::string before = ReadFile(root() + "/index.json");
  struct stat st1;
  stat((root() + "/index.json").c_str(), &st1);
  Storage again(root(), &log);
  ASSERT_TRUE(again.Init().ok());
  struct stat st2;
  stat((root() + "/index.json").c_str(), &st2);
  EXPECT_EQ(ReadFile(root() + "/index.json"), before);
  // The same inode shows the index was left in place, not replaced by a new file with equal bytes.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
}

TEST_F(StoreTest, BrokenIndexIsKeptAsideAndDaemonStartsEmpty) {
  WriteFile(root() + "/index.json", "{not json");
  Storage s(root(), &log);
  ASSERT_TRUE(s.Init().ok());
  EXPECT_TRUE(s.ListAll().empty());
  // Init succeeds on unparsable JSON and starts with no entries. The ingest forces a save, so the
  // check afterwards shows that saving did not overwrite the kept copy, whose name starts with
  // index.json.corrupt-.
  ASSERT_TRUE(s.Ingest("n", Metadata{}, "").ok());
  bool kept = false;
  for (const auto& f : testing::ListDir(root()))
    if (f.rfind("index.json.corrupt-", 0) == 0) kept = ReadFile(root() + "/" + f) == "{not json";
  EXPECT_TRUE(kept);
}

TEST_F(StoreTest, IngestCreatesMergesAndResets) {
  Storage s(root(), &log);
  ASSERT_TRUE(s.Init().ok());
  Metadata m;
  m.name = "One";
  m.duration_sec = 65.9;
  m.oss_audio_url = "https://oss/a.m4a";
  auto e = s.Ingest("r1", m, "");
  ASSERT_TRUE(e.ok());
  // An empty label becomes "default". A new entry starts synced with its audio pending, and 65.9
  // seconds displays as "1m 5s".
  EXPECT_EQ(e->clientLabel, "default");
  EXPECT_EQ(e->status, "synced");
  EXPECT_EQ(e->audioStatus, "pending");
  EXPECT_EQ(e->metadata.duration_display, "1m 5s");

  // Artefacts of the old audio go when new audio arrives.
  WriteFile(root() + "/transcripts/t.md", "x");
  ASSERT_TRUE(s.SetTranscriptFile("r1", "t.md").ok());
  ASSERT_TRUE(s.SetTitle("r1", "  T  ").ok());
  ASSERT_TRUE(s.UpdateStatus("r1", "transcribing").ok());
  m.oss_audio_url = "https://oss/b.m4a";
  // A different audio URL resets the entry. Status goes back to synced, the title and transcript
  // name are cleared, the transcript file is deleted, and the new label is taken.
  e = s.Ingest("r1", m, "work");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, "synced");
  EXPECT_EQ(e->transcriptFile, "");
  EXPECT_EQ(e->title, "");
  EXPECT_EQ(e->clientLabel, "work");
  EXPECT_FALSE(testing::PathExists(root() + "/transcripts/t.md"));

  // Same audio with a local copy keeps the state.
  WriteFile(root() + "/audio/r1.m4a", "aa");
  ASSERT_TRUE(s.SetAudioFile("r1", "r1.m4a").ok());
  ASSERT_TRUE(s.UpdateStatus("r1", "transcribing").ok());
  m.name = "Renamed";
  // The same URL with a local copy only refreshes the metadata. The entry stays in transcribing,
  // and the refresh is logged as an info line.
  e = s.Ingest("r1", m, "");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, "transcribing");
  EXPECT_EQ(e->metadata.name, "Renamed");
  EXPECT_EQ(log.lines.back(), "I 录音元数据已更新: r1（同音频，保留状态 transcribing）");
}

TEST_F(StoreTest, StatusChangesAndMarkResultWritten) {
  Storage s(root(), &log);
  ASSERT_TRUE(s.Init().ok());
  auto missing = s.UpdateStatus("nope", "transcribing");
  ASSERT_FALSE(missing.ok());
  // An absent id yields the platform not-found error, whose text is checked here.
  EXPECT_EQ(missing.error().Text(), "file does not exist");
  ASSERT_TRUE(s.Ingest("r", Metadata{}, "").ok());
  // Fresh entries are synced, and synced may not jump straight to transcribed.
  auto bad = s.UpdateStatus("r", "transcribed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "非法状态转换: synced -> transcribed");

  // Written results finish a recording from any state, keeping a download failure.
  WriteFile(root() + "/index.json", R"({"recordings":[
    {"id":"x","metadata":{"name":"","duration_sec":0,"duration_display":"0s","created_at":"","oss_audio_url":"u"},"status":"receiving","audioStatus":"failed","lastError":"音频下载失败: HTTP 404 404 Not Found","ingestedAt":"t","updatedAt":"t"},
    {"id":"y","metadata":{"name":"","duration_sec":0,"duration_display":"0s","created_at":"","oss_audio_url":""},"status":"receiving","lastError":"old","ingestedAt":"t","updatedAt":"t"}]})");
  Storage s2(root(), &log);
  ASSERT_TRUE(s2.Init().ok());
  // MarkResultWritten bypasses the table and moves receiving straight to transcribed. x keeps its
  // download error because its audioStatus is failed, while y's stale error is cleared.
  auto x = s2.MarkResultWritten("x");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->status, "transcribed");
  EXPECT_EQ(x->lastError, "音频下载失败: HTTP 404 404 Not Found");
  auto y = s2.MarkResultWritten("y");
  EXPECT_EQ(y->lastError, "");
}

TEST_F(StoreTest, DeleteKeepsOrDropsTheEntry) {
  Storage s(root(), &log);
  ASSERT_TRUE(s.Init().ok());
  for (const char* id : {"a", "b", "c"}) {
    Metadata m;
    m.oss_audio_url = "https://oss/x.ogg";
    ASSERT_TRUE(s.Ingest(id, m, "").ok());
  }
  WriteFile(root() + "/audio/b.ogg", "zz");
  WriteFile(root() + "/summaries/b.md", "s");
  ASSERT_TRUE(s.SetAudioFile("b", "b.ogg").ok());
  ASSERT_TRUE(s.SetSummaryFile("b", "b.md").ok());
  ASSERT_TRUE(s.SetTitle("b", "Tb").ok());
  // Deleting with keepEntry removes the files and clears their names, the size display and the
  // audio state, which goes back to pending. The entry itself stays, with its title and synced
  // status.
  auto kept = s.Delete("b", true);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(*kept);
  auto b = *s.FindByID("b");
  EXPECT_EQ(b.title, "Tb");
  EXPECT_EQ(b.status, "synced");
  EXPECT_EQ(b.audioFile, "");
  EXPECT_EQ(b.summaryFile, "");
  EXPECT_EQ(b.audioStatus, "pending");
  EXPECT_EQ(b.metadata.file_size_display, "");
  EXPECT_FALSE(testing::PathExists(root() + "/audio/b.ogg"));
  EXPECT_FALSE(testing::PathExists(root() + "/summaries/b.md"));

  // Without keepEntry the entry goes, and the others keep their order in the saved index. A second
  // delete reports false, and renaming an absent id succeeds with no entry.
  ASSERT_TRUE(*s.Delete("b", false));
  auto disk = ReadIndex(root());
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk[0].id, "a");
  EXPECT_EQ(disk[1].id, "c");
  EXPECT_FALSE(*s.Delete("b", false));
  auto renamed = s.Rename("zz", "x");
  ASSERT_TRUE(renamed.ok());
  EXPECT_FALSE(renamed->has_value());
}

TEST_F(StoreTest, FileNamesResolveOnlyInsideTheFolder) {
  // No Init is needed, because ResolveFile works from the folder path alone.
  Storage s(root() + "/rec", &log);
  struct Case {
    std::string name;
    bool inside;
  };
  // Names are cleaned before the check, so a detour through .. that stays inside is accepted. The
  // folder itself, anything above it and absolute paths, even ones pointing inside, are refused.
  const Case cases[] = {
      {"audio/a.ogg", true},
      {"summaries/x.md", true},
      {"audio/../summaries/x.md", true},
      {"", false},
      {"../outside.md", false},
      {"audio/../../outside.md", false},
      {"..", false},
      {".", false},
      {"audio/..", false},
      {root() + "/rec/audio/a.ogg", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto got = s.ResolveFile(c.name);
    EXPECT_EQ(got.has_value(), c.inside) << c.name;
    if (got) EXPECT_EQ(*got, paths::Clean(root() + "/rec/" + c.name)) << c.name;
  }
  // Asking again for the same refused name adds no second warning.
  EXPECT_EQ(s.ResolveFile("../outside.md"), std::nullopt);
  EXPECT_EQ(log.CountOf("录音索引中的文件路径不在录音目录内，已忽略: ../outside.md"), 1);
}

// Names in a hand-edited or migrated index that lead outside the recordings
// folder are never read, replaced or removed.
TEST_F(StoreTest, IndexNamesOutsideTheFolderAreLeftAlone) {
  const std::string rec = root() + "/profile/recordings";
  const std::string outside = root() + "/profile/outside.md";
  WriteFile(outside, "keep");
  WriteFile(rec + "/transcripts/in.md", "in");
  auto entry = [&](const std::string& id, const std::string& url, const std::string& files) {
    return R"({"id":")" + id +
           R"(","metadata":{"name":"","duration_sec":0,"duration_display":"0s","created_at":"","oss_audio_url":")" +
           url + R"("},"status":"synced",)" + files + R"(,"ingestedAt":"t","updatedAt":"t"})";
  };
  const std::string all_out =
      R"("srtFile":"../outside.md","transcriptDataFile":"transcript-data/../../outside.md",)"
      R"("transcriptFile":")" +
      outside + R"(","summaryFile":"../outside.md")";
  WriteFile(
      rec + "/index.json",
      R"({"recordings":[)" + entry("x1", "", all_out + R"(,"audioFile":"audio/../../outside.md")") +
          "," + entry("x2", "https://oss/a.ogg", all_out) + "," +
          entry("x3", "", R"("transcriptFile":"transcripts/in.md","summaryFile":"../outside.md")") +
          "]}");
  Storage s(rec, &log);
  ASSERT_TRUE(s.Init().ok());
  // An audio file outside counts as no local copy.
  EXPECT_EQ(s.FindByID("x1")->audioFile, "");

  // Delete with keepEntry clears the outside summary name from the entry without touching that
  // file.
  ASSERT_TRUE(*s.Delete("x1", true));
  EXPECT_EQ(s.FindByID("x1")->summaryFile, "");
  Metadata m;
  m.oss_audio_url = "https://oss/b.ogg";
  ASSERT_TRUE(s.Ingest("x2", m, "").ok());  // new audio drops the old results
  // These calls replace names that pointed outside; the replaced outside files are not removed.
  ASSERT_TRUE(s.SetSummaryFile("x3", "new.md").ok());
  ASSERT_TRUE(s.SetTranscriptFile("x3", "new.md").ok());
  ASSERT_TRUE(*s.Delete("x3", false));
  // After all of this the outside file still holds its bytes, while x3's inside transcript is
  // gone.
  EXPECT_EQ(ReadFile(outside), "keep");
  EXPECT_FALSE(testing::PathExists(rec + "/transcripts/in.md"));
  EXPECT_TRUE(log.Has("已忽略: ../outside.md"));
}

TEST_F(StoreTest, IndexDocumentShape) {
  Storage s(root(), &log);
  ASSERT_TRUE(s.Init().ok());
  Metadata m;
  m.name = "a<b";
  m.duration_sec = 5;
  m.created_at = "2026-03-05T09:30:00Z";
  m.markers = std::vector<Marker>{{1, 1500}};
  ASSERT_TRUE(s.Ingest("r", m, "").ok());
  std::string doc = ReadFile(root() + "/index.json");
  size_t last = 0;
  // Each key must appear after the one before it in the text, following the declared field order.
  for (const char* k : {"\"id\"", "\"clientLabel\"", "\"metadata\"", "\"name\"", "\"duration_sec\"",
                        "\"created_at\"", "\"oss_audio_url\"", "\"markers\"", "\"status\"",
                        "\"ingestedAt\"", "\"updatedAt\""}) {
    size_t at = doc.find(k);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  // No audio URL was given, so no audio status is stored and the member is left out. The empty URL
  // itself is still written.
  EXPECT_EQ(doc.find("audioStatus"), std::string::npos);
  EXPECT_NE(doc.find("\"name\": \"a\\u003cb\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"oss_audio_url\": \"\""), std::string::npos);
  EXPECT_NE(doc.find("\"timestamp_ms\": 1500"), std::string::npos);
  EXPECT_EQ(doc.back(), '\n');
}

}  // namespace
}  // namespace tn::recording
