#include "internal/cli/daemon_steps.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsutil/fsutil.hpp"

namespace tn::cli {

namespace {

errs::Error notRunning() { return errs::New("TANDREL_DAEMON_NOT_RUNNING", "daemon 未运行"); }

}  // namespace

DaemonLockInfo daemonLockState(const paths::Paths& p) {
  DaemonLockInfo info;
  auto r = fsutil::ReadJSON(p.DaemonLock, [&](const value::Value& v) {
    if (!v.IsNull() && !v.IsObject()) return false;
    if (v.IsObject()) {
      if (const value::Value* pid = v.Find("pid")) info.pid = pid->AsInt();
      if (const value::Value* port = v.Find("port")) info.port = port->AsInt();
    }
    return true;
  });
  if (!r.found || r.error) return {};
  info.found = true;
  info.running = daemonProcessAlive(info.pid);
  return info;
}

bool daemonProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void removeDaemonLock(const paths::Paths& p, int64_t pid) {
  DaemonLockInfo info = daemonLockState(p);
  if (info.found && info.pid == pid) (void)unlink(p.DaemonLock.c_str());
}

// This build has no daemon of its own to stop, start or call: every such step
// reports that no daemon runs.
errs::Result<void> stopDaemon(const paths::Paths&) { return notRunning(); }

errs::Result<void> precheckDaemonStart(const paths::Paths&) { return errs::Ok(); }

errs::Result<DaemonLockInfo> spawnDaemon(const clictx::Context&) { return notRunning(); }

errs::Result<void> assertDaemonRunning(const paths::Paths& p) {
  DaemonLockInfo info = daemonLockState(p);
  if (info.running) return errs::Ok();
  return notRunning().WithHint("先执行 tandrel daemon start").WithDetail("stale", info.found);
}

errs::Result<DaemonAnswer> requestDaemon(const paths::Paths&, const std::string&,
                                         const std::string&) {
  return errs::New("TANDREL_DAEMON_NOT_RUNNING", "daemon 未启动或无响应")
      .WithHint("先执行 tandrel daemon start");
}

}  // namespace tn::cli
