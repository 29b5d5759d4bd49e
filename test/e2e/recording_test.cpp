// Recordings end to end: a real daemon receiving result writes from the cloud
// (with the gateway token and with an account API key), writing the index,
// transcript and summary, downloading the audio from a fake object store,
// logging status events, and the recording commands reading it all back.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "test/support/fake_http_server.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using namespace std::chrono_literals;
using value::Value;

// Each test gets a fresh home. Its config asks for port 0, so the daemon chooses a port and
// publishes it in daemon.lock. It also gets an account key labelled "work". startDaemon must run
// before call(), because call() uses the port read from the lock. TearDown kills the daemon so it
// cannot outlive the test.
class RecordingE2E : public ::testing::Test {
 protected:
  Home h;
  std::unique_ptr<Background> daemon;
  int port = 0;

  void SetUp() override {
    // inline:Z3ctdG9r is the gateway token "gw-tok".
    WriteFile(h.Profile() + "/config.json",
              R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"}})");
    // The account keys live at the home root, not inside the profile.
    WriteFile(h.root() + "/credentials.json", R"({"apiKeys":[{"label":"work","key":"tnk-work"}]})");
  }
  void TearDown() override {
    // SIGKILL is used because the test does not wait for a clean shutdown.
    if (daemon) kill(daemon->pid(), SIGKILL);
  }
  std::string rec() const { return h.Profile() + "/recordings"; }

  // The ingress arguments default to direct mode. The wait, up to 30 seconds, accepts a lock only
  // when its pid is this daemon's, so a lock left by another process is never used. The port is
  // then stored and /health must answer 200.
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
  // This posts to /gateway/recordings.<method> with the gateway token by default. An empty auth
  // string sends no Authorization header, which lets a test check unauthenticated requests.
  HttpAnswer call(const std::string& method, const std::string& body,
                  const std::string& auth = "Bearer gw-tok") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    return HttpCall("127.0.0.1", port, "POST", "/gateway/recordings." + method, headers, body);
  }
  // The index is read from disk on every call. A null Value is returned when the file is absent,
  // fails to parse or lacks the id, so polls may start before the daemon has written anything.
  Value entry(const std::string& id) const {
    Value idx;
    if (!value::Parse(ReadFile(rec() + "/index.json"), &idx) || !idx.IsObject()) return Value();
    for (const Value& e : idx.Find("recordings")->items())
      if (e.Find("id")->AsString() == id) return e;
    return Value();
  }
  // Returns an empty string when the entry or its audioStatus is missing.
  std::string audioStatus(const std::string& id) const {
    Value e = entry(id);
    const Value* s = e.IsObject() ? e.Find("audioStatus") : nullptr;
    return s ? s->AsString() : "";
  }
  std::string log() const { return ReadFile(h.Profile() + "/logs/daemon.log"); }
};

