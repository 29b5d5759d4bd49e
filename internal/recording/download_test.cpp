/*
 * Tests the download path end to end against a fake HTTP server and a Storage in a temporary
 * folder. These cover a successful commit, a duplicate skip, final and retried HTTP failures, the
 * direct fallback from a dead local proxy, a URL that changes during a download, start-up
 * recovery, partial-file removal, and ids that are not a single path component. The fixture
 * collects status events under a mutex, because recovery runs them on its own thread. It also
 * shortens the back-off to 50 ms so that the retry tests stay fast.
 */
#include "internal/recording/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/recording/events.hpp"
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
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

// A client whose proxy rule points at a local proxy that is not running.
class DeadLocalProxyClient final : public HTTPClient {
 public:
  explicit DeadLocalProxyClient(int port) : proxy_("http://127.0.0.1:" + std::to_string(port)) {}
  std::string ProxyFor(const std::string&) const override { return proxy_; }
  outbound::Response Do(const outbound::Request& req) const override {
    outbound::Request r = req;
    // The proxy is added only when the request carries none, so the fallback's explicitly empty
    // proxy reaches the server directly.
    if (!r.proxy) r.proxy = proxy_;
    return outbound::Do(r);
  }

 private:
  std::string proxy_;
};

class DownloadTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<MemLog> log = std::make_shared<MemLog>();
  std::shared_ptr<Storage> store = std::make_shared<Storage>(dir.path(), log.get());
  std::vector<StatusEvent> events;
  std::mutex evMu;
  SyncOptions opts;

  void SetUp() override {
    ASSERT_TRUE(store->Init().ok());
    opts.NotifyStatus = [this](const StatusEvent& e) {
      std::lock_guard<std::mutex> g(evMu);
      events.push_back(e);
    };
    // The base wait is 50 ms, so three attempts wait 50 ms and then 100 ms.
    opts.Download.RetryBackoff = 50ms;
    opts.Download.Timeout = 10s;
  }
  void add(const std::string& id, const std::string& url) {
    Metadata m;
    m.oss_audio_url = url;
    ASSERT_TRUE(store->Ingest(id, m, "").ok());
  }
  size_t eventCount() {
    std::lock_guard<std::mutex> g(evMu);
    return events.size();
  }
};

TEST_F(DownloadTest, SuccessCommitsThroughTemporaryNames) {
  FakeHttpServer srv([](const FakeRequest&) { return FakeAnswer{200, "OK", "AUDIO-BYTES"}; });
  std::string url = srv.URL("/bucket/rec.M4A?sig=abc");
  add("r1", url);
  downloadResultAudio("r1", url, store, log, opts);
  auto e = *store->FindByID("r1");
  EXPECT_EQ(e.audioStatus, "downloaded");
  EXPECT_EQ(e.audioFile, "audio/r1.m4a");
  EXPECT_EQ(e.audioSourceUrl, url);
  // The displayed size comes from the 11 bytes of "AUDIO-BYTES".
  EXPECT_EQ(e.metadata.file_size_display, "11 B");
  EXPECT_EQ(ReadFile(dir.path() + "/audio/r1.m4a"), "AUDIO-BYTES");
  EXPECT_EQ(testing::FileMode(dir.path() + "/audio/r1.m4a"), 0600);
  // No ".part" or ".incoming" name is left beside the final file.
  EXPECT_EQ(testing::ListDir(dir.path() + "/audio"), std::vector<std::string>{"r1.m4a"});
  ASSERT_EQ(eventCount(), 1u);
  EXPECT_EQ(events[0].audio_status, "downloaded");
  EXPECT_TRUE(log->Has("I [recording-result] 音频已更新: r1"));

  // The same recording and URL again: skipped, no request, no event.
  downloadResultAudio("r1", url, store, log, opts);
  EXPECT_EQ(srv.Count(), 1u);
  EXPECT_EQ(eventCount(), 1u);
  EXPECT_TRUE(log->Has("跳过重复任务: r1"));
}

