/*
 * Implements uninstall. It optionally vets the data folder, asks for confirmation unless --yes is
 * given, and stops every profile's daemon. It then removes either the whole data folder or only
 * the config files, and finally the program's own binary names. checkDataRoot runs before the
 * prompt, so a refused root fails without asking anything, and the folder removed is the resolved
 * one it returned rather than the raw root text. The result lists stopped daemon PIDs, removed
 * paths and any hint about a binary that was not removed.
 */
#include "internal/cli/cmd_uninstall.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/cli/handler.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/lock.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/version/version.hpp"

namespace tn::cli {

using value::Value;

namespace {

// lstat rather than stat, so a dangling link still counts as present and can be unlinked.
bool lexists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Removes one file (a link itself, never its target) when it is there.
bool removeIfPresent(const std::string& path) { return lexists(path) && unlink(path.c_str()) == 0; }

// Falls back to "default" so a default profile's daemon is still checked when no profile folders
// are listed.
std::vector<std::string> profileNames() {
  auto names = paths::ListProfileNames();
  if (names.empty()) names.push_back("default");
  return names;
}

Value pidList(const std::vector<long long>& pids) {
  Value v = Value::List();
  for (long long p : pids) v.Push(p);
  return v;
}

// The home folders of the user running the program: $HOME and the password
// database's entry, which may differ.
std::vector<std::string> userHomes() {
  std::vector<std::string> homes;
  if (const char* h = std::getenv("HOME"); h && *h) homes.push_back(h);
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    homes.push_back(found->pw_dir);
  return homes;
}

errs::Result<Value> uninstall(clictx::Context&, Command& cmd, const std::vector<std::string>&) {
  const bool data = flagBool(cmd, "data");
  const std::string root = paths::RootDir();
  dataRootCheck target;
  if (data) {
    target = checkDataRoot(root, userHomes());
    if (!target.refusal.empty())
      return errs::New("TANDREL_INVALID_ARGUMENT",
                       "拒绝删除数据目录：" + root + "（" + target.refusal + "）");
  }
  if (!flagBool(cmd, "yes")) {
    std::string question =
        data ? "确认卸载 tandrel？将停止 daemon，并删除二进制、配置与全部数据（" + root + "）"
             : "确认卸载 tandrel？将停止 daemon 并删除二进制与配置（保留数据）";
    TN_TRY_ASSIGN(bool yes, prompt::Confirm(question, false));
    if (!yes) return errs::New("TANDREL_CONFIRMATION_REQUIRED", "已取消");
  }
  std::vector<long long> stopped = stopAllDaemons();
  std::vector<std::string> removed;
  if (data) {
    // The folder the guards looked at is the one removed; a root that is a
    // link goes after its folder.
    std::error_code ec;
    std::filesystem::remove_all(target.folder, ec);
    if (ec) return errs::New("TANDREL_STORAGE_UNAVAILABLE", "删除数据目录失败：" + ec.message());
    std::string link = root;
    while (link.size() > 1 && link.back() == '/') link.pop_back();
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(link.c_str()) != 0)
      return errs::New(
          "TANDREL_STORAGE_UNAVAILABLE",
          "删除数据目录失败：" + std::error_code(errno, std::generic_category()).message());
    removed.push_back(root);
  } else {
    // Without --data only known config, credential and lock files are unlinked; the data folder
    // stays.
    removed = removeConfigKeepData();
  }
  binaryRemoval bin = removeSelfBinary(version::ExecutablePath(), version::Dist());
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("daemonsStopped", pidList(stopped));
  out.Set("removed", Value::StringList(removed));
  out.Set("binaryRemoved", Value::StringList(bin.removed));
  out.Set("dataKept", !data);
  if (!bin.hint.empty()) out.Set("hint", bin.hint);
  return out;
}

}  // namespace

