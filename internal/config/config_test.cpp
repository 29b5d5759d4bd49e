/*
 * Tests for the configuration module. Load overlays a JSON file on the defaults one member at a
 * time and rejects any document of the wrong shape with one fixed error. Require reports a profile
 * that was never initialised, and Save writes a fixed key order with mode 0600 that Load reads
 * back to the same record. The path helpers, CoerceValue, Mask, cloud host and relay URL
 * resolution and NormalizeIngressMode are each checked against case tables. The ConfigFiles
 * fixture gives each test a temporary profile root named work and pins the production host
 * variable to cloud.test, which the expected default relay URLs depend on.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "internal/envhost/envhost.hpp"
#include "internal/envhost/envhost_testing.hpp"
#include "test/support/testsupport.hpp"

namespace tn::config {
namespace {

using value::Value;

using envhost::testing::EnvCase;
using envhost::testing::EnvVars;

// Parses JSON text for table cases. A parse failure is recorded as a test failure naming the text,
// but the function still returns the empty Value, so the calling test carries on.
Value parse(const std::string& text) {
  Value v;
  EXPECT_TRUE(value::Parse(text, &v)) << text;
  return v;
}

class ConfigFiles : public ::testing::Test {
 protected:
  tn::testing::TempDir dir;
  // Paths for the profile work under the temporary root; Require's message names this profile.
  paths::Paths p = paths::ForRoot(dir.path(), "work");
  EnvCase env{EnvVars{{"RUZIRURI_HOST_PRODUCTION", "cloud.test"}}};
};

// With no config file Load still succeeds and returns the built-in defaults. It does not create
// the file: Exists still reports false afterwards.
TEST_F(ConfigFiles, MissingFileGivesDefaults) {
  auto c = Load(p);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Daemon.Port, 18365);
  EXPECT_EQ(c->Daemon.Bind, "127.0.0.1");
  EXPECT_EQ(c->Relay.URL, "wss://cloud.test/message/messages/ws/plugin");
  // The default token reference points into the profile's credentials file, at the member
  // gatewayToken.
  EXPECT_EQ(c->Auth.TokenRef, "file:" + p.Credentials + "#gatewayToken");
  EXPECT_TRUE(c->Notification.IgnoredApps.empty());
  EXPECT_FALSE(c->Notification.RetentionDays.has_value());
  EXPECT_FALSE(c->LightRules.Evaluator.has_value());
  EXPECT_FALSE(Exists(p));
}

// A file naming one member changes only that member; its siblings in the same section keep their
// defaults.
TEST_F(ConfigFiles, FileOverlaysDefaultsMemberByMember) {
  tn::testing::WriteFile(p.Config, R"({"daemon":{"port":18400}})");
  auto c = Load(p);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Daemon.Port, 18400);
  EXPECT_EQ(c->Daemon.Bind, "127.0.0.1");
  EXPECT_EQ(c->Daemon.LogLevel, "info");

  // Unknown keys at any level are ignored, and null leaves a member at its default. A partly given
  // evaluator gets zero for its missing members, not the values DefaultEvaluator supplies
  // (TimeoutMs is 0 here, against 5000 in the Save test).
  tn::testing::WriteFile(p.Config, R"({
    "version": 3, "unknown": {"x": 1},
    "notification": {"retentionDays": null, "ignoredApps": ["微信", "Slack"], "more": 1},
    "lightRules": {"evaluator": {"webhookUrl": "https://hook.example/x"}},
    "relay": {"enabled": false, "url": null},
    "image": {"maxBytes": 1024}
  })");
  c = Load(p);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Version, 3);
  EXPECT_EQ(c->Notification.IgnoredApps, (std::vector<std::string>{"微信", "Slack"}));
  EXPECT_FALSE(c->Notification.RetentionDays.has_value());
  ASSERT_TRUE(c->LightRules.Evaluator.has_value());
  EXPECT_EQ(c->LightRules.Evaluator->WebhookURL, "https://hook.example/x");
  EXPECT_EQ(c->LightRules.Evaluator->TimeoutMs, 0);
  EXPECT_FALSE(c->Relay.Enabled);
  EXPECT_EQ(c->Relay.URL, DefaultRelayURL());  // null keeps the default
  EXPECT_EQ(c->Image.MaxBytes, 1024);

  // A number turns the optional retention from absent to 30.
  tn::testing::WriteFile(p.Config, R"({"notification":{"retentionDays":30}})");
  c = Load(p);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Notification.RetentionDays, 30);
}

// Each document fails at a different level: bad syntax, a non-object root, a section of the wrong
// type, a non-integer or too-large port, or a string where a number or bool belongs. All of them
// map to the same code, message and hint, and LoadMergedMap rejects them too.
TEST_F(ConfigFiles, UndecodableFilesAreConfigInvalid) {
  const char* docs[] = {
      "{not json",
      "[1,2]",
      R"({"daemon": 5})",
      R"({"daemon": {"port": 1.5}})",
      R"({"daemon": {"port": 1e30}})",
      R"({"daemon": {"port": "18365"}})",
      R"({"relay": {"enabled": "true"}})",
      R"({"notification": {"ignoredApps": [1]}})",
      R"({"notification": {"ignoredApps": "a,b"}})",
      R"({"lightRules": {"evaluator": "webhook"}})",
      R"({"ingress": {"egressCallback": []}})",
      R"({"version": "1"})",
  };
  // The same path is overwritten each round, so each Load sees only the current document.
  for (const char* doc : docs) {
    tn::testing::WriteFile(p.Config, doc);
    auto c = Load(p);
    ASSERT_FALSE(c.ok()) << doc;
    EXPECT_EQ(c.error().Code(), "TANDREL_CONFIG_INVALID");
    EXPECT_EQ(c.error().Message(), "文件不是合法 JSON：" + p.Config);
    EXPECT_EQ(c.error().Details().Find("hint")->AsString(), "可手动修复或删除后重新生成");
    EXPECT_FALSE(LoadMergedMap(p).ok());
  }
}

// Without a file Require fails. Its payload serialises with keys in ascending order, names the
// profile in the message and lists the config path under checkedPaths. An empty object is enough
// to pass.
TEST_F(ConfigFiles, RequireNamesTheMissingFile) {
  auto c = Require(p);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(value::Write(c.error().Payload()),
            R"({"checkedPaths":[")" + p.Config +
                R"("],"code":"TANDREL_CONFIG_INVALID","hint":"先运行 tandrel config init",)"
                R"("message":"profile `work` 尚未初始化"})");
  tn::testing::WriteFile(p.Config, "{}");
  EXPECT_TRUE(Require(p).ok());
}

TEST_F(ConfigFiles, SaveWritesTheRecordInOrderPrivately) {
  Config c = Default(p.Credentials);
  c.LightRules.Evaluator = DefaultEvaluator(p.Credentials);
  c.LightRules.Evaluator->WebhookURL = "https://hook.example/?a=1&b=<2>";
  ASSERT_TRUE(Save(p, c).ok());
  // The file must be readable and writable by its owner only.
  EXPECT_EQ(tn::testing::FileMode(p.Config), 0600);
  const std::string cred = p.Credentials;
  EXPECT_EQ(tn::testing::ReadFile(p.Config), R"({
  "version": 1,
  "daemon": {
    "bind": "127.0.0.1",
    "port": 18365,
    "logLevel": "info",
    "detach": true
  },
  "auth": {
    "mode": "token",
    "tokenRef": "file:)" + cred + R"(#gatewayToken"
  },
  "cloud": {
    "host": ""
  },
  "relay": {
    "url": "wss://cloud.test/message/messages/ws/plugin",
    "heartbeatSec": 10,
    "reconnectBackoffMs": 2000,
    "enabled": true
  },
  "ingress": {
    "mode": "standalone",
    "egressCallback": {
      "url": "",
      "token": ""
    }
  },
  "notification": {
    "retentionDays": null,
    "ignoredApps": []
  },
  "lightRules": {
    "enabled": true,
    "evaluator": {
      "mode": "webhook",
      "webhookUrl": "https://hook.example/?a=1\u0026b=\u003c2\u003e",
      "webhookSecretRef": "file:)" + cred + R"(#evaluatorSecret",
      "timeoutMs": 5000,
      "retries": 1
    }
  },
  "autoUpdate": {
    "enabled": true,
    "channel": "stable"
  },
  "output": {
    "defaultFormat": "auto"
  },
  "image": {
    "maxBytes": 20971520
  }
}
)");
  // Round trip: reading the saved file yields the same record as the one saved.
  auto back = Load(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ToRecord(*back), ToRecord(c));
}

// ToMap builds a plain Value tree. Numbers become doubles, an absent retention becomes null, and
// the absent evaluator is left out entirely. Map keys are sorted, so auth comes first.
TEST_F(ConfigFiles, ToMapIsAGenericDocument) {
  Value m = ToMap(Default(p.Credentials));
  ASSERT_TRUE(m.IsMap());
  EXPECT_TRUE(GetByPath(m, "daemon.port")->IsDouble());
  EXPECT_TRUE(GetByPath(m, "notification.ignoredApps")->IsList());
  EXPECT_TRUE(GetByPath(m, "notification.retentionDays")->IsNull());
  EXPECT_EQ(GetByPath(m, "lightRules.evaluator"), nullptr);
  EXPECT_EQ(m.members().front().first, "auth");  // ascending keys
}

// Paths are dot-separated keys. Descending into a non-map value, or into a missing key, yields
// nullptr rather than an error.
TEST(ConfigPaths, GetSetUnset) {
  Value doc = parse(R"({"a":"text","daemon":{"port":1,"bind":null}})");
  EXPECT_EQ(GetByPath(doc, "daemon.port")->AsDouble(), 1);
  ASSERT_NE(GetByPath(doc, "daemon.bind"), nullptr);
  EXPECT_TRUE(GetByPath(doc, "daemon.bind")->IsNull());
  EXPECT_EQ(GetByPath(doc, "daemon.port.x"), nullptr);
  EXPECT_EQ(GetByPath(doc, "a.b"), nullptr);
  EXPECT_EQ(GetByPath(doc, "nope"), nullptr);

  // The string at a is replaced by a map, and the intermediate map b is created on the way to c.
  SetByPath(doc, "a.b.c", Value(true));
  EXPECT_EQ(value::Write(*GetByPath(doc, "a")), R"({"b":{"c":true}})");
  SetByPath(doc, "daemon.logLevel", Value("debug"));
  EXPECT_EQ(GetByPath(doc, "daemon.port")->AsDouble(), 1);  // siblings stay
  SetByPath(doc, "top", Value(2));
  EXPECT_EQ(GetByPath(doc, "top")->AsInt(), 2);

  // Failed unsets must leave the document exactly as it was, checked against this copy.
  Value before = doc;
  EXPECT_FALSE(UnsetByPath(doc, "daemon.missing"));
  EXPECT_FALSE(UnsetByPath(doc, "daemon.port.x"));
  EXPECT_FALSE(UnsetByPath(doc, "nope.x"));
  EXPECT_EQ(doc, before);
  EXPECT_TRUE(UnsetByPath(doc, "daemon.port"));
  EXPECT_EQ(GetByPath(doc, "daemon.port"), nullptr);
  EXPECT_TRUE(UnsetByPath(doc, "a"));
  EXPECT_EQ(GetByPath(doc, "a"), nullptr);
}

// CoerceValue picks the target type from the exact key. Numeric keys accept signs and exponents
// but reject blanks, leading spaces and overflow. The nullable retention also accepts empty or
// null. Bool keys take only lowercase true/false. The list key splits on commas, trims each item
// and drops empty ones. Any other key, including one differing only in case, stays a string.
TEST(ConfigCoerce, Values) {
  struct Case {
    const char* key;
    const char* text;
    const char* want;  // JSON of the value, or the error message
    bool ok;
  } cases[] = {
      {"daemon.port", "18400", "18400", true},
      {"daemon.port", "-1.5e2", "-150", true},
      {"daemon.port", "+7", "7", true},
      {"daemon.port", "abc", "daemon.port 需要数字，收到：abc", false},
      {"daemon.port", "", "daemon.port 需要数字，收到：", false},
      {"daemon.port", " 1", "daemon.port 需要数字，收到： 1", false},
      {"daemon.port", "1e400", "daemon.port 需要数字，收到：1e400", false},
      {"image.maxBytes", "1.5", "1.5", true},
      {"notification.retentionDays", "null", "null", true},
      {"notification.retentionDays", "", "null", true},
      {"daemon.port", "null", "daemon.port 需要数字，收到：null", false},
      {"relay.enabled", "false", "false", true},
      {"relay.enabled", "true", "true", true},
      {"relay.enabled", "True", "relay.enabled 需要 true/false，收到：True", false},
      {"daemon.detach", "1", "daemon.detach 需要 true/false，收到：1", false},
      {"notification.ignoredApps", " a, , b ", R"(["a","b"])", true},
      {"notification.ignoredApps", "", "[]", true},
      {"daemon.bind", "0.0.0.0", R"("0.0.0.0")", true},
      {"Daemon.Port", "x", R"("x")", true},  // keys are exact
      {"version", "2", R"("2")", true},
  };
  for (const auto& c : cases) {
    auto v = CoerceValue(c.key, c.text);
    ASSERT_EQ(v.ok(), c.ok) << c.key << " " << c.text;
    if (c.ok) {
      EXPECT_EQ(value::Write(*v), c.want) << c.key << " " << c.text;
    } else {
      EXPECT_EQ(v.error().Code(), "TANDREL_INVALID_ARGUMENT");
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
  // nan is accepted as a number and yields a NaN double.
  auto nan = CoerceValue("daemon.port", "nan");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan->AsDouble()));
  // A single item with no comma still becomes a one-element list.
  EXPECT_TRUE(CoerceValue("notification.ignoredApps", "a")->IsList());
}

// Mask hides whatever follows an inline: prefix in the two token reference members, even when it
// is empty, and any non-empty egress callback token. File and keychain references, non-string
// values and the same key under another section pass through.
TEST(ConfigMask, HidesInlineSecretsOnly) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"auth":{"tokenRef":"inline:c2VjcmV0"}})", R"({"auth":{"tokenRef":"inline:****"}})"},
      {R"({"auth":{"tokenRef":"inline:"}})", R"({"auth":{"tokenRef":"inline:****"}})"},
      {R"({"auth":{"tokenRef":"file:/x#gatewayToken"}})",
       R"({"auth":{"tokenRef":"file:/x#gatewayToken"}})"},
      {R"({"auth":{"tokenRef":"keychain:s/a"}})", R"({"auth":{"tokenRef":"keychain:s/a"}})"},
      {R"({"auth":{"tokenRef":5}})", R"({"auth":{"tokenRef":5}})"},
      {R"({"lightRules":{"evaluator":{"webhookSecretRef":"inline:eA=="}}})",
       R"({"lightRules":{"evaluator":{"webhookSecretRef":"inline:****"}}})"},
      {R"({"ingress":{"egressCallback":{"token":""}}})",
       R"({"ingress":{"egressCallback":{"token":""}}})"},
      {R"({"ingress":{"egressCallback":{"token":"s3cret"}}})",
       R"({"ingress":{"egressCallback":{"token":"****"}}})"},
      {R"({"other":{"tokenRef":"inline:x"}})", R"({"other":{"tokenRef":"inline:x"}})"},
  };
  for (const auto& c : cases) {
    Value doc = parse(c.doc);
    Value before = doc;
    EXPECT_EQ(value::Write(Mask(doc)), c.want) << c.doc;
    // Mask works on a copy; the argument is not changed.
    EXPECT_EQ(doc, before);  // the original is untouched
  }
}

// The host comes, in order of precedence, from an environment selection or host variable (source
// env), then from cloud.host with its scheme and trailing slash stripped, then from a built-in
// host found in relay.url, else from the production default. The relay URL is rebuilt from that
// host unless relay.url holds an address that is not built in, which is kept as written.
TEST(ConfigHosts, CloudHostAndRelayURL) {
  const std::string prod = envhost::DefaultHost("production");
  const std::string test = envhost::DefaultHost("test");
  const std::string dev = envhost::DefaultHost("development");
  struct Case {
    std::map<std::string, std::string> env;
    std::string cloud_host;
    std::string relay_url;
    std::string host, source, relay;
  } cases[] = {
      {{}, "", "", prod, "default", "wss://" + prod + "/message/messages/ws/plugin"},
      {{},
       "https://cloud.example:8443/",
       "",
       "cloud.example:8443",
       "cloud.host",
       "wss://cloud.example:8443/message/messages/ws/plugin"},
      // A configuration written under the test environment keeps its host.
      {{},
       "",
       "wss://" + test + "/message/messages/ws/plugin",
       test,
       "relay.url",
       "wss://" + test + "/message/messages/ws/plugin"},
      // A relay that is not built in stays as written, whatever the environment.
      {{}, "", "wss://relay.example/ws", prod, "default", "wss://relay.example/ws"},
      {{{envhost::kEnvVar, "development"}},
       "",
       "wss://relay.example/ws",
       dev,
       "env",
       "wss://relay.example/ws"},
      {{{envhost::kEnvVar, "development"}},
       "cloud.example",
       "",
       dev,
       "env",
       "wss://" + dev + "/message/messages/ws/plugin"},
      {{{"RUZIRURI_HOST_PRODUCTION", "http://local:9/"}},
       "",
       "wss://" + test + "/message/messages/ws/plugin",
       "local:9",
       "env",
       "wss://local:9/message/messages/ws/plugin"},
  };
  for (const auto& c : cases) {
    EnvCase e(c.env);
    Config cfg = Default("/c.json");
    cfg.Cloud.Host = c.cloud_host;
    cfg.Relay.URL = c.relay_url;
    auto [host, source] = ResolveCloudHostSource(cfg);
    EXPECT_EQ(host, c.host) << c.cloud_host << " " << c.relay_url;
    EXPECT_EQ(source, c.source) << c.cloud_host << " " << c.relay_url;
    EXPECT_EQ(ResolveRelayURL(cfg), c.relay) << c.cloud_host << " " << c.relay_url;
  }
  // relayHost keeps the host and port and drops the scheme and path.
  EXPECT_EQ(relayHost("wss://h.example:1/a/b"), "h.example:1");
}

// Input is trimmed but compared case-sensitively; anything other than proxied or direct falls back
// to standalone.
TEST(ConfigIngress, NormalizeIngressMode) {
  std::pair<const char*, const char*> cases[] = {
      {" proxied ", "proxied"}, {"direct", "direct"},    {"Direct", "standalone"},
      {"", "standalone"},       {"other", "standalone"}, {"standalone", "standalone"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeIngressMode(in), want) << in;
}

}  // namespace
}  // namespace tn::config