TEST_F(DownloadTest, NotFoundIsFinalAndServerErrorsBackOff) {
  FakeHttpServer missing([](const FakeRequest&) { return FakeAnswer{404, "Not Found", "no"}; });
  add("r404", missing.URL("/a"));
  downloadResultAudio("r404", missing.URL("/a"), store, log, opts);
  EXPECT_EQ(missing.Count(), 1u);
  auto e = *store->FindByID("r404");
  EXPECT_EQ(e.audioStatus, "failed");
  // A 404 is not retryable, so the server sees exactly one request.
  EXPECT_EQ(e.lastError, "音频下载失败: HTTP 404 404 Not Found");
  EXPECT_EQ(eventCount(), 1u);

  FakeHttpServer busy([](const FakeRequest&) { return FakeAnswer{503, "Service Unavailable", ""}; });
  add("r503", busy.URL("/b.ogg"));
  auto start = std::chrono::steady_clock::now();
  downloadResultAudio("r503", busy.URL("/b.ogg"), store, log, opts);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // 50 ms, then 100 ms
  EXPECT_EQ(busy.Count(), 3u);
  // The count is 4: one failure for r404 plus three for r503.
  EXPECT_EQ(log->CountOf("[downloader] 下载失败 (attempt"), 4);
  EXPECT_TRUE(log->Has("[downloader] 下载失败 (attempt 3/3): HTTP 503 503 Service Unavailable"));
  EXPECT_EQ(store->FindByID("r503")->audioStatus, "failed");
  EXPECT_TRUE(testing::ListDir(dir.path() + "/audio").empty());
}

TEST_F(DownloadTest, RefusingLocalProxyFallsBackToDirect) {
  FakeHttpServer srv([](const FakeRequest&) { return FakeAnswer{200, "OK", "direct"}; });
  // The port is reserved and then released, so connecting to it is expected to be refused.
  int dead_port;
  {
    testing::PortHolder holder;
    dead_port = holder.port();
  }
  opts.Download.Client = std::make_shared<DeadLocalProxyClient>(dead_port);
  add("rp", srv.URL("/p.wav"));
  downloadResultAudio("rp", srv.URL("/p.wav"), store, log, opts);
  EXPECT_TRUE(log->Has("W [downloader] 本机代理不可用，当前下载降级为直连: " + srv.URL("/p.wav")));
  // The direct retry happens inside attempt 1 rather than as a new attempt.
  EXPECT_EQ(log->CountOf("开始下载 (attempt"), 1);
  EXPECT_EQ(ReadFile(dir.path() + "/audio/rp.wav"), "direct");

  // A refused server without a proxy is an ordinary, retried failure.
  opts.Download.Client = nullptr;
  // With no proxy, the refusal comes from the server itself, so shouldFallbackDirect declines and
  // all three attempts run.
  std::string url = "http://127.0.0.1:" + std::to_string(dead_port) + "/x";
  add("rr", url);
  downloadResultAudio("rr", url, store, log, opts);
  EXPECT_EQ(log->CountOf("降级为直连"), 1);
  EXPECT_EQ(store->FindByID("rr")->audioStatus, "failed");
  EXPECT_TRUE(log->Has("开始下载 (attempt 3/3): " + url));
}

TEST_F(DownloadTest, ChangedURLDropsTheOldOutcome) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  FakeHttpServer srv([&](const FakeRequest& r) {
    if (r.target == "/old.ogg") {
      // waiting tells the test that the old download is in flight before the URL is changed.
      ++waiting;
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, 20s, [&] { return release; });
      return FakeAnswer{200, "OK", "old"};
    }
    return FakeAnswer{200, "OK", "new"};
  });
  add("rc", srv.URL("/old.ogg"));
  std::thread first([&] { downloadResultAudio("rc", srv.URL("/old.ogg"), store, log, opts); });
  ASSERT_TRUE(WaitFor([&] { return waiting.load() == 1; }, 10s));
  // Changing the URL while the old answer is held makes the first download's commit see a newer
  // URL and drop its result.
  ASSERT_TRUE(store->SetResultAudioPending("rc", srv.URL("/new.mp3")).ok());
  std::thread second([&] { downloadResultAudio("rc", srv.URL("/new.mp3"), store, log, opts); });
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(log->Has("OSS URL 已更新，忽略旧音频成功结果: rc"));
  auto e = *store->FindByID("rc");
  EXPECT_EQ(e.audioFile, "audio/rc.mp3");
  EXPECT_EQ(ReadFile(dir.path() + "/audio/rc.mp3"), "new");
  EXPECT_EQ(testing::ListDir(dir.path() + "/audio"), std::vector<std::string>{"rc.mp3"});
  // Only the download for the new URL emits an event.
  EXPECT_EQ(eventCount(), 1u);
}

