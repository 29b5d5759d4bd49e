// Recordings end to end: a real daemon receiving result writes from the cloud
// (with the gateway token and with an account API key), writing the index,
// transcript and summary, downloading the audio from a fake object store,
// logging status events, and the recording commands reading it all back.

#include <gtest/gtest.h>
#include <signal.h>

#include "test/support/fake_http_server.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using namespace std::chrono_literals;
using value::Value;

class RecordingE2E : public ::testing::Test {
 protected:
  Home h;
  std::unique_ptr<Background> daemon;
  int port = 0;

  void SetUp() override {
    // inline:Z3ctdG9r is the gateway token "gw-tok".
    WriteFile(h.Profile() + "/config.json",
              R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"}})");
    WriteFile(h.root() + "/credentials.json", R"({"apiKeys":[{"label":"work","key":"tnk-work"}]})");
  }
  void TearDown() override {
    if (daemon) kill(daemon->pid(), SIGKILL);
  }
  std::string rec() const { return h.Profile() + "/recordings"; }

  void startDaemon(std::vector<std::string> ingress = {"--ingress", "direct"}) {
    std::vector<std::string> args = {"daemon", "run-foreground"};
    args.insert(args.end(), ingress.begin(), ingress.end());
    daemon = std::make_unique<Background>(h, args);
    ASSERT_TRUE(WaitFor(
        [&] {
          Value lock;
          if (!value::Parse(ReadFile(h.Profile() + "/daemon.lock"), &lock) || !lock.IsObject() ||
              lock.Find("pid")->AsInt() != daemon->pid())
            return false;
          port = static_cast<int>(lock.Find("port")->AsInt());
          return HttpGet(port, "/health").status == 200;
        },
        30s));
  }
  HttpAnswer call(const std::string& method, const std::string& body,
                  const std::string& auth = "Bearer gw-tok") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    return HttpCall("127.0.0.1", port, "POST", "/gateway/recordings." + method, headers, body);
  }
  Value entry(const std::string& id) const {
    Value idx;
    if (!value::Parse(ReadFile(rec() + "/index.json"), &idx) || !idx.IsObject()) return Value();
    for (const Value& e : idx.Find("recordings")->items())
      if (e.Find("id")->AsString() == id) return e;
    return Value();
  }
  std::string audioStatus(const std::string& id) const {
    Value e = entry(id);
    const Value* s = e.IsObject() ? e.Find("audioStatus") : nullptr;
    return s ? s->AsString() : "";
  }
  std::string log() const { return ReadFile(h.Profile() + "/logs/daemon.log"); }
};

