// owner activate cli against real daemons and a stand-in zudore.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <thread>

#include "test/support/flock.hpp"
#include "test/support/live_daemon.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// A stand-in zudore: logs each argument list; "plugins disable" fails while
// the file fail-disable exists; "gateway restart" leaves the file restarted.
class FakeZudore {
 public:
  // Writes an executable shell script at path that appends its joined arguments to state/log. Its
  // own PATH keeps it independent of the caller's. Subcommands other than plugins disable and
  // gateway restart exit 2. On failure the two indented stderr lines are what the command folds
  // into "plugin not installed".
  FakeZudore(const std::string& path, const std::string& state) : state_(state) {
    WriteFile(state + "/log", "");
    WriteFile(path, "#!/bin/sh\nPATH=/usr/bin:/bin\nstate='" + state + R"SH('
printf '%s\n' "$*" >> "$state/log"
case "$*" in
  *"plugins disable"*)
    if [ -f "$state/fail-disable" ]; then printf '  plugin\n  not installed\n' >&2; exit 1; fi ;;
  *"gateway restart"*) : > "$state/restarted" ;;
  *) exit 2 ;;
esac
)SH");
    chmod(path.c_str(), 0755);
  }
  std::string Log() const { return ReadFile(state_ + "/log"); }
  void FailDisable() const { WriteFile(state_ + "/fail-disable", ""); }
  bool Restarted() const { return PathExists(state_ + "/restarted"); }

 private:
  std::string state_;
};

class OwnerE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    Value v;
    // Kills any daemon named in the profile's lock so that one started by activate does not
    // outlive the test. A missing or unparsable lock is skipped.
    if (value::Parse(ReadFile(h.Profile() + "/daemon.lock"), &v) && v.IsObject())
      kill(static_cast<pid_t>(v.Find("pid")->AsInt()), SIGKILL);
  }
  RunResult activate(std::vector<std::string> extra = {},
                     std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"owner", "activate", "cli"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The narrow default PATH keeps a zudore installed on the host out of reach unless a test
    // supplies one.
    if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
    return h.Run(args, env);
  }
  Home h;
};

TEST_F(OwnerE2E, StopsTheOldDaemonAndStartsTheStandaloneOne) {
  // Port 0 lets the daemon pick a free port. The work profile holds a lock naming a dead pid,
  // which the command must clear without reporting it as stopped.
  WriteFile(h.Profile() + "/config.json", R"({"daemon":{"port":0}})");
  WriteFile(h.Profile("work") + "/daemon.lock", R"({"pid":)" + std::to_string(DeadPid()) + "}");
  LiveDaemon old(h);
  ASSERT_TRUE(old.Start());

  auto r = activate();
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(value::Write(*v.Find("stoppedProfiles")), R"(["default"])");
  // No zudore is on the PATH or at HOME/.local/bin, so the executable is null and no plugins are
  // disabled.
  EXPECT_TRUE(v.Find("zudoreExecutable")->IsNull());
  EXPECT_EQ(value::Write(*v.Find("disabledPlugins")), "[]");
  EXPECT_FALSE(v.Find("gatewayRestarted")->AsBool());
  EXPECT_FALSE(v.Has("warnings"));
  EXPECT_EQ(v.Find("owner")->AsString(), "standalone-daemon");
  EXPECT_EQ(v.Find("activation")->AsString(), "active");
  EXPECT_TRUE(v.Find("daemonStarted")->AsBool());
  // The stale record of the other profile is gone, and it is not listed.
  EXPECT_FALSE(PathExists(h.Profile("work") + "/daemon.lock"));

  // The new daemon's lock must name the pid that activate reported, and the port it records must
  // answer /health.
  Value lock;
  ASSERT_TRUE(value::Parse(ReadFile(h.Profile() + "/daemon.lock"), &lock));
  EXPECT_EQ(lock.Find("pid")->AsInt(), v.Find("pid")->AsInt());
  EXPECT_TRUE(PidAlive(lock.Find("pid")->AsInt()));
  EXPECT_EQ(HttpGet(static_cast<int>(lock.Find("port")->AsInt()), "/health").status, 200);
}