dataRootCheck checkDataRoot(const std::string& root, const std::vector<std::string>& homes) {
  dataRootCheck out;
  // Each refusal returns out with folder set to whatever was resolved so far, which is empty for
  // the first two checks.
  auto refuse = [&](std::string why) {
    out.refusal = std::move(why);
    return out;
  };
  // A relative root would be removed from wherever the command happens to run.
  if (root.empty() || root[0] != '/') return refuse("不是绝对路径");
  // Resolved once: what is checked below is what gets removed.
  auto folder = paths::Resolve(root);
  if (!folder) return refuse("路径无法解析");
  out.folder = *folder;
  if (out.folder == "/") return refuse("是根目录");
  for (const auto& h : homes) {
    // Relative or empty homes are skipped. Each absolute home is compared both in its paths::Clean
    // form and, when it resolves, in its resolved form, so a home reached through a link is still
    // caught.
    if (h.empty() || h[0] != '/') continue;
    std::vector<std::string> home_forms = {paths::Clean(h)};
    if (auto r = paths::Resolve(h)) home_forms.push_back(*r);
    for (const auto& hf : home_forms)
      if (paths::Within(out.folder, hf)) return refuse("是用户主目录或其上级目录");
  }
  // Nothing there means nothing to lose; anything else must look like ours.
  if (!lexists(out.folder)) return out;
  // A profiles folder, or any entry named credentials.json, marks the folder as this program's
  // data.
  if (fsutil::IsDir(paths::Join(out.folder, "profiles")) ||
      lexists(paths::Join(out.folder, "credentials.json")))
    return out;
  return refuse("其中既没有 profiles 目录也没有 credentials.json");
}

std::vector<long long> stopAllDaemons() {
  std::vector<long long> stopped;
  for (const auto& name : profileNames()) {
    paths::Paths p = paths::For(name);
    auto lock = daemon::ReadLock(p);
    // A live PID is listed only when Stop succeeds; otherwise the lock is removed, whether it is
    // stale or absent.
    if (lock && daemon::IsProcessAlive(lock->PID)) {
      if (daemon::Stop(p).ok()) stopped.push_back(lock->PID);
    } else {
      daemon::RemoveLock(p);
    }
  }
  return stopped;
}

std::vector<std::string> removeConfigKeepData() {
  std::vector<std::string> candidates = {paths::SharedCredentialsPath(),
                                         paths::ActiveProfilePath()};
  // Uses only the listed profiles, without the "default" fallback that profileNames adds.
  for (const auto& name : paths::ListProfileNames()) {
    paths::Paths p = paths::For(name);
    candidates.insert(candidates.end(), {p.Config, p.Credentials, p.DaemonLock});
  }
  std::vector<std::string> removed;
  for (const auto& c : candidates)
    if (removeIfPresent(c)) removed.push_back(c);
  return removed;
}

binaryRemoval removeSelfBinary(const std::string& exe, const std::string& dist) {
  binaryRemoval out;
  // An npm install gets only a hint; nothing is deleted.
  if (dist == "npm") {
    out.hint = "npm 安装：请运行 `npm uninstall -g @tandrel/cli` 移除二进制";
    return out;
  }
  if (exe.empty()) {
    out.hint = "无法定位可执行文件，请手动删除二进制";
    return out;
  }
  std::string resolved = exe;
  // When realpath fails, the path is used as given.
  if (char* r = realpath(exe.c_str(), nullptr)) {
    resolved = r;
    std::free(r);
  }
  std::string dir = fsutil::Dirname(resolved);
  std::vector<std::string> seen;
  // Candidates are the resolved file, the path as given, and the tn and tandrel names beside the
  // resolved file. Duplicates are skipped, and only entries named tn or tandrel are unlinked. For
  // example, when the program is started through elsewhere -> bin/tandrel-0.8.2, this removes
  // bin/tn and bin/tandrel but leaves both the versioned file and elsewhere.
  for (const std::string& c :
       {resolved, exe, paths::Join(dir, "tn"), paths::Join(dir, "tandrel")}) {
    if (c.empty() || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    std::string base = fsutil::Basename(c);
    if (base != "tn" && base != "tandrel") continue;
    if (removeIfPresent(c)) out.removed.push_back(c);
  }
  return out;
}

std::unique_ptr<Command> newUninstallCmd() {
  auto cmd = Leaf("uninstall", "卸载 tandrel：停 daemon、删二进制与配置（默认保留数据）🔴", NoArgs(),
                  uninstall);
  cmd->AddFlag("data", FlagType::kBool, "",
               "连同通知/录音/图片等数据一起删除（清空 " + paths::RootDir() + "）");
  cmd->AddFlag("yes", FlagType::kBool, "", "跳过确认");
  return cmd;
}

}  // namespace tn::cli
