/*
 * Tests drive the long-recording transcription client against a local fake HTTP server: submit
 * failures and retries, querying until a task ends, turning answers into text and timed segments,
 * the small parsing helpers, and the transcript Markdown. The ModelProxy fixture sets the poll
 * interval to zero through the environment and shortens the two submit retry waits. Those waits
 * are shared global state, so TearDown restores them. Retranscribe adds a temporary Storage and
 * collects status events, so TriggerTranscription can be checked end to end, including the files
 * it writes and the files it replaces.
 */
#include "internal/recording/asr.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/recording/mem_log_test.hpp"
#include "test/support/fake_http_server.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::recording {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

class ModelProxy : public ::testing::Test {
 protected:
  // A zero interval lets the query loop run without pausing; SmallFunctions shows that " 0 "
  // parses as 0 and is not treated as invalid.
  ScopedEnv env{{{"RUZIRURI_ASR_POLL_INTERVAL_MS", "0"}}};
  MemLog log;
  // asrSubmitRetryWaits is global, so the 10 ms waits keep the failing-submit cases fast, and
  // TearDown puts back 2 s and 4 s so later tests start from the defaults.
  void SetUp() override { asrSubmitRetryWaits[0] = asrSubmitRetryWaits[1] = 10ms; }
  void TearDown() override {
    asrSubmitRetryWaits[0] = 2000ms;
    asrSubmitRetryWaits[1] = 4000ms;
  }
  // Submit answers in order (the last repeats), then query answers.
  TranscribeResult run(std::vector<FakeAnswer> submits, std::vector<FakeAnswer> queries,
                       std::vector<FakeRequest>* seen = nullptr) {
    // The counters are atomic because the handler is called by the server, not by the test body.
    // Indexing with min(counter, size-1) repeats the last answer: for submits {A, B} the server
    // answers A, B, B, and so on. An empty query list answers 500.
    std::atomic<size_t> s{0}, q{0};
    FakeHttpServer srv([&](const FakeRequest& r) {
      if (r.target.find("/submit-task") != std::string::npos)
        return submits[std::min(s++, submits.size() - 1)];
      return queries.empty() ? FakeAnswer{500, "X", ""} : queries[std::min(q++, queries.size() - 1)];
    });
    AsrAPIConfig api;
    // The padding and the "Bearer " prefix check trimming. QueriesUntilTheTaskEnds expects an
    // X-Api-Key-Id of "tnk-key", no Authorization header, and a trimmed URL and language in the
    // body.
    api.apiKey = " Bearer tnk-key ";
    api.endpoint = srv.URL("/api/model-proxy/long-recording/submit-task/");
    api.language = " zh ";
    // 90000 ms is the recording length that caps the end of the last segment.
    TranscribeResult r = transcribeWithModelProxy(" https://oss/a.ogg ", &api, &log, 90000);
    if (seen) *seen = srv.Requests();
    return r;
  }
};

FakeAnswer ok(const std::string& body) { return FakeAnswer{200, "OK", body}; }

