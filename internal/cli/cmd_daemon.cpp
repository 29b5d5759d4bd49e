/*
 * Builds the daemon command group and the helpers other commands share: turning flags into start
 * and stop options, registering lifecycle and ingress flags, tailing the log file, and getting a
 * client for the running daemon. start and restart both end in startWith, which either runs the
 * daemon in this process or spawns it detached and reports the new lock. restart fills empty
 * options from the previous lock before stopping.
 */
#include "internal/cli/cmd_daemon.hpp"

#include <climits>

#include "internal/cli/cmd_daemon_services.hpp"
#include "internal/cli/cmd_notification.hpp"
#include "internal/cli/handler.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/lock.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/logread/logread.hpp"

namespace tn::cli {

using value::Value;

namespace {

// A decimal integer with an optional sign and nothing else; 0 otherwise.
long long portFromText(const std::string& s) {
  if (s.empty()) return 0;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return 0;
  long long n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Checked before multiplying, so n * 10 + 9 can never exceed LLONG_MAX.
    if (n > (LLONG_MAX - 9) / 10) return 0;
    n = n * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -n : n;
}

// detached is always true because only the spawn path reaches here.
Value startedResult(const daemon::Lock& l) {
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("pid", l.PID);
  v.Set("bind", l.Bind);
  v.Set("port", l.Port);
  v.Set("detached", true);
  return v;
}

// Runs the daemon here (--no-detach) or starts it detached.
errs::Result<Value> startWith(clictx::Context& ctx, const Command& cmd,
                              const daemon::StartOptions& opts) {
  if (flagBool(cmd, "no-detach")) {
    TN_TRY(daemon::RunForeground(ctx, opts));
    return Value();
  }
  TN_TRY_ASSIGN(daemon::Lock l, daemon::Spawn(ctx, opts));
  return startedResult(l);
}

// A running daemon is an error carrying its pid. A stale lock is removed only if it still names
// that pid, then the precheck runs before anything starts.
errs::Result<Value> daemonStart(clictx::Context& ctx, Command& cmd,
                                const std::vector<std::string>&) {
  TN_TRY(config::Require(ctx.Paths));
  auto st = daemon::State(ctx.Paths);
  if (st.running)
    return errs::New("TANDREL_DAEMON_ALREADY_RUNNING",
                     "daemon 已在运行（pid " + std::to_string(st.lock->PID) + "）")
        .WithDetail("pid", st.lock->PID);
  if (st.stale) daemon::RemoveLockIfOwnedBy(st.lock->PID, ctx.Paths);
  daemon::StartOptions opts = startOptsFromCmd(cmd);
  TN_TRY(daemon::PrecheckStart(ctx, opts));
  return startWith(ctx, cmd, opts);
}

errs::Result<Value> daemonStop(clictx::Context& ctx, Command& cmd,
                               const std::vector<std::string>&) {
  return daemon::StopWithOptions(stopOptsFromCmd(cmd), ctx.Paths);
}

// Options come from any lock found, running or stale, and only fill fields the flags left empty or
// 0. Config is required after the stop, so without a config the old daemon is stopped and the
// error returned.
errs::Result<Value> daemonRestart(clictx::Context& ctx, Command& cmd,
                                  const std::vector<std::string>&) {
  auto st = daemon::State(ctx.Paths);
  daemon::StartOptions opts = startOptsFromCmd(cmd);
  if (st.lock) {
    // Where and how loud the old daemon ran carries over; who owns it does not.
    if (opts.Bind.empty()) opts.Bind = st.lock->Bind;
    if (opts.Port == 0) opts.Port = st.lock->Port;
    if (opts.LogLevel.empty()) opts.LogLevel = st.lock->LogLevel;
  }
  if (st.running) TN_TRY(daemon::Stop(ctx.Paths));
  TN_TRY(config::Require(ctx.Paths));
  return startWith(ctx, cmd, opts);
}

errs::Result<Value> daemonRunForeground(clictx::Context& ctx, Command& cmd,
                                        const std::vector<std::string>&) {
  TN_TRY(daemon::RunForeground(ctx, startOptsFromCmd(cmd)));
  return Value();
}

// The level filter runs after the tail, so total can be less than --lines.
errs::Result<Value> daemonLogs(clictx::Context& ctx, Command& cmd,
                               const std::vector<std::string>&) {
  long long n = atoiDefault(flagStr(cmd, "lines"), 100);
  auto lines = tailLines(ctx.Paths.DaemonLog, n);
  std::string level = flagStr(cmd, "level");
  Value out = Value::TypedList();
  if (level.empty()) {
    for (auto& l : lines) out.Push(std::move(l));
  } else {
    std::string tag = "[";
    // ASCII uppercasing: "warn" becomes the tag "[WARN]", matched anywhere in the line.
    for (char c : level) tag += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    tag += "]";
    for (auto& l : lines)
      if (l.find(tag) != std::string::npos) out.Push(std::move(l));
  }
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("file", ctx.Paths.DaemonLog);
  v.Set("total", static_cast<long long>(out.size()));
  v.Set("lines", std::move(out));
  return v;
}

// restart only changes help texts; both variants register the same flags.
void addStartFlags(Command& c, bool restart) {
  c.AddFlag("bind", FlagType::kString, "", restart ? "监听地址" : "监听地址（默认 config.daemon.bind）");
  c.AddFlag("port", FlagType::kString, "", restart ? "监听端口" : "监听端口（默认 config.daemon.port）");
  c.AddFlag("no-detach", FlagType::kBool, "false", restart ? "前台运行" : "前台运行（systemd/launchd 用）");
  c.AddFlag("log-level", FlagType::kString, "", restart ? "日志级别" : "error|warn|info|debug|trace");
  addDaemonLifecycleFlags(c);
  addIngressFlags(c);
}

}  // namespace

std::vector<std::string> tailLines(const std::string& path, long long n) {
  std::vector<std::string> out;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return out;
  auto lines = logread::nonEmptyLines(*data);
  size_t keep = n <= 0 ? 0 : static_cast<size_t>(std::min<long long>(n, LLONG_MAX));
  size_t from = lines.size() > keep ? lines.size() - keep : 0;
  for (size_t i = from; i < lines.size(); ++i) out.emplace_back(lines[i]);
  return out;
}

errs::Result<daemon::Client> daemonProxy(const clictx::Context& ctx) {
  TN_TRY(daemon::AssertRunning(ctx.Paths));
  return daemon::NewClient(ctx.Paths);
}

void addDaemonLifecycleFlags(Command& cmd) {
  cmd.AddFlag("owner", FlagType::kString, "", "生命周期 owner（例如 zudore-plugin）");
  cmd.AddFlag("generation", FlagType::kString, "", "生命周期 generation，用于识别同一批启动的进程");
}

void addIngressFlags(Command& cmd) {
  cmd.AddFlag("ingress", FlagType::kString, "",
              "传输模式 standalone|proxied|direct（默认 config.ingress.mode）");
  cmd.AddFlag("egress-callback-url", FlagType::kString, "", "proxied 模式出站事件回投宿主的 URL");
  cmd.AddFlag("egress-callback-token", FlagType::kString, "", "proxied 模式出站回调的 Bearer token");
}

// Empty strings and a port of 0 stand for options the user did not give.
daemon::StartOptions startOptsFromCmd(const Command& cmd) {
  daemon::StartOptions o;
  o.Port = portFromText(flagStr(cmd, "port"));
  o.Bind = flagStr(cmd, "bind");
  o.LogLevel = flagStr(cmd, "log-level");
  o.Owner = flagStr(cmd, "owner");
  o.Generation = flagStr(cmd, "generation");
  o.Ingress = flagStr(cmd, "ingress");
  o.EgressCallbackURL = flagStr(cmd, "egress-callback-url");
  o.EgressCallbackToken = flagStr(cmd, "egress-callback-token");
  return o;
}

daemon::StopOptions stopOptsFromCmd(const Command& cmd) {
  daemon::StopOptions o;
  o.Owner = flagStr(cmd, "owner");
  o.Generation = flagStr(cmd, "generation");
  o.Wait = flagBool(cmd, "wait");
  return o;
}

std::unique_ptr<Command> newDaemonCmd() {
  auto g = Group("daemon", "守护进程管理 🔵");

  auto start = Leaf("start", "启动 daemon（默认后台 detach）", NoArgs(), daemonStart);
  addStartFlags(*start, false);
  g->AddCommand(std::move(start));

  auto stop = Leaf("stop", "停止 daemon（SIGTERM → 10s → SIGKILL）", NoArgs(), daemonStop);
  stop->AddFlag("owner", FlagType::kString, "", "仅停止 owner 匹配的 daemon");
  stop->AddFlag("generation", FlagType::kString, "", "仅停止 generation 匹配的 daemon");
  stop->AddFlag("wait", FlagType::kBool, "true", "等待 daemon 完全退出");
  g->AddCommand(std::move(stop));

  auto restart = Leaf("restart", "stop + start，保留原启动参数", NoArgs(), daemonRestart);
  addStartFlags(*restart, true);
  g->AddCommand(std::move(restart));

  g->AddCommand(Leaf("reload", "重读凭据并增量刷新 Relay 隧道", NoArgs(), daemonReload));
  g->AddCommand(Leaf("status", "打印 daemon 状态（PID/端口/relay/规则数...）", NoArgs(), daemonStatus));

  auto logs = Leaf("logs", "跟踪 daemon 日志", NoArgs(), daemonLogs);
  logs->AddFlag("follow", FlagType::kBool, "false", "持续 tail", "f");
  logs->AddFlag("lines", FlagType::kString, "100", "初始展示行数");
  logs->AddFlag("level", FlagType::kString, "", "过滤日志级别");
  g->AddCommand(std::move(logs));

  // Gets start's flags except --no-detach, since it always runs in the foreground.
  auto fg = Leaf("run-foreground", "（内部）前台运行 daemon 主循环", NoArgs(), daemonRunForeground);
  fg->AddFlag("bind", FlagType::kString, "", "监听地址");
  fg->AddFlag("port", FlagType::kString, "", "监听端口");
  fg->AddFlag("log-level", FlagType::kString, "", "日志级别");
  addDaemonLifecycleFlags(*fg);
  addIngressFlags(*fg);
  g->AddCommand(std::move(fg));
  return g;
}

}  // namespace tn::cli
