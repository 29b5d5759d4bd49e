// The config commands through the binary: init (import and wizard), show,
// set and unset.

#include <gtest/gtest.h>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// True only when s is exactly len characters, each a lowercase hex digit; an uppercase letter or a
// shorter string fails, so isHex(token, 64) checks both the shape and the length of a generated
// gateway token.
bool isHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A file that does not parse is recorded as a non-fatal failure naming the path, and the empty
// Value is still returned, so the test goes on and fails at the later lookups.
Value parseFile(const std::string& path) {
  Value v;
  EXPECT_TRUE(value::Parse(ReadFile(path), &v)) << path;
  return v;
}

// Follows path one key at a time with Find; at the first missing key it returns the shared null
// Value, so chained lookups such as at(cfg, {"daemon", "port"}) on a document without "daemon"
// never dereference null. An empty path returns doc itself, and the result refers into doc, so doc
// must outlive it.
const Value& at(const Value& doc, std::initializer_list<const char*> path) {
  // Static because a reference to it is returned and must stay valid after the call.
  static const Value kNull;
  const Value* cur = &doc;
  for (const char* p : path) {
    cur = cur->Find(p);
    if (!cur) return kNull;
  }
  return *cur;
}

// A home whose cloud host is pinned, so the default relay URL is known.
struct ConfigHome : Home {
  // env is the environment Run hands to the binary; pinning the production host here makes the
  // relay URL in every expected output predictable.
  ConfigHome() { env["RUZIRURI_HOST_PRODUCTION"] = "cloud.test"; }
  std::string config() const { return Profile() + "/config.json"; }
  std::string credentials() const { return Profile() + "/credentials.json"; }
  // Rereads the credentials file on each call, so it reflects the latest init; it needs a
  // credentials file that already holds gatewayToken.
  std::string token() const { return parseFile(credentials()).Find("gatewayToken")->AsString(); }
};

// A set on a profile never initialised creates config.json at 0600 inside a 0700 profile
// directory, and show then prints every default merged with the one set value as compact one-line
// JSON.
TEST(ConfigE2E, ShowAfterSetOnAFreshProfile) {
  ConfigHome h;
  auto r = h.Run({"config", "set", "daemon.port", "18400"});
  EXPECT_EQ(r.code, 0);
  // The echoed value is the number 18400, not a string: set converts the text by the key's type.
  EXPECT_EQ(r.out, R"({"key":"daemon.port","ok":true,"value":18400})"
                   "\n");
  EXPECT_EQ(FileMode(h.config()), 0600);
  EXPECT_EQ(FileMode(h.Profile()), 0700);

  r = h.Run({"config", "show"});
  EXPECT_EQ(r.code, 0);
  const std::string cred = h.credentials();
  // tokenRef points at the gatewayToken member of the profile's credentials file, so the expected
  // text is built from h.credentials(); cloud.host stays empty while relay.url comes from the
  // pinned host.
  EXPECT_EQ(r.out, R"({"auth":{"mode":"token","tokenRef":"file:)" + cred +
                       R"(#gatewayToken"},"autoUpdate":{"channel":"stable","enabled":true},)"
                       R"("cloud":{"host":""},"daemon":{"bind":"127.0.0.1","detach":true,)"
                       R"("logLevel":"info","port":18400},"image":{"maxBytes":20971520},)"
                       R"("ingress":{"egressCallback":{"token":"","url":""},"mode":"standalone"},)"
                       R"("lightRules":{"enabled":true},"notification":{"ignoredApps":[],)"
                       R"("retentionDays":null},"output":{"defaultFormat":"auto"},)"
                       R"("relay":{"enabled":true,"heartbeatSec":10,"reconnectBackoffMs":2000,)"
                       R"("url":"wss://cloud.test/message/messages/ws/plugin"},"version":1})"
                       "\n");
  // The file holds the whole document in ascending key order.
  std::string file = ReadFile(h.config());
  // rfind(prefix, 0) == 0 is a starts-with test: the file is indented by two spaces and opens with
  // "auth", the first key in ascending order.
  EXPECT_EQ(file.rfind("{\n  \"auth\": {\n    \"mode\": \"token\",", 0), 0u) << file;
  EXPECT_NE(file.find("\"port\": 18400\n"), std::string::npos);

  // A set profile counts as initialised: init now needs --force.
  r = h.Run({"config", "init", "--no-start"});
  // Without --force init refuses, and the error code is read from the JSON object on standard
  // output.
  EXPECT_EQ(r.Json().Find("error")->Find("code")->AsString(), "TANDREL_ALREADY_EXISTS");
}