TEST_F(RecordingE2E, ResultWriteStoresFilesDownloadsAudioAndLogsEvents) {
  FakeHttpServer oss([](const FakeRequest& r) {
    if (r.target.rfind("/bucket/r1.M4A", 0) == 0) return FakeAnswer{200, "OK", "m4a-bytes"};
    return FakeAnswer{404, "Not Found", ""};
  });
  startDaemon();
  std::string url = oss.URL("/bucket/r1.M4A?sig=1");

  auto a = call("result.write", R"({"recordingId":"r1","ossUrl":")" + url + R"(",
    "durationMillis":125999,"created_at":"2026-03-05T09:30:00Z",
    "recording":{"name":"Standup","markers":[{"index":1,"timestamp_ms":3000}]},
    "transcript":{"title":"Weekly sync","segments":[{"text":"hello","startMs":0,"speakerId":1}]},
    "summary":{"structured":{"decisions":["ship"]}}})");
  ASSERT_EQ(a.status, 200) << a.body;
  Value ans = a.Json();
  ASSERT_TRUE(ans.Find("ok")->AsBool()) << a.body;
  const Value& data = *ans.Find("data");
  EXPECT_EQ(data.Find("transfer_status")->AsString(), "transcribed");
  EXPECT_EQ(data.Find("audio_status")->AsString(), "pending");
  std::string transcript = data.Find("stored")->Find("transcriptFile")->AsString();
  std::string summary = data.Find("stored")->Find("summaryFile")->AsString();
  EXPECT_EQ(data.Find("stored")->Find("transcriptDataFile")->AsString(), "transcript-data/r1.json");
  EXPECT_NE(a.body.find(R"("data":{"ok":true,"recordingId":"r1","transfer_status")"), std::string::npos)
      << "the result record keeps its member order: " << a.body;
  EXPECT_NE(ReadFile(rec() + "/" + transcript).find("\n[00:00] hello\n"), std::string::npos);
  EXPECT_EQ(ReadFile(rec() + "/" + summary), "# 总结\n\n## 结论\n\n- ship\n");
  EXPECT_TRUE(PathExists(rec() + "/transcript-data/r1.json"));

  ASSERT_TRUE(WaitFor([&] { return audioStatus("r1") == "downloaded"; }, 20s)) << log();
  EXPECT_EQ(ReadFile(rec() + "/audio/r1.m4a"), "m4a-bytes");
  EXPECT_EQ(FileMode(rec() + "/audio/r1.m4a"), 0600);
  EXPECT_EQ(entry("r1").Find("metadata")->Find("file_size_display")->AsString(), "9 B");

  // An account API key may deliver results.
  auto k = call("result.write", R"({"recordingId":"r2","summary":{"markdown":"only summary"}})",
           "Bearer tnk-work");
  ASSERT_EQ(k.status, 200) << k.body;
  EXPECT_TRUE(k.Json().Find("ok")->AsBool()) << k.body;
  EXPECT_EQ(entry("r2").Find("clientLabel")->AsString(), "default");
  EXPECT_EQ(call("list", "{}", "Bearer tnk-work").status, 401);
  EXPECT_EQ(call("result.write", R"({"recordingId":"r3","summary":{"markdown":"x"}})",
                 "Bearer tnk-other").status,
            401);

  // Refusals of the route.
  auto bad = call("result.write", R"({"recordingId":"../x","summary":{"markdown":"x"}})");
  EXPECT_EQ(bad.body,
            R"({"error":{"code":"INVALID_PARAMS","message":"recordingId 含非法字符（不允许路径分隔符等）"},"ok":false})"
            "\n");
  EXPECT_EQ(call("result.write", R"({"recordingId":"r9"})").Json().Find("error")->Find("message")->AsString(),
            "transcript or summary is required");
  EXPECT_EQ(call("result.write", R"({"recordingId":7})").status, 400);
  auto unknown = call("nope", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Json().Find("error")->Find("message")->AsString(), "未知路径：/gateway/recordings.nope");

  // Reading, renaming and deleting through the routes.
  auto list = call("list", "").Json();
  EXPECT_EQ(list.Find("data")->Find("total")->AsInt(), 2);
  EXPECT_EQ(call("list", R"({"status":" transcribed "})").Json().Find("data")->Find("total")->AsInt(), 2);
  EXPECT_EQ(call("list", R"({"status":"weird"})").Json().Find("error")->Find("message")->AsString(),
            "invalid recording status: weird");
  auto st = call("status", R"({"recordingId":"r1"})").Json();
  const Value& d = *st.Find("data");
  EXPECT_EQ(d.Find("title")->AsString(), "Weekly sync");
  EXPECT_EQ(d.Find("markers")->items().size(), 1u);
  EXPECT_EQ(d.Find("duration_display")->AsString(), "2m 5s");
  EXPECT_TRUE(d.Find("location")->IsNull());
  EXPECT_EQ(call("status", "").Json().Find("error")->Find("message")->AsString(), "recordingId is required");
  auto renamed = call("rename", R"({"recordingId":"r2","name":"  New name "})").Json();
  EXPECT_EQ(renamed.Find("data")->Find("name")->AsString(), "New name");
  auto del = call("delete", R"({"recordingId":"r2","deleteRemote":true})").Json();
  EXPECT_TRUE(del.Find("data")->Find("deletedRemote")->AsBool());
  EXPECT_EQ(call("list", "").Json().Find("data")->Find("total")->AsInt(), 1);
  EXPECT_EQ(call("status", R"({"recordingId":"r2"})").Json().Find("error")->Find("code")->AsString(),
            "NOT_FOUND");

  // Every change was announced: in the log and in the event log.
  EXPECT_NE(log().find("[recording-status] r1 -> transcribed"), std::string::npos);
  std::string events = ReadFile(rec() + "/state/events.jsonl");
  int r1_lines = 0;
  for (size_t at = 0; (at = events.find(R"("recordingId":"r1")", at)) != std::string::npos; ++at) ++r1_lines;
  EXPECT_EQ(r1_lines, 2) << events;  // the result write and the finished download
  EXPECT_EQ(FileMode(rec() + "/state/events.jsonl"), 0600);
}

