/*
 * Builds the auth command group: handlers that store, add, list, remove and select account API
 * keys through the creds layer, rotate the gateway token, and report auth state either locally or
 * by asking the daemon. Each handler returns a Value map with "ok" plus its fields, and keys and
 * tokens appear only after MaskSecret. The handlers that change API keys call the creds operation
 * first and then re-resolve the credential set, so the reported mode and default describe the
 * state after the change. newAuthCmd binds each handler to a leaf with its argument count and
 * flags.
 */
#include "internal/cli/cmd_auth.hpp"

#include <optional>

#include "internal/cli/daemon_steps.hpp"
#include "internal/cli/handler.hpp"
#include "internal/config/config.hpp"
#include "internal/creds/creds.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/text/text.hpp"

namespace tn::cli {

using value::Value;

namespace {

// Inclusive byte bounds that tokenLength enforces on --length.
constexpr long long kMinTokenBytes = 16;
constexpr long long kMaxTokenBytes = 1024;

// One output item per stored key; the key only ever passes through MaskSecret, so list and status
// output never carries it in plain text.
Value entryToItem(const creds::ApiKeyEntry& e) {
  Value item = Value::Map();
  item.Set("label", e.Label);
  item.Set("default", e.Default);
  item.Set("source", e.Source);
  item.Set("masked", creds::MaskSecret(e.Key));
  return item;
}

Value entriesToItems(const creds::CredentialSet& set) {
  Value items = Value::List();
  for (const auto& e : set.Entries) items.Push(entryToItem(e));
  return items;
}

// Null rather than an empty string when the set has no default entry.
Value defaultLabelOrNil(const creds::CredentialSet& set) {
  return set.DefaultEntry ? Value(set.DefaultEntry->Label) : Value();
}

// Null rather than an empty list when there is nothing to report.
Value warningsOrNil(const std::vector<std::string>& warnings) {
  return warnings.empty() ? Value() : Value::StringList(warnings, true);
}

// "-" reads the key from stdin and trims surrounding whitespace, so piped "  abc\n" becomes "abc";
// a literal argument is returned untrimmed. An empty result from either source is rejected before
// any credential store is touched.
errs::Result<std::string> readKeyArg(const std::string& arg) {
  std::string key = arg;
  if (arg == "-") {
    TN_TRY_ASSIGN(std::string in, prompt::ReadStdin());
    key = text::TrimSpaceCopy(in);
  }
  if (key.empty()) return errs::New("TANDREL_INVALID_ARGUMENT", "api-key 不能为空");
  return key;
}

// Adds a "warning" field only when APIKeyShapeWarning returns non-empty text; otherwise the field
// is absent.
void setWarning(Value& out, const std::string& key) {
  std::string w = creds::APIKeyShapeWarning(key);
  if (!w.empty()) out.Set("warning", w);
}

// The mask and shape warning are computed on a trimmed copy, so a literal argument with
// surrounding spaces is reported without them.
errs::Result<Value> authSetAPIKey(clictx::Context&, Command& cmd,
                                  const std::vector<std::string>& args) {
  TN_TRY_ASSIGN(std::string key, readKeyArg(args[0]));
  TN_TRY_ASSIGN(creds::KeyResult r, creds::SetAPIKey(key, flagBool(cmd, "keychain")));
  std::string stored = text::TrimSpaceCopy(key);
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("source", r.Source);
  out.Set("location", r.Location);
  out.Set("label", r.Label);
  out.Set("masked", creds::MaskSecret(stored));
  setWarning(out, stored);
  return out;
}

// --label is checked before anything is read or written. The "default" field is true whenever the
// default after the add carries this label, whether or not --default was given.
errs::Result<Value> authAddAPIKey(clictx::Context&, Command& cmd,
                                  const std::vector<std::string>& args) {
  TN_TRY_ASSIGN(std::string key, readKeyArg(args[0]));
  std::string label = flagStr(cmd, "label");
  if (label.empty()) return errs::New("TANDREL_INVALID_ARGUMENT", "--label 必填");
  // Snapshot taken before the add; migratedLegacyApiKey is true only when the set was in
  // "legacy-file-single" mode before this call.
  creds::CredentialSet before = creds::ResolveAPIKeyEntries();
  TN_TRY_ASSIGN(creds::KeyResult r,
                creds::AddAPIKey(key, label, flagBool(cmd, "default"), flagBool(cmd, "force")));
  creds::CredentialSet after = creds::ResolveAPIKeyEntries();
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("mode", after.Mode);
  out.Set("label", label);
  out.Set("default", after.DefaultEntry && after.DefaultEntry->Label == label);
  out.Set("source", r.Source);
  out.Set("location", r.Location);
  out.Set("masked", creds::MaskSecret(key));
  out.Set("shadowedKeychainPresent", after.ShadowedKeychainPresent);
  out.Set("migratedLegacyApiKey", before.Mode == "legacy-file-single");
  setWarning(out, key);
  return out;
}

errs::Result<Value> authListAPIKeys(clictx::Context&, Command&, const std::vector<std::string>&) {
  creds::CredentialSet set = creds::ResolveAPIKeyEntries();
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("mode", set.Mode);
  out.Set("defaultLabel", defaultLabelOrNil(set));
  out.Set("location", set.Location);
  out.Set("legacyApiKeyPresent", set.LegacyAPIKeyPresent);
  out.Set("shadowedKeychainPresent", set.ShadowedKeychainPresent);
  out.Set("warnings", warningsOrNil(set.Warnings));
  out.Set("items", entriesToItems(set));
  return out;
}

// Removes first, then re-resolves, so defaultLabel and remaining count the entries left;
// newDefault is null when the removal reported no new default.
errs::Result<Value> authRemoveAPIKey(clictx::Context&, Command&,
                                     const std::vector<std::string>& args) {
  TN_TRY_ASSIGN(creds::RemoveResult r, creds::RemoveAPIKey(args[0]));
  creds::CredentialSet set = creds::ResolveAPIKeyEntries();
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("removed", r.Removed);
  out.Set("mode", set.Mode);
  out.Set("defaultLabel", defaultLabelOrNil(set));
  out.Set("newDefault", r.NewDefault.empty() ? Value() : Value(r.NewDefault));
  out.Set("remaining", set.Entries.size());
  return out;
}

// The mode and defaultLabel come from a fresh resolve after the switch, not from the KeyResult.
errs::Result<Value> authSetDefaultAPIKey(clictx::Context&, Command&,
                                         const std::vector<std::string>& args) {
  TN_TRY_ASSIGN(creds::KeyResult r, creds::SetDefaultAPIKey(args[0]));
  creds::CredentialSet set = creds::ResolveAPIKeyEntries();
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("mode", set.Mode);
  out.Set("defaultLabel", defaultLabelOrNil(set));
  out.Set("source", r.Source);
  out.Set("location", r.Location);
  return out;
}

// --length: empty means 32; otherwise a whole number from 16 to 1024 (the
// token is built in memory twice over, so a huge length is refused).
errs::Result<long long> tokenLength(const std::string& text) {
  if (text.empty()) return 32LL;
  auto tooShort = [] { return errs::New("TANDREL_INVALID_ARGUMENT", "--length 至少 16 字节"); };
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return tooShort();
  long long n = 0;
  bool huge = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return tooShort();
    // Once n passes 1024, later digits are only checked, never added, so a long input cannot
    // overflow: "123456" stops at n = 1234 and is refused as too long.
    if (n > kMaxTokenBytes) {
      huge = true;
      continue;
    }
    n = n * 10 + (c - '0');
  }
  // Any negative nonzero value is reported as too short, even "-5000".
  if (neg && n > 0) return tooShort();
  // The minimum check is skipped when huge, so an over-long input gets the too-long message.
  if (!huge && n < kMinTokenBytes) return tooShort();
  if (huge || n > kMaxTokenBytes)
    return errs::New("TANDREL_INVALID_ARGUMENT", "--length 至多 1024 字节");
  return n;
}

// Config must exist and load before --length is parsed, so a missing profile is reported ahead of
// a bad length. The daemon is not restarted here; the lock state only picks the hint.
errs::Result<Value> authTokenRotate(clictx::Context& ctx, Command& cmd,
                                    const std::vector<std::string>&) {
  if (!config::Exists(ctx.Paths)) return config::NotInitialized(ctx.Profile);
  TN_TRY_ASSIGN(config::Config cfg, config::Load(ctx.Paths));
  TN_TRY_ASSIGN(long long length, tokenLength(flagStr(cmd, "length")));
  std::string token = creds::GenerateToken(length);
  TN_TRY_ASSIGN(creds::Resolved stored, creds::WriteGatewayToken(cfg, token));
  bool running = daemonLockState(ctx.Paths).running;
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("masked", creds::MaskSecret(token));
  out.Set("source", stored.Source);
  out.Set("location", stored.Location);
  out.Set("hint", running ? "daemon 在运行：请执行 tandrel daemon restart 使新 token 生效"
                          : "daemon 未运行：下次启动即用新 token");
  return out;
}

// Reads local state only: the active key from ResolveAPIKey, the full entry set, the gateway
// token, and the daemon lock.
errs::Result<Value> authStatus(clictx::Context& ctx, Command&, const std::vector<std::string>&) {
  creds::KeyResult key = creds::ResolveAPIKey();
  creds::CredentialSet set = creds::ResolveAPIKeyEntries();

  std::optional<config::Config> cfg;
  if (config::Exists(ctx.Paths)) {
    // A config that exists but fails to load is treated like a missing one: no error, and the
    // gateway is reported as not present.
    if (auto loaded = config::Load(ctx.Paths); loaded.ok()) cfg = std::move(loaded).value();
  }
  Value gateway = Value::Map();
  if (cfg) {
    creds::Resolved token = creds::ResolveGatewayToken(*cfg);
    gateway.Set("present", !token.Value.empty());
    gateway.Set("source", token.Source);
    gateway.Set("location", token.Location);
    gateway.Set("masked", creds::MaskSecret(token.Value));
  } else {
    gateway.Set("present", false);
  }

  DaemonLockInfo lock = daemonLockState(ctx.Paths);
  Value daemon = Value::Map();
  daemon.Set("running", lock.running);
  // stale means a lock was found whose process is not running; pid is included for any found lock,
  // stale or not.
  daemon.Set("stale", lock.found && !lock.running);
  if (lock.found) daemon.Set("pid", lock.pid);

  // Set-level warnings are copied, then one shape warning per entry is appended with its label,
  // e.g. "api-key[work]：…".
  std::vector<std::string> warnings = set.Warnings;
  for (const auto& e : set.Entries) {
    std::string w = creds::APIKeyShapeWarning(e.Key);
    if (!w.empty()) warnings.push_back("api-key[" + e.Label + "]：" + w);
  }

  Value api_key = Value::Map();
  api_key.Set("present", !key.Key.empty());
  api_key.Set("source", key.Source);
  api_key.Set("location", key.Location);
  api_key.Set("label", key.Label);
  api_key.Set("masked", creds::MaskSecret(key.Key));

  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("profile", ctx.Profile);
  out.Set("mode", set.Mode);
  out.Set("defaultLabel", defaultLabelOrNil(set));
  out.Set("apiKeys", entriesToItems(set));
  out.Set("legacyApiKeyPresent", set.LegacyAPIKeyPresent);
  out.Set("shadowedKeychainPresent", set.ShadowedKeychainPresent);
  out.Set("warnings", warningsOrNil(warnings));
  out.Set("apiKey", std::move(api_key));
  out.Set("gatewayToken", std::move(gateway));
  out.Set("daemon", std::move(daemon));
  return out;
}

// Errors out when the daemon is not running; daemonReachable is always true here because
// requestDaemon succeeded. ok is true only for a 2xx status, and the daemon's body is returned as
// given.
errs::Result<Value> authCheck(clictx::Context& ctx, Command&, const std::vector<std::string>&) {
  TN_TRY(assertDaemonRunning(ctx.Paths));
  TN_TRY_ASSIGN(DaemonAnswer answer, requestDaemon(ctx.Paths, "GET", "/daemon/status"));
  Value out = Value::Map();
  out.Set("ok", answer.status >= 200 && answer.status <= 299);
  out.Set("profile", ctx.Profile);
  out.Set("daemonReachable", true);
  out.Set("status", answer.status);
  out.Set("daemon", std::move(answer.body));
  return out;
}

}  // namespace