// "-" makes --from-file read standard input; daemon.port is kept, version 7 is replaced by 1,
// missing members such as bind get defaults, and the unknown member is dropped.
TEST(ConfigE2E, InitFromStandardInput) {
  ConfigHome h;
  auto r = h.Run({"config", "init", "--non-interactive", "--from-file", "-", "--no-start"}, {},
                 R"({"daemon":{"port":18401},"version":7,"unknown":true})");
  ASSERT_EQ(r.code, 0) << r.out;
  Value out = r.Json();
  std::string token = h.token();
  // A fresh 64-character hex gateway token is written to the credentials file on init.
  EXPECT_TRUE(isHex(token, 64)) << token;
  // The printed token keeps four characters at each end: substr(0, 4) + "***" + substr(60) of the
  // 64-character token.
  EXPECT_EQ(r.out, R"({"configPath":")" + h.config() +
                       R"(","daemon":{"started":false},"gatewayToken":")" + token.substr(0, 4) +
                       "***" + token.substr(60) +
                       R"(","hint":"配置已就绪：运行 tn auth set-api-key <tnk-…> 设置 api-key，)"
                       R"(再 tn daemon start","ok":true,"profile":"default","relay":)"
                       R"({"apiKeyPresent":false,"enabled":true,)"
                       R"("url":"wss://cloud.test/message/messages/ws/plugin"}})"
                       "\n");
  Value cfg = parseFile(h.config());
  EXPECT_EQ(at(cfg, {"daemon", "port"}).AsInt(), 18401);
  EXPECT_EQ(at(cfg, {"version"}).AsInt(), 1);
  EXPECT_EQ(at(cfg, {"daemon", "bind"}).AsString(), "127.0.0.1");
  EXPECT_FALSE(cfg.Has("unknown"));
  // Written in the record's member order.
  EXPECT_EQ(ReadFile(h.config()).rfind("{\n  \"version\": 1,\n  \"daemon\": {", 0), 0u);
  EXPECT_EQ(FileMode(h.config()), 0600);
  EXPECT_EQ(FileMode(h.credentials()), 0600);

  // A second import without --force exits 1 and lists the config path it checked; the next check
  // shows the stored token was not regenerated.
  r = h.Run({"config", "init", "--non-interactive", "--from-file", "-", "--no-start"}, {}, "{}");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, R"({"error":{"checkedPaths":[")" + h.config() +
                       R"("],"code":"TANDREL_ALREADY_EXISTS","hint":"加 --force 覆盖，或换一个 )"
                       R"(--profile","message":"profile `default` 已初始化"},"ok":false})"
                       "\n");
  EXPECT_EQ(h.token(), token);

  r = h.Run({"config", "init", "--non-interactive", "--from-file", "-", "--no-start", "--force"},
            {}, "{}");
  ASSERT_EQ(r.code, 0) << r.out;
  // --force issues a new token, and the empty document {} falls back to the default port 18365.
  EXPECT_NE(h.token(), token);
  EXPECT_EQ(at(parseFile(h.config()), {"daemon", "port"}).AsInt(), 18365);

  // With an account key the hint changes.
  WriteFile(h.root() + "/credentials.json", R"({"apiKey":"tnk-abc"})");
  // The account key sits in the home root's credentials.json, not the profile's; once present, the
  // hint drops the set-api-key step and relay.apiKeyPresent turns true.
  r = h.Run({"config", "init", "--non-interactive", "--from-file", "-", "--no-start", "--force"},
            {}, "{}");
  EXPECT_EQ(r.Json().Find("hint")->AsString(), "配置已就绪：运行 tn daemon start 启动 daemon");
  EXPECT_TRUE(at(r.Json(), {"relay", "apiKeyPresent"}).AsBool());
}

