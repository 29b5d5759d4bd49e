/*
 * Runs the doctor self-check. doctorChecks goes through a fixed sequence of checks (runtime, root
 * directory, profile config, API key, keychain and daemon lock, plus the gateway token when the
 * config loaded) and turns each into a check row. doctorReport counts the fail and warn rows into
 * a summary and sets ok only when nothing failed. Only the root-directory check can change
 * anything on disk, and only when --fix is given.
 */
#include "internal/cli/cmd_doctor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "internal/cli/handler.hpp"
#include "internal/config/config.hpp"
#include "internal/creds/creds.hpp"
#include "internal/daemon/lock.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/keychain/keychain.hpp"
#include "internal/paths/paths.hpp"
#include "internal/version/version.hpp"

namespace tn::cli {

using value::Value;

namespace {

#if defined(__APPLE__)
// OS and arch come from compile-time macros, so they name the build target, whatever host the
// binary later runs on.
constexpr const char* kBuildOS = "darwin";
#elif defined(__linux__)
constexpr const char* kBuildOS = "linux";
#else
constexpr const char* kBuildOS = "unknown";
#endif

#if defined(__aarch64__)
constexpr const char* kBuildArch = "arm64";
#elif defined(__x86_64__)
constexpr const char* kBuildArch = "amd64";
#else
constexpr const char* kBuildArch = "unknown";
#endif

constexpr const char* kProbeName = ".tn-doctor-probe";

// Writes and removes a one-byte file; a link in its place is never followed.
bool probeWritable(const std::string& dir) {
  std::string probe = paths::Join(dir, kProbeName);
  // O_NOFOLLOW makes open fail if the probe name is a symlink; O_TRUNC reuses a probe left behind
  // by an earlier run.
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fsutil::WriteAll(fd, "x");
  // close runs even after a failed write, and a failing close also marks the directory as not
  // writable.
  ok = close(fd) == 0 && ok;
  (void)unlink(probe.c_str());
  return ok;
}

check runtimeCheck() {
  return {"runtime", "ok",
          std::string("原生二进制 ") + version::kVersion + "（" + kBuildOS + "/" + kBuildArch +
              "，无 Node 依赖）"};
}

errs::Result<Value> doctor(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  return doctorReport(ctx.Profile, doctorChecks(ctx, flagBool(cmd, "fix")));
}

}  // namespace

check checkDir(const std::string& name, const std::string& dir, bool fix) {
  struct stat st;
  // Any stat failure counts as missing. With --fix the directory is created with mode 0700 and
  // reported ok without a writability probe.
  if (stat(dir.c_str(), &st) != 0) {
    if (fix && fsutil::EnsureDir(dir, 0700).ok()) return {name, "ok", "已创建 " + dir};
    return {name, "warn", "目录不存在：" + dir + "（--fix 可创建）"};
  }
  if (!probeWritable(dir)) return {name, "fail", "目录不可读写：" + dir};
  // The directory is stat-ed again after the probe to read its current mode.
  if (stat(dir.c_str(), &st) != 0) return {name, "fail", "无法 stat：" + dir};
  char octal[8];
  // Eight bytes hold at most "777" plus the terminator; mode 0755 prints as "755".
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(st.st_mode & 0777));
  // Any group or other bit gives warn, so 0750 warns and 0700 is ok.
  if (st.st_mode & 077) return {name, "warn", dir + "（mode " + octal + "，建议收紧到 700）"};
  return {name, "ok", dir + "（mode " + octal + ")"};
}

std::vector<check> doctorChecks(const clictx::Context& ctx, bool fix) {
  std::vector<check> checks;
  checks.push_back(runtimeCheck());
  checks.push_back(checkDir("root-dir", paths::RootDir(), fix));

  std::optional<config::Config> cfg;
  if (!config::Exists(ctx.Paths)) {
    checks.push_back({"profile-config", "warn",
                      "profile `" + ctx.Profile + "` 未初始化（tandrel config init）"});
  } else if (auto loaded = config::Load(ctx.Paths); !loaded.ok()) {
    checks.push_back({"profile-config", "fail", loaded.error().Message()});
  } else {
    cfg = std::move(loaded).value();
    checks.push_back({"profile-config", "ok", ctx.Paths.Config + " 可解析"});
  }

  auto key = creds::ResolveAPIKey();
  if (!key.Key.empty()) {
    checks.push_back({"api-key", "ok", "来源 " + key.Source});
  } else {
    checks.push_back({"api-key", "warn", "未配置（tandrel auth set-api-key）"});
  }

  if (cfg) {
    auto token = creds::ResolveGatewayToken(*cfg);
    if (!token.Value.empty()) {
      checks.push_back({"gateway-token", "ok", "来源 " + token.Source});
    } else {
      checks.push_back({"gateway-token", "warn", "未设置（tandrel auth token-rotate）"});
    }
  }

  if (keychain::Available()) {
    checks.push_back({"keychain", "ok", "可用"});
  } else {
    checks.push_back({"keychain", "skip", "当前平台无可用 keychain，凭据将落文件"});
  }

  auto st = daemon::State(ctx.Paths);
  if (st.running) {
    // st.lock is read only on this branch, where running is true.
    checks.push_back({"daemon", "ok", "运行中（pid " + std::to_string(st.lock->PID) + "）"});
  } else if (st.stale) {
    checks.push_back({"daemon", "warn", "锁文件存在但进程已死（陈旧锁）"});
  } else {
    checks.push_back({"daemon", "skip", "未运行"});
  }
  return checks;
}

Value doctorReport(const std::string& profile, const std::vector<check>& checks) {
  long long failed = 0, warned = 0;
  Value list = Value::TypedList();
  for (const auto& c : checks) {
    // ok and skip rows only add to total.
    if (c.Status == "fail") ++failed;
    if (c.Status == "warn") ++warned;
    Value row = Value::Record();
    row.Set("name", c.Name);
    row.Set("status", c.Status);
    row.Set("detail", c.Detail);
    list.Push(std::move(row));
  }
  Value summary = Value::Map();
  summary.Set("total", static_cast<long long>(checks.size()));
  summary.Set("failed", failed);
  summary.Set("warned", warned);
  Value out = Value::Map();
  // Warnings alone never make ok false.
  out.Set("ok", failed == 0);
  out.Set("profile", profile);
  out.Set("summary", std::move(summary));
  out.Set("checks", std::move(list));
  out.Set("note", "网络类自检（relay / OSS 可达性）请用 tandrel gateway test / tunnel +test");
  return out;
}

std::unique_ptr<Command> newDoctorCmd() {
  auto cmd = Leaf("doctor", "本地环境自检：运行时/目录/keychain/config/daemon 🟢",
                  NoArgs(), doctor);
  cmd->AddFlag("json", FlagType::kBool, "", "JSON 输出（给脚本用）");
  cmd->AddFlag("fix", FlagType::kBool, "", "自动修复可修复的问题");
  return cmd;
}

}  // namespace tn::cli
