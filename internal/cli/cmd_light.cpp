/*
 * Builds the light and lightrule command groups and their handlers. light send turns its flags
 * into a parameter map: raw segments, a preset, or a rule fetched from the cloud by id or name. It
 * hands that map to lightgw::Send with the profile's light-rules folder, the cloud host and the
 * resolved API key. The hidden +gateway reads a JSON object from stdin and always answers with an
 * ok/status/body envelope instead of an error. Each lightrule handler makes a fresh
 * lightrule::Client through lightruleClient, and client failures become errs errors with the API
 * error's code and message.
 */
#include "internal/cli/cmd_light.hpp"

#include <cerrno>
#include <cctype>
#include <cstdlib>

#include "internal/cli/cmd_daemon_services.hpp"
#include "internal/cli/handler.hpp"
#include "internal/config/config.hpp"
#include "internal/creds/creds.hpp"
#include "internal/light/light.hpp"
#include "internal/lightgw/gateway.hpp"
#include "internal/prompt/prompt.hpp"

namespace tn::cli {

using value::Value;

namespace {

using Args = std::vector<std::string>;

// Declared ahead because lightSend resolves --rule through it before its definition further down.
errs::Result<Value> lightruleFind(clictx::Context& ctx, const std::string& arg);

// A number as a float parser reads it: the whole text, nothing around it.
std::optional<double> parseFloat(const std::string& s) {
  // strtod would silently skip leading whitespace, so it is rejected here; empty text has no
  // number at all.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // errno is cleared so that an ERANGE seen afterwards can only come from this strtod call.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Trailing text rejects the whole value, as does a result strtod reports as out of range. For
  // example, "3x" stops end at 'x' and fails, while "3" passes and gives 3.0.
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

// ---- light ----

errs::Result<Value> lightSendDirect(clictx::Context& ctx, const Value& params) {
  noopLightLogger log;
  // Send receives the profile's light-rules folder, the params map, the cloud host and the API
  // key, all resolved at call time.
  auto out = lightgw::Send(ctx.Paths.LightRules, params, cloudHost(ctx),
                           creds::ResolveAPIKey().Key, &log);
  // Only code and message are carried over; the status in out.err is dropped here, unlike in
  // lightGateway.
  if (out.err) return errs::New(out.err->Code, out.err->Message);
  return light::ToValue(*out.result);
}

// At least one of --segments, --preset and --rule is required. Giving more than one is not
// rejected: all of them go into params, and a rule's segments replace any --segments value.
errs::Result<Value> lightSend(clictx::Context& ctx, Command& cmd, const Args&) {
  std::string segments = flagStr(cmd, "segments");
  std::string preset = flagStr(cmd, "preset");
  std::string rule = flagStr(cmd, "rule");
  if (segments.empty() && preset.empty() && rule.empty())
    return errs::New("TANDREL_INVALID_ARGUMENT", "需要 --segments / --preset / --rule 之一");
  Value params = Value::Map();
  if (!segments.empty()) {
    // When parsing yields no value, the segments key stays unset; a parse error ends the command
    // here.
    TN_TRY_ASSIGN(std::optional<Value> v, parseJSONArg(segments, "--segments"));
    if (v) params.Set("segments", std::move(*v));
  }
  if (!preset.empty()) params.Set("preset", preset);
  bool repeat = flagBool(cmd, "repeat");
  std::string repeat_times = flagStr(cmd, "repeat-times");
  if (!rule.empty()) {
    // A cloud rule; its segments go out as a given list and are checked as one.
    TN_TRY_ASSIGN(Value found, lightruleFind(ctx, rule));
    const Value* segs = found.Find("segments");
    // A rule without a segments field still sets the key, with null as its value.
    params.Set("segments", segs ? *segs : Value());
    // The rule's stored repeat_times is copied only when neither --repeat nor --repeat-times was
    // given, so either flag takes precedence over the rule; a missing stored value becomes null.
    if (!repeat && repeat_times.empty()) {
      const Value* t = found.Find("repeat_times");
      params.Set("repeat_times", t ? *t : Value());
    }
  }
  // An empty --title or --reason is treated as not given.
  if (std::string t = flagStr(cmd, "title"); !t.empty()) params.Set("title", t);
  if (std::string r = flagStr(cmd, "reason"); !r.empty()) params.Set("reason", r);
  if (repeat) params.Set("repeat", true);
  // --repeat-times must be a whole float text, so "2" gives 2.0 while "2x" or " 2" fails with an
  // invalid-argument error.
  if (!repeat_times.empty()) {
    std::optional<double> n = parseFloat(repeat_times);
    if (!n) return errs::New("TANDREL_INVALID_ARGUMENT", "--repeat-times 必须是数字");
    params.Set("repeat_times", *n);
  }
  return lightSendDirect(ctx, params);
}

// Sends one fixed preset as a connectivity check; no flags are read.
errs::Result<Value> lightBlink(clictx::Context& ctx, Command&, const Args&) {
  Value params = Value::Map();
  params.Set("preset", "red-strobe-3");
  return lightSendDirect(ctx, params);
}

// Every gateway outcome, failures included, is wrapped with ok set to true; the real outcome is
// carried by status and body.
Value gatewayAnswer(int status, Value body) {
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("status", status);
  v.Set("body", std::move(body));
  return v;
}

errs::Result<Value> lightGateway(clictx::Context& ctx, Command&, const Args& args) {
  TN_TRY_ASSIGN(std::string input, prompt::ReadStdin());
  Value params = Value::Map();
  // Empty stdin leaves params as an empty map, and JSON null also gives an empty map. Unparsable
  // text, or any JSON that is neither an object nor null, is an error.
  if (!input.empty()) {
    Value v;
    if (!value::Parse(input, &v) || !(v.IsObject() || v.IsNull()))
      return errs::New("TANDREL_INVALID_ARGUMENT", "stdin 参数不是合法 JSON 对象");
    if (v.IsObject()) params = std::move(v);
  }
  // args[0] exists because the command is registered with ExactArgs(1).
  const std::string& method = args[0];
  // light.send goes through the sender; every other method name is passed to lightgw::Rules with
  // the same params.
  if (method == "light.send") {
    noopLightLogger log;
    auto out = lightgw::Send(ctx.Paths.LightRules, params, cloudHost(ctx),
                             creds::ResolveAPIKey().Key, &log);
    // A send failure whose status is 0 is answered with 400, and the failure envelope becomes the
    // body.
    if (out.err)
      return gatewayAnswer(out.err->Status ? out.err->Status : 400,
                           lightgw::FailureEnvelope(*out.err));
    return gatewayAnswer(200, light::ToValue(*out.result));
  }
  auto out = lightgw::Rules(ctx.Paths.LightRules, method, params);
  // A rule-method failure with status 404 keeps it. Any other failure is answered with status 200
  // and the failure envelope as body.
  if (out.err)
    return gatewayAnswer(out.err->Status == 404 ? 404 : 200, lightgw::FailureEnvelope(*out.err));
  return gatewayAnswer(200, lightgw::SuccessEnvelope(std::move(*out.result)));
}

// ---- lightrule ----

errs::Error lightruleErr(const lightrule::APIError& e) { return errs::New(e.Code, e.Message); }

// Kept behind a unique_ptr so that the address of log, which lightruleClient stores in
// client.Logger, stays fixed for the client's whole life.
struct ruleClient {
  noopLightLogger log;
  lightrule::Client client;
};

// The logger lives beside the client that points at it.
std::unique_ptr<ruleClient> lightruleClient(clictx::Context& ctx) {
  auto c = std::make_unique<ruleClient>();
  c->client.APIKey = creds::ResolveAPIKey().Key;
  c->client.Host = cloudHost(ctx);
  c->client.Logger = &c->log;
  return c;
}

// A non-object answer is replaced by an empty map, so the result is at least {"ok":true}; an
// object keeps its fields and gains ok.
Value withOK(Value v) {
  if (!v.IsObject()) v = Value::Map();
  v.Set("ok", true);
  return v;
}

// Fetches the whole rule list and returns the first rule whose string id or string name equals arg
// exactly. If one rule's id and another rule's name both match, list order decides which is
// returned.
errs::Result<Value> lightruleFind(clictx::Context& ctx, const std::string& arg) {
  auto c = lightruleClient(ctx);
  auto rules = c->client.List();
  if (!rules.ok()) return lightruleErr(rules.error());
  for (const Value& r : rules->items()) {
    const Value* id = r.Find("id");
    const Value* name = r.Find("name");
    if ((id && id->IsString() && id->AsString() == arg) ||
        (name && name->IsString() && name->AsString() == arg))
      return r;
  }
  return errs::New("TANDREL_NOT_FOUND", "灯效规则不存在：" + arg);
}

// The client's list is passed through unchanged under rules.
errs::Result<Value> lightruleList(clictx::Context& ctx, Command&, const Args&) {
  auto c = lightruleClient(ctx);
  auto rules = c->client.List();
  if (!rules.ok()) return lightruleErr(rules.error());
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("rules", std::move(*rules));
  return v;
}

errs::Result<Value> lightruleShow(clictx::Context& ctx, Command&, const Args& args) {
  TN_TRY_ASSIGN(Value rule, lightruleFind(ctx, args[0]));
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("rule", std::move(rule));
  return v;
}

// An empty --intent is rejected before any client is built; the intent text is sent to Create as
// given.
errs::Result<Value> lightruleCreate(clictx::Context& ctx, Command& cmd, const Args&) {
  std::string intent = flagStr(cmd, "intent");
  if (intent.empty())
    return errs::New("TANDREL_INVALID_ARGUMENT", "需要 --intent（自然语言规则，云端 Agent 编译）");
  auto c = lightruleClient(ctx);
  auto r = c->client.Create(intent);
  if (!r.ok()) return lightruleErr(r.error());
  return withOK(std::move(*r));
}

// Builds the update body from flags. --intent excludes every other field, and at least one field
// is required.
errs::Result<Value> buildRulePatch(const Command& cmd) {
  Value fields = Value::Map();
  if (std::string t = flagStr(cmd, "title"); !t.empty()) fields.Set("title", t);
  if (std::string d = flagStr(cmd, "description"); !d.empty()) fields.Set("description", d);
  if (std::string s = flagStr(cmd, "segments"); !s.empty()) {
    TN_TRY_ASSIGN(std::optional<Value> parsed, parseJSONArg(s, "--segments"));
    // Segments are validated locally before anything is sent; a parse that yields no value is
    // validated as null. Only the validated segments go into the patch.
    light::Validation v = light::ValidateSegments(parsed ? *parsed : Value());
    if (!v.ok) {
      // All validation errors are serialized as one JSON list and carried in the error message.
      Value list = Value::List();
      for (const auto& e : v.errors) list.Push(light::ToValue(e));
      return errs::New("VALIDATION_FAILED", value::Write(list));
    }
    fields.Set("segments", std::move(v.segments));
  }
  bool repeat = flagBool(cmd, "repeat");
  std::string times_text = flagStr(cmd, "repeat-times");
  // --repeat alone calls NormalizeRepeatTimes(true, nullopt), and --repeat-times alone calls it
  // with (nullopt, n). With both flags both values are passed, and the normalizer decides.
  if (repeat || !times_text.empty()) {
    std::optional<double> times;
    if (!times_text.empty()) {
      times = parseFloat(times_text);
      if (!times) return errs::New("TANDREL_INVALID_ARGUMENT", "--repeat-times 必须是数字");
    }
    auto count = light::NormalizeRepeatTimes(repeat ? std::optional<bool>(true) : std::nullopt,
                                             times);
    if (!count.ok()) return errs::New("VALIDATION_FAILED", count.error().Text());
    // The normalized count must also pass AssertAncsRepeatTimes before it is put in the patch.
    if (auto ancs = light::AssertAncsRepeatTimes(*count); !ancs.ok())
      return errs::New("VALIDATION_FAILED", ancs.error().Text());
    fields.Set("repeat_times", *count);
  }
  if (std::string intent = flagStr(cmd, "intent"); !intent.empty()) {
    // Checked after the other fields are collected, so --intent together with any of them fails.
    // --repeat alone counts too, because it sets repeat_times.
    if (fields.size() > 0)
      return errs::New("TANDREL_INVALID_ARGUMENT",
                       "--intent 不能与 --title/--description/--segments/--repeat-times 混用");
    // The intent is sent under the ruleText key.
    fields.Set("ruleText", intent);
  }
  if (fields.size() == 0) return errs::New("TANDREL_INVALID_ARGUMENT", "至少提供一个更新字段");
  return fields;
}

errs::Result<Value> lightruleUpdate(clictx::Context& ctx, Command& cmd, const Args& args) {
  TN_TRY_ASSIGN(Value fields, buildRulePatch(cmd));
  auto c = lightruleClient(ctx);
  auto r = c->client.Update(args[0], fields);
  if (!r.ok()) return lightruleErr(r.error());
  return withOK(std::move(*r));
}

// Without --yes the user is asked, with no as the default. A refusal returns
// TANDREL_CONFIRMATION_REQUIRED and no request is made.
errs::Result<Value> lightruleDelete(clictx::Context& ctx, Command& cmd, const Args& args) {
  const std::string& id = args[0];
  if (!flagBool(cmd, "yes")) {
    TN_TRY_ASSIGN(bool yes, prompt::Confirm("确认删除规则 `" + id + "`？", false));
    if (!yes) return errs::New("TANDREL_CONFIRMATION_REQUIRED", "已取消");
  }
  auto c = lightruleClient(ctx);
  auto r = c->client.Delete(id);
  if (!r.ok()) return lightruleErr(r.error());
  // deleted: true is added on top of whatever object the client returned.
  Value v = withOK(std::move(*r));
  v.Set("deleted", true);
  return v;
}

// Uses the same Update call as lightruleUpdate, with a patch holding only enabled.
errs::Result<Value> lightruleSetEnabled(clictx::Context& ctx, const std::string& id, bool on) {
  Value fields = Value::Map();
  fields.Set("enabled", on);
  auto c = lightruleClient(ctx);
  auto r = c->client.Update(id, fields);
  if (!r.ok()) return lightruleErr(r.error());
  return withOK(std::move(*r));
}

// Makes one List call, then one Update per rule with the same enabled patch. A failed update is
// recorded as ok false in that rule's entry and the loop goes on, so the overall ok stays true.
errs::Result<Value> lightruleToggleAll(clictx::Context& ctx, bool on) {
  auto c = lightruleClient(ctx);
  auto rules = c->client.List();
  if (!rules.ok()) return lightruleErr(rules.error());
  Value fields = Value::Map();
  fields.Set("enabled", on);
  Value results = Value::List();
  for (const Value& r : rules->items()) {
    std::string id = r.Find("id")->AsString();
    Value entry = Value::Map();
    entry.Set("id", id);
    entry.Set("name", *r.Find("name"));
    entry.Set("ok", c->client.Update(id, fields).ok());
    results.Push(std::move(entry));
  }
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("enabled", on);
  // count is the number of listed rules, not the number of successful updates.
  v.Set("count", static_cast<long long>(rules->size()));
  v.Set("results", std::move(results));
  return v;
}

}  // namespace

// Reads the configuration from disk on each call; nothing is cached between calls.
std::string cloudHost(clictx::Context& ctx) {
  auto cfg = config::Load(ctx.Paths);
  return config::ResolveCloudHost(cfg.ok() ? *cfg : config::Config{});
}

// Flag defaults are empty strings, so each handler treats an empty value as not given.
std::unique_ptr<Command> newLightCmd() {
  auto g = Group("light", "灯效硬件控制（云端下发）");
  auto send = Leaf("send", "发送灯效指令到硬件（--segments / --preset / --rule 三选一）", NoArgs(),
                   lightSend);
  send->AddFlag("segments", FlagType::kString, "", "灯效参数 JSON（原始段）");
  send->AddFlag("preset", FlagType::kString, "", "内置预设 id（如 red-steady / red-strobe-3）");
  send->AddFlag("rule", FlagType::kString, "", "已保存的 lightrule 名");
  send->AddFlag("title", FlagType::kString, "", "推送标题（可选；未传时根据 reason 或灯效生成）");
  send->AddFlag("reason", FlagType::kString, "", "亮灯原因/通知正文（可选）");
  send->AddFlag("repeat", FlagType::kBool, "false", "无限循环播放（覆盖来源默认值）");
  send->AddFlag("repeat-times", FlagType::kString, "",
                "整条组合重复次数（0=无限，覆盖来源默认值）");
  g->AddCommand(std::move(send));
  g->AddCommand(Leaf("+blink", "灯效连通性测试（red-strobe-3）", NoArgs(), lightBlink));
  // Hidden from help; it takes the method name as its single argument and reads the params from
  // stdin.
  auto gw = Leaf("+gateway <method>", "", ExactArgs(1), lightGateway);
  gw->hidden = true;
  g->AddCommand(std::move(gw));
  return g;
}

std::unique_ptr<Command> newLightruleCmd() {
  auto g = Group("lightrule", "灯效规则管理（云端）");
  g->AddCommand(Leaf("list", "列出云端所有规则及状态", NoArgs(), lightruleList));
  g->AddCommand(Leaf("show <id>", "查看单条规则详情", ExactArgs(1), lightruleShow));
  auto create = Leaf("create", "创建规则（--intent 自然语言，云端 Agent 编译）", NoArgs(),
                     lightruleCreate);
  create->AddFlag("intent", FlagType::kString, "", "自然语言规则，例如“老板发微信时红灯快闪”");
  g->AddCommand(std::move(create));
  auto update = Leaf(
      "update <id>",
      "更新规则（--intent 重编译，或 --title/--description/--segments/--repeat-times 局部更新）",
      ExactArgs(1), lightruleUpdate);
  update->AddFlag("intent", FlagType::kString, "",
                  "新的自然语言规则，传入后由云端 Agent 重编译（不能与其他字段混用）");
  update->AddFlag("title", FlagType::kString, "", "新的展示名/短标题");
  update->AddFlag("description", FlagType::kString, "", "新的触发条件描述");
  update->AddFlag("segments", FlagType::kString, "", "新的灯效段序列 JSON");
  update->AddFlag("repeat", FlagType::kBool, "false", "无限循环播放");
  update->AddFlag("repeat-times", FlagType::kString, "", "重复次数（0=无限，1=一轮）");
  g->AddCommand(std::move(update));
  auto del = Leaf("delete <id>", "删除规则（--yes）", ExactArgs(1), lightruleDelete);
  del->AddFlag("yes", FlagType::kBool, "false", "跳过确认");
  g->AddCommand(std::move(del));
  // enable and disable share lightruleSetEnabled and differ only in the value written to enabled.
  g->AddCommand(Leaf("enable <id>", "启用单条规则", ExactArgs(1),
                     [](clictx::Context& ctx, Command&, const Args& a) {
                       return lightruleSetEnabled(ctx, a[0], true);
                     }));
  g->AddCommand(Leaf("disable <id>", "停用单条规则", ExactArgs(1),
                     [](clictx::Context& ctx, Command&, const Args& a) {
                       return lightruleSetEnabled(ctx, a[0], false);
                     }));
  // +on and +off act on every rule the List call returns.
  g->AddCommand(Leaf("+on", "启用所有规则", NoArgs(),
                     [](clictx::Context& ctx, Command&, const Args&) {
                       return lightruleToggleAll(ctx, true);
                     }));
  g->AddCommand(Leaf("+off", "停用所有规则（保留定义）", NoArgs(),
                     [](clictx::Context& ctx, Command&, const Args&) {
                       return lightruleToggleAll(ctx, false);
                     }));
  return g;
}

}  // namespace tn::cli
