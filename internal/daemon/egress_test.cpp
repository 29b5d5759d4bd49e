#include "internal/daemon/egress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/daemon/test_server.hpp"
#include "test/support/testsupport.hpp"

namespace tn::daemon {
namespace {

using namespace std::chrono_literals;
using outbound::Response;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using value::Value;

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(Egress, CallbackBodyIsEscapedInOrder) {
  Value p = Value::Map();
  p.Set("z", "<a&b>");
  p.Set("a", 1);
  auto body = callbackBody("recording.status", p);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"event":"recording.status","payload":{"a":1,"z":"\u003ca\u0026b\u003e"}})");
  EXPECT_FALSE(callbackBody("e", Value(std::numeric_limits<double>::infinity())).ok());
}

TEST(Egress, MaskURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9/cb", "http://127.0.0.1:9/cb"},
      {"https://user:secret@host.example/cb", "https://***@host.example/cb"},
      {"https://host.example/cb?token=abc&x=1", "https://host.example/cb?***"},
      {"http://u@h/p?q=1#frag", "http://***@h/p?***#frag"},
      {"http://h/p#a?b", "http://h/p#a?b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(maskURL(in), out) << in;
}

struct Scripted {
  std::vector<Response> answers;
  std::vector<outbound::Request> seen;
  std::vector<std::string> bodies;
  ProxyEgress::Poster poster() {
    return [this](const outbound::Request& r) {
      seen.push_back(r);
      bodies.push_back(r.body ? *r.body : "");
      Response a = answers[std::min(seen.size(), answers.size()) - 1];
      return a;
    };
  }
};

Response status(int code) {
  Response r;
  r.status = code;
  return r;
}
Response failure(Response::Failure f, const char* why) {
  Response r;
  r.failure = f;
  r.error = why;
  return r;
}

TEST(Egress, AttemptsAndTheirLogLines) {
  struct Case {
    const char* name;
    std::vector<Response> answers;
    size_t attempts;
    size_t retry_lines;
    std::string last_line;
  };
  const Response down = failure(Response::Failure::kTransport, "connection refused");
  const std::vector<Case> cases = {
      {"ok at once", {status(204)}, 1, 0, ""},
      {"5xx then ok", {status(503), status(500), status(502), status(200)}, 4, 3, ""},
      {"4xx is final", {status(400)}, 1, 0,
       "egress 回投失败（放弃）event=e attempts=1: egress 回调返回 400"},
      {"3xx is final", {status(302)}, 1, 0,
       "egress 回投失败（放弃）event=e attempts=1: egress 回调返回 302"},
      {"never reachable", {down}, 4, 3,
       "egress 回投失败（放弃）event=e attempts=4: connection refused"},
      {"unusable url", {failure(Response::Failure::kBadRequest, "不支持的 URL")}, 1, 0,
       "egress 回投失败（放弃）event=e attempts=1: 不支持的 URL"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto logger = NewLogger(dir / "daemon.log", "info", false);
    Scripted s{c.answers};
    auto eg = std::make_shared<ProxyEgress>("http://127.0.0.1:1/cb", "", 10s, logger, s.poster());
    eg->delays = {0ms, 0ms, 0ms};
    eg->deliver("e", "{}");
    EXPECT_EQ(s.seen.size(), c.attempts) << c.name;
    std::string log = ReadFile(dir / "daemon.log");
    EXPECT_EQ(count(log, "后重试"), c.retry_lines) << c.name << log;
    if (c.last_line.empty()) {
      EXPECT_EQ(count(log, "放弃"), 0u) << c.name;
    } else {
      EXPECT_NE(log.find("[WARN] " + c.last_line + "\n"), std::string::npos) << c.name << log;
      EXPECT_EQ(count(log, "放弃"), 1u) << c.name;
    }
  }
}

TEST(Egress, RequestShape) {
  Scripted s{{status(200)}};
  ProxyEgress with("http://127.0.0.1:1/cb", "tok", 10s, nullptr, s.poster());
  with.deliver("e", "{\"x\":1}");
  ProxyEgress without("http://127.0.0.1:1/cb", "", 10s, nullptr, s.poster());
  without.deliver("e", "{}");
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[0].method, "POST");
  EXPECT_EQ(s.seen[0].timeout, 10s);
  EXPECT_EQ(s.bodies[0], "{\"x\":1}");
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.seen[0].headers, (H{{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(s.seen[1].headers, (H{{"Content-Type", "application/json"}}));
}

TEST(Egress, ProxyModeChoice) {
  TempDir dir;
  auto logger = NewLogger(dir / "daemon.log", "info", false);
  config::Config cfg;
  StartOptions opts;
  ScopedEnv env({{"TANDREL_EGRESS_CALLBACK_TOKEN", std::nullopt}});
  auto none = resolveProxyEgress(opts, logger, cfg);
  EXPECT_NE(dynamic_cast<NoopEgress*>(none.get()), nullptr);
  EXPECT_TRUE(none->PushEvent("e", Value()).ok());
  cfg.Ingress.EgressCallback.URL = "http://cfg.example/cb";
  opts.EgressCallbackURL = "https://u:pw@host.example/cb?sig=secret";
  auto chosen = resolveProxyEgress(opts, logger, cfg);
  EXPECT_NE(dynamic_cast<ProxyEgress*>(chosen.get()), nullptr);
  std::string log = ReadFile(dir / "daemon.log");
  EXPECT_NE(log.find("[WARN] proxied 模式未配置 egress 回调，出站事件将被丢弃"), std::string::npos);
  EXPECT_NE(log.find("[INFO] ingress=proxied：出站事件回投 https://***@host.example/cb?***\n"),
            std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("pw"), std::string::npos);
}

// One real callback over loopback with the real pauses: three 503 answers,
// then 200. A proxy in the environment is not used for loopback.
TEST(Egress, RetriesAfterOneThreeAndNineSeconds) {
  ScopedEnv env({{"http_proxy", "http://127.0.0.1:1"}, {"HTTP_PROXY", "http://127.0.0.1:1"}});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::vector<std::string> bodies, auths;
  TestServer cb([&](const http::Request& r, http::Response& w) {
    std::lock_guard<std::mutex> l(mu);
    at.push_back(std::chrono::steady_clock::now());
    bodies.push_back(r.body);
    auths.push_back(r.Get("Authorization"));
    w.status = at.size() < 4 ? 503 : 200;
    cv.notify_all();
  });
  TempDir dir;
  auto logger = NewLogger(dir / "daemon.log", "info", false);
  auto eg = NewProxyEgress("http://127.0.0.1:" + std::to_string(cb.port()) + "/cb", "cb-tok", logger);
  Value payload = Value::Map();
  payload.Set("id", "<r1>");
  // libcurl starts OpenSSL on its first use, and OpenSSL keeps some state
  // of the thread that did it. Started here, on the test's own thread: a
  // delivery thread still ending when the test process exits would leave that
  // state half torn down, and the leak checker would report it.
  outbound::Request warm;
  warm.url = "http://127.0.0.1:" + std::to_string(cb.port()) + "/warm";
  warm.timeout = 5s;
  (void)outbound::Do(warm);
  {
    std::lock_guard<std::mutex> l(mu);
    at.clear();
    bodies.clear();
    auths.clear();
  }
  auto pushed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eg->PushEvent("recording.status", payload).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - pushed_at, 500ms);  // never waits for the peer
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return at.size() == 4; }));
  }
  const std::chrono::milliseconds want[] = {1s, 3s, 9s};
  for (int i = 0; i < 3; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]);
    EXPECT_GE(gap, want[i]) << i;
    EXPECT_LT(gap, want[i] + 800ms) << i;
  }
  EXPECT_EQ(bodies[0], R"({"event":"recording.status","payload":{"id":"\u003cr1\u003e"}})");
  EXPECT_EQ(auths[3], "Bearer cb-tok");
  std::string log;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      log = ReadFile(dir / "daemon.log");
      if (count(log, "后重试") == 3) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }());
  for (const char* d : {"attempt=1，1s 后重试: egress 回调返回 503", "attempt=2，3s 后重试",
                        "attempt=3，9s 后重试"})
    EXPECT_NE(log.find(d), std::string::npos) << d;
  EXPECT_EQ(count(log, "放弃"), 0u);
}

}  // namespace
}  // namespace tn::daemon