TEST(ConfigE2E, InitRefusalsWriteNothing) {
  ConfigHome h;
  // The inputs are written under HOME; each refusal below must still leave h.root() absent, so
  // nothing of the profile is created before a refusal.
  const std::string bad = h.env["HOME"] + "/bad.json";
  const std::string typed = h.env["HOME"] + "/typed.json";
  const std::string envref = h.env["HOME"] + "/envref.json";
  WriteFile(bad, "{\"daemon\": ");
  // A port given as a string fails the typed read and gets the same message as a file that is not
  // JSON at all.
  WriteFile(typed, R"({"daemon":{"port":"18365"}})");
  WriteFile(envref, R"({"auth":{"tokenRef":"env:GW_TOKEN"}})");
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  } cases[] = {
      {{"config", "init", "--no-start"},
       "TANDREL_NOT_INTERACTIVE",
       "非交互模式必须提供 --from-file <config.json>（- 为 stdin）"},
      {{"config", "init", "--from-file", "/nonexistent/x.json"},
       "TANDREL_INVALID_ARGUMENT",
       "无法读取配置文件：/nonexistent/x.json"},
      {{"config", "init", "--from-file", bad},
       "TANDREL_INVALID_ARGUMENT",
       "无法解析配置文件：" + bad},
      {{"config", "init", "--from-file", typed},
       "TANDREL_INVALID_ARGUMENT",
       "无法解析配置文件：" + typed},
      // A token reference that cannot be written is refused before config.json exists.
      {{"config", "init", "--from-file", envref},
       "TANDREL_INVALID_ARGUMENT",
       "env: 引用无法持久化写入；请改用 file: 或 keychain:"},
  };
  // Every case must exit 1 with its code and message and leave no home root behind.
  for (const auto& c : cases) {
    auto r = h.Run(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    Value err = *r.Json().Find("error");
    EXPECT_EQ(err.Find("code")->AsString(), c.code);
    EXPECT_EQ(err.Find("message")->AsString(), c.message);
    EXPECT_FALSE(PathExists(h.root())) << c.message;
  }
}

// RunTty feeds the text as terminal answers in order: the api-key with surrounding spaces, "y" to
// enable the webhook evaluator, then its URL.
TEST(ConfigE2E, InitWizardOnATerminal) {
  ConfigHome h;
  // On a terminal --from-file is not read: the wizard asks instead.
  auto r = h.RunTty({"config", "init", "--from-file", "/nonexistent/x.json", "--no-start"},
                    " tnk-wizard-key \ny\nhttps://hook.example/lights\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The prompts end without newlines, so all three run together and are followed directly by
  // indented JSON, the terminal form of the result.
  EXPECT_EQ(r.out.rfind("Relay api-key（tnk-… ，留空可稍后 tn auth set-api-key 设置）: "
                        "启用灯效 webhook 评估器？ (y/N): 评估器 webhook URL: {\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\"hint\": \"配置已就绪：运行 tn daemon start 启动 daemon\""),
            std::string::npos);
  Value cfg = parseFile(h.config());
  // Enabling the evaluator writes retries 1 and timeoutMs 5000 and a secret reference to
  // evaluatorSecret in the profile's credentials file.
  EXPECT_EQ(value::Write(*at(cfg, {"lightRules"}).Find("evaluator")),
            R"({"mode":"webhook","retries":1,"timeoutMs":5000,)"
            R"("webhookSecretRef":"file:)" +
                h.credentials() +
                R"(#evaluatorSecret","webhookUrl":"https://hook.example/lights"})");
  // The answered key is stored in the root credentials file with the spaces of the input trimmed.
  EXPECT_EQ(ReadFile(h.root() + "/credentials.json"), "{\n  \"apiKey\": \"tnk-wizard-key\"\n}\n");

  // With a key stored the wizard says so on standard error and skips the question.
  r = h.RunTty({"config", "init", "--force", "--no-start"}, "\n");
  // Only one answer is given: the key question is skipped, and the lone empty line takes the
  // default N for the evaluator.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "已检测到 Relay api-key（来源 file），跳过设置\n");
  EXPECT_EQ(r.out.rfind("启用灯效 webhook 评估器？ (y/N): {", 0), 0u) << r.out;
  EXPECT_FALSE(at(parseFile(h.config()), {"lightRules"}).Has("evaluator"));
}