TEST_F(ModelProxy, SubmitFailures) {
  // Errors must match exactly, except the network case, where only the prefix is compared. Other
  // cases show the code 4001.0 printed as "4001", messages trimmed, a lowercase "failed" reported
  // as FAILED, and a 300-byte body cut to 200.
  struct Case {
    std::vector<FakeAnswer> submits;
    std::string error;
  } cases[] = {
      {{{503, "Service Unavailable", "busy now"}}, "Model Proxy ASR error: 503 busy now"},
      {{{0, "", ""}, {502, "Bad Gateway", ""}}, "Model Proxy ASR submit network error: "},
      {{ok(R"({"success":false,"code":4001.0,"message":" bad key ","data":{}})")},
       "Model Proxy ASR 提交失败: 4001 bad key"},
      {{ok(R"({"status":"PENDING"})")}, "Model Proxy ASR 响应缺少 taskId"},
      {{ok(R"({"success":false,"message":"x"})")}, "Model Proxy ASR 响应缺少 taskId"},
      {{ok(R"({"taskId":"t","status":"failed","errorMessage":" no audio "})")},
       "Model Proxy ASR FAILED: no audio"},
      {{{404, "Not Found", std::string(300, 'z')}}, "Model Proxy ASR error: 404 " + std::string(200, 'z')},
  };
  for (const auto& c : cases) {
    std::vector<FakeRequest> seen;
    auto r = run(c.submits, {}, &seen);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
    if (c.error.find("network") == std::string::npos) {
      EXPECT_EQ(r.error, c.error);
    }
    // A submit that fails must never lead to a query request.
    for (const auto& req : seen) EXPECT_EQ(req.target.find("query"), std::string::npos) << c.error;
  }
  // "2/3" shows that a retried submit makes at most three attempts.
  EXPECT_TRUE(log.Has("W [asr-submit] request retry 2/3"));
}

// The first query gets 429, which is logged as a temporary failure with attempt=1, and polling
// goes on. The final record sits under "data". Blank items are dropped from the text and the
// segments, but a blank item's start still ends the segment before it. "late" starts at 99000,
// after the 90000 ms duration, so it ends where it starts. The requests are one submit and three
// queries. The task id "a/b c" is path-escaped onto the query-task-result base.
TEST_F(ModelProxy, QueriesUntilTheTaskEnds) {
  std::vector<FakeRequest> seen;
  auto r = run({ok(R"({"success":true,"data":{"taskId":"a/b c","status":"pending","requestId":"rq"}})")},
               {{429, "Too Many", ""},
                ok(R"({"taskId":"a/b c","status":" running "})"),
                ok(R"({"data":{"taskId":"a/b c","status":"SUCCEEDED","recordResult":{"title":" T ","summaryResult":" S ","category":"c",
                  "sourceTextList":[{"content":" one ","startTime":0},{"content":"  ","startTime":1000},{"content":"two","startTime":5000,"speakerId":2},{"content":"late","startTime":99000}]}}})")},
               &seen);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, "one\n\ntwo\n\nlate");
  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(*r.segments[0].endMs, 1000);  // the next item's start, blank or not
  EXPECT_EQ(*r.segments[1].endMs, 99000);
  EXPECT_EQ(*r.segments[1].speakerId, 2);
  EXPECT_EQ(*r.segments[2].endMs, 99000);  // starts after the duration: ends where it starts
  EXPECT_EQ(r.title, "T");
  EXPECT_EQ(r.summary, "S");
  EXPECT_EQ(r.source.requestId, "rq");
  EXPECT_EQ(r.source.status, "SUCCEEDED");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("X-Api-Key-Id"), "tnk-key");
  EXPECT_EQ(seen[0].Header("Authorization"), "");
  EXPECT_EQ(seen[0].body, R"({"audioOssUrl":"https://oss/a.ogg","language":"zh"})");
  EXPECT_EQ(seen[1].target, "/api/model-proxy/long-recording/query-task-result/a%2Fb%20c");
  EXPECT_TRUE(log.Has("长录音任务查询暂时失败: taskId=a/b c, attempt=1, status=429"));
  // The API key must not appear in any log line.
  for (const auto& l : log.lines) EXPECT_EQ(l.find("tnk-key"), std::string::npos) << l;
}

