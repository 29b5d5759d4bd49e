/*
 * Decodes inbound relay messages into JSON objects, reads their members leniently, and builds each
 * outbound frame as a Value record that EncodeFrame turns into compact text. Handlers read members
 * through stringField, intField and headersFromFrame, which give empty or fallback values instead
 * of failing. resFrame turns a loopback gateway's HTTP outcome into a res frame. loggedPayload
 * masks secret members and signed addresses in a copy of the frame, and re-serialises only when
 * something changed. The path, header-name, back-off and duration helpers are pure functions that
 * share no state.
 */
#include "internal/relay/frame.hpp"

#include <cmath>

#include "internal/text/text.hpp"

namespace tn::relay {

using value::Value;

// A parse failure and any non-object value (array, string, number) give none; null becomes an
// empty object so handlers can read its members without a separate check.
std::optional<Frame> DecodeFrame(std::string_view payload) {
  Value v;
  if (!value::Parse(payload, &v)) return std::nullopt;
  if (v.IsNull()) return Value::Map();
  if (!v.IsObject()) return std::nullopt;
  return v;
}

std::string EncodeFrame(const Value& frame) {
  value::WriteOptions o;
  o.escape_html = true;
  return value::Write(frame, o);
}

std::string stringField(const Frame& f, std::string_view name) {
  // Non-object frames and missing or non-string members all give an empty string, so an absent
  // member and an empty one read alike.
  const Value* m = f.IsObject() ? f.Find(name) : nullptr;
  return m && m->IsString() ? m->AsString() : std::string();
}

long long intField(const Frame& f, std::string_view name, long long fallback) {
  const Value* m = f.IsObject() ? f.Find(name) : nullptr;
  // AsInt drops the fraction, so 1001.9 reads 1001; a string or a missing member gives the
  // fallback.
  return m && m->IsNumber() ? static_cast<long long>(m->AsInt()) : fallback;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    // Each value is trimmed before the test, so " post " wins over later values and comes back as
    // "post".
    std::string_view t = text::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::map<std::string, std::string> headersFromFrame(const Frame& f) {
  std::map<std::string, std::string> out;
  const Value* h = f.IsObject() ? f.Find("headers") : nullptr;
  // A missing or non-object headers member gives an empty map; non-string values such as numbers
  // or null are skipped, not converted.
  if (!h || !h->IsObject()) return out;
  for (const auto& [k, v] : h->members())
    if (v.IsString()) out[k] = v.AsString();
  return out;
}

std::string mapPath(const std::string& path) {
  // Only the exact path is rewritten; the same path with a query string passes through unchanged.
  if (path == "/api/message/messageBridge/send") return "/notifications";
  if (path.empty()) return "/";
  if (path[0] != '/') return "/" + path;
  return path;
}

// The comparison is case-sensitive, so "get" counts as having a body.
bool methodHasBody(const std::string& method) { return method != "GET" && method != "HEAD"; }

std::string canonicalHeaderKey(std::string_view name) {
  // The first pass returns any name with a character outside the HTTP token set untouched, e.g.
  // "bad name" with its space.
  for (unsigned char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                     std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // upper is true only right after a hyphen, so "CONTENT-type" becomes "Content-Type": C stays,
    // ONTENT is lowered, the t after '-' is raised and ype is lowered.
    upper = c == '-';
  }
  return out;
}

std::string preview(std::string_view s, size_t n) {
  // The result is at most n + 3 bytes long.
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

namespace {

bool secretName(std::string_view name) {
  // This is a substring match on the lowercased name, so "Access_TOKEN" and "X-Api-Key" both
  // count.
  std::string lower = text::AsciiLower(name);
  for (std::string_view word : {"key", "token", "password", "secret"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A signed address keeps its signature in the query; the log shows where it
// points, not how to fetch it.
bool maskURL(Value& v) {
  const std::string& s = v.AsString();
  const std::string scheme = text::AsciiLower(std::string_view(s).substr(0, 8));
  if (!text::HasPrefix(scheme, "http://") && !text::HasPrefix(scheme, "https://")) return false;
  std::string shown = text::MaskURL(s);
  // Returning false when MaskURL changed nothing keeps loggedPayload from rewriting a frame whose
  // addresses have nothing to hide.
  if (shown == s) return false;
  v = Value(shown);
  return true;
}

bool secretHeader(std::string_view name) {
  // Names here must match whole, ignoring case, unlike secretName's substring test.
  for (std::string_view h :
       {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-ruziruri-password"})
    if (text::EqualFoldASCII(name, h)) return true;
  return false;
}

bool maskSecrets(Value& v) {
  bool masked = false;
  // Strings are the only leaves that can change; numbers and booleans pass through as they are.
  if (v.IsString()) return maskURL(v);
  if (v.IsObject()) {
    for (auto& [k, m] : v.members()) {
      // A secret-named member is replaced whole, whatever it holds (object, array or number), but
      // null stays null so the log still shows it was unset.
      if (!m.IsNull() && secretName(k)) {
        m = Value("***");
        masked = true;
      } else {
        // Other members are walked recursively, so secrets in nested objects and arrays are found
        // at any depth.
        masked |= maskSecrets(m);
      }
    }
  } else if (v.IsArray()) {
    for (Value& e : v.items()) masked |= maskSecrets(e);
  }
  return masked;
}

}  // namespace

std::string loggedPayload(const std::string& payload, const std::optional<Frame>& frame) {
  if (!frame) return payload;
  // The masking works on a copy so the caller's frame stays as it was decoded.
  Value copy = *frame;
  bool masked = false;
  if (Value* h = copy.Find("headers"); h && h->IsObject()) {
    for (auto& [k, v] : h->members()) {
      // The header pass runs first; maskSecrets then walks the headers object again, so a header
      // such as X-Api-Key is masked by its name even though it is not in the header list.
      if (!v.IsNull() && secretHeader(k)) {
        v = Value("***");
        masked = true;
      }
    }
  }
  masked |= maskSecrets(copy);
  // Rewriting only when something was masked keeps a frame with nothing to mask byte for byte,
  // spacing and member order included.
  return masked ? value::Write(copy) : payload;
}

namespace {

Value errorObject(const std::string& code, const std::string& message) {
  Value e = Value::Record();
  e.Set("code", code);
  e.Set("message", message);
  return e;
}

Value resWith(const std::string& id, bool ok) {
  Value v = Value::Record();
  v.Set("type", "res");
  v.Set("id", id);
  v.Set("ok", ok);
  return v;
}

Value failedRes(const std::string& id, const std::string& code, const std::string& message) {
  Value v = resWith(id, false);
  v.Set("error", errorObject(code, message));
  return v;
}

}  // namespace

Value resFrame(const std::string& id, const GatewayOutcome& o) {
  // The checks run in order (transport failure, non-2xx status, unparsable body, null, non-object,
  // non-boolean ok), and the first that applies decides the error code.
  if (!o.transportError.empty()) return failedRes(id, "INTERNAL_ERROR", o.transportError);
  // For example, a 500 with a 250-byte body reports its first 200 bytes followed by "...".
  if (o.status < 200 || o.status > 299)
    return failedRes(id, "HTTP_ERROR",
                     "daemon gateway returned " + std::to_string(o.status) + ": " +
                         preview(o.body, 200));
  Value answer;
  std::string why;
  if (!value::Parse(o.body, &answer, &why)) return failedRes(id, "INVALID_GATEWAY_RESPONSE", why);
  // A literal null body gives a failed res with no error member.
  if (answer.IsNull()) return resWith(id, false);
  if (!answer.IsObject())
    return failedRes(id, "INVALID_GATEWAY_RESPONSE", "gateway answer is not a JSON object");
  const Value* ok = answer.Find("ok");
  if (ok && !ok->IsNull() && !ok->IsBool())
    return failedRes(id, "INVALID_GATEWAY_RESPONSE", "gateway answer member ok is not a boolean");
  // A missing or null ok counts as false, so a 204 answering {"data":1} yields ok false and the
  // data is dropped.
  bool is_ok = ok && ok->AsBool();
  Value v = resWith(id, is_ok);
  // A null member is left out like a missing one.
  if (is_ok) {
    // Only data is copied on success and only error on failure; other members such as received
    // never reach the frame.
    if (const Value* d = answer.Find("data"); d && !d->IsNull()) v.Set("payload", *d);
  } else {
    if (const Value* e = answer.Find("error"); e && !e->IsNull()) v.Set("error", *e);
  }
  return v;
}

Value proxyResponseFrame(const std::string& id, int status, const Value& headers,
                         const std::string& body) {
  Value v = Value::Record();
  v.Set("type", "proxy_response");
  v.Set("id", id);
  v.Set("status", status);
  v.Set("headers", headers);
  // An empty body is omitted, unlike streamFrame's data, which is always present.
  if (!body.empty()) v.Set("body", body);
  return v;
}

Value streamFrame(const std::string& id, bool end, std::string_view data) {
  Value v = Value::Record();
  v.Set("type", "stream");
  v.Set("id", id);
  v.Set("state", end ? "end" : "delta");
  v.Set("data", data);
  return v;
}

Value proxyErrorFrame(const std::string& id, const std::string& message) {
  Value v = Value::Record();
  v.Set("type", "proxy_error");
  v.Set("id", id);
  v.Set("status", 502);
  v.Set("message", message);
  return v;
}

Value wsOpenedFrame(const std::string& id) {
  Value v = Value::Record();
  v.Set("type", "ws_opened");
  v.Set("id", id);
  return v;
}

Value wsDataFrame(const std::string& id, std::string_view data) {
  Value v = Value::Record();
  v.Set("type", "ws_data");
  v.Set("id", id);
  v.Set("data", data);
  return v;
}

Value wsCloseFrame(const std::string& id, long long code, const std::string& reason) {
  Value v = Value::Record();
  v.Set("type", "ws_close");
  v.Set("id", id);
  // A code of 0 and an empty reason both mean none, so they are left out.
  if (code != 0) v.Set("code", code);
  if (!reason.empty()) v.Set("reason", reason);
  return v;
}

Value eventFrame(const std::string& event, const Value& payload) {
  Value v = Value::Record();
  v.Set("type", "event");
  v.Set("event", event);
  // The payload is always set; a null Value goes out as "payload":null.
  v.Set("payload", payload);
  return v;
}

std::chrono::milliseconds reconnectDelay(long long base_ms, long long n) {
  constexpr long long kMax = 60000;
  // n is clamped to 0..10 first, so n = 50 behaves like 10 and a negative count like 0.
  long long shift = n < 0 ? 0 : (n > 10 ? 10 : n);
  if (base_ms <= 0) return std::chrono::milliseconds(0);
  // base_ms << shift without overflow: anything past the cap is the cap.
  if (base_ms > (kMax >> shift)) return std::chrono::milliseconds(kMax);
  long long d = base_ms << shift;
  return std::chrono::milliseconds(d > kMax ? kMax : d);
}

std::string formatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  // The sign is taken off first so the units below work on the magnitude: -1500 ms prints "-1.5s".
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  // The lambda prints whole seconds, then up to three fraction digits with trailing zeros cut:
  // 1250 ms gives "1" plus ".250", which becomes "1.25s", and 0 ms gives "0s".
  auto seconds = [](long long ms) {
    std::string s = std::to_string(ms / 1000);
    long long frac = ms % 1000;
    if (frac) {
      char buf[8];
      std::snprintf(buf, sizeof buf, ".%03lld", frac);
      std::string f = buf;
      while (f.back() == '0') f.pop_back();
      s += f;
    }
    return s + "s";
  };
  std::string out = sign;
  long long hours = ms / 3600000;
  long long minutes = (ms / 60000) % 60;
  if (hours) out += std::to_string(hours) + "h";
  // Minutes appear from one minute up, and always when there are hours, so 60000 ms prints "1m0s"
  // and 61250 ms prints "1m1.25s"; the seconds part is always printed.
  if (hours || ms >= 60000) out += std::to_string(minutes) + "m";
  return out + seconds(ms % 60000);
}

}  // namespace tn::relay