TEST_F(RecordingE2E, ResultWriteStoresFilesDownloadsAudioAndLogsEvents) {
  FakeHttpServer oss([](const FakeRequest& r) {
    // The fake store matches by prefix, so the signed query string is ignored. Anything else gets
    // a 404.
    if (r.target.rfind("/bucket/r1.M4A", 0) == 0) return FakeAnswer{200, "OK", "m4a-bytes"};
    return FakeAnswer{404, "Not Found", ""};
  });
  startDaemon();
  std::string url = oss.URL("/bucket/r1.M4A?sig=1");

  // durationMillis 125999 becomes "2m 5s" later, because 125.999 seconds is cut to 125, which is 2
  // minutes and 5 seconds.
  auto a = call("result.write", R"({"recordingId":"r1","ossUrl":")" + url + R"(",
    "durationMillis":125999,"created_at":"2026-03-05T09:30:00Z",
    "recording":{"name":"Standup","markers":[{"index":1,"timestamp_ms":3000}]},
    "transcript":{"title":"Weekly sync","segments":[{"text":"hello","startMs":0,"speakerId":1}]},
    "summary":{"structured":{"decisions":["ship"]}}})");
  ASSERT_EQ(a.status, 200) << a.body;
  Value ans = a.Json();
  ASSERT_TRUE(ans.Find("ok")->AsBool()) << a.body;
  const Value& data = *ans.Find("data");
  // The write is answered before the audio is fetched, so the audio status is still pending.
  EXPECT_EQ(data.Find("transfer_status")->AsString(), "transcribed");
  EXPECT_EQ(data.Find("audio_status")->AsString(), "pending");
  std::string transcript = data.Find("stored")->Find("transcriptFile")->AsString();
  std::string summary = data.Find("stored")->Find("summaryFile")->AsString();
  EXPECT_EQ(data.Find("stored")->Find("transcriptDataFile")->AsString(), "transcript-data/r1.json");
  EXPECT_NE(a.body.find(R"("data":{"ok":true,"recordingId":"r1","transfer_status")"), std::string::npos)
      << "the result record keeps its member order: " << a.body;
  // Transcript lines are rendered as "[mm:ss] text", taken from startMs.
  EXPECT_NE(ReadFile(rec() + "/" + transcript).find("\n[00:00] hello\n"), std::string::npos);
  // The structured decisions are turned into markdown under fixed headings.
  EXPECT_EQ(ReadFile(rec() + "/" + summary), "# 总结\n\n## 结论\n\n- ship\n");
  EXPECT_TRUE(PathExists(rec() + "/transcript-data/r1.json"));

  // The download runs in the background after the answer, so the test polls the index for up to 20
  // seconds.
  ASSERT_TRUE(WaitFor([&] { return audioStatus("r1") == "downloaded"; }, 20s)) << log();
  // The stored file gets a lowercase extension even though the URL used ".M4A".
  EXPECT_EQ(ReadFile(rec() + "/audio/r1.m4a"), "m4a-bytes");
  EXPECT_EQ(FileMode(rec() + "/audio/r1.m4a"), 0600);
  // "m4a-bytes" is 9 bytes long, so the display is "9 B".
  EXPECT_EQ(entry("r1").Find("metadata")->Find("file_size_display")->AsString(), "9 B");

  // An account API key may deliver results.
  auto k = call("result.write", R"({"recordingId":"r2","summary":{"markdown":"only summary"}})",
           "Bearer tnk-work");
  ASSERT_EQ(k.status, 200) << k.body;
  EXPECT_TRUE(k.Json().Find("ok")->AsBool()) << k.body;
  EXPECT_EQ(entry("r2").Find("clientLabel")->AsString(), "default");
  // An account key is accepted for result.write only. Listing with it returns 401, and so does an
  // unknown key.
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
  // A non-string recordingId fails with HTTP 400.
  EXPECT_EQ(call("result.write", R"({"recordingId":7})").status, 400);
  auto unknown = call("nope", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Json().Find("error")->Find("message")->AsString(), "未知路径：/gateway/recordings.nope");

  // Reading, renaming and deleting through the routes.
  auto list = call("list", "").Json();
  EXPECT_EQ(list.Find("data")->Find("total")->AsInt(), 2);
  // The status filter is trimmed before matching, so the padded value still finds both recordings.
  EXPECT_EQ(call("list", R"({"status":" transcribed "})").Json().Find("data")->Find("total")->AsInt(), 2);
  // The daemon rejects an unknown status, unlike the list command, which returns an empty list.
  EXPECT_EQ(call("list", R"({"status":"weird"})").Json().Find("error")->Find("message")->AsString(),
            "invalid recording status: weird");
  auto st = call("status", R"({"recordingId":"r1"})").Json();
  const Value& d = *st.Find("data");
  EXPECT_EQ(d.Find("title")->AsString(), "Weekly sync");
  EXPECT_EQ(d.Find("markers")->items().size(), 1u);
  EXPECT_EQ(d.Find("duration_display")->AsString(), "2m 5s");
  // A recording with no location reports null rather than leaving the member out.
  EXPECT_TRUE(d.Find("location")->IsNull());
  EXPECT_EQ(call("status", "").Json().Find("error")->Find("message")->AsString(), "recordingId is required");
  // Rename trims surrounding spaces from the new name.
  auto renamed = call("rename", R"({"recordingId":"r2","name":"  New name "})").Json();
  EXPECT_EQ(renamed.Find("data")->Find("name")->AsString(), "New name");
  auto del = call("delete", R"({"recordingId":"r2","deleteRemote":true})").Json();
  EXPECT_TRUE(del.Find("data")->Find("deletedRemote")->AsBool());
  // After the delete only r1 remains, and status for r2 reports NOT_FOUND.
  EXPECT_EQ(call("list", "").Json().Find("data")->Find("total")->AsInt(), 1);
  EXPECT_EQ(call("status", R"({"recordingId":"r2"})").Json().Find("error")->Find("code")->AsString(),
            "NOT_FOUND");

  // Every change was announced: in the log and in the event log.
  EXPECT_NE(log().find("[recording-status] r1 -> transcribed"), std::string::npos);
  std::string events = ReadFile(rec() + "/state/events.jsonl");
  int r1_lines = 0;
  // The loop advances one character past each match, so it counts every line that mentions r1.
  for (size_t at = 0; (at = events.find(R"("recordingId":"r1")", at)) != std::string::npos; ++at) ++r1_lines;
  EXPECT_EQ(r1_lines, 2) << events;  // the result write and the finished download
  EXPECT_EQ(FileMode(rec() + "/state/events.jsonl"), 0600);

  // The commands read the same files without the daemon.
  auto cmd = h.Run({"recording", "list"});
  ASSERT_EQ(cmd.code, 0) << cmd.out << cmd.err;
  Value listed = cmd.Json();
  EXPECT_EQ(listed.Find("total")->AsInt(), 1);
  const Value& item = listed.Find("recordings")->items()[0];
  EXPECT_EQ(item.Find("id")->AsString(), "r1");
  EXPECT_EQ(item.Find("clientLabel")->AsString(), "default");
  EXPECT_EQ(item.Find("audio_status")->AsString(), "downloaded");
  EXPECT_TRUE(item.Find("has_transcript")->AsBool());
  auto status = h.Run({"recording", "status", "r1"}).Json();
  EXPECT_EQ(status.Find("recording")->Find("title")->AsString(), "Weekly sync");
  // With --limit 1 the newest matching event is kept, which is the finished download.
  auto ev = h.Run({"recording", "events", "--id", "r1", "--since", "10m", "--limit", "1"});
  ASSERT_EQ(ev.code, 0) << ev.out;
  Value evs = ev.Json();
  EXPECT_EQ(evs.Find("total")->AsInt(), 1);
  EXPECT_EQ(evs.Find("events")->items()[0].Find("audio_status")->AsString(), "downloaded");
  EXPECT_EQ(evs.Find("path")->AsString(), rec() + "/state/events.jsonl");
  auto latest = h.Run({"recording", "+latest"}).Json();
  EXPECT_EQ(latest.Find("recording")->Find("id")->AsString(), "r1");
}