TEST_F(RecordingE2E, StartFetchesMissingAudioAgain) {
  FakeHttpServer oss([](const FakeRequest&) { return FakeAnswer{200, "OK", "ogg"}; });
  std::string url = oss.URL("/a/noext");
  WriteFile(rec() + "/index.json", R"({"recordings":[{"id":"old","metadata":{"name":"Old","duration_sec":3,"duration_display":"3s","created_at":"2026-01-01T00:00:00Z","oss_audio_url":")" +
                                       url + R"("},"status":"transcribing","audioFile":"audio/old.ogg","audioStatus":"downloaded","audioSourceUrl":")" +
                                       url + R"(","ingestedAt":"t","updatedAt":"t"}]})");
  startDaemon();
  ASSERT_TRUE(WaitFor([&] { return audioStatus("old") == "downloaded" && PathExists(rec() + "/audio/old.ogg"); }, 20s))
      << log();
  EXPECT_EQ(entry("old").Find("status")->AsString(), "transcribe_failed");
  EXPECT_NE(log().find("[recording-recovery] 已恢复 1 个缺失音频任务"), std::string::npos);
  EXPECT_EQ(oss.Count(), 1u);
}

TEST_F(RecordingE2E, StatusEventsGoOutThroughTheEgressAndAsrInitReports) {
  FakeHttpServer host([](const FakeRequest&) { return FakeAnswer{200, "OK", "{}"}; });
  startDaemon({"--ingress", "proxied", "--egress-callback-url", host.URL("/events"),
               "--egress-callback-token", "cb"});
  auto a = call("result.write", R"({"recordingId":"p1","summary":{"markdown":"S <b>"}})");
  ASSERT_TRUE(a.Json().Find("ok")->AsBool()) << a.body;
  ASSERT_TRUE(WaitFor([&] { return host.Count() >= 1; }, 20s)) << log();
  FakeRequest pushed = host.Requests()[0];
  EXPECT_EQ(pushed.Header("Authorization"), "Bearer cb");
  Value body;
  ASSERT_TRUE(value::Parse(pushed.body, &body)) << pushed.body;
  EXPECT_EQ(body.Find("event")->AsString(), "recording.status");
  const Value& payload = *body.Find("payload");
  EXPECT_EQ(payload.Find("recordingId")->AsString(), "p1");
  EXPECT_EQ(payload.Find("transfer_status")->AsString(), "transcribed");
  EXPECT_EQ(payload.Find("summary")->AsString(), "S <b>");
  EXPECT_EQ(payload.Find("title")->AsString(), "p1");

  auto init = call("asr.init", "");
  EXPECT_EQ(init.body,
            R"({"error":{"code":"ASR_INIT_FAILED","message":"asr.mode is required"},"ok":false})" "\n");
  WriteFile(rec() + "/asr-config.json", R"({"mode":"api","api":{"language":"zh"}})");
  init = call("asr.init", "{}");
  EXPECT_NE(init.body.find(R"("data":{"ok":true,"mode":"api","provider":"model-proxy","endpoint":"https://)"),
            std::string::npos)
      << init.body;
  EXPECT_NE(init.body.find(R"("language":"zh","keyConfigured":true})"), std::string::npos) << init.body;
}

}  // namespace
}  // namespace tn::testing
