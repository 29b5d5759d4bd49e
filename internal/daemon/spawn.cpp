// Detached start and signal-based stop of the profile's daemon.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/daemon/client.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/version/version.hpp"

extern char** environ;

namespace tn::daemon {

namespace {

using Clock = std::chrono::steady_clock;
// The environment variable that carries the egress callback token to the child.
constexpr const char* kTokenEnv = "TANDREL_EGRESS_CALLBACK_TOKEN";

// Whole seconds print as seconds, anything else as milliseconds: 5000 gives "5s" and 2500 gives
// "2500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The child of a failed start is killed and reaped so no defunct process stays.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  // waitpid is retried only when a signal interrupts it; any other failure ends the loop.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Whether the child has exited; reaping it at once lets the wait see a dead
// child on its next look instead of a zombie that still answers signal 0.
bool childExited(pid_t pid) {
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  // A return of 0 means still running. ECHILD, meaning there is no such child left to wait for,
  // counts as exited.
  return r == pid || (r < 0 && errno == ECHILD);
}

// Polls every 100 ms until the deadline. The child is ready only when the lock names it, it is
// alive, the state says running and a health probe succeeds. last keeps the failure text for the
// final error.
errs::Result<Lock> waitForDaemonReady(pid_t child, const paths::Paths& p,
                                      std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string last = "尚未写出 lock";
  bool exited = false;
  bool probed = false;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Once seen, exited stays true: the child has been reaped and cannot be waited for again.
    if (!exited) exited = childExited(child);
    auto l = ReadLock(p);
    if (l && l->PID == child) {
      // A lock that names this child while it has exited, or while the state says it is not
      // running, is refused at once.
      if (exited || !State(p).running) return errs::Plain("daemon lock 指向的进程无效");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      bool shortened = left < std::chrono::milliseconds(250);
      // Each probe gets at most 250 ms, or less near the deadline: with 180 ms left, the probe
      // gets 180 ms.
      auto probe = probeDaemonHealth(*l, std::min(left, std::chrono::milliseconds(250)));
      if (probe.ok()) return *l;
      // A last probe cut short by the deadline says less than the probes before it.
      if (!shortened || !probed) last = probe.error().Text();
      probed = true;
      continue;
    }
    // A child that exits without a lock naming it ends the wait early instead of running out the
    // limit.
    if (exited) return errs::Plain("daemon 进程已退出");
  }
  return errs::Plain(last);
}

}  // namespace

std::vector<std::string> daemonArgs(const std::string& profile, const StartOptions& o) {
  std::vector<std::string> a = {"daemon", "run-foreground", "--profile", profile};
  auto add = [&](const char* flag, const std::string& v) {
    if (!v.empty()) {
      a.push_back(flag);
      a.push_back(v);
    }
  };
  add("--bind", o.Bind);
  if (o.Port != 0) add("--port", std::to_string(o.Port));
  add("--log-level", o.LogLevel);
  add("--owner", o.Owner);
  add("--generation", o.Generation);
  add("--ingress", o.Ingress);
  add("--egress-callback-url", o.EgressCallbackURL);
  // The callback token never goes on the argument list, where any local user
  // could read it: the child gets it through its environment.
  return a;
}

// Copies the parent environment. With a token to pass, any inherited value of the variable is
// dropped and the new one is appended, so the child sees exactly one. With no token, the parent's
// value passes through unchanged.
std::vector<std::string> childEnv(const std::vector<std::string>& parent,
                                  const StartOptions& o) {
  std::vector<std::string> env;
  std::string prefix = std::string(kTokenEnv) + "=";
  for (const auto& e : parent) {
    if (!o.EgressCallbackToken.empty() && e.compare(0, prefix.size(), prefix) == 0) continue;
    env.push_back(e);
  }
  if (!o.EgressCallbackToken.empty()) env.push_back(prefix + o.EgressCallbackToken);
  return env;
}