// The index claims the audio was downloaded, but the file is missing, so the start-up recovery
// fetches it again. The audio file name comes from audioFile, because the URL has no extension.
TEST_F(RecordingE2E, StartFetchesMissingAudioAgain) {
  FakeHttpServer oss([](const FakeRequest&) { return FakeAnswer{200, "OK", "ogg"}; });
  std::string url = oss.URL("/a/noext");
  WriteFile(rec() + "/index.json", R"({"recordings":[{"id":"old","metadata":{"name":"Old","duration_sec":3,"duration_display":"3s","created_at":"2026-01-01T00:00:00Z","oss_audio_url":")" +
                                       url + R"("},"status":"transcribing","audioFile":"audio/old.ogg","audioStatus":"downloaded","audioSourceUrl":")" +
                                       url + R"(","ingestedAt":"t","updatedAt":"t"}]})");
  startDaemon();
  ASSERT_TRUE(WaitFor([&] { return audioStatus("old") == "downloaded" && PathExists(rec() + "/audio/old.ogg"); }, 20s))
      << log();
  // A recording left as "transcribing" when the daemon starts is marked transcribe_failed.
  EXPECT_EQ(entry("old").Find("status")->AsString(), "transcribe_failed");
  EXPECT_NE(log().find("[recording-recovery] 已恢复 1 个缺失音频任务"), std::string::npos);
  // The store sees exactly one request, so the recording is fetched only once.
  EXPECT_EQ(oss.Count(), 1u);
}