// An empty status reads as UNKNOWN. An unrecognised status is shown uppercased. CANCELED carries
// its errorMessage. An HTTP error and success:false with a string code each give their own text.
TEST_F(ModelProxy, QueryEndings) {
  FakeAnswer submitted = ok(R"({"taskId":"t1"})");
  struct Case {
    FakeAnswer query;
    const char* error;
  } cases[] = {
      {ok(R"({"taskId":"t1","status":""})"), "Model Proxy ASR UNKNOWN"},
      {ok(R"({"taskId":"t1","status":"weird"})"), "Model Proxy ASR 返回未知任务状态: WEIRD"},
      {ok(R"({"taskId":"t1","status":"CANCELED","errorMessage":"stop"})"), "Model Proxy ASR CANCELED: stop"},
      {{404, "Not Found", "gone"}, "Model Proxy ASR query error: 404 gone"},
      {ok(R"({"success":false,"code":"E1","data":null})"), "Model Proxy ASR 查询失败: E1"},
  };
  for (const auto& c : cases) EXPECT_EQ(run({submitted}, {c.query}).error, c.error);

  // The record has no sourceText or sourceTextList, so summaryResult becomes the text, no segments
  // are produced, and the fallback is logged.
  auto fallback = run({submitted}, {ok(R"({"status":"SUCCEEDED","recordResult":{"summaryResult":"only sum"}})")});
  ASSERT_TRUE(fallback.ok);
  EXPECT_EQ(fallback.text, "only sum");
  EXPECT_TRUE(fallback.segments.empty());
  EXPECT_TRUE(log.Has("已回退使用 summaryResult 作为转写文本: taskId=t1"));
}

