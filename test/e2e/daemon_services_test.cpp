// The daemon's routes and the commands that call them, through the binary:
// ingest, status, reload, stop, gateway methods, tunnel and monitor routes,
// and the tunnel, monitor, gateway and api commands, against a real daemon
// and, where the exact request matters, a recording stand-in for it.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using namespace std::chrono_literals;
using value::Value;

// The relay is off: these daemons hold account keys and would otherwise dial
// the cloud.
const char* kTokenConfig = R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"relay":{"enabled":false},)"
                           R"("notification":{"ignoredApps":["Spam"]}})";
const char* kToken = "gw-tok";

std::string codeOf(const Value& v) {
  const Value* e = v.IsObject() ? v.Find("error") : nullptr;
  return e && e->Find("code") ? e->Find("code")->AsString() : "";
}
std::string messageOf(const Value& v) {
  const Value* e = v.IsObject() ? v.Find("error") : nullptr;
  return e && e->Find("message") ? e->Find("message")->AsString() : "";
}

// Stands in for the daemon where the exact request matters.
using RecordingDaemon = RecordingServer;

class ServicesE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    Value lock;
    if (value::Parse(ReadFile(dir() + "/daemon.lock"), &lock) && lock.IsObject()) {
      long long pid = lock.Find("pid")->AsInt();
      if (pid != getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  std::string dir() const { return h.Profile(); }
  void init(const std::string& config = kTokenConfig) {
    WriteFile(dir() + "/config.json", config);
  }
  void keys(const std::string& json) { WriteFile(h.root() + "/credentials.json", json); }
  // daemon start; gives the port.
  int start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"daemon", "start"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    Value v = r.Json();
    pid_ = v.IsObject() ? v.Find("pid")->AsInt() : 0;
    return v.IsObject() ? static_cast<int>(v.Find("port")->AsInt()) : 0;
  }
  // Points the commands at the stand-in: a lock record naming this live process.
  void useRecorder(const RecordingDaemon& d) {
    WriteFile(dir() + "/daemon.lock", R"({"pid":)" + std::to_string(getpid()) +
                                          R"(,"bind":"127.0.0.1","port":)" +
                                          std::to_string(d.port()) + "}");
  }
  Value run(const std::vector<std::string>& args, int want_code = 0, const std::string& in = "") {
    auto r = h.Run(args, {}, in);
    EXPECT_EQ(r.code, want_code) << r.out << r.err;
    return r.Json();
  }
  HttpAnswer post(int port, const std::string& path, const std::string& body,
                  const std::string& bearer = kToken) {
    return HttpCall("127.0.0.1", port, "POST", path, {{"Authorization", "Bearer " + bearer}}, body);
  }

  Home h;
  long long pid_ = 0;
};

std::string note(const Value& status) {
  return status.Find("relay")->Find("note")->AsString();
}

