/*
 * Loads, edits and saves a profile's config.json. Load starts from Default, then Overlay lays the
 * decoded document over it one known member at a time; Save writes ToRecord's output with mode
 * 0600. GetByPath, SetByPath and UnsetByPath edit generic documents by dotted key, and CoerceValue
 * turns command-line text into a typed value according to the key tables. Mask hides inline secret
 * references and the egress token. The host resolvers pick the cloud host from the environment,
 * cloud.host, a default-host relay URL or the built-in host, and rebuild the relay URL from that
 * host unless the relay points at a custom host.
 */
#include "internal/config/config.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "internal/envhost/envhost.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/text/text.hpp"

namespace tn::config {

using value::Value;

namespace {

constexpr const char* kRelayPath = "/message/messages/ws/plugin";
constexpr mode_t kConfigMode = 0600;  // may hold the callback token and inline secrets

// CoerceValue picks a value's kind by exact key match against these tables; a key found in none of
// them is stored as a string.
constexpr std::string_view kNumericKeys[] = {
    "daemon.port",
    "relay.heartbeatSec",
    "relay.reconnectBackoffMs",
    "notification.retentionDays",
    "lightRules.evaluator.timeoutMs",
    "lightRules.evaluator.retries",
    "image.maxBytes",
};
constexpr std::string_view kBoolKeys[] = {
    "daemon.detach",
    "relay.enabled",
    "lightRules.enabled",
    "autoUpdate.enabled",
};
constexpr std::string_view kListKeys[] = {"notification.ignoredApps"};
// These keys are masked only when they hold an "inline:" reference.
constexpr std::string_view kMaskedRefKeys[] = {"auth.tokenRef",
                                               "lightRules.evaluator.webhookSecretRef"};

template <size_t N>
bool inTable(const std::string_view (&table)[N], std::string_view key) {
  for (auto k : table)
    if (k == key) return true;
  return false;
}

// A JSON number that an integer member can hold.
bool asInteger(const Value& v, int64_t* out) {
  if (v.IsInt()) {
    *out = v.AsInt();
    return true;
  }
  if (!v.IsDouble()) return false;
  double d = v.AsDouble();
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The range is [-2^63, 2^63). 2^63 itself does not fit in int64_t, so the upper bound is strict
  // to keep the cast defined.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

// Readers of one member: absent or null leaves the target as it is (as for
// every plain member of the document); a value of another kind is a misfit.
bool readString(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  *out = v->AsString();
  return true;
}

bool readInt(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  return asInteger(*v, out);
}

bool readBool(const Value& obj, std::string_view key, bool* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsBool()) return false;
  *out = v->AsBool();
  return true;
}

// The section object, nullptr when absent or null; *ok false when it is no object.
const Value* section(const Value& obj, std::string_view key, bool* ok) {
  // *ok is only ever cleared, never set. Overlay starts it at true, skips a section that is not an
  // object, keeps going with the other sections and returns false at the end.
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return nullptr;
  if (!v->IsObject()) {
    *ok = false;
    return nullptr;
  }
  return v;
}

// The && chain stops at the first misfit, and the members read before it have already been
// written.
bool overlayEvaluator(const Value& s, WebhookEvaluatorSection* e) {
  return readString(s, "mode", &e->Mode) && readString(s, "webhookUrl", &e->WebhookURL) &&
         readString(s, "webhookSecretRef", &e->WebhookSecretRef) &&
         readInt(s, "timeoutMs", &e->TimeoutMs) && readInt(s, "retries", &e->Retries);
}

bool overlayNotification(const Value& s, NotificationSection* n) {
  if (const Value* r = s.Find("retentionDays")) {
    // An explicit null resets retentionDays to "keep everything". A plain member would instead
    // keep its value on null.
    if (r->IsNull()) {
      n->RetentionDays.reset();
    } else {
      int64_t days = 0;
      if (!asInteger(*r, &days)) return false;
      n->RetentionDays = days;
    }
  }
  if (const Value* apps = s.Find("ignoredApps")) {
    if (apps->IsNull()) {
      n->IgnoredApps.clear();
    } else {
      if (!apps->IsArray()) return false;
      // The list is built in a temporary, so a misfit item leaves IgnoredApps unchanged.
      std::vector<std::string> list;
      for (const Value& a : apps->items()) {
        if (!a.IsString() && !a.IsNull()) return false;
        list.push_back(a.AsString());
      }
      n->IgnoredApps = std::move(list);
    }
  }
  return true;
}

// Always yields at least one part: "a.b" gives ["a","b"], "" gives [""], and "a." gives ["a",""].
std::vector<std::string_view> splitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

template <typename V>
V* findPath(V& doc, std::string_view key) {
  V* cur = &doc;
  for (auto part : splitKey(key)) {
    if (!cur->IsObject()) return nullptr;
    cur = cur->Find(part);
    if (!cur) return nullptr;
  }
  return cur;
}

// Go's strconv.ParseFloat for the texts users type: sign, digits, fraction,
// exponent, inf and nan.
bool parseFloat(std::string_view s, double* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  *out = neg ? -d : d;
  return true;
}

}  // namespace

std::string DefaultRelayURL() { return "wss://" + envhost::Host() + kRelayPath; }

Config Default(const std::string& credentials_path) {
  Config c;
  c.Auth.TokenRef = "file:" + credentials_path + "#gatewayToken";
  c.Relay.URL = DefaultRelayURL();
  return c;
}

WebhookEvaluatorSection DefaultEvaluator(const std::string& credentials_path) {
  WebhookEvaluatorSection e;
  e.Mode = "webhook";
  e.WebhookSecretRef = "file:" + credentials_path + "#evaluatorSecret";
  e.TimeoutMs = 5000;
  e.Retries = 1;
  return e;
}

bool Overlay(const Value& doc, Config* c) {
  // A null document changes nothing; any other top level that is not an object is a misfit.
  if (doc.IsNull()) return true;
  if (!doc.IsObject()) return false;
  bool ok = true;
  if (!readInt(doc, "version", &c->Version)) return false;
  if (const Value* s = section(doc, "daemon", &ok)) {
    if (!readString(*s, "bind", &c->Daemon.Bind) || !readInt(*s, "port", &c->Daemon.Port) ||
        !readString(*s, "logLevel", &c->Daemon.LogLevel) ||
        !readBool(*s, "detach", &c->Daemon.Detach))
      return false;
  }
  if (const Value* s = section(doc, "auth", &ok)) {
    if (!readString(*s, "mode", &c->Auth.Mode) || !readString(*s, "tokenRef", &c->Auth.TokenRef))
      return false;
  }
  if (const Value* s = section(doc, "cloud", &ok)) {
    if (!readString(*s, "host", &c->Cloud.Host)) return false;
  }
  if (const Value* s = section(doc, "relay", &ok)) {
    if (!readString(*s, "url", &c->Relay.URL) ||
        !readInt(*s, "heartbeatSec", &c->Relay.HeartbeatSec) ||
        !readInt(*s, "reconnectBackoffMs", &c->Relay.ReconnectBackoffMs) ||
        !readBool(*s, "enabled", &c->Relay.Enabled))
      return false;
  }
  if (const Value* s = section(doc, "ingress", &ok)) {
    if (!readString(*s, "mode", &c->Ingress.Mode)) return false;
    if (const Value* e = section(*s, "egressCallback", &ok)) {
      if (!readString(*e, "url", &c->Ingress.EgressCallback.URL) ||
          !readString(*e, "token", &c->Ingress.EgressCallback.Token))
        return false;
    }
  }
  if (const Value* s = section(doc, "notification", &ok)) {
    if (!overlayNotification(*s, &c->Notification)) return false;
  }
  if (const Value* s = section(doc, "lightRules", &ok)) {
    if (!readBool(*s, "enabled", &c->LightRules.Enabled)) return false;
    // A null evaluator removes the section. An object is laid over the existing evaluator, or over
    // a default-constructed one with an empty mode and zero timeout, not over DefaultEvaluator.
    if (const Value* e = s->Find("evaluator")) {
      if (e->IsNull()) {
        c->LightRules.Evaluator.reset();
      } else {
        if (!e->IsObject()) return false;
        if (!c->LightRules.Evaluator) c->LightRules.Evaluator.emplace();
        if (!overlayEvaluator(*e, &*c->LightRules.Evaluator)) return false;
      }
    }
  }
  if (const Value* s = section(doc, "autoUpdate", &ok)) {
    if (!readBool(*s, "enabled", &c->AutoUpdate.Enabled) ||
        !readString(*s, "channel", &c->AutoUpdate.Channel))
      return false;
  }
  if (const Value* s = section(doc, "output", &ok)) {
    if (!readString(*s, "defaultFormat", &c->Output.DefaultFormat)) return false;
  }
  if (const Value* s = section(doc, "image", &ok)) {
    if (!readInt(*s, "maxBytes", &c->Image.MaxBytes)) return false;
  }
  return ok;
}

errs::Result<Config> Load(const paths::Paths& p) {
  Config c = Default(p.Credentials);
  // Overlay runs on the decoded document, and any error ReadJSON reports is returned in place of
  // the config.
  auto r = fsutil::ReadJSON(p.Config, [&](const Value& v) { return Overlay(v, &c); });
  if (r.error) return *r.error;
  return c;
}

bool Exists(const paths::Paths& p) { return fsutil::Exists(p.Config); }

errs::Error NotInitialized(const std::string& profile) {
  return errs::New("TANDREL_CONFIG_INVALID", "profile `" + profile + "` 尚未初始化")
      .WithHint("先运行 tandrel config init");
}

errs::Result<Config> Require(const paths::Paths& p) {
  if (!Exists(p)) {
    // The checkedPaths detail lists the one file that was looked for.
    Value checked = Value::List();
    checked.Push(p.Config);
    return NotInitialized(p.Profile).WithDetail("checkedPaths", std::move(checked));
  }
  return Load(p);
}

errs::Result<void> Save(const paths::Paths& p, const Config& cfg) {
  return fsutil::WriteJSON(p.Config, ToRecord(cfg), kConfigMode);
}

// The document is written as given, with no defaults laid under it and no type checks.
errs::Result<void> SaveRaw(const paths::Paths& p, const Value& doc) {
  return fsutil::WriteJSON(p.Config, doc, kConfigMode);
}

// Every section is always written except the evaluator, which is left out when absent.
// retentionDays is written as null when unset, so a round trip through Overlay resets it rather
// than keeping an old value.
Value ToRecord(const Config& c) {
  Value daemon = Value::Record();
  daemon.Set("bind", c.Daemon.Bind);
  daemon.Set("port", c.Daemon.Port);
  daemon.Set("logLevel", c.Daemon.LogLevel);
  daemon.Set("detach", c.Daemon.Detach);

  Value auth = Value::Record();
  auth.Set("mode", c.Auth.Mode);
  auth.Set("tokenRef", c.Auth.TokenRef);

  Value cloud = Value::Record();
  cloud.Set("host", c.Cloud.Host);

  Value relay = Value::Record();
  relay.Set("url", c.Relay.URL);
  relay.Set("heartbeatSec", c.Relay.HeartbeatSec);
  relay.Set("reconnectBackoffMs", c.Relay.ReconnectBackoffMs);
  relay.Set("enabled", c.Relay.Enabled);

  Value egress = Value::Record();
  egress.Set("url", c.Ingress.EgressCallback.URL);
  egress.Set("token", c.Ingress.EgressCallback.Token);
  Value ingress = Value::Record();
  ingress.Set("mode", c.Ingress.Mode);
  ingress.Set("egressCallback", std::move(egress));

  Value notification = Value::Record();
  notification.Set("retentionDays",
                   c.Notification.RetentionDays ? Value(*c.Notification.RetentionDays) : Value());
  notification.Set("ignoredApps", Value::StringList(c.Notification.IgnoredApps));

  Value light = Value::Record();
  light.Set("enabled", c.LightRules.Enabled);
  if (c.LightRules.Evaluator) {
    const auto& e = *c.LightRules.Evaluator;
    Value ev = Value::Record();
    ev.Set("mode", e.Mode);
    ev.Set("webhookUrl", e.WebhookURL);
    ev.Set("webhookSecretRef", e.WebhookSecretRef);
    ev.Set("timeoutMs", e.TimeoutMs);
    ev.Set("retries", e.Retries);
    light.Set("evaluator", std::move(ev));
  }

  Value update = Value::Record();
  update.Set("enabled", c.AutoUpdate.Enabled);
  update.Set("channel", c.AutoUpdate.Channel);

  Value output = Value::Record();
  output.Set("defaultFormat", c.Output.DefaultFormat);

  Value image = Value::Record();
  image.Set("maxBytes", c.Image.MaxBytes);

  Value r = Value::Record();
  r.Set("version", c.Version);
  r.Set("daemon", std::move(daemon));
  r.Set("auth", std::move(auth));
  r.Set("cloud", std::move(cloud));
  r.Set("relay", std::move(relay));
  r.Set("ingress", std::move(ingress));
  r.Set("notification", std::move(notification));
  r.Set("lightRules", std::move(light));
  r.Set("autoUpdate", std::move(update));
  r.Set("output", std::move(output));
  r.Set("image", std::move(image));
  return r;
}

Value ToMap(const Config& cfg) {
  Value doc;
  // The round trip through JSON text turns the record into a generic map; if parsing fails, an
  // empty map is returned.
  if (!value::Parse(value::Write(ToRecord(cfg)), &doc)) return Value::Map();
  return doc;
}

errs::Result<Value> LoadMergedMap(const paths::Paths& p) {
  TN_TRY_ASSIGN(Config c, Load(p));
  return ToMap(c);
}

const Value* GetByPath(const Value& doc, std::string_view key) { return findPath(doc, key); }

// Missing or non-object intermediate members are replaced by empty maps. For example, setting
// "a.b.c" on {"a":1} gives {"a":{"b":{"c":v}}}.
void SetByPath(Value& doc, std::string_view key, Value v) {
  auto parts = splitKey(key);
  Value* cur = &doc;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* next = cur->Find(parts[i]);
    if (!next || !next->IsObject()) next = &cur->Set(std::string(parts[i]), Value::Map());
    cur = next;
  }
  cur->Set(std::string(parts.back()), std::move(v));
}

