#pragma once

// The profile's configuration document, config.json, laid over built-in
// defaults, with the dotted-key access the config commands use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/paths/paths.hpp"
#include "internal/value/value.hpp"

namespace tn::config {

struct DaemonSection {
  std::string Bind = "127.0.0.1";
  int64_t Port = 18365;
  std::string LogLevel = "info";
  bool Detach = true;
};

struct AuthSection {
  std::string Mode = "token";
  std::string TokenRef;
};

struct CloudSection {
  std::string Host;
};

struct RelaySection {
  std::string URL;
  int64_t HeartbeatSec = 10;
  int64_t ReconnectBackoffMs = 2000;
  bool Enabled = true;
};

struct EgressCallbackSection {
  std::string URL;
  std::string Token;
};

struct IngressSection {
  std::string Mode = "standalone";
  EgressCallbackSection EgressCallback;
};

struct NotificationSection {
  std::optional<int64_t> RetentionDays;  // none: keep everything
  std::vector<std::string> IgnoredApps;
};

struct WebhookEvaluatorSection {
  std::string Mode;
  std::string WebhookURL;
  std::string WebhookSecretRef;
  int64_t TimeoutMs = 0;
  int64_t Retries = 0;
};

struct LightRulesSection {
  bool Enabled = true;
  std::optional<WebhookEvaluatorSection> Evaluator;
};

struct AutoUpdateSection {
  bool Enabled = true;
  std::string Channel = "stable";
};

struct OutputSection {
  std::string DefaultFormat = "auto";
};

struct ImageSection {
  int64_t MaxBytes = 20971520;
};

struct Config {
  int64_t Version = 1;
  DaemonSection Daemon;
  AuthSection Auth;
  CloudSection Cloud;
  RelaySection Relay;
  IngressSection Ingress;
  NotificationSection Notification;
  LightRulesSection LightRules;
  AutoUpdateSection AutoUpdate;
  OutputSection Output;
  ImageSection Image;
};

// "wss://" + the current environment's host + the relay path.
std::string DefaultRelayURL();

// The defaults, with auth.tokenRef pointing at the given credentials file.
Config Default(const std::string& credentials_path);

// The evaluator section the init wizard creates (its URL left empty).
WebhookEvaluatorSection DefaultEvaluator(const std::string& credentials_path);

// Lays a decoded document over cfg member by member; unknown members are
// ignored. False when a known member holds a value of the wrong kind (cfg may
// then be partly changed).
bool Overlay(const value::Value& doc, Config* cfg);

// The defaults with config.json laid over them; a missing file is no error.
errs::Result<Config> Load(const paths::Paths& p);
bool Exists(const paths::Paths& p);
// Load, but a missing config.json is the "not initialised" error.
errs::Result<Config> Require(const paths::Paths& p);
// The "profile `x` 尚未初始化" error with its hint (Require adds checkedPaths).
errs::Error NotInitialized(const std::string& profile);

errs::Result<void> Save(const paths::Paths& p, const Config& cfg);
errs::Result<void> SaveRaw(const paths::Paths& p, const value::Value& doc);

// The record in its member order (integers stay integers).
value::Value ToRecord(const Config& cfg);
// The record written as JSON and read back: a generic document.
value::Value ToMap(const Config& cfg);
inline value::Value toMap(const Config& cfg) { return ToMap(cfg); }
errs::Result<value::Value> LoadMergedMap(const paths::Paths& p);

// Dotted keys over key-value maps. GetByPath gives nullptr when not found.
const value::Value* GetByPath(const value::Value& doc, std::string_view key);
void SetByPath(value::Value& doc, std::string_view key, value::Value v);
bool UnsetByPath(value::Value& doc, std::string_view key);

errs::Result<value::Value> CoerceValue(std::string_view key, std::string_view text);
bool IsNumericKey(std::string_view key);

// Inline secret references and the egress callback token hidden.
value::Value Mask(const value::Value& doc);

struct CloudHost {
  std::string Host;
  std::string Source;  // "env", "cloud.host", "relay.url" or "default"
};
CloudHost resolveCloudHost(const Config& cfg);
std::string ResolveCloudHost(const Config& cfg);
std::pair<std::string, std::string> ResolveCloudHostSource(const Config& cfg);
std::string relayHost(std::string_view url);
std::string ResolveRelayURL(const Config& cfg);

// "direct" and "proxied" stay; anything else is "standalone".
std::string NormalizeIngressMode(std::string_view text);

}  // namespace tn::config