TEST_F(DownloadTest, RecoveryFetchesMissingAndSkipsCurrentFiles) {
  FakeHttpServer srv([](const FakeRequest&) { return FakeAnswer{200, "OK", "abc"}; });
  std::string current = srv.URL("/cur.ogg");
  // cur's file is already there, so recovery marks it downloaded without a request; only gone is
  // fetched, which is why the server count is 1.
  WriteFile(dir.path() + "/audio/cur.ogg", "present");
  WriteFile(dir.path() + "/index.json", R"({"recordings":[
    {"id":"cur","metadata":{"name":"","duration_sec":0,"duration_display":"0s","created_at":"","oss_audio_url":")" +
                                            current + R"("},"status":"transcribed","audioStatus":"failed","audioFile":"audio/cur.ogg","audioSourceUrl":")" +
                                            current + R"(","lastError":"音频下载失败: x","ingestedAt":"t","updatedAt":"t"},
    {"id":"gone","metadata":{"name":"","duration_sec":0,"duration_display":"0s","created_at":"","oss_audio_url":")" +
                                            srv.URL("/gone") + R"("},"status":"synced","ingestedAt":"t","updatedAt":"t"},
    {"id":"nourl","metadata":{"name":"","duration_sec":0,"duration_display":"0s","created_at":"","oss_audio_url":""},"status":"synced","ingestedAt":"t","updatedAt":"t"}]})");
  auto s2 = std::make_shared<Storage>(dir.path(), log.get());
  ASSERT_TRUE(s2->Init().ok());
  EXPECT_EQ(RecoverMissingResultAudio(s2, log, opts), 2);
  ASSERT_TRUE(WaitFor([&] { return s2->FindByID("gone")->audioStatus == "downloaded"; }, 10s));
  auto cur = *s2->FindByID("cur");
  EXPECT_EQ(cur.audioStatus, "downloaded");
  EXPECT_EQ(cur.lastError, "");
  EXPECT_EQ(srv.Count(), 1u);
  EXPECT_EQ(s2->FindByID("gone")->audioFile, "audio/gone.ogg");
  // Once both entries have their audio, nothing is missing, so a second pass returns 0.
  EXPECT_EQ(RecoverMissingResultAudio(s2, log, opts), 0);
}

// Sends a piece of the body, then fails the transfer, every time.
class BrokenTransferClient final : public HTTPClient {
 public:
  std::string ProxyFor(const std::string&) const override { return ""; }
  outbound::Response Do(const outbound::Request& req) const override {
    outbound::Response r;
    // A 2xx head makes the body go to the writer, so a temporary file exists when the transfer
    // fails.
    if (req.onHead) req.onHead(200, 100);
    if (req.onBody) req.onBody("partial");
    r.failure = outbound::Response::Failure::kTransport;
    r.error = "connection reset";
    return r;
  }
};

// The logger looks at the folder when the failure is reported, that is
// before the back-off wait.
struct FolderWatchingLog : MemLog {
  std::string folder;
  std::vector<std::vector<std::string>> seen;
  void Warn(const std::string& l) override {
    // The folder is listed when the failure is logged, which happens before the back-off sleep, so
    // an empty listing proves the partial file was already gone.
    if (l.find("下载失败") != std::string::npos) seen.push_back(testing::ListDir(folder));
    MemLog::Warn(l);
  }
};

