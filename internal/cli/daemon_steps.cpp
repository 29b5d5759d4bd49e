/*
 * Turns daemon lock, process, stop, start and client calls into the plain DaemonLockInfo and
 * DaemonAnswer shapes these commands use, passing errors through as errs::Result.
 */
#include "internal/cli/daemon_steps.hpp"

#include "internal/daemon/client.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/lock.hpp"

namespace tn::cli {

DaemonLockInfo daemonLockState(const paths::Paths& p) {
  auto st = daemon::State(p);
  DaemonLockInfo info;
  // With no lock record, all fields keep their defaults, so found is false and pid and port are 0.
  if (!st.lock) return info;
  info.found = true;
  info.running = st.running;
  info.pid = st.lock->PID;
  info.port = st.lock->Port;
  return info;
}

bool daemonProcessAlive(int64_t pid) { return daemon::IsProcessAlive(pid); }

void removeDaemonLock(const paths::Paths& p, int64_t pid) { daemon::RemoveLockIfOwnedBy(pid, p); }

errs::Result<void> stopDaemon(const paths::Paths& p) {
  TN_TRY(daemon::Stop(p));
  return errs::Ok();
}

errs::Result<void> precheckDaemonStart(const paths::Paths& p) {
  return daemon::PrecheckStartFor(p, daemon::StartOptions{});
}

errs::Result<DaemonLockInfo> spawnDaemon(const clictx::Context& ctx) {
  // A spawn error returns early; on success, the returned lock is reported as found and running
  // with its pid and port.
  TN_TRY_ASSIGN(daemon::Lock l, daemon::Spawn(ctx, daemon::StartOptions{}));
  DaemonLockInfo info;
  info.found = true;
  info.running = true;
  info.pid = l.PID;
  info.port = l.Port;
  return info;
}

errs::Result<void> assertDaemonRunning(const paths::Paths& p) { return daemon::AssertRunning(p); }

errs::Result<DaemonAnswer> requestDaemon(const paths::Paths& p, const std::string& method,
                                         const std::string& path) {
  auto r = daemon::NewClient(p).Request(method, path);
  // Only a request error fails here; any status the daemon answers with is returned, and body
  // stays default when no value came back.
  if (r.err) return *r.err;
  DaemonAnswer a;
  a.status = r.status;
  if (r.value) a.body = std::move(*r.value);
  return a;
}

}  // namespace tn::cli