TEST(AsrRules, SmallFunctions) {
  struct P {
    const char* v;
    long long ms;
  } ps[] = {{"", 2000}, {"500", 500}, {" 0 ", 0}, {"-5", 2000}, {"abc", 2000}, {"250ms", 250}};
  for (const auto& p : ps) {
    ScopedEnv e{{{"RUZIRURI_ASR_POLL_INTERVAL_MS", std::string(p.v)}}};
    EXPECT_EQ(pollInterval().count(), p.ms) << p.v;
  }
  AsrAPIConfig api;
  api.endpoint = " https://h/x/submit-task/ ";
  // A trailing "submit-task/" is swapped for "query-task-result" after trimming. An endpoint
  // without it is used unchanged.
  EXPECT_EQ(resolveQueryBaseURL(&api), "https://h/x/query-task-result");
  api.endpoint = "https://h/custom";
  EXPECT_EQ(resolveQueryBaseURL(&api), "https://h/custom");
  EXPECT_EQ(normalizeAPIKeyHeader(" Bearer abc "), "abc");
  // Only the capitalised "Bearer " prefix is stripped.
  EXPECT_EQ(normalizeAPIKeyHeader("bearer abc"), "bearer abc");
  EXPECT_EQ(urlPathEscape("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%");
  value::Value n(12.6), t(" x "), b(true);
  // A numeric code is rounded (12.6 gives "13"), a string code is trimmed, and a boolean gives "".
  EXPECT_EQ(normalizeCode(&n), "13");
  EXPECT_EQ(normalizeCode(&t), "x");
  EXPECT_EQ(normalizeCode(&b), "");

  TempDir dir;
  MemLog log;
  // The audio file is checked before the mode. The local mode is refused. In api mode a blank OSS
  // URL is refused before any request.
  auto r = TranscribeAudio(dir.path() + "/missing.ogg", "api", nullptr, nullptr, &log, "u", 0);
  EXPECT_EQ(r.error, "音频文件不存在: " + dir.path() + "/missing.ogg");
  WriteFile(dir.path() + "/a.ogg", "x");
  EXPECT_EQ(TranscribeAudio(dir.path() + "/a.ogg", "local", nullptr, nullptr, &log, "u", 0).error,
            "本地 Whisper 模式已停用，请改用 asr.mode = \"api\"");
  EXPECT_EQ(TranscribeAudio(dir.path() + "/a.ogg", "api", nullptr, nullptr, &log, " ", 0).error,
            "API 模式缺少 audioOssUrl，无法调用 model-proxy");
}

// The heading keeps the first ten characters of the name, counted as characters, not bytes. 65 s
// prints as 1:05. Markers are placed by time among the segments: 1000 ms lands between the 0 ms
// and 2000 ms segments, and 3000 ms lands after the last one. A speakerId adds a speaker label.
TEST(TranscriptMarkdown, SegmentsMarkersAndText) {
  TranscribeResult r;
  r.segments = {{"a", 0.0, std::nullopt, std::nullopt}, {"你好", 2000.0, std::nullopt, 1}};
  std::vector<Marker> markers = {{1, 3000}, {2, 1000}};
  EXPECT_EQ(BuildTranscriptMarkdown(markers, "一二三四五六七八九十十一", "2026-01-01", 65, r),
            "# 一二三四五六七八九十\n> 录音名称：一二三四五六七八九十十一\n> 时长：1:05\n> 创建时间：2026-01-01\n"
            "> 关键点数：2\n\n---\n\n[00:00] a\n\n**[关键点 00:01]**\n\n[00:02] 说话人1：你好\n\n"
            "**[关键点 00:03]**\n");
  TranscribeResult text_only;
  text_only.text = "body";
  text_only.title = "T";
  // With no segments, the markers are listed in their given order, not sorted, above the plain
  // text, and the result title replaces the name in the heading.
  EXPECT_EQ(BuildTranscriptMarkdown(markers, "n", "c", 0, text_only),
            "# T\n> 录音名称：n\n> 时长：0:00\n> 创建时间：c\n> 关键点数：2\n\n---\n\n### 关键点\n\n"
            "- **[关键点 00:03]**\n- **[关键点 00:01]**\n\n---\n\nbody\n");
  // With no markers, the marker-count line is left out, and an empty title falls back to a fixed
  // heading.
  EXPECT_EQ(BuildTranscriptMarkdown(std::nullopt, "", "", 0, TranscribeResult{}),
            "# 录音转写\n> 录音名称：\n> 时长：0:00\n> 创建时间：\n\n---\n");
  // 5500 ms prints as [00:05], so seconds are truncated.
  EXPECT_EQ(formatTranscriptSegmentText(" 你好 ", 5500.0, std::nullopt, 1), "[00:05] 说话人1：你好");
  EXPECT_EQ(formatTranscriptSegmentText("x", std::nullopt, std::nullopt, std::nullopt), "x");
  // Leading whitespace is skipped, and the summary stops at the first sentence end or at ten
  // characters, whichever comes first. Text that is only punctuation gives the fixed default.
  EXPECT_EQ(extractSummary("\n  第一句话很长很长很长很长。第二句"), "第一句话很长很长很长");
  EXPECT_EQ(extractSummary(" ！？\n"), "录音转写");
}

class Retranscribe : public ModelProxy {
 protected:
  TempDir dir;
  Storage store{dir.path(), &log};
  std::vector<StatusEvent> events;
  SyncOptions opts;
  void SetUp() override {
    ModelProxy::SetUp();
    ASSERT_TRUE(store.Init().ok());
    opts.NotifyStatus = [this](const StatusEvent& e) { events.push_back(e); };
    // UTC makes the hour that the transcript file name takes from created_at match the stored
    // time.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// No audio file is written, so transcription fails after "transcribing" was reached. The trigger
// still returns ok, the failure is recorded in status, in lastError and in a second event, and the
// same error text is used in all three.
TEST_F(Retranscribe, MissingAudioFailsWithTwoEvents) {
  Metadata m;
  m.oss_audio_url = "https://oss/r.m4a";
  ASSERT_TRUE(store.Ingest("r", m, "").ok());
  ASSERT_TRUE(TriggerTranscription("r", store, "api", std::nullopt, std::nullopt, &log, opts).ok());
  auto e = *store.FindByID("r");
  EXPECT_EQ(e.status, "transcribe_failed");
  EXPECT_EQ(e.lastError, "转写失败: 音频文件不存在: " + dir.path() + "/audio/r.m4a");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].transfer_status, "transcribing");
  EXPECT_EQ(events[0].error, "");
  EXPECT_EQ(events[1].transfer_status, "transcribe_failed");
  EXPECT_EQ(events[1].error, e.lastError);

  // A recording that is already transcribing is refused before anything happens.
  ASSERT_TRUE(store.UpdateStatus("r", "transcribing").ok());
  // An entry already "transcribing" is refused with ok, a log line and no new events.
  auto refused = TriggerTranscription("r", store, "api", std::nullopt, std::nullopt, &log, opts);
  EXPECT_TRUE(refused.ok());
  EXPECT_TRUE(log.Has("[asr-trigger] 当前状态不允许转写: r (status=transcribing)"));
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Retranscribe, SuccessWritesFilesAndReplacesTheOldTranscript) {
  std::string answer;
  FakeHttpServer srv([&](const FakeRequest& r) {
    if (r.target.find("submit-task") != std::string::npos) return ok(R"({"taskId":"t9"})");
    return ok(answer);
  });
  Metadata m;
  m.name = "Room";
  m.created_at = "2026-03-05T09:30:00Z";
  m.duration_sec = 10;
  m.oss_audio_url = "https://oss/r.ogg";
  ASSERT_TRUE(store.Ingest("r", m, "").ok());
  WriteFile(dir.path() + "/audio/r.ogg", "a");
  WriteFile(dir.path() + "/summaries/old.md", "old summary");
  ASSERT_TRUE(store.SetSummaryFile("r", "old.md").ok());
  AsrAPIConfig api;
  api.apiKey = "tnk-k";
  api.endpoint = srv.URL("/x/submit-task");

  // With no title or summary, the title comes from extractSummary of sourceText. The transcript
  // name joins the created hour, the title and the id. The old summary file stays. Without a
  // sourceTextList, the JSON record stores segments as null.
  answer = R"({"status":"SUCCEEDED","recordResult":{"sourceText":"第一句。第二句","title":"","summaryResult":""}})";
  ASSERT_TRUE(TriggerTranscription("r", store, "api", api, std::nullopt, &log, opts).ok());
  auto e = *store.FindByID("r");
  EXPECT_EQ(e.status, "transcribed");
  EXPECT_EQ(e.title, "第一句");
  EXPECT_EQ(e.transcriptFile, "transcripts/2026030509_第一句_r.md");
  EXPECT_EQ(e.summaryFile, "summaries/old.md") << "no summary keeps the earlier one";
  std::string doc = testing::ReadFile(dir.path() + "/transcript-data/r.json");
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_NE(doc.find("\"provider\": \"model-proxy\""), std::string::npos);
  EXPECT_NE(doc.find("\"segments\": null"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(dir.path() + "/" + e.transcriptFile).substr(0, 9), "# Room\n> ");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].title, "第一句");
  EXPECT_EQ(events[1].transcript.size(), 1u);

  // A second run removes the previous transcript file and the previous summary file, and writes
  // the trimmed summaryResult to a new summary file.
  answer = R"({"status":"SUCCEEDED","recordResult":{"title":"New","summaryResult":" Sum ","sourceTextList":[{"content":"x","startTime":0}]}})";
  ASSERT_TRUE(TriggerTranscription("r", store, "api", api, std::nullopt, &log, opts).ok());
  e = *store.FindByID("r");
  EXPECT_EQ(e.transcriptFile, "transcripts/2026030509_New_r.md");
  EXPECT_FALSE(testing::PathExists(dir.path() + "/transcripts/2026030509_第一句_r.md"));
  EXPECT_EQ(testing::ReadFile(dir.path() + "/" + e.summaryFile), "Sum");
  EXPECT_FALSE(testing::PathExists(dir.path() + "/summaries/old.md"));
  EXPECT_EQ(events.back().summary, "Sum");
  EXPECT_TRUE(log.Has("[asr-trigger] 转写完成: r, summary=\"New\""));
}

}  // namespace
}  // namespace tn::recording