TEST_F(ServicesE2E, WithoutADaemon) {
  init();
  EXPECT_EQ(h.Run({"daemon", "reload"}).out, R"({"ok":true,"reloaded":false,"running":false})" "\n");
  for (bool stale : {false, true}) {
    if (stale) WriteFile(dir() + "/daemon.lock", R"({"pid":)" + std::to_string(DeadPid()) + "}");
    auto r = h.Run({"daemon", "status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, std::string(R"({"error":{"code":"TANDREL_DAEMON_NOT_RUNNING","hint":"tandrel daemon start","message":"daemon 未运行","stale":)") +
                         (stale ? "true" : "false") + R"(},"ok":false})" "\n");
  }
  // Argument checks come before the running check.
  Value v = run({"monitor", "create", "m", "--description", "d", "--match-rules", "{bad", "--schedule", "s"}, 1);
  EXPECT_EQ(codeOf(v), "TANDREL_INVALID_ARGUMENT");
  EXPECT_EQ(messageOf(v), "--match-rules 不是合法 JSON");
  v = run({"monitor", "create", "m", "--description", "d", "--schedule", "s"}, 1);
  EXPECT_EQ(messageOf(v), "--description / --match-rules / --schedule 均必填");
  v = run({"api", "POST", "/x", "--data", "@" + h.root() + "/missing.json"}, 1);
  EXPECT_EQ(messageOf(v), "无法读取文件：" + h.root() + "/missing.json");
  for (const char* bad : {"NoColon", ": v", "Bad Name: v", "Authorization: Bearer x", "host: x"}) {
    v = run({"api", "GET", "/x", "--header", bad}, 1);
    EXPECT_EQ(codeOf(v), "TANDREL_INVALID_ARGUMENT") << bad;
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"monitor", "list"}, {"tunnel", "status"}, {"gateway", "test"},
        {"api", "GET", "/daemon/status"}, {"monitor", "delete", "m", "--yes"}}) {
    v = run(args, 1);
    EXPECT_EQ(codeOf(v), "TANDREL_DAEMON_NOT_RUNNING") << args[0];
    EXPECT_EQ(messageOf(v), "daemon 未运行");
  }
}

TEST_F(ServicesE2E, CommandsSendTheDocumentedRequests) {
  init();
  RecordingDaemon d;
  useRecorder(d);
  auto requestLine = [&] { return d.last().substr(0, d.last().find("\r\n")); };
  auto bodyOf = [&] { return d.last().substr(d.last().find("\r\n\r\n") + 4); };

  run({"monitor", "enable", "a b/c%41+"});
  EXPECT_EQ(requestLine(), "POST /monitors/a%20b%2Fc%2541+/enable HTTP/1.1");
  run({"monitor", "disable", "x"});
  EXPECT_EQ(requestLine(), "POST /monitors/x/disable HTTP/1.1");
  EXPECT_EQ(bodyOf(), "");
  run({"monitor", "delete", "a b", "--yes"});
  EXPECT_EQ(requestLine(), "DELETE /monitors/a%20b HTTP/1.1");
  run({"tunnel", "status", "--client", "a b&c"});
  EXPECT_EQ(requestLine(), "GET /tunnel/status?client=a+b%26c HTTP/1.1");
  run({"tunnel", "status", "--client", "all"});
  EXPECT_EQ(requestLine(), "GET /tunnel/status?client=all HTTP/1.1");
  run({"tunnel", "reconnect", "--client", "work"});
  EXPECT_EQ(bodyOf(), R"({"client":"work"})");
  run({"tunnel", "+test"});
  EXPECT_EQ(requestLine(), "POST /tunnel/test HTTP/1.1");
  EXPECT_EQ(bodyOf(), "");
  run({"monitor", "create", "m", "--description", "d", "--match-rules", "null", "--schedule", "s"});
  EXPECT_EQ(bodyOf(), R"({"description":"d","matchRules":null,"name":"m","schedule":"s"})");

  // api: method upper-cased, data as JSON, text as a JSON string, null as no
  // body, a file, standard input, headers sent, the token as bearer.
  WriteFile(h.root() + "/body.json", R"({"from":"file"})");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"api", "get", "/daemon/status?x=1"}, "", "GET /daemon/status?x=1 HTTP/1.1", ""},
      {{"api", "post", "/p", "--data", R"({"a":[1,"<&>"]})"}, "", "POST /p HTTP/1.1", R"({"a":[1,"<&>"]})"},
      {{"api", "post", "/p", "--data", "hello"}, "", "POST /p HTTP/1.1", R"("hello")"},
      {{"api", "post", "/p", "--data", "null"}, "", "POST /p HTTP/1.1", ""},
      {{"api", "post", "/p", "--data", "@" + h.root() + "/body.json"}, "", "POST /p HTTP/1.1", R"({"from":"file"})"},
      {{"api", "post", "/p", "--data", "-"}, "[true]", "POST /p HTTP/1.1", "[true]"},
  };
  for (const auto& c : cases) {
    auto r = h.Run(c.args, {}, c.stdin_data);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(requestLine(), c.line) << c.args[3 < c.args.size() ? 3 : 2];
    EXPECT_EQ(bodyOf(), c.body) << c.line;
  }
  run({"api", "POST", "/p", "--data", "{}", "--header", "X-Trace: abc ", "--header",
       "content-type: text/plain"});
  std::string req = d.last();
  EXPECT_NE(req.find("\r\nX-Trace: abc\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer gw-tok\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\ncontent-type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(req.find("application/json"), std::string::npos);

  // Results: api and gateway test report the status; an error envelope is a
  // result; 401 is an error.
  d.answer(404, R"({"error":{"code":"TANDREL_NOT_FOUND","message":"未知路径：/nope"},"ok":false})");
  EXPECT_EQ(h.Run({"api", "GET", "/nope"}).out,
            R"({"body":{"error":{"code":"TANDREL_NOT_FOUND","message":"未知路径：/nope"},"ok":false},"ok":false,"status":404})" "\n");
  EXPECT_EQ(h.Run({"monitor", "list"}).out,
            R"({"error":{"code":"TANDREL_NOT_FOUND","message":"未知路径：/nope"},"ok":false})" "\n");
  Value v = run({"monitor", "show", "x"}, 1);
  EXPECT_EQ(v.Find("error")->Find("message")->AsString(), "监控任务不存在：x");
  d.answer(401, R"({"ok":false})");
  v = run({"api", "GET", "/x"}, 1);
  EXPECT_EQ(codeOf(v), "TANDREL_UNAUTHORIZED");
  d.answer(200, R"({"ok":true,"received":1})");
  v = run({"gateway", "test", "--from-phone-ip", "10.0.0.8"});
  EXPECT_EQ(value::Write(v), R"({"fromPhoneIp":"10.0.0.8","ok":true,"response":{"ok":true,"received":1},"status":200})");
  EXPECT_EQ(requestLine(), "POST /notifications HTTP/1.1");
  Value sent;
  ASSERT_TRUE(value::Parse(bodyOf(), &sent));
  const Value& n = sent.Find("notifications")->items()[0];
  EXPECT_EQ(n.Find("id")->AsString().rfind("gwtest_", 0), 0u);
  EXPECT_EQ(n.Find("app")->AsString(), "tandrel.gatewaytest");
  EXPECT_EQ(n.Find("title")->AsString(), "gateway test");
  EXPECT_EQ(n.Find("body")->AsString(), "probe");
  EXPECT_EQ(sent.Find("notifications")->size(), 1u);
  EXPECT_EQ(n.Find("fromPhoneIp"), nullptr);
  v = run({"gateway", "test", "--via-relay"});
  EXPECT_EQ(value::Write(v), R"({"ok":true,"result":{"ok":true,"received":1},"viaRelay":true})");
  EXPECT_EQ(requestLine(), "POST /tunnel/test HTTP/1.1");

  // monitor delete without --yes outside a terminal asks nothing and sends nothing.
  size_t before = d.requests().size();
  v = run({"monitor", "delete", "m"}, 1);
  EXPECT_FALSE(codeOf(v).empty());
  EXPECT_EQ(d.requests().size(), before);
}

TEST_F(ServicesE2E, RealDaemonRoutesAndCommands) {
  init();
  keys(R"({"apiKeys":[{"label":"work","key":"tnk-work-key","default":true}]})");
  int port = start();
  ASSERT_GT(port, 0);

  Value st = run({"daemon", "status"});
  EXPECT_TRUE(st.Find("ok")->AsBool());
  EXPECT_EQ(st.Find("pid")->AsInt(), pid_);
  EXPECT_EQ(st.Find("port")->AsInt(), port);
  EXPECT_TRUE(st.Find("lastIngestAt")->IsNull());
  EXPECT_EQ(st.Find("ingressMode")->AsString(), "standalone");
  EXPECT_EQ(st.Find("defaultLabel")->AsString(), "work");
  EXPECT_EQ(st.Find("credentialMode")->AsString(), "file-multi");
  EXPECT_EQ(value::Write(*st.Find("tunnels")), "[]");

  // Ingest with an account key: its label, ignored apps by exact name.
  std::string batch =
      R"({"notifications":[{"id":"n1","app":"Spam","title":"t","body":"x","timestamp":"2026-03-05T09:00:00+08:00"},)"
      R"({"id":"n2","app":"spam","title":"t","body":"y","timestamp":"2026-03-05T09:00:00+08:00"},)"
      R"({"id":"n3","app":"微信","title":"t","body":"z <&>","timestamp":"2026-03-05T09:01:00+08:00"}]})";
  auto a = post(port, "/notifications", batch, "tnk-work-key");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"dedupedByContent":0,"dedupedById":0,"failed":0,"ingested":2,"invalid":0,"ok":true,"received":2})" "\n");
  a = post(port, "/gateway/notifications.push", R"({"items":[{"id":"n3","app":"微信","title":"t","body":"z <&>","timestamp":"2026-03-05T09:01:00+08:00"}]})", "tnk-work-key");
  EXPECT_EQ(a.body, R"({"dedupedByContent":0,"dedupedById":1,"failed":0,"ingested":0,"invalid":0,"ok":true,"received":1})" "\n");
  EXPECT_EQ(post(port, "/notifications", "[1]").status, 400);
  EXPECT_EQ(post(port, "/daemon/status", "", "tnk-work-key").status, 401);
  st = run({"daemon", "status"});
  EXPECT_EQ(st.Find("ingestCount")->AsInt(), 2);
  EXPECT_FALSE(st.Find("lastIngestAt")->IsNull());
  Value day = run({"notification", "search", "--app", "微信"});
  EXPECT_NE(value::Write(day).find(R"("clientLabel":"work")"), std::string::npos) << value::Write(day);

  // Self-tests and the gateway test go through the same store.
  Value t = run({"tunnel", "+test"});
  EXPECT_EQ(value::Write(t), R"({"clientLabel":"local","loopback":{"ok":true},"mode":"standalone-http","ok":true})");
  t = run({"tunnel", "+test", "--client", "work"});
  EXPECT_EQ(t.Find("clientLabel")->AsString(), "work");
  t = run({"tunnel", "+test", "--client", "nobody"});
  EXPECT_EQ(messageOf(t), "隧道不存在：nobody");
  Value g = run({"gateway", "test"});
  EXPECT_TRUE(g.Find("ok")->AsBool());
  EXPECT_EQ(g.Find("status")->AsInt(), 200);
  EXPECT_TRUE(g.Find("fromPhoneIp")->IsNull());
  EXPECT_EQ(g.Find("response")->Find("ingested")->AsInt(), 1);

  t = run({"tunnel", "status", "--client", "work"});
  EXPECT_EQ(t.Find("note")->AsString(), "Relay 未启用，走直连 HTTP");
  t = run({"tunnel", "reconnect"});
  EXPECT_FALSE(t.Find("reconnected")->AsBool());

  // Gateway methods through api.
  Value w = run({"api", "POST", "/gateway/wake"});
  EXPECT_EQ(value::Write(w), R"({"body":{"data":{"ok":true,"woken":true},"ok":true},"ok":true,"status":200})");
  w = run({"api", "POST", "/gateway/no.such"});
  EXPECT_EQ(value::Write(*w.Find("body")),
            R"({"error":{"code":"METHOD_NOT_FOUND","message":"未注册的 gateway 方法：no.such"},"ok":false})");
  w = run({"api", "POST", "/gateway/health", "--data", R"({"echo":{"x":"<&>"}})"});
  EXPECT_EQ(value::Write(*w.Find("body")->Find("data")->Find("echo")), R"({"x":"<&>"})");
  EXPECT_EQ(w.Find("body")->Find("data")->Find("ingestCount")->AsInt(), 5);
  w = run({"api", "GET", "/gateway/health"});
  EXPECT_EQ(w.Find("status")->AsInt(), 404);

  // Monitors through the commands, with a name that needs escaping.
  Value m = run({"monitor", "create", "a b/c", "--description", "daily", "--match-rules",
                 R"({"app":"微信"})", "--schedule", "0 9 * * *"});
  EXPECT_TRUE(m.Find("ok")->AsBool());
  EXPECT_TRUE(m.Find("monitor")->Find("enabled")->AsBool());
  m = run({"monitor", "create", "a b/c", "--description", "again", "--match-rules", "[]", "--schedule", "x"});
  EXPECT_EQ(value::Write(m), R"({"error":{"code":"INVALID_PARAMS","message":"监控任务已存在：a b/c"},"ok":false})");
  m = run({"monitor", "disable", "a b/c"});
  EXPECT_EQ(value::Write(m), R"({"enabled":false,"name":"a b/c","ok":true})");
  m = run({"monitor", "show", "a b/c"});
  EXPECT_FALSE(m.Find("monitor")->Find("enabled")->AsBool());
  EXPECT_EQ(value::Write(*m.Find("monitor")->Find("matchRules")), R"({"app":"微信"})");
  m = run({"monitor", "enable", "a b/c"});
  EXPECT_TRUE(m.Find("enabled")->AsBool());
  EXPECT_EQ(run({"monitor", "list"}).Find("monitors")->size(), 1u);
  EXPECT_EQ(messageOf(run({"monitor", "show", "A b/c"}, 1)), "监控任务不存在：A b/c");
  EXPECT_EQ(value::Write(run({"monitor", "delete", "a b/c", "--yes"})), R"({"deleted":true,"ok":true})");
  EXPECT_EQ(value::Write(run({"monitor", "delete", "a b/c", "--yes"})), R"({"deleted":false,"ok":true})");
  EXPECT_EQ(ReadFile(dir() + "/state/monitors.json"), "{\n  \"monitors\": []\n}\n");

  // Reload re-reads the keys; no tunnel is started here.
  keys(R"({"apiKeys":[{"label":"work","key":"tnk-work-key"},{"label":"home","key":"tnk-home-key","default":true}]})");
  Value r = run({"daemon", "reload"});
  EXPECT_EQ(value::Write(r),
            R"({"defaultLabel":"home","mode":"file-multi","ok":true,"reloaded":true,"restarted":null,"running":true,"started":null,"stopped":null,"unchanged":null,"warnings":null})");
  EXPECT_EQ(post(port, "/notifications", "{}", "tnk-home-key").status, 200);

  // A 401 from the daemon is an error; its envelope still prints for other statuses.
  WriteFile(dir() + "/config.json", R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:d3Jvbmc="}})");
  EXPECT_EQ(codeOf(run({"api", "GET", "/daemon/status"}, 1)), "TANDREL_UNAUTHORIZED");
  init();

  // Stop through the route: answered first, then the process ends.
  Value s = run({"api", "POST", "/daemon/stop"});
  EXPECT_EQ(value::Write(*s.Find("body")), R"({"ok":true,"stopping":true})");
  EXPECT_TRUE(WaitFor([&] { return !PidAlive(pid_); }));
  EXPECT_TRUE(WaitFor([&] { return !PathExists(dir() + "/daemon.lock"); }));
  std::string log = ReadFile(dir() + "/logs/daemon.log");
  EXPECT_NE(log.find("[INFO] 收到 /daemon/stop，准备优雅退出"), std::string::npos);
  EXPECT_NE(log.find("[INFO] daemon 退出（stop-endpoint）"), std::string::npos);
  EXPECT_EQ(run({"daemon", "reload"}).Find("running")->AsBool(), false);
}

