/*
 * Converts the speech-recognition settings between AsrConfig and generic Value records, checks the
 * mode, reads the settings from asr-config.json in a directory, and fills in defaults for api
 * mode. ResolveAsrConfig picks the request over the local file and then supplies a missing key and
 * submit endpoint. InitializeAsr uses ValidateAsrConfig and the same endpoint rule to build a
 * status record that says whether a key is available.
 */
#include "internal/recording/asrconfig.hpp"

#include "internal/creds/creds.hpp"
#include "internal/envhost/envhost.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/recording/fields.hpp"
#include "internal/recording/storage.hpp"

namespace tn::recording {

using value::Value;

// Empty strings are left out, and enableNormalization is written only when set, so unset fields
// stay absent when the record is read back by AsrConfigFromValue.
Value AsrConfigToValue(const AsrConfig& c) {
  Value v = Value::Record();
  v.Set("mode", c.mode);
  if (c.api) {
    const AsrAPIConfig& a = *c.api;
    Value api = Value::Record();
    auto opt = [&](const char* k, const std::string& s) {
      if (!s.empty()) api.Set(k, s);
    };
    opt("provider", a.provider);
    opt("apiKey", a.apiKey);
    opt("endpoint", a.endpoint);
    opt("model", a.model);
    opt("language", a.language);
    if (a.enableNormalization) api.Set("enableNormalization", *a.enableNormalization);
    opt("userId", a.userId);
    opt("deviceId", a.deviceId);
    opt("appId", a.appId);
    opt("requestId", a.requestId);
    opt("traceParent", a.traceParent);
    v.Set("api", std::move(api));
  }
  if (c.local && !c.local->IsNull()) v.Set("local", *c.local);
  return v;
}

// A null value returns true and leaves *out untouched, meaning there is no config. A non-object,
// an "api" that is not an object, or a field of the wrong type returns false, also without writing
// *out.
bool AsrConfigFromValue(const Value& v, std::optional<AsrConfig>* out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  AsrConfig c;
  Fields f{v};
  f.str("mode", &c.mode);
  if (const Value* a = f.get("api")) {
    if (!a->IsObject()) return false;
    AsrAPIConfig api;
    Fields fa{*a};
    fa.str("provider", &api.provider);
    fa.str("apiKey", &api.apiKey);
    fa.str("endpoint", &api.endpoint);
    fa.str("model", &api.model);
    fa.str("language", &api.language);
    fa.boolean("enableNormalization", &api.enableNormalization);
    fa.str("userId", &api.userId);
    fa.str("deviceId", &api.deviceId);
    fa.str("appId", &api.appId);
    fa.str("requestId", &api.requestId);
    fa.str("traceParent", &api.traceParent);
    if (!fa.ok) return false;
    c.api = std::move(api);
  }
  if (const Value* l = f.get("local")) c.local = *l;
  if (!f.ok) return false;
  *out = std::move(c);
  return true;
}

std::string ValidateAsrConfig(const AsrConfig* c) {
  // Only emptiness is tested after trimming. The comparisons below are exact, so " api " falls
  // through to the unknown-mode message. Only "api" returns "".
  if (!c || trim(c->mode).empty()) return "asr.mode is required";
  if (c->mode == "api") return "";
  if (c->mode == "local") return "本地 Whisper 模式已停用，请改用 asr.mode = \"api\"";
  if (c->mode == "tandrel") return "Tandrel ASR 尚未实现（P2）";
  return "未知的 ASR mode: " + c->mode;
}

// A read or parse failure gives nullopt, and so does a file holding null, since out is never set.
std::optional<AsrConfig> LoadLocalAsrConfig(const std::string& dir) {
  std::optional<AsrConfig> out;
  fsutil::ReadResult r = fsutil::ReadJSON(paths::Join(dir, "asr-config.json"), [&](const Value& v) {
    return AsrConfigFromValue(v, &out);
  });
  if (r.error) return std::nullopt;
  return out;
}

std::string submitEndpointForHost(const std::string& host) {
  std::string h = envhost::Normalize(host);
  // A host that normalises to empty falls back to envhost::Host().
  if (h.empty()) h = envhost::Host();
  return "https://" + h + "/api/model-proxy/long-recording/submit-task";
}

std::string resolveSubmitEndpoint(const AsrAPIConfig* api) {
  if (api && !trim(api->endpoint).empty()) return trim(api->endpoint);
  return submitEndpointForHost("");
}

// The request config replaces the local one whole; fields are not merged. Modes other than "api"
// are returned unchanged. In api mode, a blank key takes the trimmed defaultKey and a blank
// endpoint is built from cloudHost.
std::optional<AsrConfig> ResolveAsrConfig(const AsrConfig* request, const AsrConfig* local,
                                          const std::string& defaultKey,
                                          const std::string& cloudHost) {
  const AsrConfig* chosen = request ? request : local;
  if (!chosen) return std::nullopt;
  AsrConfig out = *chosen;
  if (out.mode != "api") return out;
  AsrAPIConfig api = chosen->APIValue();
  if (trim(api.apiKey).empty()) api.apiKey = trim(defaultKey);
  if (trim(api.endpoint).empty()) api.endpoint = submitEndpointForHost(cloudHost);
  out.api = std::move(api);
  return out;
}

// On a refusal the record holds ok=false, the mode and the message.
Value InitializeAsr(const AsrConfig* c) {
  Value v = Value::Record();
  std::string refusal = ValidateAsrConfig(c);
  if (!refusal.empty()) {
    v.Set("ok", false);
    v.Set("mode", c ? c->mode : "");
    v.Set("error", refusal);
    return v;
  }
  AsrAPIConfig api = c->APIValue();
  std::string endpoint = resolveSubmitEndpoint(c->api ? &*c->api : nullptr);
  // A key counts if it is in the config or in the stored credentials, and ok depends only on this.
  bool key = !trim(api.apiKey).empty() || !trim(creds::ResolveAPIKey().Key).empty();
  std::string language = trim(api.language);
  // A blank language is reported as "auto".
  if (language.empty()) language = "auto";
  v.Set("ok", key);
  v.Set("mode", "api");
  v.Set("provider", "model-proxy");
  v.Set("endpoint", endpoint);
  v.Set("language", language);
  if (key) {
    v.Set("keyConfigured", true);
  } else {
    v.Set("error",
          "API Key 未设置，请在本次 asr.api.apiKey 中传入，或先写入 credentials.json / 执行 tn auth "
          "set-api-key <apiKey>");
  }
  return v;
}

}  // namespace tn::recording
