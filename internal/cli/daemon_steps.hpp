#pragma once

// The steps of the config, auth and profile commands that find, start, stop or
// call the profile's daemon, kept in one place so the daemon package can serve
// them.

#include <cstdint>
#include <string>

#include "internal/clictx/clictx.hpp"
#include "internal/errs/errs.hpp"
#include "internal/paths/paths.hpp"
#include "internal/value/value.hpp"

namespace tn::cli {

// The daemon's lock record as these commands need it.
struct DaemonLockInfo {
  bool found = false;    // a record was read from daemon.lock
  bool running = false;  // the process it names is alive
  int64_t pid = 0;
  int64_t port = 0;
};

DaemonLockInfo daemonLockState(const paths::Paths& p);
bool daemonProcessAlive(int64_t pid);
// Deletes daemon.lock while it still names the given process.
void removeDaemonLock(const paths::Paths& p, int64_t pid);
// Stops the recorded daemon and waits for it to exit.
errs::Result<void> stopDaemon(const paths::Paths& p);
// The checks run before a daemon is launched with the configuration's settings.
errs::Result<void> precheckDaemonStart(const paths::Paths& p);
// Launches the profile's daemon detached and gives its lock record.
errs::Result<DaemonLockInfo> spawnDaemon(const clictx::Context& ctx);

// None when the profile's daemon runs, else TANDREL_DAEMON_NOT_RUNNING.
errs::Result<void> assertDaemonRunning(const paths::Paths& p);
struct DaemonAnswer {
  int status = 0;
  value::Value body;
};
// One request to the running daemon with the profile's gateway token.
errs::Result<DaemonAnswer> requestDaemon(const paths::Paths& p, const std::string& method,
                                         const std::string& path);

}  // namespace tn::cli
