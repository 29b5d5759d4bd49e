/*
 * Tests the daemon launch and stop path. daemonArgs and childEnv build the child's argument list
 * and environment. spawn starts a program, reads the record the child writes into the daemon lock,
 * and checks the health answer at the recorded port. Stop and stopWithTiming read that lock and
 * signal the recorded pid. The shell children write the lock through a temporary file and a
 * rename, and a loopback TestServer plays the health endpoint. Child forks real processes with a
 * chosen SIGTERM behaviour, so the stop tests can check owner and generation matching, escalation
 * to SIGKILL, and a process that survives.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/daemon/api.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/test_server.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "test/support/testsupport.hpp"

namespace tn::daemon {
namespace {

using namespace std::chrono_literals;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Args = std::vector<std::string>;

// The callback token never appears among the arguments; it reaches the child only through the
// environment that childEnv builds.
TEST(DaemonArgs, OnlySetOptionsInOrderAndNeverTheToken) {
  // Default options give only the fixed four words; each option that is set adds a flag and value
  // pair, in a fixed order.
  EXPECT_EQ(daemonArgs("work", {}), (Args{"daemon", "run-foreground", "--profile", "work"}));
  StartOptions o;
  o.Bind = "::1";
  o.Port = 18400;
  o.LogLevel = "debug";
  o.Owner = "zudore-plugin";
  o.Generation = "g7";
  o.Ingress = "proxied";
  o.EgressCallbackURL = "http://127.0.0.1:9/cb";
  o.EgressCallbackToken = "s3cret";
  EXPECT_EQ(daemonArgs("default", o),
            (Args{"daemon", "run-foreground", "--profile", "default", "--bind", "::1", "--port",
                  "18400", "--log-level", "debug", "--owner", "zudore-plugin", "--generation",
                  "g7", "--ingress", "proxied", "--egress-callback-url",
                  "http://127.0.0.1:9/cb"}));
  StartOptions port_only;
  // A port of 0 counts as unset, so only --log-level follows the profile here.
  port_only.Port = 0;
  port_only.LogLevel = "warn";
  EXPECT_EQ(daemonArgs("p", port_only),
            (Args{"daemon", "run-foreground", "--profile", "p", "--log-level", "warn"}));

  Args parent = {"PATH=/bin", "TANDREL_EGRESS_CALLBACK_TOKEN=old", "HOME=/h"};
  EXPECT_EQ(childEnv(parent, {}), parent);
  // The inherited token entry is dropped from its place and the option's token is appended last,
  // so PATH and HOME keep their relative order; empty options return the parent environment
  // unchanged.
  EXPECT_EQ(childEnv(parent, o),
            (Args{"PATH=/bin", "HOME=/h", "TANDREL_EGRESS_CALLBACK_TOKEN=s3cret"}));
}

// A health answer with the given server name.
http::Handler healthAs(const char* server) {
  // The lambda captures only the pointer, so the string must outlive the handler; the literals
  // passed in the tests do.
  return [server](const http::Request&, http::Response& w) {
    value::Value v = value::Value::Map();
    v.Set("server", server);
    writeJSON(w, 200, v);
  };
}

// A shell child that records itself in daemon.lock (pointing at port) and then
// runs on as a sleeping process of the same pid.
Args recordingChild(const paths::Paths& p, int port, const std::string& extra = "") {
  // $$ is the shell's own pid and exec sleep keeps that pid, so the recorded pid is the live
  // child. Writing to .tmp and then using mv makes the lock appear whole in one rename. Any extra
  // commands run before the record is written.
  std::string script = extra + "printf '{\"pid\":%d,\"bind\":\"127.0.0.1\",\"port\":" +
                       std::to_string(port) + "}' $$ > '" + p.DaemonLock + ".tmp' && mv '" +
                       p.DaemonLock + ".tmp' '" + p.DaemonLock + "' && exec sleep 30";
  return {"-c", script};
}

class SpawnTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary root, and the profile directory must exist before a lock can
  // be written into it.
  void SetUp() override { ASSERT_TRUE(fsutil::EnsureDir(p.Dir).ok()); }
  TempDir d;
  paths::Paths p = paths::ForRoot(d.path(), "default");
};

// Exit 3 ends the child at once; spawn must notice the exit and fail within 2s, instead of waiting
// out its readiness timeout.
TEST_F(SpawnTest, AChildThatExitsFailsAtOnce) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = spawn("/bin/sh", {"-c", "exit 3"}, {}, p);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), "TANDREL_UNKNOWN");
  EXPECT_EQ(r.error().Message(), "daemon 启动失败（15s 内 HTTP 未就绪）：daemon 进程已退出");
  EXPECT_EQ(value::Write(r.error().Details()), R"({"hint":"查看 tandrel daemon logs 排查"})");

  // A program that cannot be started fails with a different message; rfind(..., 0) == 0 checks
  // only its prefix.
  auto missing = spawn(d / "no-such-program", {}, {}, p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("fork daemon 失败：", 0), 0u);
}

TEST_F(SpawnTest, AForeignHealthAnswerIsKilledAndItsRecordRemoved) {
  TestServer other(healthAs("something-else"));
  // The recorded port answers with another server name, so spawn must kill the child and delete
  // the lock the child wrote. The message carries the 3s timeout passed here.
  auto r = spawn("/bin/sh", recordingChild(p, other.port()), {}, p, 3s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "daemon 启动失败（3s 内 HTTP 未就绪）：health 响应不是 tandrel daemon");
  EXPECT_FALSE(PathExists(p.DaemonLock));
}

// A ready child reports the port from its lock record, sees the token from the given environment,
// leads its own session, and has stdin, stdout and stderr on /dev/null.
TEST_F(SpawnTest, ReadyChildIsDetachedWithQuietStreamsAndItsEnvironment) {
  TestServer ours(healthAs("tandrel"));
  std::string seen = d / "seen";
  auto r = spawn("/bin/sh",
                 recordingChild(p, ours.port(),
                                "echo \"$TANDREL_EGRESS_CALLBACK_TOKEN\" > '" + seen + "'; "),
                 {"TANDREL_EGRESS_CALLBACK_TOKEN=tok"}, p);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  pid_t pid = static_cast<pid_t>(r->PID);
  EXPECT_EQ(r->Port, ours.port());
  EXPECT_EQ(ReadFile(seen), "tok\n");
  EXPECT_EQ(getsid(pid), pid);  // a session of its own
  char buf[256];
  // Reads the /proc/<pid>/fd links, so this check depends on a Linux /proc.
  for (int fd : {0, 1, 2}) {
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "/dev/null");
  }
  // spawn leaves the child running on its own, so the test kills and reaps it here rather than
  // leaving a sleep 30 behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A child of the test that handles SIGTERM as asked, reaped by a thread so it
// does not linger as a zombie once it ends.
class Child {
 public:
  enum class OnTerm { kExit, kIgnore };
  // The one-byte pipe makes the constructor wait until the child has set its SIGTERM disposition,
  // so a test cannot signal it while the default action is still in place.
  explicit Child(OnTerm on_term, bool reap = true) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (on_term == OnTerm::kIgnore) signal(SIGTERM, SIG_IGN);
      char c = 1;
      (void)!write(ready[1], &c, 1);
      // The child does nothing but wait for signals until one ends it.
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);  // the handler is in place
    close(ready[0]);
    // With reap false, no thread waits for the child, so a killed child stays a zombie; the last
    // test depends on this.
    if (reap) reaper_ = std::thread([pid = pid_] { waitpid(pid, nullptr, 0); });
  }
  ~Child() {
    // Killing first is what lets the reaper's waitpid return, so the join that follows cannot
    // hang.
    kill(pid_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::thread reaper_;
};

// The forked children run the test binary itself, so recording this path as the Executable makes
// the stop code treat them as the daemon.
std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n));
}

class StopTest : public SpawnTest {
 protected:
  // Writes a lock for the given pid with port 1 and generation g1; the owner and executable vary
  // from test to test.
  void record(long long pid, const std::string& owner = "", const std::string& exe = selfExe()) {
    Lock l;
    l.PID = pid;
    l.Bind = "127.0.0.1";
    l.Port = 1;
    l.Owner = owner;
    l.Generation = "g1";
    l.Executable = exe;
    ASSERT_TRUE(WriteLock(p, l).ok());
  }
  // Short stop timing, so the tests that wait for exit or escalate to SIGKILL finish quickly.
  StopTiming fast{std::chrono::milliseconds(20), 10, 10};
};

TEST_F(StopTest, NothingToStopClearsTheRecord) {
  // Three cases: no lock file, since an empty string writes nothing; text that does not parse; and
  // pid 0. Each reports that the daemon is not running and removes the lock.
  for (const char* content : {"", "garbage", R"({"pid":0})"}) {
    if (*content) WriteFile(p.DaemonLock, content);
    auto r = Stop(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Code(), "TANDREL_DAEMON_NOT_RUNNING");
    EXPECT_EQ(r.error().Message(), "daemon 未运行");
    EXPECT_EQ(r.error().Details().size(), 0u);
    EXPECT_FALSE(PathExists(p.DaemonLock)) << content;
  }
}

TEST_F(StopTest, APidRunningAnotherProgramIsNeverSignalled) {
  Child stranger(Child::OnTerm::kExit);
  // A recorded executable that differs from the one in the record makes the lock stale: it is
  // removed, and the live process gets no signal.
  record(stranger.pid(), "", "/usr/bin/some-other-program");
  auto r = stopWithTiming({}, p, fast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), "TANDREL_DAEMON_NOT_RUNNING");
  EXPECT_FALSE(PathExists(p.DaemonLock));
  EXPECT_TRUE(IsProcessAlive(stranger.pid()));
}

TEST_F(StopTest, OwnerAndGenerationMustMatchBeforeAnySignal) {
  Child daemon(Child::OnTerm::kExit);
  // The recorded owner "" differs from the expected one, so Stop fails first on the owner. After
  // the owner is fixed, generation g2 is compared with the recorded g1 and fails. Unlike the
  // not-running cases, a mismatch keeps both the process and the lock.
  record(daemon.pid(), "");
  StopOptions o;
  o.Owner = "zudore-plugin";
  auto r = stopWithTiming(o, p, fast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), "TANDREL_DAEMON_LIFECYCLE_MISMATCH");
  EXPECT_EQ(r.error().Message(), "daemon owner 不匹配");
  EXPECT_EQ(value::Write(r.error().Details()),
            R"({"actualOwner":"","expectedOwner":"zudore-plugin","pid":)" +
                std::to_string(daemon.pid()) + "}");
  record(daemon.pid(), "zudore-plugin");
  o.Generation = "g2";
  r = stopWithTiming(o, p, fast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "daemon generation 不匹配");
  EXPECT_EQ(r.error().Details().Find("expectedGeneration")->AsString(), "g2");
  EXPECT_EQ(r.error().Details().Find("actualGeneration")->AsString(), "g1");
  EXPECT_TRUE(IsProcessAlive(daemon.pid()));
  EXPECT_TRUE(PathExists(p.DaemonLock));
}

TEST_F(StopTest, WithoutWaitingAndAfterSigterm) {
  {
    Child daemon(Child::OnTerm::kExit);
    record(daemon.pid());
    StopOptions o;
    o.Wait = false;
    // With Wait false, the result reports the pid as stopping right after SIGTERM; with waiting,
    // it reports stopped and the lock is gone.
    auto r = stopWithTiming(o, p, fast);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(value::Write(*r), R"({"ok":true,"signal":"SIGTERM","stopping":)" +
                                    std::to_string(daemon.pid()) + "}");
  }
  Child daemon(Child::OnTerm::kExit);
  record(daemon.pid(), "zudore-plugin");
  StopOptions o;
  o.Owner = "zudore-plugin";
  o.Generation = "g1";
  auto r = stopWithTiming(o, p, fast);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(value::Write(*r), R"({"ok":true,"signal":"SIGTERM","stopped":)" +
                                  std::to_string(daemon.pid()) + "}");
  EXPECT_FALSE(PathExists(p.DaemonLock));
}

TEST_F(StopTest, SigtermIgnoredEscalatesToSigkill) {
  // A process that ignores SIGTERM outlives the first wait, so Stop sends SIGKILL and reports that
  // signal.
  Child stubborn(Child::OnTerm::kIgnore);
  record(stubborn.pid());
  auto r = stopWithTiming({}, p, fast);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(value::Write(*r), R"({"ok":true,"signal":"SIGKILL","stopped":)" +
                                  std::to_string(stubborn.pid()) + "}");
  EXPECT_FALSE(PathExists(p.DaemonLock));
}

TEST_F(StopTest, AProcessThatOutlivesSigkillIsReported) {
  // A zombie answers signal 0 and ignores every signal.
  Child zombie(Child::OnTerm::kExit, /*reap=*/false);
  kill(zombie.pid(), SIGKILL);
  // The record carries an empty executable and still gets signalled. When the process outlives
  // SIGKILL, the error keeps the lock in place.
  record(zombie.pid(), "", "");
  auto r = stopWithTiming({}, p, fast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), "TANDREL_DAEMON_UNRESPONSIVE");
  EXPECT_EQ(r.error().Message(),
            "daemon 强制停止后仍在运行（pid " + std::to_string(zombie.pid()) + "）");
  EXPECT_EQ(value::Write(r.error().Details()),
            R"({"hint":"查看进程权限和安全软件拦截记录；旧进程退出前不会切换 Relay owner","pid":)" +
                std::to_string(zombie.pid()) + R"(,"profile":"default"})");
  EXPECT_TRUE(PathExists(p.DaemonLock));
  // This Child has no reaper thread, so the test reaps the zombie itself.
  waitpid(zombie.pid(), nullptr, 0);
}

}  // namespace
}  // namespace tn::daemon