// The front door's decisions as the wire carries them: header names in any
// case, the Host line the client sends, and the same exact refusals.
TEST_F(ServicesE2E, FrontDoorOverTheWire) {
  init();
  keys(R"({"apiKeys":[{"label":"work","key":"tnk-work-key","default":true}]})");
  int port = start();
  ASSERT_GT(port, 0);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> relay{"X-RUZIRURI-RELAY-INTERNAL", "1"},
      label{"x-tandrel-internal-client-label", "relayed"}, token{"AUTHORIZATION", "Bearer gw-tok"};
  struct Case {
    const char* name;
    Headers headers;
    int ingest;  // status on POST /notifications
    int other;   // status on the other routes
  };
  const Case cases[] = {
      {"none", {}, 401, 401},
      {"wrong token", {{"Authorization", "Bearer nope"}}, 401, 401},
      {"token in another header", {{"X-Api-Key", "gw-tok"}}, 401, 401},
      {"relay headers without the bearer", {relay, label}, 401, 401},
      {"relay headers with the bearer", {relay, label, token}, 200, 200},
      {"account key", {{"authorization", "bearer tnk-work-key"}}, 200, 401},
      {"foreign Host", {token, {"Host", "tandrel.attacker.example"}}, 403, 403},
      {"token", {token}, 200, 200},
  };
  const std::string unauthorized =
      R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"token 不一致或缺失"},"ok":false})"
      "\n";
  int n = 0;
  for (const auto& c : cases) {
    for (auto [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/notifications"},
                                                          {"GET", "/daemon/status"},
                                                          {"POST", "/gateway/wake"},
                                                          {"GET", "/monitors"},
                                                          {"GET", "/tunnel/status"}}) {
      std::string body;
      if (path == "/notifications")
        body = R"({"notifications":[{"id":"w)" + std::to_string(++n) +
               R"(","app":"a","title":"t","body":")" + c.name +
               R"(","timestamp":"2026-03-05T09:00:00+08:00"}]})";
      auto a = HttpCall("127.0.0.1", port, method, path, c.headers, body);
      int want = path == "/notifications" ? c.ingest : c.other;
      EXPECT_EQ(a.status, want) << c.name << " " << method << " " << path << ": " << a.body;
      if (want == 401) {
        EXPECT_EQ(a.body, unauthorized) << c.name << " " << path;
      }
      if (want == 403) {
        EXPECT_EQ(codeOf(a.Json()), "TANDREL_UNAUTHORIZED") << c.name;
      }
      if (want == 200) {
        EXPECT_TRUE(a.Json().Find("ok")->AsBool()) << c.name << " " << path;
      }
    }
    EXPECT_EQ(HttpGet(port, "/health", c.headers).status, c.other == 403 ? 403 : 200) << c.name;
  }
  // Each accepted ingest stored its item under the caller's label, and only those.
  std::map<std::string, std::string> labels;
  for (const auto& f : ListDir(dir() + "/notifications")) {
    if (f.size() < 6 || f.substr(f.size() - 6) != ".jsonl") continue;
    std::string data = ReadFile(dir() + "/notifications/" + f);
    for (size_t pos = 0, nl; pos < data.size(); pos = nl + 1) {
      nl = data.find('\n', pos);
      if (nl == std::string::npos) nl = data.size();
      Value rec;
      if (value::Parse(data.substr(pos, nl - pos), &rec) && rec.IsObject())
        labels[rec.Find("content")->AsString()] = rec.Find("clientLabel")->AsString();
    }
  }
  EXPECT_EQ(labels,
            (std::map<std::string, std::string>{{"account key", "work"},
                                                {"relay headers with the bearer", "relayed"},
                                                {"token", "local"}}));
}