// Secrets are masked in set echoes and in show: an inline: reference keeps its scheme before
// "****", the callback token becomes "****" whole.
TEST(ConfigE2E, ShowMasksSecrets) {
  ConfigHome h;
  ASSERT_EQ(h.Run({"config", "set", "auth.tokenRef", "inline:c2VjcmV0"}).code, 0);
  auto r = h.Run({"config", "set", "ingress.egressCallback.token", "cb-secret"});
  EXPECT_EQ(r.out, R"({"key":"ingress.egressCallback.token","ok":true,"value":"****"})"
                   "\n");
  r = h.Run({"config", "show"});
  Value shown = r.Json();
  EXPECT_EQ(at(shown, {"auth", "tokenRef"}).AsString(), "inline:****");
  EXPECT_EQ(at(shown, {"ingress", "egressCallback", "token"}).AsString(), "****");
  EXPECT_EQ(r.out.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(r.out.find("cb-secret"), std::string::npos);

  // Outside a terminal --show-secrets is refused before any confirmation is asked.
  r = h.Run({"config", "show", "--show-secrets"});
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_NOT_INTERACTIVE",)"
                   R"("message":"--show-secrets 需要在 TTY 中运行"},"ok":false})"
                   "\n");
  // Answering "n" cancels with CONFIRMATION_REQUIRED and exit 1.
  r = h.RunTty({"config", "show", "--show-secrets"}, "n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "确认明文输出敏感字段？ (y/N): {\n  \"error\": {\n    \"code\": "
            "\"TANDREL_CONFIRMATION_REQUIRED\",\n    \"message\": \"已取消\"\n  },\n  "
            "\"ok\": false\n}\n");
  // An uppercase YES is accepted; --format json keeps the terminal output compact, so the
  // unindented substrings below can match.
  r = h.RunTty({"config", "show", "--show-secrets", "--format", "json"}, "YES\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(R"("tokenRef":"inline:c2VjcmV0")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("token":"cb-secret")"), std::string::npos);

  // A keychain: reference is shown unmasked.
  ASSERT_EQ(h.Run({"config", "set", "auth.tokenRef", "keychain:tandrel/gw"}).code, 0);
  EXPECT_EQ(at(h.Run({"config", "show"}).Json(), {"auth", "tokenRef"}).AsString(),
            "keychain:tandrel/gw");
}

// set converts text by the key's type: booleans, a comma list with spaces trimmed, null, integers
// written with an exponent (2e3 becomes 2000) and plain strings.
TEST(ConfigE2E, SetConversionsAndRefusals) {
  ConfigHome h;
  struct Ok {
    std::vector<std::string> args;
    std::string out;
  } oks[] = {
      {{"relay.enabled", "false"}, R"({"key":"relay.enabled","ok":true,"value":false})"},
      {{"notification.ignoredApps", "微信, Slack"},
       R"({"key":"notification.ignoredApps","ok":true,"value":["微信","Slack"]})"},
      {{"notification.retentionDays", "null"},
       R"({"key":"notification.retentionDays","ok":true,"value":null})"},
      {{"notification.retentionDays", "30"},
       R"({"key":"notification.retentionDays","ok":true,"value":30})"},
      {{"image.maxBytes", "2e3"}, R"({"key":"image.maxBytes","ok":true,"value":2000})"},
      {{"daemon.bind", "0.0.0.0"}, R"({"key":"daemon.bind","ok":true,"value":"0.0.0.0"})"},
      {{"lightRules.evaluator.timeoutMs", "100"},
       R"({"key":"lightRules.evaluator.timeoutMs","ok":true,"value":100})"},
  };
  for (const auto& c : oks) {
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out + "\n");
  }
  Value cfg = parseFile(h.config());
  EXPECT_FALSE(at(cfg, {"relay", "enabled"}).AsBool());
  EXPECT_EQ(value::Write(at(cfg, {"notification", "ignoredApps"})), R"(["微信","Slack"])");
  EXPECT_EQ(at(cfg, {"lightRules", "evaluator", "timeoutMs"}).AsInt(), 100);

  // Snapshot taken so the check after the loop can prove no refusal wrote anything.
  const std::string before = ReadFile(h.config());
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  } bads[] = {
      {{"relay.enabled", "no"}, "relay.enabled 需要 true/false，收到：no"},
      {{"daemon.port", "abc"}, "daemon.port 需要数字，收到：abc"},
      {{"version", "2"}, "version 字段不可修改"},
      {{"daemon.port", "1.5"}, "daemon.port 需要整数，收到：1.5"},
      {{"daemon.port", "1e30"}, "daemon.port 需要整数，收到：1e30"},
      {{"daemon.port", "nan"}, "daemon.port 需要整数，收到：nan"},
      {{"daemon.port", "inf"}, "daemon.port 需要整数，收到：inf"},
      {{"daemon", "5"}, "daemon 与配置项类型不符，未写入"},
      {{"daemon.port.x", "5"}, "daemon.port.x 与配置项类型不符，未写入"},
      {{"version.x", "1"}, "version.x 与配置项类型不符，未写入"},
      {{"notification.ignoredApps.x", "a"}, "notification.ignoredApps.x 与配置项类型不符，未写入"},
      {{"ingress.egressCallback", "s3cret"}, "ingress.egressCallback 与配置项类型不符，未写入"},
  };
  // Every refusal has exit 1 and TANDREL_INVALID_ARGUMENT; values that are not whole numbers, such
  // as 1.5, 1e30, nan and inf, are refused, and so is a path that runs into a scalar, into a list
  // or onto a whole section.
  for (const auto& c : bads) {
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_INVALID_ARGUMENT","message":")" + c.message +
                         R"("},"ok":false})"
                         "\n");
  }
  EXPECT_EQ(ReadFile(h.config()), before);
  // show still succeeds, so the refused sets left a readable document behind.
  EXPECT_EQ(h.Run({"config", "show"}).code, 0);

  // "config" followed by one argument is a parser failure.
  auto r = h.Run({"config", "set", "daemon.port"});
  // The argument parser reports on standard error with an "error: " prefix and prints nothing on
  // standard output, unlike the JSON errors above.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
}