TEST_F(DownloadTest, AFailedAttemptRemovesItsPartialFileAtOnce) {
  FolderWatchingLog watch;
  watch.folder = dir.path() + "/audio";
  DownloadOptions o;
  o.MaxRetries = 2;
  o.RetryBackoff = 1ms;
  o.Client = std::make_shared<BrokenTransferClient>();
  auto got = DownloadFile("http://127.0.0.1:9/a.ogg", watch.folder + "/a.ogg.incoming", &watch, o);
  EXPECT_FALSE(got.ok);
  ASSERT_EQ(watch.seen.size(), 2u);
  // listing.front() is only evaluated when the expectation fails, that is, when the listing is not
  // empty.
  for (const auto& listing : watch.seen) EXPECT_TRUE(listing.empty()) << listing.front();
}

// An id that is no single path component (a hand-edited index) gets no
// download and no file, and its entry stays as it is.
TEST_F(DownloadTest, UnsafeIdsGetNoDownload) {
  FakeHttpServer srv([](const FakeRequest&) { return FakeAnswer{200, "OK", "audio"}; });
  TempDir outer;
  const std::string rec = outer / "profile/recordings";
  // Relative to recordings/audio, the id "../../esc" plus ".ogg.incoming" names this file, so an
  // unchecked id would overwrite or unlink it.
  WriteFile(outer / "profile/esc.ogg.incoming", "precious");
  std::string entries;
  const char* ids[] = {"../../esc", "../x", "a/b", "..", "a:b", "ok"};
  for (const char* id : ids) {
    if (!entries.empty()) entries += ",";
    entries +=
        R"({"id":")" + std::string(id) +
        R"(","metadata":{"name":"","duration_sec":0,"duration_display":"0s","created_at":"","oss_audio_url":")" +
        srv.URL("/a.ogg") +
        R"("},"status":"synced","audioStatus":"pending","ingestedAt":"t","updatedAt":"t"})";
  }
  WriteFile(rec + "/index.json", R"({"recordings":[)" + entries + "]}");
  auto s2 = std::make_shared<Storage>(rec, log.get());
  ASSERT_TRUE(s2->Init().ok());
  const std::string before = ReadFile(rec + "/index.json");
  for (const char* id : ids) {
    if (std::string(id) == "ok") continue;
    downloadResultAudio(id, srv.URL("/a.ogg"), s2, log, opts);
  }
  EXPECT_EQ(srv.Count(), 0u);
  // A refused id must not even change the state of the index, which stays identical byte for byte.
  EXPECT_EQ(ReadFile(rec + "/index.json"), before);

  // Only the safe one is fetched at start.
  EXPECT_EQ(RecoverMissingResultAudio(s2, log, opts), 1);
  ASSERT_TRUE(WaitFor([&] { return s2->FindByID("ok")->audioStatus == "downloaded"; }, 10s));
  EXPECT_EQ(srv.Count(), 1u);
  for (const char* id : ids)
    if (std::string(id) != "ok") EXPECT_EQ(s2->FindByID(id)->audioStatus, "pending") << id;
  EXPECT_EQ(ReadFile(outer / "profile/esc.ogg.incoming"), "precious");
  EXPECT_EQ(testing::ListDir(outer.path()), std::vector<std::string>{"profile"});
  EXPECT_EQ(testing::ListDir(outer / "profile"),
            (std::vector<std::string>{"esc.ogg.incoming", "recordings"}));
  EXPECT_EQ(testing::ListDir(rec + "/audio"), std::vector<std::string>{"ok.ogg"});
}

TEST(DownloadRules, RetryableAndDurationText) {
  struct R {
    int code;
    bool retry;
  } rs[] = {{0, true}, {404, false}, {400, false}, {408, true}, {429, true}, {500, true}, {503, true}};
  // The text of the error is irrelevant; only the code decides.
  for (const auto& r : rs) EXPECT_EQ(isRetryableDownloadError({"x", r.code}), r.retry) << r.code;
  using std::chrono::nanoseconds;
  struct D {
    int64_t ns;
    const char* text;
  } ds[] = {{0, "0s"},           {850000000, "850ms"},      {1500000000, "1.5s"},
            {1500, "1.5µs"},     {123004000000, "2m3.004s"}, {3600000000000, "1h0m0s"},
            {12345678, "12.345678ms"}};
  for (const auto& d : ds) EXPECT_EQ(durationText(nanoseconds(d.ns)), d.text);
}

}  // namespace
}  // namespace tn::recording