// A hand-edited index: a delete through the gateway removes only files inside
// the recordings folder, and an id that is no single path component gets no
// download at start while the safe entry after it does.
TEST_F(RecordingE2E, IndexNamesAndIdsLeadingOutsideAreNotFollowed) {
  FakeHttpServer oss([](const FakeRequest&) { return FakeAnswer{200, "OK", "ogg"}; });
  const std::string p = h.Profile();
  WriteFile(p + "/outside.md", "keep");
  WriteFile(p + "/esc.ogg.incoming", "precious");
  WriteFile(rec() + "/transcripts/x1.md", "mine");
  // This lambda shadows the fixture's entry(), which is why the checks below call this->entry.
  auto entry = [&](const std::string& id, const std::string& url, const std::string& more) {
    return R"({"id":")" + id +
           R"(","metadata":{"name":"N","duration_sec":3,"duration_display":"3s","created_at":"2026-01-01T00:00:00Z","oss_audio_url":")" +
           url + R"("},"status":"synced","audioStatus":"pending")" + more +
           R"(,"ingestedAt":"t","updatedAt":"t"})";
  };
  // x1 points its srt and summary files outside the recordings folder, "../../esc" is an id that
  // is not a single path component, and "ok" is the one safe entry that should be downloaded.
  WriteFile(
      rec() + "/index.json",
      R"({"recordings":[)" +
          entry(
              "x1", "",
              R"(,"srtFile":"audio/../../outside.md","transcriptFile":"transcripts/x1.md","summaryFile":"../outside.md")") +
          "," + entry("../../esc", oss.URL("/esc.ogg"), "") + "," +
          entry("ok", oss.URL("/ok.ogg"), "") + "]}");
  startDaemon();
  ASSERT_TRUE(WaitFor([&] { return audioStatus("ok") == "downloaded"; }, 20s)) << log();
  // One request in total means the escaping id was never fetched.
  EXPECT_EQ(oss.Count(), 1u);
  EXPECT_EQ(audioStatus("../../esc"), "pending");
  // The partial-download file that the escaping id would reach keeps its content.
  EXPECT_EQ(ReadFile(p + "/esc.ogg.incoming"), "precious");
  EXPECT_EQ(ListDir(rec() + "/audio"), std::vector<std::string>{"ok.ogg"});
  EXPECT_NE(log().find("[recording-recovery] 已恢复 1 个缺失音频任务"), std::string::npos);

  // The delete removes the transcript inside the folder and the index entry, and skips both
  // outside paths. The log line checked names the summary path.
  auto a = call("delete", R"({"recordingId":"x1","deleteRemote":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.Json().Find("ok")->AsBool()) << a.body;
  EXPECT_EQ(ReadFile(p + "/outside.md"), "keep");
  EXPECT_FALSE(PathExists(rec() + "/transcripts/x1.md"));
  EXPECT_TRUE(this->entry("x1").IsNull());
  EXPECT_NE(log().find("录音索引中的文件路径不在录音目录内，已忽略: ../outside.md"),
            std::string::npos);
}

