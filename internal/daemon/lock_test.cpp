/*
 * Exercises the daemon's lock files on the real filesystem under a temporary root: the JSON record
 * written and read back, how State sorts records into running, stale and unreadable, removal only
 * by the owning pid, the exclusive process lock and its probe, the relay-consumer lock shared by
 * every profile of the root, and the plugin's writer lock with its owner text and refusal errors.
 * Each fixture test gets a fresh directory with a profile named "work", and dead pids come from a
 * child that has already exited and been reaped.
 */
#include "internal/daemon/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/fsutil/fsutil.hpp"
#include "test/support/flock.hpp"
#include "test/support/testsupport.hpp"

namespace tn::daemon {
namespace {

using testing::FileMode;
using testing::FlockHolder;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The pid of a process that has exited and been reaped.
long long deadPid() {
  // The child exits at once; waitpid reaps it so the pid is not left as a zombie, which a signal-0
  // liveness check would still find.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int st = 0;
  waitpid(pid, &st, 0);
  return pid;
}

class LockFiles : public ::testing::Test {
 protected:
  TempDir d;
  paths::Paths p = paths::ForRoot(d.path(), "work");
};

TEST_F(LockFiles, RecordMemberOrderModeAndOmissions) {
  Lock l;
  l.PID = 4242;
  l.StartedAt = "2026-03-05T01:07:01Z";
  l.Bind = "::1";
  l.Port = 18365;
  l.Owner = "zudore-plugin";
  l.Version = "0.8.2";
  l.Profile = "work";
  ASSERT_TRUE(WriteLock(p, l).ok());
  // The expected text fixes the member order, two-space indentation and trailing line feed, and
  // shows that the unset logLevel, generation and executable are left out rather than written as
  // empty strings.
  EXPECT_EQ(ReadFile(p.DaemonLock),
            "{\n  \"pid\": 4242,\n  \"startedAt\": \"2026-03-05T01:07:01Z\",\n  \"bind\": \"::1\",\n"
            "  \"port\": 18365,\n  \"owner\": \"zudore-plugin\",\n  \"version\": \"0.8.2\",\n"
            "  \"profile\": \"work\"\n}\n");
  EXPECT_EQ(FileMode(p.DaemonLock), 0644);
  auto back = ReadLock(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Bind, "::1");
  EXPECT_EQ(back->Port, 18365);
  EXPECT_EQ(back->Owner, "zudore-plugin");
  // Generation was left out on write, so reading it back gives the default empty string.
  EXPECT_EQ(back->Generation, "");
}

TEST_F(LockFiles, ReadingToleratesOrderAndUnknownMembers) {
  // Members out of order, an unknown array member and a null logLevel must not stop the record
  // from being read.
  WriteFile(p.DaemonLock, R"({"extra":[1],"port":9,"pid":7,"generation":"g2","logLevel":null})");
  auto l = ReadLock(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->PID, 7);
  EXPECT_EQ(l->Port, 9);
  EXPECT_EQ(l->Generation, "g2");
  // A pid given as a string or a fraction, a non-object, invalid JSON, an empty file and a bare
  // string each make ReadLock return nothing.
  for (const char* bad : {R"({"pid":"7"})", R"({"pid":1.5})", "[1]", "not json", "", "\"x\""}) {
    WriteFile(p.DaemonLock, bad);
    EXPECT_FALSE(ReadLock(p)) << bad;
  }
}

TEST_F(LockFiles, StateAndStaleness) {
  // With no lock file at all, nothing is running, no record is returned and nothing is stale.
  auto s = State(p);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.lock);
  EXPECT_FALSE(s.stale);

