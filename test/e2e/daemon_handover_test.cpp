// The daemon steps of config init, auth check and status, profile use and
// profile delete, against real daemons.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <set>

#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

class HandoverE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* p : {"default", "work", "home"}) {
      Value v;
      if (value::Parse(ReadFile(h.Profile(p) + "/daemon.lock"), &v) && v.IsObject())
        kill(static_cast<pid_t>(v.Find("pid")->AsInt()), SIGKILL);
    }
  }
  // config init from a document that lets the system choose the port.
  RunResult init(const std::string& profile, bool start) {
    std::vector<std::string> args = {"config", "init", "--non-interactive", "--from-file", "-",
                                     "--profile", profile};
    if (!start) args.push_back("--no-start");
    return h.Run(args, {}, R"({"daemon":{"port":0}})");
  }
  Value lockOf(const std::string& profile) {
    Value v;
    if (!value::Parse(ReadFile(h.Profile(profile) + "/daemon.lock"), &v)) return Value();
    return v;
  }
  Home h;
};

TEST_F(HandoverE2E, ConfigInitStartsTheDaemonAndAuthChecksIt) {
  auto r = init("default", true);
  ASSERT_EQ(r.code, 0) << r.out;
  Value out = r.Json();
  const Value* d = out.Find("daemon");
  ASSERT_TRUE(d && d->Find("started")->AsBool()) << r.out;
  long long pid = d->Find("pid")->AsInt();
  EXPECT_EQ(lockOf("default").Find("pid")->AsInt(), pid);
  EXPECT_EQ(out.Find("hint")->AsString().rfind("daemon 已启动，但尚未设置 api-key", 0), 0u);
  // The store was opened at start.
  EXPECT_TRUE(PathExists(h.Profile() + "/notifications/.ids"));

  // A second init finds it running.
  r = h.Run({"config", "init", "--non-interactive", "--from-file", "-", "--force"}, {},
            R"({"daemon":{"port":0}})");
  EXPECT_EQ(value::Write(*r.Json().Find("daemon")),
            R"({"alreadyRunning":true,"pid":)" + std::to_string(pid) + R"(,"started":true})");

  // The running daemon still has the first token; the command side now sends
  // the new one and is refused.
  r = h.Run({"auth", "check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_UNAUTHORIZED","message":"daemon 拒绝鉴权（token 不一致）","status":401},"ok":false})"
                   "\n");
  ASSERT_EQ(h.Run({"daemon", "restart"}).code, 0);
  pid = lockOf("default").Find("pid")->AsInt();
  r = h.Run({"auth", "check"});
  EXPECT_EQ(r.code, 0) << r.out;
  out = r.Json();
  EXPECT_TRUE(out.Find("daemonReachable")->AsBool());
  EXPECT_EQ(out.Find("profile")->AsString(), "default");
  int status = static_cast<int>(out.Find("status")->AsInt());
  EXPECT_EQ(out.Find("ok")->AsBool(), status >= 200 && status <= 299);
  EXPECT_TRUE(out.Find("daemon")->IsObject());

  out = h.Run({"auth", "status"}).Json();
  EXPECT_EQ(value::Write(*out.Find("daemon")),
            R"({"pid":)" + std::to_string(pid) + R"(,"running":true,"stale":false})");
  EXPECT_EQ(h.Run({"auth", "token-rotate"}).Json().Find("hint")->AsString(),
            "daemon 在运行：请执行 tandrel daemon restart 使新 token 生效");
  EXPECT_EQ(h.Run({"daemon", "stop"}).code, 0);
}

TEST_F(HandoverE2E, ProfileUseMovesTheDaemonAndDeleteStopsIt) {
  ASSERT_EQ(init("default", true).code, 0);
  long long first = lockOf("default").Find("pid")->AsInt();
  ASSERT_EQ(init("work", false).code, 0);

  auto r = h.Run({"profile", "use", "work"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value d = *r.Json().Find("daemon");
  EXPECT_EQ(d.Find("stopped")->AsInt(), first);
  EXPECT_TRUE(d.Find("started")->AsBool()) << r.out;
  long long second = d.Find("pid")->AsInt();
  EXPECT_EQ(lockOf("work").Find("pid")->AsInt(), second);
  EXPECT_EQ(d.Find("port")->AsInt(), lockOf("work").Find("port")->AsInt());
  EXPECT_FALSE(PidAlive(first));
  EXPECT_FALSE(PathExists(h.Profile("default") + "/daemon.lock"));

  // To a profile that is not initialised: the daemon stops and none starts.
  mkdir(h.Profile("home").c_str(), 0700);
  r = h.Run({"profile", "use", "home"});
  EXPECT_EQ(value::Write(*r.Json().Find("daemon")),
            R"({"hint":"运行 `tandrel config init` 后再启动 daemon","reason":"目标 profile 尚未初始化","started":false,"stopped":)" +
                std::to_string(second) + "}");
  EXPECT_TRUE(WaitFor([&] { return !PidAlive(second); }));

  // Deleting a profile whose daemon runs stops it first.
  ASSERT_EQ(h.Run({"daemon", "start", "--profile", "work"}).code, 0);
  long long third = lockOf("work").Find("pid")->AsInt();
  r = h.Run({"profile", "delete", "work", "--yes"});
  EXPECT_EQ(r.out, R"({"daemonStopped":)" + std::to_string(third) + R"(,"deleted":"work","ok":true})"
                   "\n");
  EXPECT_FALSE(PidAlive(third));
  EXPECT_FALSE(PathExists(h.Profile("work")));
}

TEST_F(HandoverE2E, InitReportsARefusedStart) {
  std::string plugin_lock = h.Profile() + "/writer.lock";
  WriteFile(plugin_lock, R"({"owner":"zudore-plugin"})");
  int fd = open(plugin_lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto r = init("default", true);
  close(fd);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(value::Write(*r.Json().Find("daemon")),
            R"({"error":"通知存储由 zudore-plugin 独占，standalone daemon 已禁用","started":false})");
  EXPECT_FALSE(PathExists(h.Profile() + "/daemon.lock"));
}

}  // namespace
}  // namespace tn::testing
