/*
 * Implements the CLI commands that act on the running daemon through its HTTP API: tunnel,
 * monitor, gateway test, the raw api command, and the daemon reload and status handlers. Most
 * handlers get a client from daemonProxy, build a path and an optional JSON body, and call send.
 * send turns a transport failure into an error but keeps any HTTP status. answerOf then keeps only
 * the decoded body, while gatewayTest and apiRaw keep the status and set ok from it. The exported
 * escaping, JSON-flag and header helpers check user input before anything is sent, and the new*Cmd
 * builders wire each handler to its flags and argument count.
 */
#include "internal/cli/cmd_daemon_services.hpp"

#include <chrono>
#include <ctime>

#include "internal/cli/cmd_daemon.hpp"
#include "internal/cli/handler.hpp"
#include "internal/daemon/client.hpp"
#include "internal/daemon/lock.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/text/text.hpp"

namespace tn::cli {

using value::Value;

namespace {

using Args = std::vector<std::string>;

// The decoded answer, whatever the status; a client error ends the command.
errs::Result<daemon::ClientResult> send(const daemon::Client& c, const std::string& method,
                                        const std::string& path, const Value* body = nullptr,
                                        const daemon::Client::Headers* headers = nullptr) {
  // Only a client-side failure in r.err becomes the Result's error; a 4xx or 5xx answer still
  // comes back as a value, so any caller that cares must check r.status itself.
  daemon::ClientResult r = c.Request(method, path, body, headers);
  if (r.err) return *r.err;
  return r;
}

// The HTTP status is dropped here: a 404 or 500 body is returned as if it succeeded, and an answer
// with no decoded value becomes a default-constructed Value.
errs::Result<Value> answerOf(const daemon::Client& c, const std::string& method,
                             const std::string& path, const Value* body = nullptr) {
  TN_TRY_ASSIGN(daemon::ClientResult r, send(c, method, path, body));
  return r.value ? std::move(*r.value) : Value();
}

// Both ends are inclusive: 200 and 299 count as success, 199 and 300 do not.
bool ok2xx(int status) { return status >= 200 && status <= 299; }

// {client: <value>} when the flag is set.
std::optional<Value> clientBody(const Command& cmd) {
  // An empty --client gives nullopt, so the POST then goes out with no body at all rather than
  // with an empty map.
  std::string client = flagStr(cmd, "client");
  if (client.empty()) return std::nullopt;
  Value v = Value::Map();
  v.Set("client", client);
  return v;
}

// The stale flag from the lock state goes into the error detail, which separates a lock left by a
// dead process from no lock at all.
errs::Error notRunning(const daemon::LockState& st) {
  return errs::New("TANDREL_DAEMON_NOT_RUNNING", "daemon 未运行")
      .WithDetail("stale", st.stale)
      .WithHint("tandrel daemon start");
}

// Header-name token rule: control bytes, space, DEL and every non-ASCII byte fail, as do the
// listed separators. For example 'X' and '-' pass, while '(' and ' ' fail.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// ---- tunnel ----

errs::Result<Value> tunnelStatus(clictx::Context& ctx, Command& cmd, const Args&) {
  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  std::string path = "/tunnel/status";
  std::string client = flagStr(cmd, "client");
  // The label is query-escaped, so "a b" is sent as "?client=a+b".
  if (!client.empty()) path += "?client=" + queryEscape(client);
  return answerOf(c, "GET", path);
}

errs::Result<Value> tunnelPost(clictx::Context& ctx, Command& cmd, const char* path) {
  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  std::optional<Value> body = clientBody(cmd);
  // Without --client, nullptr is passed and the daemon gets a body-less POST.
  return answerOf(c, "POST", path, body ? &*body : nullptr);
}

errs::Result<Value> tunnelReconnect(clictx::Context& ctx, Command& cmd, const Args&) {
  return tunnelPost(ctx, cmd, "/tunnel/reconnect");
}

errs::Result<Value> tunnelTest(clictx::Context& ctx, Command& cmd, const Args&) {
  return tunnelPost(ctx, cmd, "/tunnel/test");
}

// ---- monitor ----

errs::Result<Value> monitorList(clictx::Context& ctx, Command&, const Args&) {
  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  return answerOf(c, "GET", "/monitors");
}

errs::Result<Value> monitorShow(clictx::Context& ctx, Command&, const Args& args) {
  // args[0] exists because newMonitorCmd registers show with ExactArgs(1).
  const std::string& name = args[0];
  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  // No per-name endpoint is used: the whole list is fetched and searched here. An answer that is
  // not an object holding a "monitors" array falls through to NOT_FOUND.
  TN_TRY_ASSIGN(Value answer, answerOf(c, "GET", "/monitors"));
  const Value* list = answer.IsObject() ? answer.Find("monitors") : nullptr;
  if (list && list->IsArray()) {
    for (const Value& m : list->items()) {
      const Value* n = m.IsObject() ? m.Find("name") : nullptr;
      // The match is exact and case-sensitive, and the first hit wins. List entries that lack a
      // string name are skipped.
      if (n && n->IsString() && n->AsString() == name) {
        Value v = Value::Map();
        v.Set("ok", true);
        v.Set("monitor", m);
        return v;
      }
    }
  }
  return errs::New("TANDREL_NOT_FOUND", "监控任务不存在：" + name);
}

errs::Result<Value> monitorCreate(clictx::Context& ctx, Command& cmd, const Args& args) {
  std::string description = flagStr(cmd, "description");
  std::string rules_text = flagStr(cmd, "match-rules");
  std::string schedule = flagStr(cmd, "schedule");
  // All three flags are checked before any parsing or daemon contact, so a missing flag fails even
  // when the daemon is down.
  if (description.empty() || rules_text.empty() || schedule.empty())
    return errs::New("TANDREL_INVALID_ARGUMENT", "--description / --match-rules / --schedule 均必填");
  // rules_text is non-empty here, so rules can only be empty when the text is JSON null.
  // matchRules is then sent as a default Value.
  TN_TRY_ASSIGN(std::optional<Value> rules, parseJSONArg(rules_text, "--match-rules"));
  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  Value body = Value::Map();
  body.Set("name", args[0]);
  body.Set("description", description);
  body.Set("matchRules", rules ? std::move(*rules) : Value());
  body.Set("schedule", schedule);
  return answerOf(c, "POST", "/monitors", &body);
}

errs::Result<Value> monitorDelete(clictx::Context& ctx, Command& cmd, const Args& args) {
  const std::string& name = args[0];
  // --yes skips the prompt; a declined prompt returns CONFIRMATION_REQUIRED and no request is
  // made.
  if (!flagBool(cmd, "yes")) {
    TN_TRY_ASSIGN(bool yes, prompt::Confirm("确认删除监控任务 `" + name + "`？", false));
    if (!yes) return errs::New("TANDREL_CONFIRMATION_REQUIRED", "已取消");
  }
  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  // The name is escaped as one path segment, so "a/b" is sent as /monitors/a%2Fb and cannot add
  // path levels.
  return answerOf(c, "DELETE", "/monitors/" + pathEscape(name));
}

errs::Result<Value> monitorToggle(clictx::Context& ctx, const std::string& name,
                                  const std::string& action) {
  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  // action comes only from monitorEnable and monitorDisable as "enable" or "disable", so unlike
  // the name it is appended unescaped.
  return answerOf(c, "POST", "/monitors/" + pathEscape(name) + "/" + action);
}

errs::Result<Value> monitorEnable(clictx::Context& ctx, Command&, const Args& args) {
  return monitorToggle(ctx, args[0], "enable");
}

errs::Result<Value> monitorDisable(clictx::Context& ctx, Command&, const Args& args) {
  return monitorToggle(ctx, args[0], "disable");
}

// ---- gateway ----

errs::Result<Value> gatewayTest(clictx::Context& ctx, Command& cmd, const Args&) {
  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  // With --via-relay, the tunnel self-test POST is reused and its answer wrapped. ok is set to
  // true whatever status that POST returned, because answerOf keeps no status.
  if (flagBool(cmd, "via-relay")) {
    TN_TRY_ASSIGN(Value answer, answerOf(c, "POST", "/tunnel/test"));
    Value v = Value::Map();
    v.Set("ok", true);
    v.Set("viaRelay", true);
    v.Set("result", std::move(answer));
    return v;
  }
  auto now = std::chrono::system_clock::now();
  // The millisecond count from the epoch forms the probe id, for example gwtest_ followed by that
  // number, so probes sent in different milliseconds get different ids.
  long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  Value n = Value::Map();
  n.Set("id", "gwtest_" + std::to_string(ms));
  n.Set("app", "tandrel.gatewaytest");
  n.Set("title", "gateway test");
  n.Set("body", "probe");
  // to_time_t truncates the same instant to whole seconds before stamp::LocalSeconds formats it.
  n.Set("timestamp", stamp::LocalSeconds(std::chrono::system_clock::to_time_t(now)));
  Value list = Value::List();
  list.Push(std::move(n));
  Value body = Value::Map();
  body.Set("notifications", std::move(list));
  // send is used instead of answerOf so the status survives and ok can be true only for a 2xx
  // answer.
  TN_TRY_ASSIGN(daemon::ClientResult r, send(c, "POST", "/notifications", &body));
  // --from-phone-ip is only echoed into the result; it is never sent to the daemon.
  std::string ip = flagStr(cmd, "from-phone-ip");
  Value v = Value::Map();
  v.Set("ok", ok2xx(r.status));
  v.Set("fromPhoneIp", ip.empty() ? Value() : Value(ip));
  v.Set("status", r.status);
  v.Set("response", r.value ? std::move(*r.value) : Value());
  return v;
}

// ---- api ----

errs::Result<Value> apiRaw(clictx::Context& ctx, Command& cmd, const Args& args) {
  std::string method;
  // Uppercases ASCII only, by subtracting 32 from a to z: "get" becomes "GET", and every other
  // byte passes through unchanged.
  for (char ch : args[0]) method += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  const std::string& path = args[1];

  std::optional<Value> body;
  std::string data = flagStr(cmd, "data");
  if (!data.empty()) {
    std::string payload;
    // "-" reads all of stdin, "@name" reads the named file, and any other text is the body itself.
    if (data == "-") {
      TN_TRY_ASSIGN(payload, prompt::ReadStdin());
    } else if (data[0] == '@') {
      std::string file = data.substr(1);
      auto read = fsutil::ReadFile(file);
      // The read's own error is replaced with one that names the file.
      if (!read.ok()) return errs::New("TANDREL_INVALID_ARGUMENT", "无法读取文件：" + file);
      payload = std::move(read).value();
    } else {
      payload = data;
    }
    Value parsed;
    // Valid JSON is sent as parsed, and JSON null sends no body. Text that does not parse is sent
    // as a string, so --data hello becomes the string "hello".
    if (value::Parse(payload, &parsed)) {
      if (!parsed.IsNull()) body = std::move(parsed);
    } else {
      body = Value(payload);
    }
  }

  daemon::Client::Headers headers;
  // Every --header is checked before the daemon is contacted; the first bad one ends the command.
  for (const std::string& h : flagStrs(cmd, "header")) {
    TN_TRY_ASSIGN(auto header, parseHeaderArg(h));
    headers.push_back(std::move(header));
  }

  TN_TRY_ASSIGN(daemon::Client c, daemonProxy(ctx));
  TN_TRY_ASSIGN(daemon::ClientResult r,
                send(c, method, path, body ? &*body : nullptr, headers.empty() ? nullptr : &headers));
  Value v = Value::Map();
  // Both status and body are reported; ok reflects only whether the status is 2xx.
  v.Set("ok", ok2xx(r.status));
  v.Set("status", r.status);
  v.Set("body", r.value ? std::move(*r.value) : Value());
  return v;
}

}  // namespace

errs::Result<Value> daemonReload(clictx::Context& ctx, Command&, const Args&) {
  // Reload does not fail when the daemon is down: it reports ok true with running and reloaded
  // both false.
  auto st = daemon::State(ctx.Paths);
  if (!st.running) {
    Value v = Value::Map();
    v.Set("ok", true);
    v.Set("running", false);
    v.Set("reloaded", false);
    return v;
  }
  // The lock state was just checked, so the client comes straight from daemon::NewClient rather
  // than from daemonProxy.
  return answerOf(daemon::NewClient(ctx.Paths), "POST", "/daemon/reload");
}

errs::Result<Value> daemonStatus(clictx::Context& ctx, Command&, const Args&) {
  auto st = daemon::State(ctx.Paths);
  // Unlike reload, status treats a stopped daemon as an error carrying the stale flag.
  if (!st.running) return notRunning(st);
  return answerOf(daemon::NewClient(ctx.Paths), "GET", "/daemon/status");
}

errs::Result<std::optional<Value>> parseJSONArg(const std::string& text,
                                                 const std::string& flag_name) {
  // Empty text and JSON null both give an empty optional, so callers cannot tell them apart.
  // Surrounding spaces are accepted, while trailing content such as "1 2" fails.
  if (text.empty()) return std::optional<Value>();
  Value v;
  if (!value::Parse(text, &v))
    return errs::New("TANDREL_INVALID_ARGUMENT", flag_name + " 不是合法 JSON");
  if (v.IsNull()) return std::optional<Value>();
  return std::optional<Value>(std::move(v));
}

namespace {
// This is the RFC 3986 unreserved set; these bytes are copied as they are in both modes.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
// In path mode the sub-delimiters "$&+,:;=@" are also kept. In query mode a space becomes "+" and
// those sub-delimiters are encoded. Every other byte, including "/", "%", "?" and each UTF-8 byte,
// becomes %XX. For example, "a b/c" gives "a+b%2Fc" as a query and "a%20b%2Fc" as a path.
std::string escapeWith(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || (!query && std::string_view("$&+,:;=@").find(static_cast<char>(c)) !=
                                        std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first, then the low one, in uppercase hex: byte 0xE4 becomes "%E4".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string queryEscape(std::string_view s) { return escapeWith(s, true); }
std::string pathEscape(std::string_view s) { return escapeWith(s, false); }

errs::Result<std::pair<std::string, std::string>> parseHeaderArg(const std::string& text) {
  auto malformed = [&] {
    return errs::New("TANDREL_INVALID_ARGUMENT", "--header 格式应为 Name: value：" + text);
  };
  // Only the first colon splits, so "X-Trace: a: b" keeps "a: b" as the value.
  size_t colon = text.find(':');
  if (colon == std::string::npos) return malformed();
  std::string name(text::TrimSpace(std::string_view(text).substr(0, colon)));
  std::string val(text::TrimSpace(std::string_view(text).substr(colon + 1)));
  // A name that is empty after trimming, as in ":v" or " : v", is refused; an empty value such as
  // "X-Empty:" is allowed.
  if (name.empty()) return malformed();
  for (unsigned char c : name)
    if (!isTokenChar(c)) return malformed();
  // Control bytes other than tab, and DEL, are refused, so a value can contain no CR or LF to
  // start another header line.
  for (unsigned char c : val)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return malformed();
  // The daemon's credentials and the message framing belong to the client.
  std::string lower = text::AsciiLower(name);
  for (const char* reserved : {"authorization", "host", "content-length", "transfer-encoding"})
    if (lower == reserved)
      return errs::New("TANDREL_INVALID_ARGUMENT", "--header 不能覆盖 " + name);
  return std::make_pair(name, val);
}

std::unique_ptr<Command> newTunnelCmd() {
  auto g = Group("tunnel", "Relay 隧道 🟡");
  auto status = Leaf("status", "查询 Relay 连接状态", NoArgs(), tunnelStatus);
  status->AddFlag("client", FlagType::kString, "", "只看指定 clientLabel；all 为全部");
  g->AddCommand(std::move(status));
  auto reconnect = Leaf("reconnect", "强制重连", NoArgs(), tunnelReconnect);
  reconnect->AddFlag("client", FlagType::kString, "", "只重连指定 clientLabel");
  g->AddCommand(std::move(reconnect));
  auto test = Leaf("+test", "daemon 本地 ingest + 鉴权自检（echo 回环）", NoArgs(), tunnelTest);
  test->AddFlag("client", FlagType::kString, "", "用指定 clientLabel 的 api-key 做回环写入");
  g->AddCommand(std::move(test));
  return g;
}

std::unique_ptr<Command> newMonitorCmd() {
  auto g = Group("monitor", "定时通知监控任务 🟡");
  g->AddCommand(Leaf("list", "列出所有监控任务", NoArgs(), monitorList));
  g->AddCommand(Leaf("show <name>", "查看监控任务详情", ExactArgs(1), monitorShow));
  auto create = Leaf("create <name>", "创建监控任务（cron 驱动）", ExactArgs(1), monitorCreate);
  create->AddFlag("description", FlagType::kString, "", "任务描述（必填）");
  create->AddFlag("match-rules", FlagType::kString, "", "匹配规则 JSON（必填）");
  create->AddFlag("schedule", FlagType::kString, "", "cron 表达式（必填）");
  g->AddCommand(std::move(create));
  auto del = Leaf("delete <name>", "删除监控任务（--yes）", ExactArgs(1), monitorDelete);
  del->AddFlag("yes", FlagType::kBool, "false", "跳过确认");
  g->AddCommand(std::move(del));
  g->AddCommand(Leaf("enable <name>", "启用监控任务", ExactArgs(1), monitorEnable));
  g->AddCommand(Leaf("disable <name>", "暂停监控任务", ExactArgs(1), monitorDisable));
  return g;
}

std::unique_ptr<Command> newGatewayCmd() {
  auto g = Group("gateway", "协议自检 🟢/🟡");
  auto test = Leaf("test", "模拟手机端调 daemon /notifications，验证本地连通与鉴权 🟡", NoArgs(),
                   gatewayTest);
  test->AddFlag("from-phone-ip", FlagType::kString, "", "模拟来源 IP");
  test->AddFlag("via-relay", FlagType::kBool, "false", "复用 tunnel +test 本地回环路径");
  g->AddCommand(std::move(test));
  return g;
}

std::unique_ptr<Command> newAPICmd() {
  // ExactArgs(2) guarantees args[0] and args[1]; the path is sent exactly as typed, with no
  // escaping.
  auto api = Leaf("api <method> <path>", "Raw HTTP escape hatch 🟡", ExactArgs(2), apiRaw);
  api->AddFlag("data", FlagType::kString, "", "请求体（@file 读文件、- 读 stdin）");
  // kStringArray lets --header repeat; apiRaw reads every occurrence through flagStrs.
  api->AddFlag("header", FlagType::kStringArray, "", "追加 header（可重复）");
  return api;
}

}  // namespace tn::cli
