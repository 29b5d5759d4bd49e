// The daemon run by the binary: detached start, health and front door over
// loopback, the start refusals in their order, locks, ports, stop by signal
// and by command.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "test/support/flock.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using namespace std::chrono_literals;
using value::Value;

// A loopback port that was free a moment ago.
int freePort() {
  PortHolder p;
  return p.port();
}

class DaemonE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a failed test left running goes now.
    for (long long pid : started_) kill(static_cast<pid_t>(pid), SIGKILL);
    for (const auto& p : {"default", "work", "home"}) {
      Value lock = lockOf(p);
      if (lock.IsObject()) kill(static_cast<pid_t>(lock.Find("pid")->AsInt()), SIGKILL);
    }
  }

  // Each profile has its own directory under the test home, and every record, lock and log path
  // below is built from it, so profiles never share these files.
  std::string dir(const std::string& profile = "default") const { return h.Profile(profile); }
  // Port 0 in the default config leaves the choice to the system, and the log then reports the
  // port it was given.
  void init(const std::string& config = R"({"daemon":{"port":0}})",
            const std::string& profile = "default") {
    WriteFile(dir(profile) + "/config.json", config);
  }
  // A missing, empty or unparsable record comes back as a default Value that is not an object, so
  // callers can test IsObject to tell whether a record exists.
  Value lockOf(const std::string& profile = "default") const {
    Value v;
    if (!value::Parse(ReadFile(dir(profile) + "/daemon.lock"), &v)) return Value();
    return v;
  }
  std::string log(const std::string& profile = "default") const {
    return ReadFile(dir(profile) + "/logs/daemon.log");
  }
  // daemon start, expecting success; returns its result.
  Value start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"daemon", "start"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = h.Run(args, env);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    Value v = r.Json();
    if (v.IsObject() && v.Has("pid")) started_.insert(v.Find("pid")->AsInt());
    return v;
  }
  // Polls until the process is no longer alive and returns WaitFor's verdict, so a daemon that
  // outlives the wait makes the check fail rather than hang.
  bool gone(long long pid) {
    return WaitFor([&] { return !PidAlive(pid); });
  }
  // Returns an empty string when the output is not a JSON object or has no error member, so a case
  // that expected a refusal fails its comparison.
  std::string errorCode(const RunResult& r) {
    Value v = r.Json();
    const Value* e = v.IsObject() ? v.Find("error") : nullptr;
    return e ? e->Find("code")->AsString() : "";
  }
  std::string errorMessage(const RunResult& r) {
    Value v = r.Json();
    const Value* e = v.IsObject() ? v.Find("error") : nullptr;
    return e ? e->Find("message")->AsString() : "";
  }

  Home h;
  std::set<long long> started_;
};