// A link inside the recordings folder that leads out of it is not followed:
// a delete leaves the file behind the link, and the link itself.
TEST_F(RecordingE2E, LinksInTheFolderLeadingOutAreNotFollowed) {
  const std::string elsewhere = h.root() + "/elsewhere";
  WriteFile(elsewhere + "/victim.md", "keep");
  WriteFile(rec() + "/transcripts/s1.md", "mine");
  // The link sits inside the recordings folder but leads to a folder outside it, and the summary
  // path goes through it.
  ASSERT_EQ(symlink(elsewhere.c_str(), (rec() + "/lnk").c_str()), 0);
  WriteFile(
      rec() + "/index.json",
      R"({"recordings":[{"id":"s1","metadata":{"name":"N","duration_sec":3,"duration_display":"3s","created_at":"2026-01-01T00:00:00Z","oss_audio_url":""},"status":"synced","audioStatus":"pending","transcriptFile":"transcripts/s1.md","summaryFile":"lnk/victim.md","ingestedAt":"t","updatedAt":"t"}]})");
  startDaemon();
  auto a = call("delete", R"({"recordingId":"s1","deleteRemote":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.Json().Find("ok")->AsBool()) << a.body;
  EXPECT_TRUE(this->entry("s1").IsNull());
  EXPECT_EQ(ReadFile(elsewhere + "/victim.md"), "keep");
  // The link itself also survives. Only the transcript inside the folder is removed.
  EXPECT_TRUE(PathExists(rec() + "/lnk"));
  EXPECT_FALSE(PathExists(rec() + "/transcripts/s1.md"));
  EXPECT_NE(log().find("录音索引中的文件路径不在录音目录内，已忽略: lnk/victim.md"),
            std::string::npos);
}

TEST_F(RecordingE2E, StatusEventsGoOutThroughTheEgressAndAsrInitReports) {
  FakeHttpServer host([](const FakeRequest&) { return FakeAnswer{200, "OK", "{}"}; });
  // In proxied mode, status events are posted to the callback URL with the callback token as a
  // bearer.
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
  // The summary markdown is forwarded unchanged, angle bracket included.
  EXPECT_EQ(payload.Find("summary")->AsString(), "S <b>");
  // With no title given, the title falls back to the recording id.
  EXPECT_EQ(payload.Find("title")->AsString(), "p1");

  // Without asr-config.json the mode is missing, so init fails.
  auto init = call("asr.init", "");
  EXPECT_EQ(init.body,
            R"({"error":{"code":"ASR_INIT_FAILED","message":"asr.mode is required"},"ok":false})" "\n");
  WriteFile(rec() + "/asr-config.json", R"({"mode":"api","api":{"language":"zh"}})");
  init = call("asr.init", "{}");
  // The file gives only a mode and a language, yet the answer reports a provider, an https
  // endpoint and keyConfigured true.
  EXPECT_NE(init.body.find(R"("data":{"ok":true,"mode":"api","provider":"model-proxy","endpoint":"https://)"),
            std::string::npos)
      << init.body;
  EXPECT_NE(init.body.find(R"("language":"zh","keyConfigured":true})"), std::string::npos) << init.body;
}

TEST_F(RecordingE2E, RetranscribeRunsThroughTheCloudServiceAfterAnswering) {
  FakeHttpServer oss([](const FakeRequest&) { return FakeAnswer{200, "OK", "ogg"}; });
  // Submissions are refused unless the key header matches. Every other request, such as a poll,
  // reports a finished task with a new title, summary and text.
  FakeHttpServer asr([](const FakeRequest& r) {
    if (r.target.find("/submit-task") != std::string::npos) {
      if (r.Header("X-Api-Key-Id") != "tnk-secret-key") return FakeAnswer{401, "Unauthorized", "key"};
      return FakeAnswer{200, "OK", R"({"success":true,"data":{"taskId":"t1","status":"PENDING"}})"};
    }
    return FakeAnswer{200, "OK",
                      R"({"taskId":"t1","status":"SUCCEEDED","recordResult":{"title":"Redo","summaryResult":"Sum","sourceTextList":[{"content":"again","startTime":0}]}})"};
  });
  h.env["RUZIRURI_ASR_POLL_INTERVAL_MS"] = "0";
  startDaemon();
  auto a = call("result.write", R"({"recordingId":"r1","ossUrl":")" + oss.URL("/r1.ogg") +
                                    R"(","summary":{"markdown":"first"}})");
  ASSERT_TRUE(a.Json().Find("ok")->AsBool()) << a.body;
  ASSERT_TRUE(WaitFor([&] { return audioStatus("r1") == "downloaded"; }, 20s)) << log();

  // Local mode is refused outright with a not-configured code.
  auto local = call("retranscribe", R"({"recordingId":"r1","asr":{"mode":"local"}})").Json();
  EXPECT_EQ(local.Find("error")->Find("code")->AsString(), "ASR_NOT_CONFIGURED");
  EXPECT_EQ(local.Find("error")->Find("message")->AsString(), "本地 Whisper 模式已停用，请改用 asr.mode = \"api\"");
  // The per-request settings need a mode, and there is no config file yet.
  EXPECT_EQ(call("retranscribe", R"({"recordingId":"r1"})").Json().Find("error")->Find("message")->AsString(),
            "asr.mode is required");
  // An unknown recording is refused even when a mode is given.
  EXPECT_EQ(call("retranscribe", R"({"recordingId":"zz","asr":{"mode":"api"}})").Json().Find("error")->Find("code")->AsString(),
            "NOT_FOUND");

  WriteFile(rec() + "/asr-config.json",
            R"({"mode":"api","api":{"apiKey":"tnk-secret-key","endpoint":")" + asr.URL("/m/submit-task") + R"("}})");
  // The answer comes before transcription finishes, so the index is polled for the new status and
  // title.
  auto started = call("retranscribe", R"({"recordingId":"r1"})");
  EXPECT_NE(started.body.find(R"("message":"转写已重新触发")"), std::string::npos) << started.body;
  ASSERT_TRUE(WaitFor([&] {
    Value e = entry("r1");
    return e.IsObject() && e.Find("status")->AsString() == "transcribed" && e.Find("title") &&
           e.Find("title")->AsString() == "Redo";
  }, 20s)) << log();
  // The log shows the key only as its prefix followed by asterisks, and the full key never
  // appears.
  EXPECT_NE(log().find("[recording-retranscribe] 使用本地 asr-config.json（mode=api, key=tnk-***）"),
            std::string::npos);
  EXPECT_EQ(log().find("tnk-secret-key"), std::string::npos);
  // The status event follows the saved index: it may land a moment later.
  std::string events;
  EXPECT_TRUE(WaitFor([&] {
    events = ReadFile(rec() + "/state/events.jsonl");
    return events.find(R"("summary":"Sum")") != std::string::npos;
  }, 20s)) << events;
  // The intermediate transcribing status is recorded as an event too.
  EXPECT_NE(events.find(R"("transfer_status":"transcribing")"), std::string::npos);
  Value e = entry("r1");
  // The summary file holds the service's summaryResult as is.
  EXPECT_EQ(ReadFile(rec() + "/" + e.Find("summaryFile")->AsString()), "Sum");
}