TEST_F(ServicesE2E, ProxiedAndDirectModes) {
  init(R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"ingress":{"mode":"proxied"}})");
  keys(R"({"apiKeys":[{"label":"host","key":"tnk-host-key","default":true}]})");
  start({"--egress-callback-url", "http://user:secret@127.0.0.1:9/cb?sig=hidden"});
  std::string log = ReadFile(dir() + "/logs/daemon.log");
  EXPECT_NE(log.find("ingress=proxied：出站事件回投 http://***@127.0.0.1:9/cb?***"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  Value st = run({"daemon", "status"});
  EXPECT_EQ(note(st), "ingress=proxied：隧道由宿主代理，daemon 仅收 ingest");
  EXPECT_EQ(st.Find("ingressMode")->AsString(), "proxied");
  run({"daemon", "stop"});

  init(R"({"daemon":{"port":0},"ingress":{"mode":"direct"}})");
  start();
  st = run({"daemon", "status"});
  EXPECT_EQ(note(st), "ingress=direct：隧道关闭，仅接受直接 POST");
  Value t = run({"tunnel", "reconnect", "--client", "anything"});
  EXPECT_EQ(value::Write(t),
            R"({"mode":"standalone-http","note":"ingress=direct：隧道关闭，仅接受直接 POST","ok":true,"reconnected":false})");
  EXPECT_EQ(value::Write(*run({"daemon", "reload"}).Find("started")), "null");
  run({"daemon", "stop"});
}

}  // namespace
}  // namespace tn::testing
