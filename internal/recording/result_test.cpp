/*
 * Drives HandleRecordingResultWrite end to end against a real Storage in a temporary folder,
 * decoding each JSON body through ResultWriteParamsFromValue first, just as a caller would. The
 * fixture gathers every status event the handler sends through SyncOptions.NotifyStatus, so each
 * test can check the answer, the index entry, the files on disk and the single event of a delivery
 * together. The cases cover refused input, summary-only and transcript deliveries, repeated
 * deliveries to one id, the structured-summary Markdown builder and the background audio download
 * served by a fake HTTP server.
 */
#include "internal/recording/result.hpp"

#include <gtest/gtest.h>

#include "internal/recording/mem_log_test.hpp"
#include "test/support/fake_http_server.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::recording {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using value::Value;
using namespace std::chrono_literals;

// Members are built in declaration order, so dir exists before store is made on its path, and log,
// declared before store, outlives the raw pointer store keeps to it.
class ResultWrite : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<MemLog> log = std::make_shared<MemLog>();
  std::shared_ptr<Storage> store = std::make_shared<Storage>(dir.path(), log.get());
  std::vector<StatusEvent> events;
  SyncOptions opts;

  void SetUp() override {
    // UTC makes the hour prefix that artifactFilename takes from localtime_r match the UTC
    // created_at values in the expected file names.
    setenv("TZ", "UTC", 1);
    tzset();
    // Init must run before any write, because it creates the audio, transcript-data, transcripts
    // and summaries folders the handler writes into.
    ASSERT_TRUE(store->Init().ok());
    opts.NotifyStatus = [this](const StatusEvent& e) { events.push_back(e); };
  }
  // A body that fails to parse or decode is recorded as a failure, but the handler is still
  // called, so the test goes on and its later checks report as well.
  errs::Result<Value> write(const std::string& json) {
    Value v;
    EXPECT_TRUE(value::Parse(json, &v)) << json;
    ResultWriteParams p;
    EXPECT_TRUE(ResultWriteParamsFromValue(v, &p)) << json;
    return HandleRecordingResultWrite(p, store, log, opts);
  }
};

// Every refusal must leave the index empty. The last check shows that a recordingId of the wrong
// JSON type is refused while decoding, before the handler ever runs.
TEST_F(ResultWrite, RefusalsChangeNothing) {
  struct Case {
    const char* body;
    const char* err;
  } cases[] = {
      {R"({"recordingId":"  ","summary":{"markdown":"x"}})", "recordingId is required"},
      {R"({"recordingId":"a/b","summary":{"markdown":"x"}})", "recordingId is invalid"},
      {R"({"recordingId":"a","transcript":null})", "transcript or summary is required"},
  };
  for (const auto& c : cases) {
    auto r = write(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_TRUE(store->ListAll().empty());
  ResultWriteParams p;
  Value bad;
  ASSERT_TRUE(value::Parse(R"({"recordingId":5})", &bad));
  EXPECT_FALSE(ResultWriteParamsFromValue(bad, &p));
}

TEST_F(ResultWrite, SummaryOnlyCreatesAPlaceholder) {
  std::string before = nowISO();
  auto r = write(R"({"recordingId":" r1 ","summary":{"markdown":"## S\r\nline"}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The summary file name starts with a time-derived prefix, so the expected text rebuilds it from
  // the stored entry; substr(10) drops the ten characters of "summaries/".
  EXPECT_EQ(value::Write(*r), R"({"ok":true,"recordingId":"r1","transfer_status":"transcribed","stored":{"summaryFile":"summaries/)" +
                                  store->FindByID("r1")->summaryFile.substr(10) + R"("}})");
  auto e = *store->FindByID("r1");
  EXPECT_EQ(e.metadata.name, "r1");
  EXPECT_EQ(e.clientLabel, "default");
  EXPECT_EQ(e.metadata.transfer_status, "synced");
  EXPECT_GE(e.metadata.created_at, before);
  EXPECT_EQ(ReadFile(dir.path() + "/" + e.summaryFile), "## S\nline\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary, "## S\nline");
  EXPECT_EQ(events[0].title, "r1");
}

// durationMillis 125999 truncates to 125 seconds, shown as "2m 5s". created_at wins over
// createdAt. The empty recording name takes the trimmed title. The blank middle segment is left
// out of the Markdown and the event but kept among the three raw segments, and a blank provider
// becomes "app".
TEST_F(ResultWrite, TranscriptFilesDocumentAndMarkdown) {
  auto r = write(R"({"recordingId":"r2","durationMillis":125999,
    "recording":{"name":"","duration_sec":7,"markers":[{"index":1,"timestamp_ms":500}]},
    "createdAt":"soon","created_at":"2026-03-05T09:30:00Z",
    "transcript":{"title":" Weekly sync ","brief":"b\r\nc","source":{"provider":" ","taskId":" t1 "},
      "segments":[{"text":" hi ","startMs":0,"speakerId":1},{"text":"  "},{"text":"there","startMs":65000,"endMs":70000}]}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto e = *store->FindByID("r2");
  EXPECT_EQ(e.metadata.name, "Weekly sync");
  EXPECT_EQ(e.metadata.duration_sec, 125);
  EXPECT_EQ(e.metadata.duration_display, "2m 5s");
  EXPECT_EQ(e.metadata.created_at, "2026-03-05T09:30:00Z");
  EXPECT_EQ(e.title, "Weekly sync");
  EXPECT_EQ(e.transcriptFile, "transcripts/2026030509_Weekly sync_r2.md");
  EXPECT_EQ(e.transcriptDataFile, "transcript-data/r2.json");
  EXPECT_EQ(ReadFile(dir.path() + "/" + e.transcriptFile),
            "# Weekly sync\n\n> 录音名称：Weekly sync\n> 时长：2:05\n> 创建时间：2026-03-05T09:30:00Z\n"
            "> 关键点数：1\n\n---\n\n[00:00] hi\n\n[01:05] there\n");
  std::string doc = ReadFile(dir.path() + "/transcript-data/r2.json");
  EXPECT_EQ(doc.back(), '}');
  Value d;
  ASSERT_TRUE(value::Parse(doc, &d));
  EXPECT_EQ(d.Find("source")->Find("provider")->AsString(), "app");
  EXPECT_EQ(d.Find("source")->Find("taskId")->AsString(), "t1");
  EXPECT_EQ(d.Find("source")->Find("delivery")->AsString(), "result-write");
  EXPECT_EQ(d.Find("normalized")->Find("summary")->AsString(), "b\nc");
  EXPECT_EQ(d.Find("normalized")->Find("text")->AsString(), "hi\n\nthere");
  EXPECT_EQ(d.Find("raw")->Find("segments")->items().size(), 3u);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].transcript.size(), 2u);
  EXPECT_EQ(value::Write(ItemToValue(events[0].transcript[0])), R"({"content":"hi","speakerId":1,"startTime":0})");

  // An existing entry keeps its name; a second delivery with a new title
  // moves the transcript to the new name.
  r = write(R"({"recordingId":"r2","durationMillis":-5,"recording":{"duration_sec":9.8},
    "transcript":{"title":"Other","text":"line1\r\nline2"}})");
  ASSERT_TRUE(r.ok());
  e = *store->FindByID("r2");
  EXPECT_EQ(e.metadata.name, "Weekly sync");
  // The negative durationMillis does not take effect; the recording's own 9.8 seconds truncates to
  // 9.
  EXPECT_EQ(e.metadata.duration_sec, 9);
  EXPECT_EQ(e.title, "Other");
  EXPECT_EQ(e.transcriptFile, "transcripts/2026030509_Other_r2.md");
  EXPECT_FALSE(testing::PathExists(dir.path() + "/transcripts/2026030509_Weekly sync_r2.md"));
  std::string md = ReadFile(dir.path() + "/" + e.transcriptFile);
  EXPECT_EQ(md.substr(md.find("---")), "---\n\nline1\nline2\n");
}

