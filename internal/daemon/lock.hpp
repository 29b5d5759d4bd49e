#pragma once

// The files that coordinate a profile's daemon with commands and other
// programs: the daemon.lock record, the daemon.flock singleton lock, the
// account-wide standalone-relay.flock and the plugin's writer.lock (probed only).

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/errs/errs.hpp"
#include "internal/paths/paths.hpp"
#include "internal/value/value.hpp"

namespace tn::daemon {

// The record in daemon.lock.
struct Lock {
  long long PID = 0;
  std::string StartedAt;
  std::string Bind;
  long long Port = 0;
  std::string LogLevel;
  std::string Owner;
  std::string Generation;
  std::string Executable;
  std::string Version;
  std::string Profile;

  value::Value ToValue() const;  // members in order, empty optional ones left out
  static std::optional<Lock> FromValue(const value::Value& v);
};

std::optional<Lock> ReadLock(const paths::Paths& p);
errs::Result<void> WriteLock(const paths::Paths& p, const Lock& l);
void RemoveLock(const paths::Paths& p);
void RemoveLockIfOwnedBy(long long pid, const paths::Paths& p);

struct LockState {
  bool running = false;
  std::optional<Lock> lock;
  bool stale = false;
};
LockState State(const paths::Paths& p);

// Signal 0: success or EPERM means alive.
bool IsProcessAlive(long long pid);
inline bool isProcessAlive(long long pid) { return IsProcessAlive(pid); }

// An exclusive advisory lock held on an open file until released or the
// process ends.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void Release();

 private:
  int fd_;
};
using FileLockPtr = std::unique_ptr<FileLock>;

// The error acquireProcessLock gives when another process holds the lock.
errs::Error errLockHeld();
bool isErrLockHeld(const errs::Error& e);

errs::Result<FileLockPtr> acquireProcessLock(const std::string& path);

struct Probe {
  bool held = false;
};
errs::Result<Probe> probeFileLock(const std::string& path);

std::string processLockPath(const paths::Paths& p);
std::string relayConsumerLockPath(const paths::Paths& p);
std::string writerLockPath(const paths::Paths& p);

errs::Result<Probe> RelayConsumerLockHeld(const paths::Paths& p);
errs::Result<void> checkRelayConsumerLock(const paths::Paths& p);
errs::Result<FileLockPtr> acquireRelayConsumerLock(const paths::Paths& p);
errs::Error relayConsumerConflict(const paths::Paths& p);

struct WriterLock {
  bool held = false;
  std::string owner;
};
errs::Result<WriterLock> WriterLockStatus(const paths::Paths& p);
std::string writerLockOwnerHint(const std::string& path);
errs::Result<void> checkWriterLock(const paths::Paths& p);

// Path of the executable a process runs, where the platform tells it; empty
// when it cannot be found out.
std::string processExecutable(long long pid);

}  // namespace tn::daemon