TEST_F(DaemonE2E, StartDetachedProbeAndStopBySignal) {
  init();
  Value res = start();
  ASSERT_TRUE(res.IsObject());
  long long pid = res.Find("pid")->AsInt();
  int port = static_cast<int>(res.Find("port")->AsInt());
  // Comparing the whole serialized result pins both the member set and its order, so any extra
  // member in the start reply fails here.
  EXPECT_EQ(value::Write(res), R"({"bind":"127.0.0.1","detached":true,"ok":true,"pid":)" +
                                   std::to_string(pid) + R"(,"port":)" + std::to_string(port) +
                                   "}");
  // The record: members in order, 0644, the port the system chose.
  std::string rec = ReadFile(dir() + "/daemon.lock");
  EXPECT_EQ(FileMode(dir() + "/daemon.lock"), 0644);
  // Records the offset of each key in the raw record text; the loop below requires the offsets to
  // rise, so the members must appear in exactly this order.
  std::vector<std::string> order;
  for (const char* k : {"\"pid\"", "\"startedAt\"", "\"bind\"", "\"port\"", "\"logLevel\"",
                        "\"executable\"", "\"version\"", "\"profile\""})
    order.push_back(std::to_string(rec.find(k)));
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(std::stoul(order[i - 1]), std::stoul(order[i]));
  // No owner was passed to start, so the record must not carry an owner member at all.
  EXPECT_EQ(rec.find("owner"), std::string::npos);
  Value lock = lockOf();
  EXPECT_EQ(lock.Find("executable")->AsString(), BinaryPath());
  EXPECT_EQ(lock.Find("profile")->AsString(), "default");
  EXPECT_EQ(lock.Find("logLevel")->AsString(), "info");
  // The singleton lock is private (0600) while the record is readable (0644), and the relay lock
  // lives in the home root rather than the profile, so all profiles share it.
  EXPECT_EQ(FileMode(dir() + "/daemon.flock"), 0600);
  EXPECT_TRUE(PathExists(h.root() + "/standalone-relay.flock"));
  // The first line names the port the system assigned; the second is the warning logged because no
  // api-key exists in this fresh home.
  EXPECT_NE(log().find("系统分配 daemon 端口 " + std::to_string(port)), std::string::npos);
  EXPECT_NE(log().find("[WARN] Relay 已启用但未设置 api-key；当前仅直连 HTTP"), std::string::npos);

  auto health = HttpGet(port, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body,
            R"({"capabilities":["notifications","recordings","images","lightrules","multi-apikey"],"protocol":1,"server":"tandrel","version":"0.8.2"})"
            "\n");
  // No token: the daemon is open to local callers; unknown paths answer 404
  // with the decoded path, and the daemon keeps serving after bad requests.
  auto missing = HttpGet(port, "/no%20such/%E4%B8%AD");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"TANDREL_NOT_FOUND","message":"未知路径：/no such/中"},"ok":false})"
                          "\n");
  // A malformed percent escape is rejected with 400, and a foreign Host header with 403; the plain
  // request afterwards shows that neither one stopped the server.
  EXPECT_EQ(HttpGet(port, "/bad%zz").status, 400);
  EXPECT_EQ(HttpGet(port, "/health", {{"Host", "attacker.example:80"}}).status, 403);
  EXPECT_EQ(HttpGet(port, "/health").status, 200);

  // On SIGTERM the daemon removes its record and logs a signal exit, but it keeps its lock files;
  // status 0 means no HTTP answer was received at all.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(WaitFor([&] { return !PathExists(dir() + "/daemon.lock"); }));
  EXPECT_NE(log().find("[INFO] daemon 退出（signal）"), std::string::npos);
  EXPECT_TRUE(PathExists(dir() + "/daemon.flock"));  // lock files stay
  EXPECT_EQ(HttpGet(port, "/health").status, 0);
}