TEST_F(OwnerE2E, ZudoreOnThePathWarnsWhenNoLockIsHeld) {
  TempDir bin;
  FakeZudore z(bin / "zudore", bin / "state");
  // With fail-disable present, each plugin's failure becomes a warning prefixed with its name, and
  // the run still exits 0. No writer lock is held, so no gateway restart is issued.
  z.FailDisable();
  std::map<std::string, std::string> env = {{"PATH", bin.path() + ":/usr/bin:/bin"},
                                            {"ZUDORE_PROFILE", "default"}};
  auto r = activate({"--no-start"}, env);
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(v.Find("zudoreExecutable")->AsString(), bin / "zudore");
  EXPECT_EQ(value::Write(*v.Find("warnings")),
            R"(["tandrel: plugin not installed","tandrel_app: plugin not installed"])");
  EXPECT_EQ(v.Find("activation")->AsString(), "released");
  EXPECT_FALSE(v.Find("daemonStarted")->AsBool());
  EXPECT_FALSE(v.Has("pid"));
  EXPECT_EQ(z.Log(), "plugins disable tandrel\nplugins disable tandrel_app\n");
  EXPECT_FALSE(z.Restarted());

  // Without a configuration the daemon waits for config init.
  ASSERT_EQ(unlink((bin / "state/fail-disable").c_str()), 0);
  // The profile name is trimmed before being passed as --profile. ZUDORE_PROFILE=default in the
  // first run added no flag. Without a config.json the daemon is not started and no lock appears.
  r = activate({"--zudore-profile", " work "}, env);
  ASSERT_EQ(r.code, 0) << r.out;
  v = r.Json();
  EXPECT_EQ(value::Write(*v.Find("disabledPlugins")), R"(["tandrel","tandrel_app"])");
  EXPECT_EQ(v.Find("activation")->AsString(), "pending-config");
  EXPECT_EQ(v.Find("hint")->AsString(), "运行 `tandrel config init`；配置完成后 daemon 会自动启动");
  EXPECT_NE(z.Log().find("--profile work plugins disable tandrel\n"), std::string::npos) << z.Log();
  EXPECT_FALSE(PathExists(h.Profile() + "/daemon.lock"));
}

TEST_F(OwnerE2E, HeldLockWithoutZudoreFailsAfterStoppingDaemons) {
  WriteFile(h.Profile() + "/config.json", R"({"daemon":{"port":0},"ingress":{"mode":"direct"}})");
  LiveDaemon old(h);
  ASSERT_TRUE(old.Start());
  // The writer lock's JSON supplies the owner text "zudore-gateway (pid 4242)" in the error.
  // Without zudore the lock cannot be released, so activate fails.
  FlockHolder writer(h.Profile() + "/writer.lock", R"({"owner":"zudore-gateway","pid":4242})");
  auto r = activate();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.out,
      R"j({"error":{"code":"TANDREL_DAEMON_DISABLED_BY_PLUGIN","hint":"确认 zudore 可执行后重试；若命令正由 Zudore 会话执行，请退出该会话再运行安装命令","message":"找不到 zudore 命令，无法让正在运行的插件释放 Relay","owner":"zudore-gateway (pid 4242)"},"ok":false})j"
      "\n");
  // The old daemon was stopped all the same.
  EXPECT_EQ(old.End(SIGKILL), 0);
  // The old daemon's lock is also gone, since it was stopped before the failure.
  EXPECT_FALSE(PathExists(h.Profile() + "/daemon.lock"));
}

TEST_F(OwnerE2E, GatewayRestartReleasesTheLock) {
  // zudore is found at HOME/.local/bin even though PATH does not include it.
  std::string zudore = h.env["HOME"] + "/.local/bin/zudore";
  TempDir state;
  FakeZudore z(zudore, state.path());
  auto writer = std::make_unique<FlockHolder>(h.Profile() + "/writer.lock", "{}");
  // The plugin lets go once its gateway restarts.
  std::thread plugin([&] {
    // The thread drops the lock once the restart marker appears, which lets activate finish. It is
    // joined before any assertion so that writer is not used after the run.
    WaitFor([&] { return z.Restarted(); }, std::chrono::seconds(30));
    writer.reset();
  });
  auto r = activate();
  plugin.join();
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(v.Find("zudoreExecutable")->AsString(), zudore);
  EXPECT_TRUE(v.Find("gatewayRestarted")->AsBool());
  EXPECT_EQ(value::Write(*v.Find("disabledPlugins")), R"(["tandrel","tandrel_app"])");
  EXPECT_EQ(v.Find("activation")->AsString(), "pending-config");
  // Both plugins are disabled before the gateway restart, in that order.
  EXPECT_EQ(z.Log(), "plugins disable tandrel\nplugins disable tandrel_app\ngateway restart\n");
}

TEST_F(OwnerE2E, OnlyTheCliOwner) {
  // Any owner other than cli gets a JSON argument error.
  auto r = h.Run({"owner", "activate", "zudore"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.out,
      R"({"error":{"code":"TANDREL_INVALID_ARGUMENT","message":"当前只支持激活 cli owner"},"ok":false})"
      "\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"owner", "activate"}, {"owner", "activate", "cli", "x"}}) {
    // A missing or extra positional word fails in argument parsing, with an empty stdout and a
    // stderr that starts with "error:".
    r = h.Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error:", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace tn::testing
