// The edges of a real daemon a hostile caller reaches first: web pages
// calling an open daemon, broken request bodies, numbers beyond the double
// range, and the secrets the daemon must not show or log.

#include <gtest/gtest.h>

#include "test/support/fake_http_server.hpp"
#include "test/support/fake_relay.hpp"
#include "test/support/http_conn.hpp"
#include "test/support/live_daemon.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using namespace std::chrono_literals;
using value::Value;

constexpr auto kLimit = std::chrono::seconds(kSanitized ? 60 : 20);

std::string note(const std::string& id, const std::string& body) {
  return R"({"id":")" + id + R"(","app":"a","title":"t","body":")" + body +
         R"(","timestamp":"2026-12-15T10:00:00Z"})";
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// A daemon without a gateway token, as a fresh install runs it.
class OpenDaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(h.Profile() + "/config.json", R"({"daemon":{"port":0},"ingress":{"mode":"direct"}})");
    WriteFile(h.root() + "/credentials.json",
              R"({"apiKeys":[{"label":"ext","key":"tnk-ext-0123456789","default":true}]})");
    ASSERT_TRUE(d.Start());
  }
  HttpAnswer post(const std::string& path, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return HttpCall("127.0.0.1", d.port(), "POST", path, headers, body);
  }
  std::string stored() {
    std::string all;
    std::string dir = h.Profile() + "/notifications";
    for (const auto& f : ListDir(dir)) all += ReadFile(dir + "/" + f);
    return all;
  }
  std::string log() { return ReadFile(h.Profile() + "/logs/daemon.log"); }

  Home h;
  LiveDaemon d{h};
};