// Healthy means a 2xx answer whose JSON object has server "tandrel". A failed connection (status
// 0) reports the error's cause detail when present, otherwise its text.
errs::Result<void> probeDaemonHealth(const Lock& l, std::chrono::milliseconds limit) {
  Client c(daemonBaseURL(l.Bind, l.Port), "", limit);
  auto r = c.Request("GET", "/health");
  if (r.status == 0) {
    const value::Value* cause = r.err ? r.err->Details().Find("cause") : nullptr;
    return errs::Plain(cause ? cause->AsString() : (r.err ? r.err->Text() : "health 无响应"));
  }
  if (r.status < 200 || r.status > 299) return errs::Plain(errs::Sprintf("health 返回 HTTP %d", r.status));
  const value::Value* server = r.value && r.value->IsObject() ? r.value->Find("server") : nullptr;
  if (!server || !server->IsString() || server->AsString() != "tandrel")
    return errs::Plain("health 响应不是 tandrel daemon");
  return errs::Ok();
}

errs::Result<Lock> spawn(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const paths::Paths& p,
                         std::chrono::milliseconds limit) {
  // argv and envp point into argv_s and env_s, which must outlive the posix_spawn call; both
  // arrays end with the null pointer it expects.
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdin, stdout and stderr are /dev/null, so it holds none of the caller's terminal
  // or pipes.
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signals blocked and these signals at their default disposition,
  // whatever the caller set. SETSID gives it a session of its own.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  int rc = posix_spawn(&child, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return errs::New("TANDREL_UNKNOWN", std::string("fork daemon 失败：") + std::strerror(rc));

  // On any readiness failure the child is killed and reaped, and a lock it wrote is removed, so a
  // failed start leaves neither process nor record.
  auto ready = waitForDaemonReady(child, p, limit);
  if (!ready.ok()) {
    killAndReap(child);
    RemoveLockIfOwnedBy(child, p);
    return errs::New("TANDREL_UNKNOWN", "daemon 启动失败（" + durationText(limit) +
                                            " 内 HTTP 未就绪）：" + ready.error().Text())
        .WithHint("查看 tandrel daemon logs 排查");
  }
  // Released: this command never waits for the daemon.
  return std::move(ready).value();
}

// Starts this program's own executable with the current profile. A failed lookup reports errno, or
// ENOENT when errno is zero.
errs::Result<Lock> Spawn(const clictx::Context& ctx, const StartOptions& opts) {
  std::string exe = version::ExecutablePath();
  if (exe.empty())
    return errs::New("TANDREL_UNKNOWN",
                     std::string("无法定位可执行文件：") + std::strerror(errno ? errno : ENOENT));
  std::vector<std::string> parent;
  for (char** e = environ; e && *e; ++e) parent.emplace_back(*e);
  return spawn(exe, daemonArgs(ctx.Profile, opts), childEnv(parent, opts), ctx.Paths);
}

// An empty owner or generation skips that check. A mismatch puts the expected and actual values
// and the pid in its details.
errs::Result<void> checkLifecycleTarget(const Lock& l, const std::string& owner,
                                        const std::string& generation) {
  if (!owner.empty() && owner != l.Owner)
    return errs::New("TANDREL_DAEMON_LIFECYCLE_MISMATCH", "daemon owner 不匹配")
        .WithDetail("expectedOwner", owner)
        .WithDetail("actualOwner", l.Owner)
        .WithDetail("pid", l.PID);
  if (!generation.empty() && generation != l.Generation)
    return errs::New("TANDREL_DAEMON_LIFECYCLE_MISMATCH", "daemon generation 不匹配")
        .WithDetail("expectedGeneration", generation)
        .WithDetail("actualGeneration", l.Generation)
        .WithDetail("pid", l.PID);
  return errs::Ok();
}

