/*
 * Implements the `profile` command group, which lists, switches, creates and deletes profiles.
 * Each profile is a folder found through paths::ProfileDir, and the active one is named in a
 * record written atomically. Switching stops the previous profile's daemon before the record is
 * rewritten. If a daemon was stopped, the new profile's daemon is started in its place, and a
 * failure there is only reported in the result. Deleting refuses the active profile and asks for
 * confirmation unless --yes is given. It then stops that profile's daemon and removes its folder
 * without following symbolic links.
 */
#include "internal/cli/cmd_profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/cli/cmd_config.hpp"
#include "internal/cli/daemon_steps.hpp"
#include "internal/cli/handler.hpp"
#include "internal/config/config.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/prompt/prompt.hpp"

namespace tn::cli {

using value::Value;

namespace {

// Wraps a profile name in backticks for use in messages.
std::string backticked(const std::string& name) { return "`" + name + "`"; }

// Rejects any name that fsutil::IsSafeName refuses, so the name is checked before it is joined
// into a folder path.
errs::Result<void> checkName(const std::string& name) {
  if (fsutil::IsSafeName(name)) return errs::Ok();
  return errs::New("TANDREL_INVALID_ARGUMENT", "profile 名称不合法：" + name)
      .WithHint("profile 名称必须是单个安全的路径段（不含 / \\ : 且不是 . 或 ..）");
}

// A missing or empty active record counts as "default", so list and use treat "default" as active
// until something else is written.
std::string activeProfile() {
  std::string active = paths::ReadActiveProfile();
  return active.empty() ? "default" : active;
}

// Writes the name plus a newline with mode 0644 through WriteAtomic, so a reader sees either the
// old record or the new one.
errs::Result<void> writeActiveProfile(const std::string& name) {
  return fsutil::WriteAtomic(paths::ActiveProfilePath(), name + "\n", 0644);
}

// Works on a copy: the caller's context is left unchanged, and the profile name and paths are
// swapped together so they always match.
clictx::Context contextFor(const clictx::Context& ctx, const std::string& name) {
  clictx::Context c = ctx;
  c.Profile = name;
  c.Paths = paths::For(name);
  return c;
}

void sleepMs(long ms) {
  // Splits milliseconds into seconds and nanoseconds; for example, 1500 becomes {1, 500000000}.
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  // On EINTR, nanosleep writes the time still left back into ts, so the loop sleeps only the
  // remainder instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Stops the profile's daemon when one runs; gives its process id. A stale
// record is cleared.
errs::Result<std::optional<int64_t>> stopProfileDaemon(const paths::Paths& p) {
  DaemonLockInfo state = daemonLockState(p);
  if (state.running) {
    if (auto stopped = stopDaemon(p); !stopped.ok()) {
      // A failed stop counts as an error only while the lock still shows a running daemon;
      // otherwise the lock is cleared and the stop counts as done.
      if (daemonLockState(p).running) return std::move(stopped).error();
      removeDaemonLock(p, state.pid);
    }
    return std::optional<int64_t>(state.pid);
  }
  // A record whose daemon is not running is cleared, and no pid is returned, so callers do not
  // start a replacement.
  if (state.found) removeDaemonLock(p, state.pid);
  return std::optional<int64_t>();
}

void waitForProfileDaemonExit(int64_t pid) {
  // Polls at most 50 times at 20 ms, about one second, and returns as soon as the process is gone;
  // it does not report whether the process exited.
  for (int i = 0; i < 50 && daemonProcessAlive(pid); ++i) sleepMs(20);
}

// Removes everything below an open folder; symbolic links are removed, never
// followed.
errs::Result<void> removeContents(int dir_fd, const std::string& shown) {
  // fdopendir takes over the descriptor and closedir closes it, so a duplicate is listed and
  // dir_fd stays open for the fstatat and unlinkat calls below.
  int list_fd = dup(dir_fd);
  if (list_fd < 0) return errs::FromErrno("open " + shown, errno);
  DIR* d = fdopendir(list_fd);
  if (!d) {
    int e = errno;
    close(list_fd);
    return errs::FromErrno("open " + shown, e);
  }
  // All names are read and the stream is closed before anything is removed, so deletions never
  // happen while readdir is still walking the folder.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  for (const auto& name : names) {
    std::string path = shown + "/" + name;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link to a folder stat as a link, so it goes to the plain unlink
    // branch; an entry that vanished after listing is skipped.
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errs::FromErrno("stat " + path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW refuses the open if the entry was replaced by a link after fstatat.
      int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return errs::FromErrno("open " + path, errno);
      auto r = removeContents(sub, path);
      // The subfolder descriptor is closed before TN_TRY can return an error, so no descriptor is
      // left open on failure.
      close(sub);
      TN_TRY(r);
      // A folder is removed only after its contents are; ENOENT is tolerated in case it is already
      // gone.
      if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errs::FromErrno("remove " + path, errno);
    } else if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errs::FromErrno("remove " + path, errno);
    }
  }
  return errs::Ok();
}

// Removes a folder with everything in it; a symbolic link in its place is
// removed itself, and the folder it points to is left alone.
errs::Result<void> removeTree(const std::string& path) {
  struct stat st;
  // A path that does not exist counts as success, so removing a tree twice is not an error.
  if (lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? errs::Ok() : errs::FromErrno("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0) return errs::FromErrno("remove " + path, errno);
    return errs::Ok();
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errs::FromErrno("open " + path, errno);
  auto r = removeContents(fd, path);
  close(fd);
  TN_TRY(r);
  if (rmdir(path.c_str()) != 0) return errs::FromErrno("remove " + path, errno);
  return errs::Ok();
}

// Adds the active profile and "default" to the names on disk so both always show. Example: on disk
// [work], empty record gives [work, default], sorted to [default, work], with default active.
errs::Result<Value> profileList(clictx::Context&, Command&, const std::vector<std::string>&) {
  std::string active = activeProfile();
  std::vector<std::string> names = paths::ListProfileNames();
  for (const std::string& n : {active, std::string("default")})
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  std::sort(names.begin(), names.end());
  Value out = Value::List();
  for (const auto& n : names) {
    Value row = Value::Map();
    row.Set("name", n);
    row.Set("active", n == active);
    row.Set("initialized", config::Exists(paths::For(n)));
    out.Push(std::move(row));
  }
  return out;
}

// The daemon of the new profile, started in place of the one that was stopped.
Value startReplacement(const clictx::Context& ctx, const std::string& name, int64_t stopped) {
  // Waits for the stopped process first. The result always carries stopped and started; each
  // failure below sets reason or error plus a hint, leaves started false, and still returns
  // normally.
  waitForProfileDaemonExit(stopped);
  Value d = Value::Map();
  d.Set("stopped", stopped);
  d.Set("started", false);
  clictx::Context next = contextFor(ctx, name);
  DaemonLockInfo state = daemonLockState(next.Paths);
  // If the new profile's daemon is already up, it is reported as started and nothing is spawned.
  if (state.running) {
    d.Set("started", true);
    d.Set("alreadyRunning", true);
    d.Set("pid", state.pid);
    d.Set("port", state.port);
    return d;
  }
  if (!config::Exists(next.Paths)) {
    d.Set("reason", "目标 profile 尚未初始化");
    d.Set("hint", "运行 `tandrel config init` 后再启动 daemon");
    return d;
  }
  if (auto pre = precheckDaemonStart(next.Paths); !pre.ok()) {
    d.Set("error", pre.error().Text());
    d.Set("hint", "修复启动条件后运行 `tandrel daemon start`");
    return d;
  }
  auto lock = spawnDaemon(next);
  if (!lock.ok()) {
    d.Set("error", lock.error().Text());
    d.Set("hint", "查看 `tandrel daemon logs` 后重新启动");
    return d;
  }
  d.Set("started", true);
  d.Set("pid", lock->pid);
  d.Set("port", lock->port);
  return d;
}

errs::Result<Value> profileUse(clictx::Context& ctx, Command&,
                               const std::vector<std::string>& args) {
  // args[0] exists because the command is registered with ExactArgs(1).
  const std::string& name = args[0];
  TN_TRY(checkName(name));
  std::string dir = paths::ProfileDir(name);
  // use only switches to a profile whose folder exists; create is the way to make one.
  if (!fsutil::IsDir(dir)) {
    Value checked = Value::List();
    checked.Push(dir);
    return errs::New("TANDREL_PROFILE_NOT_FOUND", "profile " + backticked(name) + " 不存在")
        .WithHint("用 tandrel profile create 新建")
        .WithDetail("checkedPaths", std::move(checked));
  }
  std::string previous = activeProfile();
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("active", name);
  out.Set("previous", previous);
  // Switching to the current profile still rewrites the record, which turns an empty record into
  // "default". The daemon is not touched.
  if (name == previous) {
    TN_TRY(writeActiveProfile(name));
    out.Set("changed", false);
    return out;
  }
  // The previous daemon is stopped before the record changes, so a failed stop leaves the previous
  // profile active. The daemon key appears only when a daemon was stopped.
  TN_TRY_ASSIGN(std::optional<int64_t> stopped, stopProfileDaemon(paths::For(previous)));
  TN_TRY(writeActiveProfile(name));
  out.Set("changed", true);
  if (stopped) out.Set("daemon", startReplacement(ctx, name, *stopped));
  return out;
}

errs::Result<Value> profileCreate(clictx::Context& ctx, Command& cmd,
                                  const std::vector<std::string>& args) {
  const std::string& name = args[0];
  TN_TRY(checkName(name));
  clictx::Context next = contextFor(ctx, name);
  // Only an existing config blocks creation; a folder without one is set up through initCore with
  // the init flags.
  if (config::Exists(next.Paths))
    return errs::New("TANDREL_ALREADY_EXISTS", "profile " + backticked(name) + " 已存在");
  return initCore(next, flagBool(cmd, "force"), flagBool(cmd, "non-interactive"),
                  flagStr(cmd, "from-file"), flagBool(cmd, "no-start"));
}

errs::Result<Value> profileDelete(clictx::Context&, Command& cmd,
                                  const std::vector<std::string>& args) {
  const std::string& name = args[0];
  TN_TRY(checkName(name));
  // The active check comes before the existence check, so the active profile is refused even when
  // its folder is missing.
  if (name == activeProfile())
    return errs::New("TANDREL_INVALID_ARGUMENT", "不能删除当前 active profile " + backticked(name))
        .WithHint("先 tandrel profile use <其他 profile> 再删除");
  std::string dir = paths::ProfileDir(name);
  if (!fsutil::IsDir(dir))
    return errs::New("TANDREL_PROFILE_NOT_FOUND", "profile " + backticked(name) + " 不存在");
  if (!flagBool(cmd, "yes")) {
    // The prompt defaults to no, and declining ends with TANDREL_CONFIRMATION_REQUIRED.
    TN_TRY_ASSIGN(bool yes, prompt::Confirm(
                                "确认删除 profile " + backticked(name) + " 及其全部数据？", false));
    if (!yes) return errs::New("TANDREL_CONFIRMATION_REQUIRED", "已取消");
  }
  // The daemon is stopped before anything is deleted; if stopping fails, the folder is left
  // untouched.
  TN_TRY_ASSIGN(std::optional<int64_t> stopped, stopProfileDaemon(paths::For(name)));
  TN_TRY(removeTree(dir));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("deleted", name);
  if (stopped) out.Set("daemonStopped", *stopped);
  return out;
}

}  // namespace

std::unique_ptr<Command> newProfileCmd() {
  auto group = Group("profile", "多 profile 管理 🟢");
  group->AddCommand(Leaf("list", "列出所有 profile，标注 active", NoArgs(), profileList));
  group->AddCommand(Leaf("use <name>", "切换 active profile", ExactArgs(1), profileUse));
  auto create =
      Leaf("create <name>", "新建 profile（走 config init 向导）", ExactArgs(1), profileCreate);
  // create takes the same flags as config init, which profileCreate passes on to initCore.
  addInitFlags(*create);
  group->AddCommand(std::move(create));
  auto del =
      Leaf("delete <name>", "删除 profile（非 active，需 --yes）", ExactArgs(1), profileDelete);
  // delete adds --yes to skip the confirmation prompt.
  del->AddFlag("yes", FlagType::kBool, "", "跳过确认");
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace tn::cli