// A page on another site makes the browser send "simple" requests that need
// no preflight: without a credential they are refused, whatever the route.
TEST_F(OpenDaemonE2E, CrossSiteCallsAreRefused) {
  const std::string refused =
      R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"跨站请求，拒绝访问"},"ok":false})"
      "\n";
  const std::string batch = R"({"notifications":[)" + note("x1", "from a page") + "]}";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> refusals = {
      {"POST", "/notifications", batch,
       {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}},
      {"POST", "/daemon/stop", "", {{"Origin", "https://evil.example"}}},
      {"POST", "/monitors", R"({"name":"m","description":"d","matchRules":{},"schedule":"s"})",
       {{"Origin", "null"}}},
      {"GET", "/daemon/status", "", {{"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const auto& c : refusals) {
    HttpAnswer a = HttpCall("127.0.0.1", d.port(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(a.status, 403) << c.path;
    EXPECT_EQ(a.body, refused) << c.path;
  }
  EXPECT_EQ(stored().find("from a page"), std::string::npos);
  EXPECT_EQ(HttpGet(d.port(), "/monitors").body.find(R"("name":"m")"), std::string::npos);
  EXPECT_EQ(count(log(), "[WARN] 拒绝跨站请求："), refusals.size()) << log();
  EXPECT_NE(log().find("拒绝跨站请求：POST /daemon/stop Origin=https://evil.example"),
            std::string::npos);

  // The daemon's own pages, commands and the extension with its key get in.
  HttpAnswer a = post("/notifications", batch,
                      {{"Origin", "http://127.0.0.1:" + std::to_string(d.port())},
                       {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("ingested":1)"), std::string::npos) << a.body;
  a = post("/notifications", R"({"notifications":[)" + note("x2", "from the extension") + "]}",
           {{"Origin", "chrome-extension://abcdef"},
            {"Sec-Fetch-Site", "cross-site"},
            {"Authorization", "Bearer tnk-ext-0123456789"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(stored().find(R"("clientLabel":"ext")"), std::string::npos);
  EXPECT_EQ(h.Run({"daemon", "status"}).code, 0);
  EXPECT_EQ(HttpGet(d.port(), "/daemon/status").status, 200);
}

// A page looping cross-site requests with long paths gets every one refused,
// but the log takes a few short lines a second, and the next line written
// says how many refusals went unlogged.
TEST_F(OpenDaemonE2E, CrossSiteFloodKeepsTheLogSmall) {
  const std::string path = "/" + std::string(20000, 'x');
  const std::string origin = "https://evil.example/" + std::string(5000, 'o');
  const size_t before = log().size();
  auto refuse = [&] {
    HttpAnswer a = HttpCall("127.0.0.1", d.port(), "GET", path, {{"Origin", origin}}, "");
    EXPECT_EQ(a.status, 403);
  };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) refuse();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::string grown = log().substr(before);
  const size_t lines = count(grown, "[WARN] 拒绝跨站请求：");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u * static_cast<size_t>(seconds + 2)) << grown;
  EXPECT_LT(grown.size(), 1000u * lines) << grown;
  EXPECT_NE(
      grown.find("拒绝跨站请求：GET /" + std::string(199, 'x') + "…（已截断，共 20001 字节）"),
      std::string::npos)
      << grown.substr(0, 600);
  EXPECT_NE(grown.find("（已截断，共 " + std::to_string(origin.size()) + " 字节）"),
            std::string::npos);
  if (lines < 200) {
    // Once the second is over, the next refusal is logged with the count.
    ASSERT_TRUE(WaitFor(
        [&] {
          refuse();
          return log().find("次拒绝未记录）") != std::string::npos;
        },
        kLimit));
  }
  EXPECT_EQ(HttpGet(d.port(), "/daemon/status").status, 200);
}

// A chunked body that does not parse is answered with the usual envelope.
TEST_F(OpenDaemonE2E, MalformedChunkedBodyIsAnswered400) {
  const std::string head = "POST /notifications HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const char* chunks : {"zz\r\n", "3\r\n{}\nXY\r\n0\r\n\r\n"}) {
    HttpConn c;
    ASSERT_TRUE(c.Open(d.port()));
    ASSERT_TRUE(c.SendAll(head + chunks));
    int status = 0;
    std::string body;
    ASSERT_TRUE(c.ReadResponse(&status, &body)) << chunks;
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, R"({"error":{"code":"INVALID_PARAMS","message":"读取请求体失败"},"ok":false})"
                    "\n");
  }
  // A well-formed chunked body goes through as before.
  std::string batch = R"({"notifications":[)" + note("c1", "chunked") + "]}";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", batch.size());
  HttpConn c;
  ASSERT_TRUE(c.Open(d.port()));
  ASSERT_TRUE(c.SendAll(head + size + "\r\n" + batch + "\r\n0\r\n\r\n"));
  int status = 0;
  std::string body;
  ASSERT_TRUE(c.ReadResponse(&status, &body));
  EXPECT_EQ(status, 200) << body;
  EXPECT_NE(body.find(R"("ingested":1)"), std::string::npos) << body;
}

// Valid JSON holding a number no double can hold: only the member holding it
// is lost, the rest of the batch is stored.
TEST_F(OpenDaemonE2E, NumberBeyondTheDoubleRangeSpoilsOnlyItsMember) {
  HttpAnswer a = post("/notifications",
                      R"({"notifications":[{"id":1e999999,"app":"a","title":"t","body":"first",)"
                      R"("timestamp":"2026-12-15T10:00:00Z"},)" +
                          note("n2", "second") + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"dedupedByContent":0,"dedupedById":0,"failed":0,"ingested":2,"invalid":0,"ok":true,"received":2})"
            "\n");
  std::string day = stored();
  EXPECT_NE(day.find(R"("content":"first")"), std::string::npos) << day;
  EXPECT_NE(day.find(R"("content":"second")"), std::string::npos) << day;
}

// A key written into relay.url is dialled as written but shown masked, and
// the debug log masks the secrets a relayed frame carries.
TEST(DaemonSecretsE2E, RelayURLKeyAndFramePreviewsAreMasked) {
  Home h;
  FakeRelay relay;
  const std::string key_url = relay.URL() + "?apiKey=tnk-urlkey-0123456789";
  WriteFile(h.Profile() + "/config.json",
            R"({"daemon":{"port":0,"logLevel":"debug"},"auth":{"tokenRef":"inline:Z3ctdG9r"},)"
            R"("relay":{"url":")" + key_url + R"(","reconnectBackoffMs":50}})");
  WriteFile(h.root() + "/credentials.json",
            R"({"apiKeys":[{"label":"work","key":"tnk-work-key-1","default":true}]})");
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(WaitFor([&] { return relay.Count() >= 1 && relay.Conns()[0].open; }, kLimit));
  EXPECT_EQ(relay.Conns()[0].target, "/message/messages/ws/plugin?apiKey=tnk-urlkey-0123456789");

  const std::string masked = relay.URL() + "?apiKey=tnk-urlk...";
  ASSERT_TRUE(WaitFor(
      [&] {
        Value v = h.Run({"tunnel", "status"}).Json();
        const Value* c = v.IsObject() ? v.Find("connected") : nullptr;
        return c && c->AsBool();
      },
      kLimit));
  RunResult t = h.Run({"tunnel", "status"});
  Value tv = t.Json();
  ASSERT_TRUE(tv.IsObject() && tv.Find("tunnels") && tv.Find("tunnels")->size() == 1) << t.out;
  EXPECT_EQ(tv.Find("relayUrl")->AsString(), masked) << t.out;
  EXPECT_EQ(tv.Find("tunnels")->items()[0].Find("url")->AsString(), masked) << t.out;
  RunResult s = h.Run({"daemon", "status"});
  HttpAnswer st = HttpGet(d.port(), "/daemon/status", {{"Authorization", "Bearer gw-tok"}});
  HttpAnswer gw = HttpCall("127.0.0.1", d.port(), "POST", "/gateway/health",
                           {{"Authorization", "Bearer gw-tok"}}, "{}");
  for (const std::string& shown : {t.out, s.out, st.body, gw.body}) {
    EXPECT_EQ(shown.find("tnk-urlkey-0123456789"), std::string::npos) << shown;
    EXPECT_NE(shown.find(masked), std::string::npos) << shown;
  }
  // The tunnel is not stale: that comparison is made on the real URLs.
  const Value status = st.Json();
  const Value* block = status.Find("relay");
  ASSERT_TRUE(block) << st.body;
  EXPECT_FALSE(block->Find("stale")->AsBool()) << st.body;
  EXPECT_EQ(block->Find("currentUrl")->AsString(), masked) << st.body;

  relay.Send(0, R"({"type":"req","id":"s1","method":"wake",)"
                R"("params":{"apiKey":"tnk-param-secret","nested":{"accessToken":"tok-secret"},"label":"w"}})");
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto conns = relay.Conns();
        for (const auto& m : conns[0].texts)
          if (m.find(R"("id":"s1")") != std::string::npos) return true;
        return false;
      },
      kLimit));
  std::string log;
  ASSERT_TRUE(WaitFor(
      [&] {
        log = ReadFile(h.Profile() + "/logs/daemon.log");
        return log.find(R"("id":"s1")") != std::string::npos;
      },
      kLimit));
  EXPECT_NE(log.find(R"("params":{"apiKey":"***","label":"w","nested":{"accessToken":"***"}})"),
            std::string::npos)
      << log;
  for (const char* secret : {"tnk-param-secret", "tok-secret", "tnk-urlkey-0123456789"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

// The query of a signed download URL is its credential: the log shows where
// the audio came from, not the signature.
TEST(DaemonSecretsE2E, SignedDownloadURLsAreLoggedWithoutTheirQuery) {
  Home h;
  FakeHttpServer oss([](const FakeRequest& r) {
    if (r.target.rfind("/bucket/r1.m4a?", 0) == 0) return FakeAnswer{200, "OK", "m4a-bytes"};
    return FakeAnswer{404, "Not Found", ""};
  });
  WriteFile(h.Profile() + "/config.json",
            R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"ingress":{"mode":"direct"}})");
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  const std::string url = oss.URL("/bucket/r1.m4a?Expires=1&Signature=sig-secret%2B");
  HttpAnswer a = HttpCall("127.0.0.1", d.port(), "POST", "/gateway/recordings.result.write",
                          {{"Authorization", "Bearer gw-tok"}},
                          R"({"recordingId":"r1","ossUrl":")" + url +
                              R"(","summary":{"markdown":"s"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string rec = h.Profile() + "/recordings";
  ASSERT_TRUE(WaitFor([&] { return PathExists(rec + "/audio/r1.m4a"); }, kLimit));
  std::string log;
  ASSERT_TRUE(WaitFor(
      [&] {
        log = ReadFile(h.Profile() + "/logs/daemon.log");
        return log.find("[downloader] 下载完成") != std::string::npos;
      },
      kLimit));
  const std::string shown = oss.URL("/bucket/r1.m4a") + "?***";
  EXPECT_NE(log.find("[recording-result] 开始下载音频: r1, audio=" + shown + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[downloader] 开始下载 (attempt 1/3): " + shown + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("sig-secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace tn::testing