namespace {

// key is "stopping" or "stopped", giving e.g. {"ok":true,"stopped":1234,"signal":"SIGTERM"}.
value::Value stopResult(const char* key, long long pid, const char* signal) {
  value::Value v = value::Value::Map();
  v.Set("ok", true);
  v.Set(key, pid);
  v.Set("signal", signal);
  return v;
}

// A live pid whose process runs another program: the daemon is gone and its
// pid has been reused. Unknown on either side means it cannot be told.
bool runsAnotherProgram(const Lock& l) {
  // An unrecorded or unreadable executable counts as the same program, so the stop goes ahead.
  if (l.Executable.empty()) return false;
  std::string exe = processExecutable(l.PID);
  return !exe.empty() && exe != l.Executable;
}

// Checked again just before SIGKILL: the record must still name pid and the state must report it
// running.
bool stillNamesLive(const paths::Paths& p, long long pid) {
  auto st = State(p);
  return st.lock && st.lock->PID == pid && st.running;
}

}  // namespace

// Lifecycle checks run before any signal is sent. Without Wait, the answer after SIGTERM is
// "stopping". With Wait, it polls termChecks times at interval, then sends SIGKILL and polls up to
// killChecks more times.
errs::Result<value::Value> stopWithTiming(const StopOptions& opts, const paths::Paths& p,
                                          const StopTiming& t) {
  auto st = State(p);
  if (!st.lock || !st.running || runsAnotherProgram(*st.lock)) {
    // A stale record goes only while it still names the dead process, so a
    // daemon that has just written its own record keeps it.
    if (st.lock) {
      RemoveLockIfOwnedBy(st.lock->PID, p);
    } else {
      RemoveLock(p);
    }
    return errs::New("TANDREL_DAEMON_NOT_RUNNING", "daemon 未运行");
  }
  const Lock& l = *st.lock;
  TN_TRY(checkLifecycleTarget(l, opts.Owner, opts.Generation));
  long long pid = l.PID;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (!opts.Wait) return stopResult("stopping", pid, "SIGTERM");

  // While the record names pid and the state says running, keep waiting. A record that stays while
  // the state reports not running is removed and counts as stopped.
  for (int i = 0; i < t.termChecks; ++i) {
    std::this_thread::sleep_for(t.interval);
    auto now = State(p);
    if (now.lock && now.lock->PID == pid) {
      if (now.running) continue;
      RemoveLockIfOwnedBy(pid, p);
      return stopResult("stopped", pid, "SIGTERM");
    }
    // The daemon removes its record just before it exits; it still holds its
    // locks until then, and a restart right after would run into them.
    for (; i < t.termChecks && IsProcessAlive(pid); ++i) std::this_thread::sleep_for(t.interval);
    return stopResult("stopped", pid, "SIGTERM");
  }

  // The record and executable are checked again, so a pid reused by another program is not killed.
  if (stillNamesLive(p, pid) && !runsAnotherProgram(l)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (int i = 0; i < t.killChecks && IsProcessAlive(pid); ++i) std::this_thread::sleep_for(t.interval);
  // Still alive after the kill polls: reported as unresponsive, and the record is kept.
  if (IsProcessAlive(pid))
    return errs::Newf("TANDREL_DAEMON_UNRESPONSIVE", "daemon 强制停止后仍在运行（pid %lld）", pid)
        .WithDetail("pid", pid)
        .WithDetail("profile", p.Profile)
        .WithHint("查看进程权限和安全软件拦截记录；旧进程退出前不会切换 Relay owner");
  RemoveLockIfOwnedBy(pid, p);
  return stopResult("stopped", pid, "SIGKILL");
}

errs::Result<value::Value> StopWithOptions(const StopOptions& opts, const paths::Paths& p) {
  return stopWithTiming(opts, p, StopTiming{});
}

errs::Result<value::Value> Stop(const paths::Paths& p) {
  return StopWithOptions(StopOptions{}, p);
}

}  // namespace tn::daemon