// ExactArgs(1) on the key and label leaves is what lets their handlers read args[0] without a size
// check; --length is a string flag so tokenLength can apply its own parsing and messages.
std::unique_ptr<Command> newAuthCmd() {
  auto group = Group("auth", "凭据与鉴权 🟢/🟡");
  auto set = Leaf("set-api-key <key>",
                  "设置/轮换 account 级 default api-key（- 从 stdin 读）🟢",
                  ExactArgs(1), authSetAPIKey);
  set->AddFlag("keychain", FlagType::kBool, "", "写入 OS keychain 而非文件");
  group->AddCommand(std::move(set));

  auto add = Leaf("add-api-key <key>", "新增一条 multi-key api-key（- 从 stdin 读）🟢",
                  ExactArgs(1), authAddAPIKey);
  add->AddFlag("label", FlagType::kString, "", "api-key label（[a-z0-9-]{1,32}）");
  add->AddFlag("default", FlagType::kBool, "", "设为 default key");
  add->AddFlag("force", FlagType::kBool, "", "label 已存在时覆盖");
  group->AddCommand(std::move(add));

  group->AddCommand(Leaf("list-api-keys", "列出 api-key 条目（key 自动遮罩）🟢",
                         NoArgs(), authListAPIKeys));
  group->AddCommand(Leaf("remove-api-key <label>", "删除指定 label 的 api-key 🟢",
                         ExactArgs(1), authRemoveAPIKey));
  group->AddCommand(Leaf("set-default-api-key <label>", "切换 default api-key 🟢", ExactArgs(1),
                         authSetDefaultAPIKey));

  auto rotate =
      Leaf("token-rotate", "生成新 gateway token；daemon 在跑时随后 restart 生效 🟢",
           NoArgs(), authTokenRotate);
  rotate->AddFlag("length", FlagType::kString, "32", "token 字节长度");
  group->AddCommand(std::move(rotate));

  group->AddCommand(Leaf("status", "显示鉴权状态（本地检查，不调 daemon）🟢",
                         NoArgs(), authStatus));
  group->AddCommand(Leaf("check", "端到端鉴权体检（调 daemon /daemon/status）🟡",
                         NoArgs(), authCheck));
  return group;
}

}  // namespace tn::cli