  struct Case {
    std::string content;
    bool running;
    bool stale;
  };
  // A dead, zero or negative pid is stale and still returns its record; "null" is stale too, while
  // text that does not parse at all is neither running nor stale and returns no record.
  const Case cases[] = {
      {"{\"pid\":" + std::to_string(getpid()) + "}", true, false},
      {"{\"pid\":1}", true, false},  // another user's process counts as alive too
      {"{\"pid\":" + std::to_string(deadPid()) + "}", false, true},
      {"{\"pid\":0}", false, true},
      {"{\"pid\":-3}", false, true},
      {"null", false, true},
      {"{oops", false, false},
  };
  for (const auto& c : cases) {
    WriteFile(p.DaemonLock, c.content);
    auto st = State(p);
    EXPECT_EQ(st.running, c.running) << c.content;
    EXPECT_EQ(st.stale, c.stale) << c.content;
    // A record comes back exactly when the process is judged running or stale.
    EXPECT_EQ(st.lock.has_value(), c.running || c.stale) << c.content;
  }
}

TEST_F(LockFiles, RemoveOnlyWhenOwned) {
  // An unreadable record is never removed, not even for pid 0.
  WriteFile(p.DaemonLock, "{oops");
  RemoveLockIfOwnedBy(0, p);
  EXPECT_TRUE(PathExists(p.DaemonLock));
  WriteFile(p.DaemonLock, R"({"pid":77})");
  RemoveLockIfOwnedBy(78, p);
  EXPECT_TRUE(PathExists(p.DaemonLock));
  RemoveLockIfOwnedBy(77, p);
  EXPECT_FALSE(PathExists(p.DaemonLock));
  RemoveLock(p);  // a missing file is fine
}

TEST_F(LockFiles, ProcessLockIsExclusiveAndReleased) {
  std::string path = processLockPath(p);
  EXPECT_EQ(path, p.Dir + "/daemon.flock");
  ASSERT_TRUE(fsutil::EnsureDir(p.Dir).ok());
  {
    auto first = acquireProcessLock(path);
    ASSERT_TRUE(first.ok());
    // The lock file is created with mode 0600.
    EXPECT_EQ(FileMode(path), 0600);
    auto second = acquireProcessLock(path);
    ASSERT_FALSE(second.ok());
    // A second acquire from the same process is refused, so the lock conflicts per open file and
    // not per process.
    EXPECT_TRUE(isErrLockHeld(second.error()));
    EXPECT_EQ(second.error().Text(), "daemon 单例锁已被其他进程持有");
    EXPECT_TRUE(probeFileLock(path)->held);
  }
  // Leaving the scope destroys the FileLock and releases it, so the probe then sees it free and a
  // new acquire succeeds.
  EXPECT_FALSE(probeFileLock(path)->held);
  EXPECT_TRUE(acquireProcessLock(path).ok());
  EXPECT_TRUE(PathExists(path));  // never deleted

  auto missing_dir = acquireProcessLock(d / "nope/daemon.flock");
  ASSERT_FALSE(missing_dir.ok());
  // A missing directory fails with an error other than lock-held, so callers can tell an I/O
  // failure from another running daemon.
  EXPECT_FALSE(isErrLockHeld(missing_dir.error()));
  // Probing a file that does not exist succeeds and reports it as not held.
  EXPECT_FALSE(probeFileLock(d / "absent.lock")->held);
}

TEST_F(LockFiles, RelayConsumerLockIsAccountWide) {
  // The lock sits in the root above the profile directories, so two profiles contend for one file.
  EXPECT_EQ(relayConsumerLockPath(p), d / "standalone-relay.flock");
  paths::Paths other = paths::ForRoot(d.path(), "home");
  auto held = acquireRelayConsumerLock(other);
  ASSERT_TRUE(held.ok());
  // Acquiring and checking give the same conflict, and its details name the profile that was
  // refused, not the one holding the lock.
  for (auto err : {acquireRelayConsumerLock(p).error(), checkRelayConsumerLock(p).error()}) {
    EXPECT_EQ(err.Code(), "TANDREL_DAEMON_ALREADY_RUNNING");
    EXPECT_EQ(err.Message(), "另一个 profile 的 standalone daemon 正在消费账号 Relay，拒绝重复启动");
    EXPECT_EQ(value::Write(err.Details()),
              R"({"hint":"先停止旧 profile 的 daemon，或运行 `tandrel profile use <目标 profile>` 完成切换","profile":"work","scope":"account-relay"})");
  }
  // Resetting the pointer releases the other profile's lock, after which the check passes.
  held->reset();
  EXPECT_TRUE(checkRelayConsumerLock(p).ok());
}

TEST_F(LockFiles, WriterLockOwnerAndRefusal) {
  std::string path = writerLockPath(p);
  // With no writer lock file, the owner hint falls back to a generic name for the plugin.
  EXPECT_EQ(writerLockOwnerHint(path), "zudore 插件");
  auto st = WriterLockStatus(p);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->held);
  EXPECT_EQ(st->owner, "zudore 插件");

  struct Case {
    const char* content;
    const char* owner;
  };
  // The owner is followed by "(pid N)" only when the pid is nonzero; an empty or missing owner, or
  // content that does not parse, falls back to the generic name.
  const Case cases[] = {
      {R"({"owner":"zudore-plugin","pid":77})", "zudore-plugin (pid 77)"},
      {R"({"owner":"zudore-plugin","pid":0})", "zudore-plugin"},
      {R"({"owner":"","pid":5})", "zudore 插件"},
      {R"({"pid":5})", "zudore 插件"},
      {"garbage", "zudore 插件"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.content);
    EXPECT_EQ(writerLockOwnerHint(path), c.owner) << c.content;
  }

  WriteFile(path, R"({"owner":"zudore-plugin","pid":77})");
  // Content alone does not refuse the daemon; only a lock another holder actually has does.
  EXPECT_TRUE(checkWriterLock(p).ok());  // present but not locked
  FlockHolder plugin(path);
  auto err = checkWriterLock(p);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Code(), "TANDREL_DAEMON_DISABLED_BY_PLUGIN");
  // The message embeds the owner hint read from the file, pid included.
  EXPECT_EQ(err.error().Message(), "通知存储由 zudore-plugin (pid 77) 独占，standalone daemon 已禁用");
  EXPECT_EQ(value::Write(err.error().Details()),
            R"({"hint":"停用 zudore 插件后重试；插件运行期间的通知采集由插件直写完成"})");
}

TEST_F(LockFiles, UnprobeableWriterLockRefuses) {
  // Root ignores permission bits, so chmod 0 would not make the file unreadable.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::string path = writerLockPath(p);
  WriteFile(path, "{}");
  chmod(path.c_str(), 0);
  auto err = checkWriterLock(p);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Code(), "TANDREL_STORAGE_UNAVAILABLE");
  // rfind with position 0 is a starts-with check: the message is a fixed prefix followed by the
  // error's own detail.
  EXPECT_EQ(err.error().Message().rfind("无法检查 zudore 插件写者锁：", 0), 0u);
}

TEST(ProcessExecutable, NamesTheRunningProgram) {
  char buf[4096];
  // readlink does not add a terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(processExecutable(getpid()), std::string(buf, static_cast<size_t>(n)));
  // A reaped pid and pid 0 both give an empty path.
  EXPECT_EQ(processExecutable(deadPid()), "");
  EXPECT_EQ(processExecutable(0), "");
}

}  // namespace
}  // namespace tn::daemon
