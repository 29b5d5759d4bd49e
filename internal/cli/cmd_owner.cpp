/*
 * Hands Relay ownership from a plugin-hosting external program to the standalone CLI daemon.
 * activateCLIOwner stops the daemons of every profile and reads the writer and Relay locks. It
 * then finds the external program, disables two plugins, and restarts its gateway if either lock
 * was held. Next it waits up to 20 s for both locks to come free, and it may then spawn the
 * daemon, describing the outcome in a map value. Program lookup and program runs go through the
 * process-wide function objects ownerExecutableLookup and ownerCommandRunner, so tests can swap
 * them. runCommand, the default runner, spawns without a shell and puts stdout and stderr on one
 * pipe.
 */
#include "internal/cli/cmd_owner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "internal/cli/handler.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/lock.hpp"
#include "internal/keychain/keychain.hpp"
#include "internal/text/text.hpp"

extern char** environ;

namespace tn::cli {

using value::Value;

namespace {

// Each name gets its own disable call, made in this order, and each is reported on its own.
const char* const kPluginNames[] = {"tandrel", "tandrel_app"};

constexpr const char* kZudoreHint =
    "确认 zudore 可执行后重试；若命令正由 Zudore 会话执行，请退出该会话再运行安装命令";

// Every plugin-side failure carries this code, the writer lock's owner as a detail, and the shared
// hint.
errs::Error pluginError(const std::string& message, const std::string& owner) {
  return errs::New("TANDREL_DAEMON_DISABLED_BY_PLUGIN", message)
      .WithDetail("owner", owner)
      .WithHint(kZudoreHint);
}

// An unset HOME gives an empty string rather than a null pointer.
std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// Only existence and not being a directory are checked. Execute permission is not checked, so an
// empty plain file counts.
bool isNonFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Value stringList(const std::vector<std::string>& items) { return Value::StringList(items); }

errs::Result<Value> ownerActivate(clictx::Context& ctx, Command& cmd,
                                  const std::vector<std::string>& args) {
  // ExactArgs(1) on the leaf guarantees that args[0] exists. Only "cli" is accepted.
  if (args[0] != "cli") return errs::New("TANDREL_INVALID_ARGUMENT", "当前只支持激活 cli owner");
  return activateCLIOwner(ctx, flagStr(cmd, "zudore-profile"), !flagBool(cmd, "no-start"));
}

}  // namespace

// A function-local static gives one replaceable runner for the whole process, set up on first use.
// Tests assign through the returned reference.
commandRunner& ownerCommandRunner() {
  static commandRunner runner = runCommand;
  return runner;
}

executableLookup& ownerExecutableLookup() {
  static executableLookup lookup = keychain::findCommand;
  return lookup;
}

commandOutput runCommand(const std::string& program, const std::vector<std::string>& args) {
  commandOutput out;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of programs spawned elsewhere. The child still gets the
  // write end as fds 1 and 2, because dup2 clears close-on-exec on the new descriptors.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.error = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end-of-file instead of sharing this process's standard input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // argv[0] is the program path itself. Each argument is its own entry and no shell parses them,
  // so shell metacharacters stay literal.
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so program must be a path. On failure it returns an errno
  // value rather than -1.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end at once; while it holds one, read below would never see
  // end-of-file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    out.error = "exec " + program + ": " + std::strerror(rc);
    return out;
  }
  char buf[8192];
  // Reads until every writer has closed (n == 0) or a real error occurs. EINTR is retried.
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Retries on EINTR so the child is always reaped before its status is read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit 0 leaves error empty, and exit 3 gives "exit status 3". The output is kept in both cases.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.error = std::string("signal: ") + strsignal(WTERMSIG(status));
  }
  return out;
}

// The search path comes first, then the fixed home locations in order (each with an .exe variant),
// then the LOCALAPPDATA path if that variable is set. The first existing non-directory wins.
std::string findZudoreExecutable() {
  std::string found = ownerExecutableLookup()("zudore");
  if (!found.empty()) return found;
  std::string home = homeDir();
  std::vector<std::string> candidates = {
      paths::Join(home, ".local/bin/zudore"), paths::Join(home, ".local/bin/zudore.exe"),
      paths::Join(home, ".zudore/bin/zudore"), paths::Join(home, ".zudore/bin/zudore.exe")};
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && *local)
    candidates.push_back(paths::Join(local, "zudore/zudore-agent/venv/Scripts/zudore.exe"));
  for (const auto& c : candidates)
    if (isNonFolder(c)) return c;
  return "";
}

