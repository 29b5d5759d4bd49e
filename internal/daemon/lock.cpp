/*
 * Keeps the daemon's JSON lock record and the flock-based locks that decide whether a daemon may
 * start. Lock converts to and from a value map, and ReadLock and WriteLock move it through the
 * DaemonLock path. State combines the record with IsProcessAlive to tell a running daemon from a
 * stale record. acquireProcessLock takes a non-blocking exclusive flock that a FileLock holds
 * until Release, while probeFileLock takes and drops the same lock only to learn whether another
 * process holds it. The relay-consumer and writer checks build on these two, and processExecutable
 * reads a pid's executable path per platform.
 */
#include "internal/daemon/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#if defined(__APPLE__)
#include <libproc.h>
#endif

#include "internal/fsutil/fsutil.hpp"

namespace tn::daemon {

namespace {

// errLockHeld and isErrLockHeld share this code, so the held case is recognized by code rather
// than by message text.
constexpr const char* kLockHeldCode = "errLockHeld";

// A null leaves *out unchanged and counts as valid. Other numbers must be whole and within
// ±9.2e18, just inside the long long range, so 3.5 and 1e19 are both rejected.
bool readInt(const value::Value& v, long long* out) {
  if (v.IsNull()) return true;
  if (!v.IsNumber()) return false;
  double d = v.AsDouble();
  if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return false;
  *out = static_cast<long long>(d);
  return true;
}

// Same null rule as readInt: null keeps the default, and any non-string fails.
bool readStr(const value::Value& v, std::string* out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  *out = v.AsString();
  return true;
}

// Retries flock when a signal interrupts it, so EINTR is never reported as a lock failure.
int flockNoInt(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// pid, startedAt, bind and port are always written. The other fields are written only when
// non-empty, so an empty Owner leaves no owner key.
value::Value Lock::ToValue() const {
  value::Value v = value::Value::Record();
  v.Set("pid", PID);
  v.Set("startedAt", StartedAt);
  v.Set("bind", Bind);
  v.Set("port", Port);
  auto opt = [&](const char* k, const std::string& s) {
    if (!s.empty()) v.Set(k, s);
  };
  opt("logLevel", LogLevel);
  opt("owner", Owner);
  opt("generation", Generation);
  opt("executable", Executable);
  opt("version", Version);
  opt("profile", Profile);
  return v;
}

// A null document gives a default Lock, and a non-object fails. Unknown keys are skipped, but a
// known key with the wrong type, such as "pid":"12", rejects the whole record.
std::optional<Lock> Lock::FromValue(const value::Value& v) {
  Lock l;
  if (v.IsNull()) return l;
  if (!v.IsObject()) return std::nullopt;
  for (const auto& [k, m] : v.members()) {
    bool ok = true;
    if (k == "pid") ok = readInt(m, &l.PID);
    else if (k == "port") ok = readInt(m, &l.Port);
    else if (k == "startedAt") ok = readStr(m, &l.StartedAt);
    else if (k == "bind") ok = readStr(m, &l.Bind);
    else if (k == "logLevel") ok = readStr(m, &l.LogLevel);
    else if (k == "owner") ok = readStr(m, &l.Owner);
    else if (k == "generation") ok = readStr(m, &l.Generation);
    else if (k == "executable") ok = readStr(m, &l.Executable);
    else if (k == "version") ok = readStr(m, &l.Version);
    else if (k == "profile") ok = readStr(m, &l.Profile);
    if (!ok) return std::nullopt;
  }
  return l;
}

std::optional<Lock> ReadLock(const paths::Paths& p) {
  std::optional<Lock> out;
  // The callback reports whether FromValue accepted the content. A missing file, a read error or a
  // rejected record all give nullopt.
  auto r = fsutil::ReadJSON(p.DaemonLock, [&](const value::Value& v) {
    out = Lock::FromValue(v);
    return out.has_value();
  });
  if (!r.found || r.error) return std::nullopt;
  return out;
}

errs::Result<void> WriteLock(const paths::Paths& p, const Lock& l) {
  return fsutil::WriteJSON(p.DaemonLock, l.ToValue(), 0644);
}

// unlink errors, including a missing file, are ignored.
void RemoveLock(const paths::Paths& p) { (void)::unlink(p.DaemonLock.c_str()); }

// Removes the record only when it names pid, so a lock written by another daemon is left in place.
void RemoveLockIfOwnedBy(long long pid, const paths::Paths& p) {
  auto l = ReadLock(p);
  if (l && l->PID == pid) RemoveLock(p);
}

// Without a readable lock, s is returned with no lock set. Otherwise stale is the inverse of
// running; for example, pid 0 gives running false and stale true.
LockState State(const paths::Paths& p) {
  LockState s;
  s.lock = ReadLock(p);
  if (!s.lock) return s;
  s.running = IsProcessAlive(s.lock->PID);
  s.stale = !s.running;
  return s;
}

bool IsProcessAlive(long long pid) {
  // Out-of-range values are refused before the cast, since 0 and negatives would make kill address
  // process groups.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 checks existence without delivering anything. EPERM means the process exists but
  // belongs to another user.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

void FileLock::Release() {
  // Setting fd_ to -1 below makes a second call return here.
  if (fd_ < 0) return;
  (void)flockNoInt(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

errs::Error errLockHeld() { return errs::New(kLockHeldCode, "daemon 单例锁已被其他进程持有"); }
bool isErrLockHeld(const errs::Error& e) { return e.IsStructured() && e.Code() == kLockHeldCode; }

errs::Result<FileLockPtr> acquireProcessLock(const std::string& path) {
  // Creates the file with mode 0600 if it is missing. The lock lives on the open descriptor, which
  // the returned FileLock owns until Release.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errs::FromErrno("open " + path, errno);
  // Another holder makes the non-blocking lock fail at once with EWOULDBLOCK, reported as
  // errLockHeld. Any other failure keeps its errno.
  if (flockNoInt(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK || e == EAGAIN) return errLockHeld();
    return errs::FromErrno("flock " + path, e);
  }
  return std::make_unique<FileLock>(fd);
}

errs::Result<Probe> probeFileLock(const std::string& path) {
  // Opened read-only and never created, so probing leaves no file behind; a missing file counts as
  // not held.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Probe{};
    return errs::FromErrno("open " + path, errno);
  }
  Probe pr;
  if (flockNoInt(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK || e == EAGAIN) {
      pr.held = true;
      return pr;
    }
    return errs::FromErrno("flock " + path, e);
  }
  (void)flockNoInt(fd, LOCK_UN);
  ::close(fd);
  return pr;
}

std::string processLockPath(const paths::Paths& p) { return paths::Join(p.Dir, "daemon.flock"); }

std::string relayConsumerLockPath(const paths::Paths& p) {
  // Two levels above the profile directory, so daemons of different profiles under the same root
  // share one file.
  return paths::Join(fsutil::Dirname(fsutil::Dirname(p.Dir)), "standalone-relay.flock");
}

std::string writerLockPath(const paths::Paths& p) { return paths::Join(p.Dir, "writer.lock"); }

errs::Result<Probe> RelayConsumerLockHeld(const paths::Paths& p) {
  return probeFileLock(relayConsumerLockPath(p));
}

errs::Error relayConsumerConflict(const paths::Paths& p) {
  return errs::New("TANDREL_DAEMON_ALREADY_RUNNING",
                   "另一个 profile 的 standalone daemon 正在消费账号 Relay，拒绝重复启动")
      .WithDetail("scope", "account-relay")
      .WithDetail("profile", p.Profile)
      .WithHint("先停止旧 profile 的 daemon，或运行 `tandrel profile use <目标 profile>` 完成切换");
}

errs::Result<void> checkRelayConsumerLock(const paths::Paths& p) {
  auto r = RelayConsumerLockHeld(p);
  // A failed probe is reported as storage unavailable, so the caller gets an error instead of a
  // start.
  if (!r.ok())
    return errs::New("TANDREL_STORAGE_UNAVAILABLE",
                     "无法检查账号级 Relay 消费者锁：" + r.error().Text());
  if (r->held) return relayConsumerConflict(p);
  return errs::Ok();
}

errs::Result<FileLockPtr> acquireRelayConsumerLock(const paths::Paths& p) {
  auto r = acquireProcessLock(relayConsumerLockPath(p));
  if (r.ok()) return std::move(r).value();
  // A held lock means another profile's daemon is consuming; any other failure is reported as
  // storage unavailable.
  if (isErrLockHeld(r.error())) return relayConsumerConflict(p);
  return errs::New("TANDREL_STORAGE_UNAVAILABLE",
                   "无法获取账号级 Relay 消费者锁：" + r.error().Text());
}

std::string writerLockOwnerHint(const std::string& path) {
  std::string owner;
  long long pid = 0;
  // The writer lock file also holds JSON describing its holder. A null document is accepted, while
  // any other non-object or a wrongly typed owner or pid is refused.
  auto r = fsutil::ReadJSON(path, [&](const value::Value& v) {
    if (!v.IsObject()) return v.IsNull();
    if (auto* o = v.Find("owner"); o && !readStr(*o, &owner)) return false;
    if (auto* n = v.Find("pid"); n && !readInt(*n, &pid)) return false;
    return true;
  });
  // Without a readable owner a fixed label is returned. The pid is appended only when positive:
  // owner x with pid 42 gives "x (pid 42)".
  if (!r.found || r.error || owner.empty()) return "zudore 插件";
  if (pid <= 0) return owner;
  return owner + " (pid " + std::to_string(pid) + ")";
}

errs::Result<WriterLock> WriterLockStatus(const paths::Paths& p) {
  std::string path = writerLockPath(p);
  // A probe error is returned as is. The owner hint is read whether or not the lock is held.
  TN_TRY_ASSIGN(Probe pr, probeFileLock(path));
  WriterLock w;
  w.held = pr.held;
  w.owner = writerLockOwnerHint(path);
  return w;
}

errs::Result<void> checkWriterLock(const paths::Paths& p) {
  // An unknown lock state and a held lock both stop the standalone daemon, each with its own error
  // code.
  auto st = WriterLockStatus(p);
  if (!st.ok())
    return errs::New("TANDREL_STORAGE_UNAVAILABLE",
                     "无法检查 zudore 插件写者锁：" + st.error().Text())
        .WithHint("检查 writer.lock 的权限后重试；在锁状态未知时不会启动 standalone daemon");
  if (st->held)
    return errs::New("TANDREL_DAEMON_DISABLED_BY_PLUGIN",
                     "通知存储由 " + st->owner + " 独占，standalone daemon 已禁用")
        .WithHint("停用 zudore 插件后重试；插件运行期间的通知采集由插件直写完成");
  return errs::Ok();
}

std::string processExecutable(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return "";
#if defined(__APPLE__)
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  // proc_pidpath returns the path length, or 0 or less on failure.
  int n = proc_pidpath(static_cast<int>(pid), buf, sizeof buf);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
#else
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  // readlink adds no terminator, so n is used as the length and one byte of the buffer is kept
  // spare.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // An executable replaced on disk (an upgrade) still names the same program.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/usr/bin/x (deleted)" becomes "/usr/bin/x".
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(),
                                                  kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return exe;
#endif
}

}  // namespace tn::daemon