// This fixture runs commands only, with no daemon. Setting TZ to UTC keeps date-only filters from
// shifting. Entry b has no clientLabel, c has a created_at that is not a time, and d has a date
// without a time.
class RecordingCmdE2E : public ::testing::Test {
 protected:
  Home h;
  std::string rec() const { return h.Profile() + "/recordings"; }
  void SetUp() override {
    h.env["TZ"] = "UTC";
    WriteFile(rec() + "/index.json", R"({"recordings":[
      {"id":"a","clientLabel":"work","metadata":{"name":"A","duration_sec":61,"duration_display":"1m 1s","created_at":"2026-01-01T08:00:00Z","oss_audio_url":""},"status":"transcribed","ingestedAt":"x","updatedAt":"x"},
      {"id":"b","metadata":{"name":"B","duration_sec":0,"duration_display":"0s","created_at":"2025-12-31T23:59:59Z","oss_audio_url":""},"status":"synced","lastError":"e","ingestedAt":"x","updatedAt":"x"},
      {"id":"c","clientLabel":"work","metadata":{"name":"C","duration_sec":0,"duration_display":"0s","created_at":"later","oss_audio_url":""},"status":"synced","ingestedAt":"x","updatedAt":"x"},
      {"id":"d","clientLabel":"home","metadata":{"name":"D","duration_sec":0,"duration_display":"0s","created_at":"2026-02-01","oss_audio_url":""},"status":"synced","ingestedAt":"x","updatedAt":"x"}]})");
  }
  // This expects exit code 0 and returns the ids in output order, or an empty list when the output
  // is not an object.
  std::vector<std::string> ids(const std::vector<std::string>& args) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> out;
    Value v = r.Json();
    if (!v.IsObject()) return out;
    for (const Value& i : v.Find("recordings")->items()) out.push_back(i.Find("id")->AsString());
    return out;
  }
};

