#include <chrono>

#include "internal/creds/creds.hpp"
#include "internal/envhost/envhost.hpp"
#include "internal/lightrule/lightrule.hpp"
#include "internal/text/text.hpp"

namespace tn::lightrule {

using value::Value;

namespace {

constexpr const char* kBasePath = "/api/plugin/notification-intelligence/light-rules";
constexpr std::chrono::milliseconds kRequestLimit{30000};
const char* const kRuleUpdateFields[] = {"ruleText", "title",        "description", "enabled",
                                         "segments", "repeat_times", "repeat"};

APIError apiErr(std::string code, std::string message, int status = 0) {
  return APIError{std::move(code), std::move(message), status};
}

std::string nonEmptyString(const Value* obj, const char* key) {
  const Value* v = obj && obj->IsObject() ? obj->Find(key) : nullptr;
  return v && v->IsString() ? text::TrimSpaceCopy(v->AsString()) : std::string();
}

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts)
    if (!t.empty()) return t;
  return "";
}

void copyOptional(Value& target, const Value& source, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string v = nonEmptyString(&source, k);
    if (!v.empty()) target.Set(k, v);
  }
}

bool isIdLike(std::string_view s) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (s.empty() || !alnum(s[0])) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  return true;
}

std::string withoutBearer(const std::string& key) {
  return text::HasPrefix(key, "Bearer ") ? key.substr(7) : key;
}

}  // namespace

std::string APIURL(const std::string& host) {
  std::string h = envhost::Normalize(host);
  if (h.empty()) h = envhost::Host();
  return "https://" + h + kBasePath;
}

bool isNotFound(const APIError& e) {
  return e.Status == 404 || e.Code == "404" || e.Code == "NOT_FOUND";
}

std::string urlPathEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string remoteErrorMessage(const Value* answer, const std::string& body, int status) {
  if (answer) {
    std::string m = firstNonEmpty({nonEmptyString(answer, "msg"), nonEmptyString(answer, "message"),
                                   nonEmptyString(answer->Find("data"), "message")});
    if (!m.empty()) return m;
  }
  std::string t = text::TrimSpaceCopy(body);
  if (!t.empty()) return t;
  return "HTTP " + std::to_string(status);
}

std::string decorateRemoteErrorMessage(const std::string& message, const std::string& url,
                                       const std::string& key) {
  std::string low = text::ToLower(message);
  if (text::Contains(low, "invalid plugin api key"))
    return message + creds::PluginAPIKeyRejectedHint(key);
  if (!text::Contains(low, "jwt is missing")) return message;
  std::string base = kBasePath;
  if (!text::Contains(url, base))
    return message + "。灯效规则应调用插件侧 API " + base + "，并通过 X-Api-Key-Id 鉴权；" +
           "当前请求可能命中了 App 端 JWT 接口：" + url;
  return message + "。请求已命中插件侧 API " + base + "，插件侧鉴权应只使用 " +
         "X-Api-Key-Id；当前 401 来自云端 JWT 鉴权层，说明该插件前缀没有被网关/服务端放行到 API Key 鉴权。" +
         "请后端检查网关白名单和 Zorerazizoru Vovizivudodi Rivezaz 插件路由：" + url;
}

APIResult<Value> normalizeRuleRecord(const Value& v) {
  if (!v.IsObject()) return apiErr("INVALID_RESPONSE", "invalid light rule item");
  std::string name = nonEmptyString(&v, "name");
  std::string id = nonEmptyString(&v, "id");
  if (id.empty()) id = name;
  if (name.empty()) return apiErr("INVALID_RESPONSE", "light rule item missing id/name");
  Value r = Value::Map();
  for (const auto& [k, x] : v.members()) r.Set(k, x);
  r.Set("id", id);
  r.Set("name", name);
  std::string title = nonEmptyString(&v, "title");
  r.Set("title", title.empty() ? name : title);
  r.Set("type", "light-rule");
  std::string description = nonEmptyString(&v, "description");
  r.Set("description", description.empty() ? name : description);
  const Value* segs = v.Find("segments");
  if (!segs || !segs->IsArray()) r.Set("segments", Value::List());
  const Value* times = v.Find("repeat_times");
  if (!times || !times->IsNumber()) r.Set("repeat_times", 1);
  const Value* enabled = v.Find("enabled");
  if (!enabled || !enabled->IsBool()) r.Set("enabled", true);
  const Value* created = v.Find("createdAt");
  if (!created || !created->IsString() || text::TrimSpace(created->AsString()).empty())
    r.Set("createdAt", "1970-01-01T00:00:00Z");
  return r;
}