// Returns false when an intermediate part is missing or not an object; otherwise it returns
// whatever Erase reports for the last part.
bool UnsetByPath(Value& doc, std::string_view key) {
  auto parts = splitKey(key);
  Value* cur = &doc;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!cur->IsObject()) return false;
    cur = cur->Find(parts[i]);
    if (!cur) return false;
  }
  if (!cur->IsObject()) return false;
  return cur->Erase(parts.back());
}

bool IsNumericKey(std::string_view key) { return inTable(kNumericKeys, key); }

// Numbers always become doubles ("8080" gives 8080.0); readInt later accepts them through
// asInteger because they are whole.
errs::Result<Value> CoerceValue(std::string_view key, std::string_view text) {
  std::string k(key), t(text);
  if (inTable(kNumericKeys, key)) {
    // "null" or an empty text clears retention, meaning everything is kept.
    if (key == "notification.retentionDays" && (text == "null" || text.empty())) return Value();
    double d = 0;
    if (!parseFloat(text, &d))
      return errs::Newf("TANDREL_INVALID_ARGUMENT", "%s 需要数字，收到：%s", k, t);
    return Value(d);
  }
  if (inTable(kBoolKeys, key)) {
    if (text == "true") return Value(true);
    if (text == "false") return Value(false);
    return errs::Newf("TANDREL_INVALID_ARGUMENT", "%s 需要 true/false，收到：%s", k, t);
  }
  // Splits on commas, trims each piece and drops empty ones: "a, b,,c" gives ["a","b","c"], and ""
  // gives an empty list.
  if (inTable(kListKeys, key)) {
    Value list = Value::List();
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      std::string_view piece = text::TrimSpace(text.substr(start, comma - start));
      if (!piece.empty()) list.Push(std::string(piece));
      start = comma + 1;
    }
    return list;
  }
  // Every other key keeps the raw text, even text such as "true" or "42".
  return Value(t);
}