TEST_F(RecordingCmdE2E, ListFiltersAndRefusals) {
  using V = std::vector<std::string>;
  // The newest created_at comes first. c, whose value is not a time, sorts last.
  EXPECT_EQ(ids({"recording", "list"}), (V{"d", "a", "b", "c"}));
  // "legacy" matches entries without a clientLabel, and status reports b with that label.
  EXPECT_EQ(ids({"recording", "list", "--client", "legacy"}), (V{"b"}));
  EXPECT_EQ(ids({"recording", "list", "--client", "all"}).size(), 4u);
  // An unknown status here yields an empty list with exit code 0.
  EXPECT_EQ(ids({"recording", "list", "--status", "nonsense"}), V{});
  // A date-only --from starts at that day's midnight in UTC. It keeps a from that morning and
  // excludes b from a second before midnight, as well as c.
  EXPECT_EQ(ids({"recording", "list", "--from", "2026-01-01"}), (V{"d", "a"}));
  // a's created_at equals --to and is excluded, so the upper bound is exclusive, and c has no
  // usable time.
  EXPECT_EQ(ids({"recording", "list", "--to", "2026-01-01T08:00:00Z", "--client", "work"}), V{});
  // Equal bounds are refused.
  auto same = h.Run({"recording", "list", "--from", "2026-01-01", "--to", "2026-01-01"});
  EXPECT_NE(same.code, 0);
  EXPECT_NE(same.out.find("--from 必须早于 --to"), std::string::npos) << same.out;
  // The refusal quotes the raw input with JSON escaping.
  auto bad = h.Run({"recording", "list", "--from", "soon\"x"});
  EXPECT_NE(bad.out.find(R"(--from 必须是 ISO 8601 时间或 YYYY-MM-DD（收到 \"soon\\\"x\"）)"), std::string::npos)
      << bad.out;
  // The trailing space is not trimmed, so the id is not found and the exit code is nonzero.
  auto missing = h.Run({"recording", "status", "a "});
  EXPECT_NE(missing.out.find("TANDREL_NOT_FOUND"), std::string::npos);
  EXPECT_NE(missing.code, 0);
  Value b = h.Run({"recording", "status", "b"}).Json();
  ASSERT_TRUE(b.IsObject());
  const Value& det = *b.Find("recording");
  EXPECT_EQ(det.Find("clientLabel")->AsString(), "legacy");
  EXPECT_TRUE(det.Find("title")->IsNull());
  EXPECT_TRUE(det.Find("markers")->IsNull());
  // With no file size recorded, the display is "--".
  EXPECT_EQ(det.Find("file_size_display")->AsString(), "--");
  EXPECT_EQ(h.Run({"recording", "storage-path"}).Json().Find("path")->AsString(), rec());
}