// An unknown key is accepted and written, but show leaves it out.
TEST(ConfigE2E, UnknownKeysAndUnset) {
  ConfigHome h;
  auto r = h.Run({"config", "set", "extra.note", "hello"});
  EXPECT_EQ(r.out, R"({"key":"extra.note","ok":true,"value":"hello"})"
                   "\n");
  EXPECT_EQ(at(parseFile(h.config()), {"extra", "note"}).AsString(), "hello");
  EXPECT_FALSE(h.Run({"config", "show"}).Json().Has("extra"));
  ASSERT_EQ(h.Run({"config", "set", "daemon.port", "18402"}).code, 0);
  // The next set of a known key rewrites the file from the known fields, dropping extra.
  EXPECT_FALSE(parseFile(h.config()).Has("extra"));

  r = h.Run({"config", "unset", "daemon.port"});
  EXPECT_EQ(r.out, R"({"key":"daemon.port","ok":true,"removed":true})"
                   "\n");
  // Unset removes the member from the file, and show then falls back to the default port 18365.
  EXPECT_FALSE(at(parseFile(h.config()), {"daemon"}).Has("port"));
  EXPECT_EQ(at(h.Run({"config", "show"}).Json(), {"daemon", "port"}).AsInt(), 18365);

  const std::string before = ReadFile(h.config());
  // A missing key, an unknown parent and a key under a scalar each report removed false and leave
  // the file byte for byte.
  for (const char* key : {"daemon.missing", "nope.x", "daemon.bind.x"}) {
    r = h.Run({"config", "unset", key});
    EXPECT_EQ(r.out, std::string(R"({"key":")") + key +
                         R"(","ok":true,"removed":false})"
                         "\n");
  }
  EXPECT_EQ(ReadFile(h.config()), before);

  // version can be removed from the file, yet show still reports 1.
  r = h.Run({"config", "unset", "version"});
  EXPECT_EQ(r.Json().Find("removed")->AsBool(), true);
  EXPECT_EQ(at(h.Run({"config", "show"}).Json(), {"version"}).AsInt(), 1);

  // Nothing is written when nothing was removed on an uninitialised profile.
  Home fresh;
  // On a fresh home an unset that removes nothing exits 0 and creates no root.
  EXPECT_EQ(fresh.Run({"config", "unset", "daemon.missing"}).code, 0);
  EXPECT_FALSE(PathExists(fresh.root()));
}