// The flag beats the environment, and both are trimmed. For example, flag " home " gives
// "--profile home" in front of args. A flag of "default" is not empty, so the environment is never
// read and args come back unchanged.
std::vector<std::string> zudoreArgs(const std::string& zudore_profile,
                                    std::vector<std::string> args) {
  std::string profile = text::TrimSpaceCopy(zudore_profile);
  if (profile.empty()) {
    const char* env = std::getenv("ZUDORE_PROFILE");
    profile = text::TrimSpaceCopy(env ? env : "");
  }
  if (profile.empty() || profile == "default") return args;
  args.insert(args.begin(), {"--profile", profile});
  return args;
}

// Decodes the output rune by rune and joins its non-space runs with single spaces, so any
// whitespace that text::IsSpace accepts separates words. Empty results fall back to error. Longer
// results are cut at a rune boundary at or below 500 bytes, and "…" is appended.
std::string compactCommandError(const std::string& output, const std::string& error) {
  std::string words;
  size_t i = 0, word_start = std::string::npos;
  // Appends the pending word, which ends at byte end, with one space before it unless it is the
  // first word.
  auto flush = [&](size_t end) {
    if (word_start == std::string::npos) return;
    if (!words.empty()) words += ' ';
    words.append(output, word_start, end - word_start);
    word_start = std::string::npos;
  };
  while (i < output.size()) {
    size_t at = i;
    uint32_t r = text::DecodeRune(output, &i);
    if (text::IsSpace(r)) {
      flush(at);
    } else if (word_start == std::string::npos) {
      word_start = at;
    }
  }
  flush(output.size());
  if (words.empty()) return error;
  constexpr size_t kLimit = 500;
  if (words.size() <= kLimit) return words;
  size_t cut = 0;
  // Moves one whole rune at a time, keeping cut at the last boundary within 500 bytes. With
  // three-byte runes, 166 of them take 498 bytes; the next would reach 501, so cut stays 498.
  for (size_t j = 0; j < words.size();) {
    size_t next = j;
    text::DecodeRune(words, &next);
    if (next > kLimit) break;
    j = next;
    cut = j;
  }
  return words.substr(0, cut) + "…";
}

errs::Result<std::vector<std::string>> stopAllProfileDaemons(const std::string& current) {
  std::vector<std::string> names = paths::ListProfileNames();
  // The current profile is added so it is covered even when it is not listed. The set drops
  // duplicates, and empty names are skipped.
  names.push_back(current);
  std::set<std::string> seen;
  std::vector<std::string> stopped;
  for (const auto& name : names) {
    if (name.empty() || !seen.insert(name).second) continue;
    paths::Paths p = paths::For(name);
    auto st = daemon::State(p);
    if (st.running) {
      auto r = daemon::Stop(p);
      if (r.ok()) {
        stopped.push_back(name);
      } else if (r.error().Code() == "TANDREL_DAEMON_NOT_RUNNING") {
        // It ended by itself between the probe and the stop: nothing to do.
      } else {
        // Any other stop failure aborts the whole hand-over, and the remaining profiles are left
        // unvisited.
        return errs::New("TANDREL_DAEMON_UNRESPONSIVE",
                         errs::Sprintf("无法停止 profile %s 的旧 daemon：%s", name.c_str(),
                                       r.error().Text().c_str()))
            .WithDetail("profile", name)
            .WithDetail("pid", st.lock->PID)
            .WithHint("旧 daemon 未确认退出，安装器不会继续造成双 owner");
      }
    } else if (st.stale) {
      // A stale lock is removed rather than stopped.
      daemon::RemoveLock(p);
    }
  }
  return stopped;
}

// Polls every 200 ms until both locks are free. The deadline is checked after each probe, so a
// zero timeout still probes once and succeeds if nothing is held. A failed probe ends the wait at
// once.
errs::Result<void> waitForOwnerRelease(std::chrono::milliseconds timeout, const paths::Paths& p) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto writer = daemon::WriterLockStatus(p);
    if (!writer.ok())
      return errs::New("TANDREL_STORAGE_UNAVAILABLE",
                       "无法检查 writer lock：" + writer.error().Text());
    auto relay = daemon::RelayConsumerLockHeld(p);
    if (!relay.ok())
      return errs::New("TANDREL_STORAGE_UNAVAILABLE",
                       "无法检查 Relay lock：" + relay.error().Text());
    if (!writer->held && !relay->held) return errs::Ok();
    if (std::chrono::steady_clock::now() > deadline)
      return pluginError("等待 writer/Relay owner 释放超时", writer->owner);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

