/*
 * Builds and posts one light-effect request and reports the outcome as a SendResult.
 * sendLightEffect derives a title, checks that segments is a non-empty array, normalizes the
 * repeat count and limits it to 0 or 1. It then wraps the segments with a fresh UUID as
 * bizUniqueId and posts them as JSON, with the key in an X-Api-Key-Id header. Three cases each
 * become a failed result: a transport failure, a non-2xx status, or a 2xx body whose string code
 * is non-empty and not 000000. ToValue turns a result into a record that leaves out empty fields.
 */
#include "internal/creds/creds.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/light/light.hpp"
#include "internal/outbound/outbound.hpp"
#include "internal/text/text.hpp"

namespace tn::light {

using value::Value;

namespace {

// Timeout used by the public SendLightEffect; sendLightEffect takes the limit as a parameter
// instead.
constexpr std::chrono::milliseconds kSendLimit{15000};

void info(Logger* l, const std::string& line) {
  if (l) l->Info(line);
}
void warn(Logger* l, const std::string& line) {
  if (l) l->Warn(line);
}

SendResult failed(std::string error) {
  SendResult r;
  r.error = std::move(error);
  return r;
}

// Drops a leading "Bearer " (7 characters) so that only the key itself is sent.
std::string withoutBearer(const std::string& key) {
  return text::HasPrefix(key, "Bearer ") ? key.substr(7) : key;
}

}  // namespace

Value ToValue(const SendResult& r) {
  Value v = Value::Record();
  v.Set("ok", r.ok);
  if (!r.bizUniqueId.empty()) v.Set("bizUniqueId", r.bizUniqueId);
  if (r.response && !r.response->IsNull()) v.Set("response", *r.response);
  if (r.status != 0) v.Set("status", r.status);
  if (!r.error.empty()) v.Set("error", r.error);
  return v;
}

// Falls back from the trimmed title, to the trimmed reason, to a name built from segment modes.
// For segments [{mode:wave},{}] with blank title and reason, the result is "Effect: wave+",
// because the separator is added even when a segment has no string mode.
std::string resolveLightTitle(const std::string& title, const std::string& reason,
                              const Value& segments) {
  std::string t = text::TrimSpaceCopy(title);
  if (!t.empty()) return t;
  t = text::TrimSpaceCopy(reason);
  if (!t.empty()) return t;
  std::string modes;
  if (segments.IsArray()) {
    bool first = true;
    for (const Value& s : segments.items()) {
      if (!first) modes += "+";
      first = false;
      const Value* m = s.IsObject() ? s.Find("mode") : nullptr;
      if (m && m->IsString()) modes += m->AsString();
    }
  }
  return "Effect: " + (modes.empty() ? std::string("custom") : modes);
}

// Takes 16 random bytes, sets the version nibble to 4 and the variant bits to 10 as in a random
// UUID, and formats the 32 hex digits as 8-4-4-4-12.
std::string newUUID() {
  std::string b = fsutil::RandomBytes(16);
  b.resize(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string h = fsutil::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string decorateSendError(const std::string& body, const std::string& api_key) {
  // The match ignores case, so the server message gets the hint appended in any casing.
  if (text::Contains(text::ToLower(body), "invalid plugin api key"))
    return body + creds::PluginAPIKeyRejectedHint(api_key);
  return body;
}

std::string truncate(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + "…";
}

SendResult SendLightEffect(const std::string& host, const std::string& api_key,
                           const Value& segments, std::optional<bool> repeat,
                           std::optional<double> repeat_times, const std::string& reason,
                           const std::string& title, Logger* logger) {
  return sendLightEffect(host, api_key, segments, repeat, repeat_times, reason, title, logger,
                         kSendLimit);
}

SendResult sendLightEffect(const std::string& host, const std::string& api_key,
                           const Value& segments, std::optional<bool> repeat,
                           std::optional<double> repeat_times, const std::string& reason,
                           const std::string& title, Logger* logger,
                           std::chrono::milliseconds limit) {
  std::string url = LightAPIURL(host);
  std::string resolved_title = resolveLightTitle(title, reason, segments);
  info(logger, "Light sender: apiUrl=" + url +
                   ", apiKey=" + (api_key.empty() ? "EMPTY" : creds::MaskSecret(api_key)) +
                   ", title=" + text::Clip(resolved_title) + ", reason=" + text::Clip(reason));
  size_t count = segments.IsArray() ? segments.items().size() : 0;
  if (count == 0) return failed("segments 不能为空");
  auto times = NormalizeRepeatTimes(repeat, repeat_times);
  if (!times.ok()) return failed(times.error().Text());
  if (auto ancs = AssertAncsRepeatTimes(*times); !ancs.ok()) return failed(ancs.error().Text());

  std::string id = newUUID();
  Value body = Value::Map();
  body.Set("title", resolved_title);
  body.Set("bizUniqueId", id);
  body.Set("repeat_times", *times);
  body.Set("segments", segments);
  if (!text::TrimSpace(reason).empty()) body.Set("reason", reason);
  // Refuses a body that holds NaN or infinity before writing it, since JSON has no form for those
  // numbers.
  if (value::HasNonFinite(body)) return failed("请求体无法编码为 JSON");
  std::string payload = value::Write(body);
  info(logger, "Light sender: POST " + url + ", bizUniqueId=" + id +
                   ", segments_count=" + std::to_string(count) +
                   ", repeat_times=" + std::to_string(*times));

  outbound::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"X-Api-Key-Id", withoutBearer(api_key)}};
  req.body = &payload;
  req.timeout = limit;
  outbound::Response res = outbound::Do(req);
  if (!res.ok()) return failed(res.error);

  // The raw body becomes the error text and the status is kept, but bizUniqueId stays empty on
  // this path.
  if (res.status < 200 || res.status > 299) {
    warn(logger, "Light sender: FAILED " + std::to_string(res.status) + ", url=" + url +
                     ", resBody=" + truncate(res.body, 500));
    SendResult r = failed(decorateSendError(res.body, api_key));
    r.status = res.status;
    return r;
  }
  Value answer;
  bool parsed = value::Parse(res.body, &answer);
  if (parsed && answer.IsObject()) {
    const Value* code = answer.Find("code");
    const Value* msg = answer.Find("msg");
    // A code or msg of any other type skips this check, so such a 2xx reply counts as success.
    bool code_ok = !code || code->IsString();
    bool msg_ok = !msg || msg->IsString();
    if (code_ok && msg_ok && code && !code->AsString().empty() && code->AsString() != "000000") {
      std::string m = msg ? msg->AsString() : "";
      warn(logger, "Light sender: FAILED code=" + code->AsString() + ", msg=" + m +
                       ", bizUniqueId=" + id);
      SendResult r = failed(code->AsString() + ": " + m);
      r.bizUniqueId = id;
      r.status = res.status;
      return r;
    }
  }
  info(logger, "Light sender: OK bizUniqueId=" + id + ", resBody=" + truncate(res.body, 200));
  SendResult r;
  r.ok = true;
  r.bizUniqueId = id;
  // A body that does not parse is kept as a plain string value.
  r.response = parsed ? std::move(answer) : Value(res.body);
  return r;
}

}  // namespace tn::light