APIResult<Value> Client::request(const std::string& method, const std::string& path,
                                 const Value* body) const {
  std::string key = text::TrimSpaceCopy(APIKey);
  if (key.empty())
    return apiErr("AUTH_REQUIRED", "API Key 未配置，请先 `tandrel auth set-api-key -`");
  std::string url = (BaseURL.empty() ? APIURL(Host) : BaseURL) + path;
  std::string payload;
  outbound::Request req;
  req.method = method;
  req.url = url;
  req.timeout = kRequestLimit;
  if (body) {
    if (value::HasNonFinite(*body))
      return apiErr("INVALID_PARAMS", "json: unsupported value: non-finite number");
    payload = value::Write(*body);
    req.body = &payload;
  }
  req.headers = {{"Content-Type", "application/json"}, {"X-Api-Key-Id", withoutBearer(key)}};
  auto start = std::chrono::steady_clock::now();
  outbound::Response res = HTTPClient ? HTTPClient(req) : outbound::Do(req);
  if (res.failure == outbound::Response::Failure::kBadRequest)
    return apiErr("INVALID_PARAMS", res.error);
  if (!res.ok()) {
    if (Logger) Logger->Warn("Light rules API: " + method + " " + url + " failed: " + res.error);
    return apiErr("NETWORK_ERROR", res.error);
  }
  Value answer;
  bool is_object = value::Parse(res.body, &answer) && answer.IsObject();
  if (res.status < 200 || res.status > 299) {
    std::string message = remoteErrorMessage(is_object ? &answer : nullptr, res.body, res.status);
    if (Logger)
      Logger->Warn("Light rules API: " + method + " " + url +
                   " failed status=" + std::to_string(res.status) + " message=" + message);
    return apiErr(std::to_string(res.status), decorateRemoteErrorMessage(message, url, key),
                  res.status);
  }
  if (!is_object) return apiErr("INVALID_RESPONSE", "empty or invalid JSON response");
  std::string code = nonEmptyString(&answer, "code");
  if (!code.empty() && code != "000000")
    return apiErr(code, firstNonEmpty({nonEmptyString(&answer, "msg"),
                                       nonEmptyString(&answer, "message"), "remote request failed"}));
  Value data;
  const Value* d = answer.Find("data");
  if (!d || d->IsNull()) {
    data = std::move(answer);
  } else if (d->IsObject()) {
    data = *d;
  } else {
    return apiErr("INVALID_RESPONSE", "response data is empty");
  }
  if (const Value* s = data.Find("success"); s && s->IsBool() && !s->AsBool())
    return apiErr("BUSINESS_FAILED", firstNonEmpty({nonEmptyString(&data, "message"),
                                                    "remote business request failed"}));
  if (Logger) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    Logger->Info("Light rules API: " + method + " " + url + " ok elapsedMs=" + std::to_string(ms));
  }
  return data;
}

APIResult<Value> Client::List() const {
  auto data = request("GET", "", nullptr);
  if (!data.ok()) return data.error();
  Value out = Value::List();
  const Value* rules = data->Find("rules");
  if (!rules || !rules->IsArray()) return out;
  for (const Value& r : rules->items()) {
    auto rec = normalizeRuleRecord(r);
    if (!rec.ok()) return rec.error();
    out.Push(std::move(*rec));
  }
  return out;
}