// Every listed command, auth token-rotate included, exits 1 with TANDREL_CONFIG_INVALID naming the
// config path when daemon.port is 1.5, and the file is left as written.
TEST(ConfigE2E, AnUnreadableDocumentBlocksEveryCommand) {
  ConfigHome h;
  WriteFile(h.config(), "{\"daemon\": {\"port\": 1.5}}");
  for (auto args : std::vector<std::vector<std::string>>{{"config", "show"},
                                                         {"config", "set", "daemon.bind", "x"},
                                                         {"config", "unset", "daemon.bind"},
                                                         {"auth", "token-rotate"}}) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.out,
              R"({"error":{"code":"TANDREL_CONFIG_INVALID","hint":"可手动修复或删除后重新生成",)"
              R"("message":"文件不是合法 JSON：)" +
                  h.config() +
                  R"("},"ok":false})"
                  "\n");
  }
  EXPECT_EQ(ReadFile(h.config()), "{\"daemon\": {\"port\": 1.5}}");
}

TEST(ConfigE2E, EnvironmentChoosesTheRelayHost) {
  Home h;
  h.env["ZUZOD_ADORUVEREVURE_ENV"] = " test ";
  h.env["RUZIRURI_HOST_TEST"] = "https://test-cloud.local:8443/";
  h.env["RUZIRURI_HOST_PRODUCTION"] = "prod-cloud.local";
  // Not on a terminal, init imports from standard input without --non-interactive.
  auto r = h.Run({"config", "init", "--from-file", "-", "--no-start"}, {}, "{}");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(at(r.Json(), {"relay", "url"}).AsString(),
            "wss://test-cloud.local:8443/message/messages/ws/plugin");
  // An environment name in another case is no choice at all: production.
  r = h.Run({"config", "show"}, {{"ZUZOD_ADORUVEREVURE_ENV", "Test"}});
  EXPECT_EQ(at(r.Json(), {"relay", "url"}).AsString(),
            "wss://test-cloud.local:8443/message/messages/ws/plugin");  // as stored
  Home fresh;
  fresh.env["RUZIRURI_HOST_PRODUCTION"] = "prod-cloud.local";
  // Neither the mixed-case environment name nor a cloud.host of x moves the relay URL off the
  // production host.
  r = fresh.Run({"config", "set", "cloud.host", "x"}, {{"ZUZOD_ADORUVEREVURE_ENV", "Test"}});
  EXPECT_EQ(at(fresh.Run({"config", "show"}).Json(), {"relay", "url"}).AsString(),
            "wss://prod-cloud.local/message/messages/ws/plugin");
}

}  // namespace
}  // namespace tn::testing
