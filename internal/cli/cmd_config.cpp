/*
 * Builds the config command group and the init path it shares. initCore either imports a JSON
 * document (when non-interactive or without a TTY) or runs the wizard, then writes config.json,
 * then the gateway token, and can start the daemon. show masks secrets unless the user confirms on
 * a TTY. set and unset load the merged map, edit one dotted path, and save the raw document; set
 * first proves the edited document still overlays onto a default Config.
 */
#include "internal/cli/cmd_config.hpp"

#include <cmath>
#include <cstdio>

#include "internal/cli/daemon_steps.hpp"
#include "internal/cli/handler.hpp"
#include "internal/config/config.hpp"
#include "internal/creds/creds.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/prompt/prompt.hpp"

namespace tn::cli {

using value::Value;

namespace {

// A one-element list holding the config path, attached to errors as checkedPaths.
Value checkedPaths(const std::string& path) {
  Value list = Value::List();
  list.Push(path);
  return list;
}

// "-" reads stdin; a file read failure is replaced by an invalid-argument error naming the source.
errs::Result<std::string> readConfigImport(const std::string& source) {
  if (source == "-") return prompt::ReadStdin();
  auto data = fsutil::ReadFile(source);
  if (!data.ok()) return errs::New("TANDREL_INVALID_ARGUMENT", "无法读取配置文件：" + source);
  return std::move(data).value();
}

// Never fails: precheck and spawn errors are returned as an "error" field with started false, so
// init still succeeds after the files are written. A daemon already running counts as started,
// with alreadyRunning set.
Value startDaemonForInit(const clictx::Context& ctx) {
  Value out = Value::Map();
  DaemonLockInfo state = daemonLockState(ctx.Paths);
  if (state.running) {
    out.Set("started", true);
    out.Set("alreadyRunning", true);
    out.Set("pid", state.pid);
    return out;
  }
  out.Set("started", false);
  if (auto pre = precheckDaemonStart(ctx.Paths); !pre.ok()) {
    out.Set("error", pre.error().Text());
    return out;
  }
  auto lock = spawnDaemon(ctx);
  if (!lock.ok()) {
    out.Set("error", lock.error().Text());
    return out;
  }
  out.Set("started", true);
  out.Set("pid", lock->pid);
  return out;
}

// Chooses among four hints from whether an api-key is stored and whether the daemon ended up
// started.
std::string initHint(bool api_key, bool started) {
  std::string prefix = creds::APIKeyPrefix();
  if (api_key && started)
    return "已就绪：daemon 已启动；手机 App 绑定同一账号即可收发（Relay 隧道 Phase 3 接入）";
  if (api_key) return "配置已就绪：运行 tn daemon start 启动 daemon";
  if (started)
    return "daemon 已启动，但尚未设置 api-key：运行 tn auth set-api-key <" + prefix +
           "…> 后 tn daemon restart";
  return "配置已就绪：运行 tn auth set-api-key <" + prefix + "…> 设置 api-key，再 tn daemon start";
}

// The wizard's questions: the account key when none is stored, and the
// optional webhook evaluator.
errs::Result<void> runWizard(const clictx::Context& ctx, config::Config* cfg) {
  creds::KeyResult existing = creds::ResolveAPIKey();
  if (!existing.Key.empty()) {
    std::fprintf(stderr, "已检测到 Relay api-key（来源 %s），跳过设置\n", existing.Source.c_str());
  } else {
    TN_TRY_ASSIGN(std::string key, prompt::Ask("Relay api-key（" + creds::APIKeyPrefix() +
                                                   "… ，留空可稍后 tn auth set-api-key 设置）",
                                               ""));
    if (!key.empty()) TN_TRY(creds::SetAPIKey(key, false));
  }
  TN_TRY_ASSIGN(bool evaluator, prompt::Confirm("启用灯效 webhook 评估器？", false));
  if (evaluator) {
    auto section = config::DefaultEvaluator(ctx.Paths.Credentials);
    TN_TRY_ASSIGN(section.WebhookURL, prompt::Ask("评估器 webhook URL", ""));
    cfg->LightRules.Evaluator = std::move(section);
  }
  return errs::Ok();
}

errs::Result<Value> configInit(clictx::Context& ctx, Command& cmd,
                               const std::vector<std::string>&) {
  return initCore(ctx, flagBool(cmd, "force"), flagBool(cmd, "non-interactive"),
                  flagStr(cmd, "from-file"), flagBool(cmd, "no-start"));
}

// Secrets are masked by default; plain output needs --show-secrets, a TTY and an explicit yes, and
// a declined prompt returns TANDREL_CONFIRMATION_REQUIRED.
errs::Result<Value> configShow(clictx::Context& ctx, Command& cmd,
                               const std::vector<std::string>&) {
  if (!config::Exists(ctx.Paths))
    return config::NotInitialized(ctx.Profile)
        .WithDetail("checkedPaths", checkedPaths(ctx.Paths.Config));
  TN_TRY_ASSIGN(config::Config cfg, config::Load(ctx.Paths));
  if (!flagBool(cmd, "show-secrets")) return config::Mask(config::ToMap(cfg));
  if (!prompt::IsInteractive())
    return errs::New("TANDREL_NOT_INTERACTIVE", "--show-secrets 需要在 TTY 中运行");
  TN_TRY_ASSIGN(bool yes, prompt::Confirm("确认明文输出敏感字段？", false));
  if (!yes) return errs::New("TANDREL_CONFIRMATION_REQUIRED", "已取消");
  return config::ToMap(cfg);
}

// A numeric member holds an integer: a fraction, an exponent beyond the
// integer range, inf or nan would leave a document that no load can read.
bool isStorableNumber(const Value& v) {
  if (v.IsNull()) return true;
  double d = v.AsDouble();
  return std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
         d < 9223372036854775808.0;
}

// version is refused outright. The text is coerced by key, numeric keys must hold storable
// integers, and the document is saved only after the type check passes.
errs::Result<Value> configSet(clictx::Context& ctx, Command&,
                              const std::vector<std::string>& args) {
  const std::string& key = args[0];
  const std::string& text = args[1];
  if (key == "version") return errs::New("TANDREL_INVALID_ARGUMENT", "version 字段不可修改");
  TN_TRY_ASSIGN(Value doc, config::LoadMergedMap(ctx.Paths));
  TN_TRY_ASSIGN(Value v, config::CoerceValue(key, text));
  if (config::IsNumericKey(key) && !isStorableNumber(v))
    return errs::Newf("TANDREL_INVALID_ARGUMENT", "%s 需要整数，收到：%s", key, text);
  config::SetByPath(doc, key, std::move(v));
  // A throwaway default config; only Overlay's success matters, its values are discarded.
  config::Config check = config::Default(ctx.Paths.Credentials);
  // The value is not echoed: the key may sit where a secret goes.
  if (!config::Overlay(doc, &check))
    return errs::Newf("TANDREL_INVALID_ARGUMENT", "%s 与配置项类型不符，未写入", key);
  TN_TRY(config::SaveRaw(ctx.Paths, doc));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("key", key);
  // The echoed value is read from a masked copy, so a secret set here comes back masked; it is
  // null when the path is absent from that copy.
  Value masked = config::Mask(doc);
  const Value* now = config::GetByPath(masked, key);
  out.Set("value", now ? *now : Value());
  return out;
}

// A missing key is not an error: it returns removed false and writes nothing.
errs::Result<Value> configUnset(clictx::Context& ctx, Command&,
                                const std::vector<std::string>& args) {
  const std::string& key = args[0];
  TN_TRY_ASSIGN(Value doc, config::LoadMergedMap(ctx.Paths));
  bool removed = config::UnsetByPath(doc, key);
  if (removed) TN_TRY(config::SaveRaw(ctx.Paths, doc));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("key", key);
  out.Set("removed", removed);
  return out;
}

}  // namespace

void addInitFlags(Command& c) {
  c.AddFlag("non-interactive", FlagType::kBool, "", "跳过向导（配合 --from-file）");
  c.AddFlag("from-file", FlagType::kString, "", "从 JSON 文件导入配置（- 为 stdin）");
  c.AddFlag("force", FlagType::kBool, "", "已存在 config 时覆盖");
  c.AddFlag("no-start", FlagType::kBool, "", "只生成配置，不自动启动 daemon");
}

// An existing profile needs force. Without a TTY, or with non_interactive, an import source is
// required; the parsed document is overlaid onto defaults.
errs::Result<Value> initCore(const clictx::Context& ctx, bool force, bool non_interactive,
                             const std::string& import_source, bool no_start) {
  const paths::Paths& p = ctx.Paths;
  if (config::Exists(p) && !force)
    return errs::New("TANDREL_ALREADY_EXISTS", "profile `" + ctx.Profile + "` 已初始化")
        .WithHint("加 --force 覆盖，或换一个 --profile")
        .WithDetail("checkedPaths", checkedPaths(p.Config));
  config::Config cfg = config::Default(p.Credentials);
  if (non_interactive || !prompt::IsInteractive()) {
    if (import_source.empty())
      return errs::New("TANDREL_NOT_INTERACTIVE",
                       "非交互模式必须提供 --from-file <config.json>（- 为 stdin）");
    TN_TRY_ASSIGN(std::string data, readConfigImport(import_source));
    Value doc;
    if (!value::Parse(data, &doc) || !config::Overlay(doc, &cfg))
      return errs::New("TANDREL_INVALID_ARGUMENT", "无法解析配置文件：" + import_source);
    // Set after the overlay, so an imported document cannot choose another version.
    cfg.Version = 1;
  } else {
    TN_TRY(runWizard(ctx, &cfg));
  }
  std::string token = creds::GenerateToken(32);
  // A reference that cannot take the token must not leave a half-made profile.
  TN_TRY(creds::CheckWritableRef(cfg.Auth.TokenRef));
  // config.json is saved before the token is written; a failure in between returns early with the
  // config already on disk.
  TN_TRY(fsutil::EnsureDir(p.Dir, 0700));
  TN_TRY(config::Save(p, cfg));
  TN_TRY(creds::WriteRef(cfg.Auth.TokenRef, token));
  // Resolved after the wizard, so a key entered there counts.
  bool api_key = !creds::ResolveAPIKey().Key.empty();

  Value daemon = Value::Map();
  if (no_start) {
    daemon.Set("started", false);
  } else {
    daemon = startDaemonForInit(ctx);
  }
  // Both branches store a bool "started"; the IsBool check keeps any other shape from reading as
  // started.
  const Value* started_v = daemon.Find("started");
  bool started = started_v && started_v->IsBool() && started_v->AsBool();

  Value relay = Value::Map();
  relay.Set("url", cfg.Relay.URL);
  relay.Set("enabled", cfg.Relay.Enabled);
  relay.Set("apiKeyPresent", api_key);

  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("profile", ctx.Profile);
  out.Set("daemon", std::move(daemon));
  out.Set("relay", std::move(relay));
  out.Set("gatewayToken", creds::MaskSecret(token));
  out.Set("configPath", p.Config);
  out.Set("hint", initHint(api_key, started));
  return out;
}

std::unique_ptr<Command> newConfigCmd() {
  auto group = Group("config", "配置管理 🟢");
  auto init = Leaf("init", "交互式首次向导，生成 config + gateway token 并启动 daemon", NoArgs(),
                   configInit);
  addInitFlags(*init);
  group->AddCommand(std::move(init));
  auto show = Leaf("show", "显示当前 profile 配置（敏感字段遮罩）", NoArgs(), configShow);
  show->AddFlag("show-secrets", FlagType::kBool, "", "输出敏感字段明文（需 TTY）");
  group->AddCommand(std::move(show));
  group->AddCommand(
      Leaf("set <key> <value>", "设置单个配置项（点号路径）", ExactArgs(2), configSet));
  group->AddCommand(Leaf("unset <key>", "删除单个配置项", ExactArgs(1), configUnset));
  return group;
}

}  // namespace tn::cli