APIResult<Value> Client::Create(const std::string& rule_text) const {
  std::string t = text::TrimSpaceCopy(rule_text);
  if (t.empty()) return apiErr("INVALID_PARAMS", "ruleText is required");
  Value body = Value::Map();
  body.Set("ruleText", t);
  auto data = request("POST", "", &body);
  if (!data.ok()) return data.error();
  std::string id = nonEmptyString(&*data, "id");
  std::string name = nonEmptyString(&*data, "name");
  if (id.empty() || name.empty())
    return apiErr("INVALID_RESPONSE", "Notification Intelligence create response missing id/name");
  Value out = Value::Map();
  out.Set("id", id);
  out.Set("name", name);
  copyOptional(out, *data, {"requestId", "warning"});
  return out;
}

APIResult<std::pair<std::string, std::string>> Client::resolveIdentifier(
    const std::string& identifier) const {
  std::string lookup = normalizeLookupName(identifier);
  if (lookup.empty()) return apiErr("INVALID_PARAMS", "rule id/name is required");
  auto rules = List();
  if (!rules.ok()) return rules.error();
  for (const Value& r : rules->items()) {
    std::string id = r.Find("id")->AsString();
    std::string name = r.Find("name")->AsString();
    if (id == lookup || name == lookup) return std::make_pair(id, name);
  }
  return apiErr("NOT_FOUND", "灯效规则 '" + lookup + "' 不存在");
}

APIResult<Value> Client::patchRule(const std::string& target_id, const std::string& fallback_name,
                                   const Value& patch) const {
  auto data = request("PATCH", "/" + urlPathEscape(target_id), &patch);
  if (!data.ok()) return data.error();
  std::optional<Value> rule;
  if (const Value* r = data->Find("rule"); r && !r->IsNull()) {
    auto rec = normalizeRuleRecord(*r);
    if (!rec.ok()) return rec.error();
    rule = std::move(*rec);
  }
  const Value* rp = rule ? &*rule : nullptr;
  Value out = Value::Map();
  out.Set("id", firstNonEmpty({nonEmptyString(&*data, "id"), nonEmptyString(rp, "id"), target_id}));
  out.Set("name", firstNonEmpty({nonEmptyString(&*data, "name"), nonEmptyString(rp, "name"),
                                 fallback_name}));
  out.Set("updated", true);
  std::string title = firstNonEmpty({nonEmptyString(&*data, "title"), nonEmptyString(rp, "title")});
  if (!title.empty()) out.Set("title", title);
  if (rule) out.Set("rule", std::move(*rule));
  copyOptional(out, *data, {"requestId", "warning"});
  return out;
}

APIResult<Value> Client::Update(const std::string& identifier, const Value& fields) const {
  Value patch = Value::Map();
  if (fields.IsObject()) {
    for (const char* k : kRuleUpdateFields) {
      const Value* v = fields.Find(k);
      if (v && !v->IsNull()) patch.Set(k, *v);
    }
  }
  if (patch.size() == 0) return apiErr("INVALID_PARAMS", "at least one update field is required");
  std::string lookup = normalizeLookupName(identifier);
  if (lookup.empty()) return apiErr("INVALID_PARAMS", "rule id/name is required");
  if (isIdLike(lookup)) {
    if (Logger) Logger->Info("Light rules API update: direct PATCH identifier=" + lookup);
    auto r = patchRule(lookup, lookup, patch);
    if (r.ok() || !isNotFound(r.error())) return r;
    if (Logger)
      Logger->Info("Light rules API update: direct PATCH missed identifier=" + lookup +
                   "; resolving by list");
  }
  auto found = resolveIdentifier(lookup);
  if (!found.ok()) return found.error();
  if (Logger)
    Logger->Info("Light rules API update: PATCH targetId=" + found->first +
                 " identifier=" + lookup);
  return patchRule(found->first, found->second, patch);
}

APIResult<Value> Client::Delete(const std::string& identifier) const {
  auto found = resolveIdentifier(identifier);
  if (!found.ok()) return found.error();
  auto data = request("DELETE", "/" + urlPathEscape(found->first), nullptr);
  if (!data.ok()) return data.error();
  Value out = Value::Map();
  out.Set("id", firstNonEmpty({nonEmptyString(&*data, "id"), found->first}));
  out.Set("name", firstNonEmpty({nonEmptyString(&*data, "name"), found->second}));
  copyOptional(out, *data, {"requestId"});
  return out;
}

}  // namespace tn::lightrule