errs::Result<Value> activateCLIOwner(const clictx::Context& ctx, const std::string& zudore_profile,
                                     bool start) {
  // Daemons are stopped before anything else. An unresponsive one ends the command before any
  // external program runs.
  TN_TRY_ASSIGN(std::vector<std::string> stopped, stopAllProfileDaemons(ctx.Profile));
  auto writer = daemon::WriterLockStatus(ctx.Paths);
  if (!writer.ok())
    return errs::New("TANDREL_STORAGE_UNAVAILABLE",
                     "无法检查当前 writer owner：" + writer.error().Text());
  auto relay = daemon::RelayConsumerLockHeld(ctx.Paths);
  if (!relay.ok())
    return errs::New("TANDREL_STORAGE_UNAVAILABLE",
                     "无法检查当前 Relay owner：" + relay.error().Text());
  // held decides whether plugin-side failures are fatal and whether the gateway is restarted.
  const bool held = writer->held || relay->held;

  std::string zudore = findZudoreExecutable();
  std::vector<std::string> disabled, failures;
  // The disables run whenever the program is found, even if no lock is held. Their failures are
  // collected, not returned.
  if (!zudore.empty()) {
    for (const char* name : kPluginNames) {
      auto r =
          ownerCommandRunner()(zudore, zudoreArgs(zudore_profile, {"plugins", "disable", name}));
      if (!r.error) {
        disabled.push_back(name);
      } else {
        failures.push_back(std::string(name) + ": " + compactCommandError(r.output, *r.error));
      }
    }
  }
  // A missing program or a failed disable ends the command only while a lock is held. Otherwise
  // failures become warnings in the result.
  if (held) {
    if (zudore.empty())
      return pluginError("找不到 zudore 命令，无法让正在运行的插件释放 Relay", writer->owner);
    if (!failures.empty()) {
      std::string joined;
      for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
      return pluginError("停用 Zudore Tandrel 插件失败：" + joined, writer->owner);
    }
    // The restart happens only after both disables have succeeded.
    auto r = ownerCommandRunner()(zudore, zudoreArgs(zudore_profile, {"gateway", "restart"}));
    if (r.error)
      return pluginError("Zudore Gateway 重启失败：" + compactCommandError(r.output, *r.error),
                         writer->owner);
  }
  // The wait runs in every case, even when nothing was held at the check above.
  TN_TRY(waitForOwnerRelease(std::chrono::seconds(20), ctx.Paths));

  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("owner", "standalone-daemon");
  out.Set("profile", ctx.Profile);
  out.Set("stoppedProfiles", stringList(stopped));
  out.Set("zudoreExecutable", zudore.empty() ? Value() : Value(zudore));
  out.Set("disabledPlugins", stringList(disabled));
  out.Set("gatewayRestarted", held);
  // This stays false unless the spawn below succeeds.
  out.Set("daemonStarted", false);
  if (!held && !failures.empty()) out.Set("warnings", stringList(failures));
  // There are three outcomes: released when start is false, pending-config when no config exists,
  // and otherwise a spawned daemon.
  if (!start) {
    out.Set("activation", "released");
  } else if (!config::Exists(ctx.Paths)) {
    out.Set("activation", "pending-config");
    out.Set("hint", "运行 `tandrel config init`；配置完成后 daemon 会自动启动");
  } else {
    auto l = daemon::Spawn(ctx, daemon::StartOptions{});
    // A failed spawn is reported as an error even though the ownership hand-over has already
    // finished.
    if (!l.ok())
      return errs::New("TANDREL_UNKNOWN",
                       "CLI owner 已释放，但 standalone daemon 启动失败：" + l.error().Text())
          .WithHint("检查 `tandrel daemon logs`，修复后运行 `tandrel daemon start`");
    out.Set("activation", "active");
    out.Set("daemonStarted", true);
    out.Set("pid", l->PID);
  }
  return out;
}

std::unique_ptr<Command> newOwnerCmd() {
  auto group = Group("owner", "Relay owner 交接");
  auto activate = Leaf("activate <owner>", "停用 Zudore Tandrel 插件并让 standalone CLI 接管 Relay",
                       ExactArgs(1), ownerActivate);
  activate->AddFlag("zudore-profile", FlagType::kString, "",
                    "要停用 Tandrel 插件的 Zudore profile");
  // The no-start flag is inverted into the start argument of activateCLIOwner.
  activate->AddFlag("no-start", FlagType::kBool, "", "只释放 Zudore owner，不启动 CLI daemon");
  group->AddCommand(std::move(activate));
  return group;
}

}  // namespace tn::cli