// Known keys become headings in a fixed order, and empty lists are left out. Non-string items are
// written as compact JSON. An object without known keys falls back to a key-sorted, indented JSON
// block with '<' escaped, a string passes through unchanged, and an array is joined with spaces.
TEST_F(ResultWrite, StructuredSummaries) {
  EXPECT_EQ(buildStructuredSummaryMarkdown(std::nullopt), "");
  auto parse = [](const char* s) {
    Value v;
    EXPECT_TRUE(value::Parse(s, &v));
    return std::optional<Value>(v);
  };
  EXPECT_EQ(buildStructuredSummaryMarkdown(parse(R"({"decisions":["ship"],"todos":[]})")),
            "# 总结\n\n## 结论\n\n- ship\n");
  EXPECT_EQ(buildStructuredSummaryMarkdown(parse(R"({"risks":[{"a":1}],"openQuestions":["q"]})")),
            "# 总结\n\n## 风险\n\n- {\"a\":1}\n\n## 未决问题\n\n- q\n");
  EXPECT_EQ(buildStructuredSummaryMarkdown(parse(R"({"z":1,"a":"<"})")),
            "# 总结\n\n```json\n{\n  \"a\": \"\\u003c\",\n  \"z\": 1\n}\n```");
  EXPECT_EQ(buildStructuredSummaryMarkdown(parse(R"("plain")")), "plain");
  EXPECT_EQ(buildStructuredSummaryMarkdown(parse(R"([1,true,"x"])")), "[1 true x]");

  // The structured form is written with a final newline; an empty summary
  // writes nothing and the event carries the earlier one.
  auto r = write(R"({"recordingId":"s","summary":{"structured":{"decisions":["ship"]}}})");
  ASSERT_TRUE(r.ok());
  std::string file = store->FindByID("s")->summaryFile;
  EXPECT_EQ(ReadFile(dir.path() + "/" + file), "# 总结\n\n## 结论\n\n- ship\n");
  r = write(R"({"recordingId":"s","summary":{"markdown":"  ","structured":null}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(events.back().summary, "# 总结\n\n## 结论\n\n- ship");
  EXPECT_EQ(testing::ListDir(dir.path() + "/summaries").size(), 1u);
}

// The first delivery answers pending and downloads in the background. The second, with the same
// URL, finds the file present and answers downloaded, and its download task is skipped, so the
// server sees exactly one request.
TEST_F(ResultWrite, AudioAlreadyPresentAnswersDownloaded) {
  testing::FakeHttpServer srv([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "OK", "abc"};
  });
  std::string url = srv.URL("/a.ogg");
  auto r = write(R"({"recordingId":"au","ossUrl":")" + url + R"(","summary":{"markdown":"s"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Find("audio_status")->AsString(), "pending");
  ASSERT_TRUE(testing::WaitFor([&] { return store->FindByID("au")->audioStatus == "downloaded"; }, 10s));
  r = write(R"({"recordingId":"au","ossUrl":")" + url + R"(","summary":{"markdown":"s2"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Find("audio_status")->AsString(), "downloaded");
  ASSERT_TRUE(testing::WaitFor([&] {
    // The download runs on another thread that appends to log->lines, so reading them needs the
    // log's mutex.
    std::lock_guard<std::mutex> g(log->mu);
    for (const auto& l : log->lines)
      if (l.find("跳过重复任务: au") != std::string::npos) return true;
    return false;
  }, 10s));
  EXPECT_EQ(srv.Count(), 1u);
}

}  // namespace
}  // namespace tn::recording