TEST_F(DaemonE2E, StopByCommandAndAgain) {
  init();
  long long pid = start().Find("pid")->AsInt();
  // Plain stop waits for the process to exit, so the pid is already dead and the record already
  // gone on return, without polling.
  auto r = h.Run({"daemon", "stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"ok":true,"signal":"SIGTERM","stopped":)" + std::to_string(pid) + "}\n");
  EXPECT_FALSE(PidAlive(pid));
  EXPECT_FALSE(PathExists(dir() + "/daemon.lock"));
  // A second stop, with no daemon left, exits 1 with the not-running error.
  r = h.Run({"daemon", "stop"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_DAEMON_NOT_RUNNING","message":"daemon 未运行"},"ok":false})"
                   "\n");

  pid = start().Find("pid")->AsInt();
  // With --wait=false the reply says "stopping" instead of "stopped" and returns before the exit,
  // so the test polls with gone.
  r = h.Run({"daemon", "stop", "--wait=false"});
  EXPECT_EQ(r.out, R"({"ok":true,"signal":"SIGTERM","stopping":)" + std::to_string(pid) + "}\n");
  EXPECT_TRUE(gone(pid));
}

TEST_F(DaemonE2E, LifecycleOwnerAndGeneration) {
  init();
  long long pid =
      start({"--owner", "zudore-plugin", "--generation", "g1"}).Find("pid")->AsInt();
  EXPECT_EQ(lockOf().Find("owner")->AsString(), "zudore-plugin");
  // A wrong owner is refused with exit 1, and the error carries both owners and the pid.
  auto r = h.Run({"daemon", "stop", "--owner", "someone"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, R"({"error":{"actualOwner":"zudore-plugin","code":"TANDREL_DAEMON_LIFECYCLE_MISMATCH","expectedOwner":"someone","message":"daemon owner 不匹配","pid":)" +
                       std::to_string(pid) + "},\"ok\":false}\n");
  // The owner matches here but the generation does not; the refusal leaves the daemon running, and
  // only the call below with both values matching stops it.
  r = h.Run({"daemon", "stop", "--owner", "zudore-plugin", "--generation", "g2"});
  EXPECT_EQ(errorMessage(r), "daemon generation 不匹配");
  EXPECT_TRUE(PidAlive(pid));
  r = h.Run({"daemon", "stop", "--owner", "zudore-plugin", "--generation", "g1"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(PidAlive(pid));
}

TEST_F(DaemonE2E, SecondStartsAreRefused) {
  init();
  long long pid = start().Find("pid")->AsInt();
  // With a live record, start names the running pid in its message and in a pid member;
  // run-foreground gives the shorter message without a pid.
  auto r = h.Run({"daemon", "start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_DAEMON_ALREADY_RUNNING","message":"daemon 已在运行（pid )" +
                       std::to_string(pid) + R"(）","pid":)" + std::to_string(pid) +
                       "},\"ok\":false}\n");
  r = h.Run({"daemon", "run-foreground"});
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_DAEMON_ALREADY_RUNNING","message":"daemon 已在运行"},"ok":false})"
                   "\n");
  ASSERT_EQ(h.Run({"daemon", "stop"}).code, 0);

  // Another process holds the singleton lock without a record.
  FlockHolder other(dir() + "/daemon.flock");
  r = h.Run({"daemon", "run-foreground"});
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_DAEMON_ALREADY_RUNNING","message":"另一个 daemon 进程持有单例锁，拒绝重复启动"},"ok":false})"
                   "\n");
  auto t0 = std::chrono::steady_clock::now();
  // The detached child fails on the lock and exits; start notices the exit well before its
  // 15-second readiness window runs out, hence the 5-second bound.
  r = h.Run({"daemon", "start"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_UNKNOWN","hint":"查看 tandrel daemon logs 排查","message":"daemon 启动失败（15s 内 HTTP 未就绪）：daemon 进程已退出"},"ok":false})"
                   "\n");
}

TEST_F(DaemonE2E, StartRefusalsAndTheirOrder) {
  const std::string keys = R"({"apiKeys":[{"label":"work","key":"tnk-work"}]})";
  std::string token_file = h.root() + "/tok.json";
  using Hold = std::shared_ptr<void>;
  auto hold = [](const std::string& path, const std::string& content = "") -> Hold {
    return std::make_shared<FlockHolder>(path, content);
  };
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> flags;
    std::function<Hold()> arrange;
    std::string code;
    std::string message;  // a prefix of it
  };
  // Several cases set up two faults at once, so the error reported shows which check runs first;
  // for example, a live record beats an unparsable config.
  const std::vector<Case> cases = {
      {"a live record comes before a bad config", "not json", {},
       [&] {
         // The record names this test's own pid, which is alive, so the daemon sees a running
         // instance even though the config is not JSON.
         WriteFile(dir() + "/daemon.lock", "{\"pid\":" + std::to_string(getpid()) + "}");
         return Hold();
       },
       "TANDREL_DAEMON_ALREADY_RUNNING", "daemon 已在运行"},
      {"bad config", "not json", {}, nullptr, "TANDREL_CONFIG_INVALID", ""},
      {"malformed token reference", R"({"auth":{"tokenRef":"nonsense"}})", {}, nullptr,
       "TANDREL_CONFIG_INVALID", "非法凭据引用"},
      {"token file not an object",
       R"({"auth":{"tokenRef":"file:)" + token_file + R"(#token"}})", {},
       [&] {
         WriteFile(token_file, "[1,2]");
         return Hold();
       },
       "TANDREL_CONFIG_INVALID", ""},
      {"wildcard bind without token", R"({"daemon":{"port":0}})", {"--bind", "0.0.0.0"}, nullptr,
       "TANDREL_UNAUTHORIZED", "绑定 0.0.0.0 需要先设置 gateway token"},
      {"empty bind comes before a held singleton lock", R"({"daemon":{"port":0,"bind":""}})", {},
       [&] { return hold(dir() + "/daemon.flock"); }, "TANDREL_UNAUTHORIZED",
       "绑定  需要先设置 gateway token"},
      {"unusable singleton lock", R"({"daemon":{"port":0}})", {},
       [&] {
         // A directory where the lock file belongs makes the lock impossible to take, which is
         // reported as a storage error rather than as another daemon running.
         mkdir((dir() + "/daemon.flock").c_str(), 0700);
         return Hold();
       },
       "TANDREL_STORAGE_UNAVAILABLE", "无法获取 daemon 单例锁："},
      {"proxied without keys", R"({"daemon":{"port":0}})", {"--ingress", " proxied "},
       [&] {
         WriteFile(h.root() + "/credentials.json", "{}");
         return Hold();
       },
       "TANDREL_UNAUTHORIZED", "proxied 模式需要至少一个 api-key 供宿主推送鉴权"},
      {"plugin lock comes before the account relay lock", R"({"daemon":{"port":0}})", {},
       [&] {
         // Both locks are held, and the plugin refusal is the one reported; empty lock content
         // gives the generic owner wording in the message prefix.
         auto a = hold(dir() + "/writer.lock");
         auto b = hold(h.root() + "/standalone-relay.flock");
         return Hold(std::make_shared<std::pair<Hold, Hold>>(a, b));
       },
       "TANDREL_DAEMON_DISABLED_BY_PLUGIN", "通知存储由 zudore 插件 独占"},
      {"notification store cannot be set up", R"({"daemon":{"port":0}})", {},
       [&] {
         // A regular file at the notifications path makes the directory creation fail, which shows
         // up as an error starting with "mkdir ".
         WriteFile(dir() + "/notifications", "a file where the folder goes");
         return Hold();
       },
       "TANDREL_UNKNOWN", "mkdir "},
      {"port out of range", R"({"daemon":{"port":0}})", {"--port", "70000"}, nullptr,
       "TANDREL_UNKNOWN", "listen tcp 127.0.0.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty profile and a credentials file with one key, and arrange runs
    // after the config is written so it can overwrite either file.
    std::filesystem::remove_all(dir());
    WriteFile(h.root() + "/credentials.json", keys);
    WriteFile(dir() + "/config.json", c.config);
    Hold held = c.arrange ? c.arrange() : Hold();
    std::vector<std::string> args = {"daemon", "run-foreground"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(errorCode(r), c.code) << r.out;
    // rfind with position 0 finds a match only at the start, which makes this a prefix test; an
    // empty expected message matches any text.
    EXPECT_EQ(errorMessage(r).rfind(c.message, 0), 0u) << r.out;
    // Apart from the already-running case, where arrange itself wrote the record, no refusal may
    // leave a record behind.
    if (c.code != "TANDREL_DAEMON_ALREADY_RUNNING") {
      EXPECT_FALSE(PathExists(dir() + "/daemon.lock"));
    }
  }
  // The hints of the bind and proxied refusals.
  std::filesystem::remove_all(dir());
  init();
  // A specific non-loopback address needs a token just as a wildcard bind does, and the refusal
  // carries a hint.
  EXPECT_EQ(h.Run({"daemon", "run-foreground", "--bind", "10.1.2.3"}).out,
            R"({"error":{"code":"TANDREL_UNAUTHORIZED","hint":"运行 tandrel auth token-rotate 或改回 127.0.0.1","message":"绑定 10.1.2.3 需要先设置 gateway token"},"ok":false})"
            "\n");
  WriteFile(h.root() + "/credentials.json", "{}");
  EXPECT_EQ(h.Run({"daemon", "run-foreground", "--ingress", "proxied"}).out,
            R"({"error":{"code":"TANDREL_UNAUTHORIZED","hint":"先设置 api-key，或改用 --ingress=standalone","message":"proxied 模式需要至少一个 api-key 供宿主推送鉴权"},"ok":false})"
            "\n");
}

TEST_F(DaemonE2E, PluginAndAccountRelayLocks) {
  init();
  // The lock content names an owner and pid, and the refusal quotes both of them.
  FlockHolder plugin(dir() + "/writer.lock", R"({"owner":"zudore-plugin","pid":77})");
  const std::string refused =
      R"({"error":{"code":"TANDREL_DAEMON_DISABLED_BY_PLUGIN","hint":"停用 zudore 插件后重试；插件运行期间的通知采集由插件直写完成","message":"通知存储由 zudore-plugin (pid 77) 独占，standalone daemon 已禁用"},"ok":false})"
      "\n";
  // Standalone and direct modes, in both the detached and the foreground form, must print exactly
  // the same refusal.
  for (const char* mode : {"standalone", "direct"}) {
    EXPECT_EQ(h.Run({"daemon", "start", "--ingress", mode}).out, refused) << mode;
    EXPECT_EQ(h.Run({"daemon", "run-foreground", "--ingress", mode}).out, refused) << mode;
  }
  // Proxied mode passes the precheck; this child then stops at its missing
  // API key, which the start sees at once.
  auto t0 = std::chrono::steady_clock::now();
  // Proxied mode skips the plugin lock, but with no keys yet the child exits at once, and start
  // reports that within seconds.
  auto r = h.Run({"daemon", "start", "--ingress", "proxied"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(errorMessage(r), "daemon 启动失败（15s 内 HTTP 未就绪）：daemon 进程已退出");
  WriteFile(h.root() + "/credentials.json", R"({"apiKeys":[{"label":"work","key":"tnk-work"}]})");
  long long pid = start({"--ingress", "proxied"}).Find("pid")->AsInt();
  EXPECT_NE(log().find("ingress=proxied：Relay 隧道关闭，等待宿主推送 ingest"), std::string::npos);
  // A proxied daemon takes no account relay lock, so the file is never created in this fresh home.
  EXPECT_FALSE(PathExists(h.root() + "/standalone-relay.flock"));
  ASSERT_EQ(h.Run({"daemon", "stop"}).code, 0);
  EXPECT_FALSE(PidAlive(pid));
}

TEST_F(DaemonE2E, OneStandaloneRelayConsumerPerAccount) {
  init(R"({"daemon":{"port":0}})", "home");
  init(R"({"daemon":{"port":0}})", "work");
  // The home daemon runs in standalone mode and holds the account relay lock, so a standalone
  // start in another profile is refused with scope "account-relay".
  start({"--profile", "home"});
  const std::string conflict =
      R"({"error":{"code":"TANDREL_DAEMON_ALREADY_RUNNING","hint":"先停止旧 profile 的 daemon，或运行 `tandrel profile use <目标 profile>` 完成切换","message":"另一个 profile 的 standalone daemon 正在消费账号 Relay，拒绝重复启动","profile":"work","scope":"account-relay"},"ok":false})"
      "\n";
  EXPECT_EQ(h.Run({"daemon", "start", "--profile", "work"}).out, conflict);
  EXPECT_EQ(h.Run({"daemon", "run-foreground", "--profile", "work"}).out, conflict);
  // Direct mode takes no relay lock.
  long long direct = start({"--profile", "work", "--ingress", "direct"}).Find("pid")->AsInt();
  EXPECT_NE(log("work").find("ingress=direct：Relay 隧道关闭，仅接受直接 POST"), std::string::npos);
  EXPECT_EQ(h.Run({"daemon", "stop", "--profile", "work"}).code, 0);
  EXPECT_FALSE(PidAlive(direct));
  EXPECT_EQ(h.Run({"daemon", "stop", "--profile", "home"}).code, 0);
}

TEST_F(DaemonE2E, KilledDaemonLeavesARecordButFreesItsLocks) {
  init();
  long long pid = start().Find("pid")->AsInt();
  // SIGKILL skips cleanup, so the record stays behind, while the flocks are released with the
  // process's descriptors.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(gone(pid));
  EXPECT_TRUE(PathExists(dir() + "/daemon.lock"));
  // The stale record does not stop a start and is replaced.
  long long next = start().Find("pid")->AsInt();
  EXPECT_NE(next, pid);
  EXPECT_EQ(lockOf().Find("pid")->AsInt(), next);
  EXPECT_EQ(h.Run({"daemon", "stop"}).code, 0);

  // An empty record, a truncated one, a JSON null and a negative pid are each treated as stale,
  // and the new start overwrites them.
  for (const char* garbage : {"", "{", "null", R"({"pid":-4})"}) {
    WriteFile(dir() + "/daemon.lock", garbage);
    long long p = start().Find("pid")->AsInt();
    EXPECT_EQ(lockOf().Find("pid")->AsInt(), p) << garbage;
    EXPECT_EQ(h.Run({"daemon", "stop"}).code, 0);
  }
}

TEST_F(DaemonE2E, PortFallbackAndExhaustion) {
  // Two taken ports in a row, then a free one.
  std::unique_ptr<PortHolder> a, b;
  int base = 0;
  // Searches for a port P that is held, with P+1 also held and P+2 free, so the daemon must step
  // up twice; the bound of 65536 keeps P+2 a valid port.
  for (int tries = 0; tries < 50 && !base; ++tries) {
    a = std::make_unique<PortHolder>();
    b = std::make_unique<PortHolder>(a->port() + 1);
    PortHolder probe(a->port() + 2);
    if (b->ok() && probe.ok() && a->port() + 2 < 65536) base = a->port();
  }
  ASSERT_NE(base, 0);
  init();
  Value res = start({"--port", std::to_string(base)});
  EXPECT_EQ(res.Find("port")->AsInt(), base + 2);
  std::string l = log();
  auto at = [&](const std::string& s) { return l.find(s); };
  // Both step warnings must come first and in order, followed by the summary naming the starting
  // port and the final one.
  size_t w1 = at("[WARN] 端口 " + std::to_string(base) + " 被占用，改试 " + std::to_string(base + 1));
  size_t w2 = at("[WARN] 端口 " + std::to_string(base + 1) + " 被占用，改试 " + std::to_string(base + 2));
  size_t i1 = at("[INFO] 起始端口 " + std::to_string(base) + " 被占用，最终绑定到 " + std::to_string(base + 2));
  ASSERT_NE(w1, std::string::npos);
  ASSERT_NE(w2, std::string::npos);
  ASSERT_NE(i1, std::string::npos);
  EXPECT_LT(w1, w2);
  EXPECT_LT(w2, i1);
  EXPECT_EQ(HttpGet(base + 2, "/health").status, 200);
  EXPECT_EQ(h.Run({"daemon", "stop"}).code, 0);

  // 64 ports in a row taken.
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int tries = 0; tries < 50; ++tries) {
    held.clear();
    // Picks a start between 20000 and 59999 from the pid and the attempt number; for pid 1000 on
    // attempt 0, 7919000 % 40000 = 39000, so the ports tried are 59000 to 59063.
    int first = 20000 + static_cast<int>((getpid() * 7919 + tries * 1237) % 40000);
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::make_unique<PortHolder>(first + i));
      // One port that cannot be bound ends this attempt, and the outer loop then retries from
      // another start.
      if (!held.back()->ok()) break;
    }
    if (held.size() == 64 && held.back()->ok()) break;
  }
  ASSERT_EQ(held.size(), 64u);
  // With all 64 ports from the start onward held, the daemon refuses with "no port available", so
  // its upward search ends within that run.
  auto r = h.Run({"daemon", "run-foreground", "--port", std::to_string(held[0]->port())});
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_UNKNOWN","message":"无可用端口"},"ok":false})"
                   "\n");
}

TEST_F(DaemonE2E, RestartKeepsWhereAndHowLoudNotWho) {
  init();
  int port = freePort();  // the daemon takes it, or the next one if it went meanwhile
  Value first = start({"--port", std::to_string(port), "--log-level", "debug", "--owner", "x"});
  int used = static_cast<int>(first.Find("port")->AsInt());
  // Restart reads the old record, keeping the port and log level but not the owner; the new pid is
  // added by hand because this call skips start().
  auto r = h.Run({"daemon", "restart"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value second = r.Json();
  started_.insert(second.Find("pid")->AsInt());
  EXPECT_NE(second.Find("pid")->AsInt(), first.Find("pid")->AsInt());
  EXPECT_FALSE(PidAlive(first.Find("pid")->AsInt()));
  // The old port may have been taken again in the meantime, so only a port at or above it is
  // required.
  EXPECT_GE(second.Find("port")->AsInt(), used);
  Value lock = lockOf();
  EXPECT_EQ(lock.Find("logLevel")->AsString(), "debug");
  EXPECT_FALSE(lock.Has("owner"));
  EXPECT_EQ(second.Find("detached")->AsBool(), true);
  EXPECT_EQ(h.Run({"daemon", "stop"}).code, 0);

  // Without a record the flags and the configuration decide.
  r = h.Run({"daemon", "restart"});
  ASSERT_EQ(r.code, 0) << r.out;
  started_.insert(r.Json().Find("pid")->AsInt());
  EXPECT_EQ(lockOf().Find("logLevel")->AsString(), "info");
  EXPECT_EQ(h.Run({"daemon", "stop"}).code, 0);
}

TEST_F(DaemonE2E, ForegroundFormsRunInTheCommandsProcess) {
  // run-foreground needs no config.json: the defaults, on a port given here.
  int port = freePort();
  {
    // The record's pid equals the command's own pid, which proves the daemon runs inside that
    // process; SIGINT ends it with exit 0 and no output.
    Background fg(h, {"daemon", "run-foreground", "--port", std::to_string(port)});
    ASSERT_TRUE(WaitFor([&] { return lockOf().IsObject(); }));
    EXPECT_EQ(lockOf().Find("pid")->AsInt(), fg.pid());
    int p = static_cast<int>(lockOf().Find("port")->AsInt());
    EXPECT_EQ(HttpGet(p, "/health").status, 200);
    kill(fg.pid(), SIGINT);
    EXPECT_EQ(fg.Wait(), 0);
    EXPECT_EQ(fg.Out(), "");
  }
  init();
  // start --no-detach behaves the same way: stop reports this process's pid, and the command exits
  // 0 and prints nothing.
  Background nd(h, {"daemon", "start", "--no-detach"});
  ASSERT_TRUE(WaitFor([&] { return lockOf().IsObject(); }));
  EXPECT_EQ(lockOf().Find("pid")->AsInt(), nd.pid());
  auto r = h.Run({"daemon", "stop"});
  EXPECT_EQ(r.out, R"({"ok":true,"signal":"SIGTERM","stopped":)" + std::to_string(nd.pid()) + "}\n");
  EXPECT_EQ(nd.Wait(), 0);
  EXPECT_EQ(nd.Out(), "");
}

TEST_F(DaemonE2E, TokenCallbackSecretAndProxies) {
  // inline:Z3ctdG9r is the gateway token "gw-tok".
  init(R"({"daemon":{"port":0,"bind":"::1"},"auth":{"tokenRef":"inline:Z3ctdG9r"}})");
  // Proxy settings in the environment do not reach loopback calls.
  Value res = start({"--ingress", "direct", "--egress-callback-token", "cb-secret"},
                    {{"http_proxy", "http://127.0.0.1:9"}, {"HTTP_PROXY", "http://127.0.0.1:9"},
                     {"TANDREL_EGRESS_CALLBACK_TOKEN", "parent-value"}});
  ASSERT_TRUE(res.IsObject());
  long long pid = res.Find("pid")->AsInt();
  int port = static_cast<int>(res.Find("port")->AsInt());
  EXPECT_EQ(res.Find("bind")->AsString(), "::1");
  // The token given by flag must not appear on the child's command line; the 16-byte string with
  // an embedded NUL matches two adjacent arguments in the NUL-separated cmdline.
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline.find("cb-secret"), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("--ingress\0direct", 16)), std::string::npos);
  // The 41 bytes are a NUL, the 39-character entry and a NUL, so the whole environment entry must
  // match exactly and not just part of another variable.
  std::string environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(environ.find(std::string("\0TANDREL_EGRESS_CALLBACK_TOKEN=cb-secret\0", 41)),
            std::string::npos);
  EXPECT_EQ(environ.find("parent-value"), std::string::npos);

  EXPECT_EQ(HttpCall("::1", port, "GET", "/health").status, 200);
  // With a token configured, GET /health stays open, while other paths and HEAD /health answer
  // 401; a lowercase "bearer" scheme is accepted and then reaches the 404.
  auto refused = HttpCall("::1", port, "GET", "/daemon/status");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"token 不一致或缺失"},"ok":false})"
                          "\n");
  EXPECT_EQ(HttpCall("::1", port, "GET", "/x", {{"Authorization", "bearer gw-tok"}}).status, 404);
  EXPECT_EQ(HttpCall("::1", port, "HEAD", "/health").status, 401);
  EXPECT_EQ(h.Run({"daemon", "stop"}).code, 0);
}

TEST_F(DaemonE2E, NonLoopbackBindWithToken) {
  init(R"({"daemon":{"port":0,"bind":"0.0.0.0"},"auth":{"tokenRef":"inline:Z3ctdG9r"}})");
  Value res = start({"--ingress", "direct"});
  ASSERT_TRUE(res.IsObject());
  int port = static_cast<int>(res.Find("port")->AsInt());
  // Reached over IPv4 loopback; no Host restriction on a wildcard bind.
  EXPECT_EQ(HttpGet(port, "/health", {{"Host", "phone.lan:1"}}).status, 200);
  EXPECT_EQ(h.Run({"daemon", "stop"}).code, 0);
}

}  // namespace
}  // namespace tn::testing