TEST_F(RecordingCmdE2E, EventsWindowAndLimit) {
  auto stampAgo = [](int secs) {
    time_t t = time(nullptr) - secs;
    tm g;
    gmtime_r(&t, &g);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
    return std::string(buf);
  };
  // The events are 7200, 3000 and 60 seconds old. The garbage line is skipped, leaving 3 events.
  WriteFile(rec() + "/state/events.jsonl",
            R"({"recordingId":"a","transfer_status":"synced","ts":")" + stampAgo(7200) + "\"}\n" +
                R"({"recordingId":"b","transfer_status":"synced","ts":")" + stampAgo(3000) + "\"}\n" +
                "garbage\n" +
                R"({"recordingId":"a","transfer_status":"transcribed","ts":")" + stampAgo(60) + "\"}\n");
  auto total = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"recording", "events"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0) << r.out;
    Value v = r.Json();
    return v.IsObject() ? v.Find("total")->AsInt() : -1;
  };
  EXPECT_EQ(total({}), 3);
  // 90 minutes is 5400 seconds, so the 7200-second event falls outside the window and 2 remain.
  EXPECT_EQ(total({"--since", "90m"}), 2);
  EXPECT_EQ(total({"--id", "a"}), 2);
  // A limit that is not a number is ignored, while -1 and a zero window both give 0.
  EXPECT_EQ(total({"--limit", "abc"}), 3);
  EXPECT_EQ(total({"--limit", "-1"}), 0);
  EXPECT_EQ(total({"--since", "0s"}), 0);
  // A limit keeps the last lines in file order, so b comes before the final a.
  auto last = h.Run({"recording", "events", "--limit", "2"}).Json();
  EXPECT_EQ(last.Find("events")->items()[0].Find("recordingId")->AsString(), "b");
  // Week units and blank input are both refused with the expected format in the message.
  for (const char* bad : {"1w", " "}) {
    auto r = h.Run({"recording", "events", "--since", bad});
    EXPECT_NE(r.out.find(std::string("--since 格式应为 <数字><单位>，单位 s/m/h/d（收到 \\\"") + bad + "\\\"）"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(RecordingCmdE2E, SetupAsrWritesPrivateSettings) {
  // With no options this writes mode "api" only, with 2-space indentation and mode 0600, and the
  // key falls back to the account.
  auto r = h.Run({"recording", "setup-asr", "--non-interactive"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.Json().Find("keyConfigured")->AsString(), "fallback-to-account");
  EXPECT_EQ(ReadFile(rec() + "/asr-config.json"), "{\n  \"mode\": \"api\"\n}\n");
  EXPECT_EQ(FileMode(rec() + "/asr-config.json"), 0600);
  // The mode is lowercased. Each run rewrites the whole file with sorted keys, so nothing from the
  // earlier run is kept.
  r = h.Run({"recording", "setup-asr", "--non-interactive", "--mode", "LOCAL", "--model", "small"});
  EXPECT_EQ(r.Json().Find("keyConfigured")->AsString(), "n/a");
  EXPECT_EQ(ReadFile(rec() + "/asr-config.json"),
            "{\n  \"local\": {\n    \"model\": \"small\"\n  },\n  \"mode\": \"local\"\n}\n");
  r = h.Run({"recording", "setup-asr", "--non-interactive", "--api-key", "tnk-abc", "--language", "zh"});
  // Once a key is given, keyConfigured becomes a boolean rather than a string.
  EXPECT_TRUE(r.Json().Find("keyConfigured")->AsBool());
  EXPECT_NE(ReadFile(rec() + "/asr-config.json").find("\"apiKey\": \"tnk-abc\""), std::string::npos);
  // The wizard shows the key's default masked; an empty answer keeps it.
  r = h.RunTty({"recording", "setup-asr", "--api-key", "tnk-secret-value-1234"}, "\n\nhttps://e.example/x\n\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("API key（留空则使用 account tnk- key） ["), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tnk-secret-value-1234"), std::string::npos) << r.out;
  std::string written = ReadFile(rec() + "/asr-config.json");
  EXPECT_NE(written.find("\"apiKey\": \"tnk-secret-value-1234\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"language\": \"auto\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"endpoint\": \"https://e.example/x\""), std::string::npos) << written;
  // Only api and local are accepted as modes.
  r = h.Run({"recording", "setup-asr", "--non-interactive", "--mode", "whisper"});
  EXPECT_NE(r.out.find(R"(--mode 必须是 api 或 local（收到 \"whisper\"）)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tn::testing