Value Mask(const Value& doc) {
  Value out = doc;  // values are copied whole
  for (auto key : kMaskedRefKeys) {
    Value* v = findPath(out, key);
    // "file:" references stay visible; only inline values are replaced.
    if (v && v->IsString() && text::HasPrefix(v->AsString(), "inline:")) *v = Value("inline:****");
  }
  Value* token = findPath(out, "ingress.egressCallback.token");
  // An empty token is left alone, so it still reads as not set.
  if (token && token->IsString() && !token->AsString().empty()) *token = Value("****");
  return out;
}

std::string relayHost(std::string_view url) {
  std::string h = envhost::Normalize(url);
  size_t slash = h.find('/');
  // Everything from the first '/' of the normalised URL is dropped, leaving only the host part.
  if (slash != std::string::npos) h.resize(slash);
  return h;
}

CloudHost resolveCloudHost(const Config& cfg) {
  if (envhost::Explicit()) return {envhost::Host(), "env"};
  std::string host = envhost::Normalize(cfg.Cloud.Host);
  if (!host.empty()) return {host, "cloud.host"};
  std::string relay = relayHost(cfg.Relay.URL);
  // The relay's host becomes the cloud host only when it is one of the default hosts; a custom
  // relay host is never used as the cloud host.
  if (envhost::IsDefaultHost(relay)) return {relay, "relay.url"};
  return {envhost::Host(), "default"};
}

std::string ResolveCloudHost(const Config& cfg) { return resolveCloudHost(cfg).Host; }

std::pair<std::string, std::string> ResolveCloudHostSource(const Config& cfg) {
  auto r = resolveCloudHost(cfg);
  return {r.Host, r.Source};
}

std::string ResolveRelayURL(const Config& cfg) {
  // A relay URL on a custom host is kept verbatim. An empty or default-host URL is rebuilt from
  // the resolved cloud host, so it follows the environment and cloud.host.
  if (!cfg.Relay.URL.empty() && !envhost::IsDefaultHost(relayHost(cfg.Relay.URL)))
    return cfg.Relay.URL;
  return "wss://" + ResolveCloudHost(cfg) + kRelayPath;
}

std::string NormalizeIngressMode(std::string_view text) {
  std::string_view m = text::TrimSpace(text);
  // The comparison is case-sensitive after trimming, so "Direct" becomes "standalone".
  if (m == "direct" || m == "proxied") return std::string(m);
  return "standalone";
}

}  // namespace tn::config
