#include "internal/daemon/api.hpp"

#include <ctime>

namespace tn::daemon {

void writeJSON(http::Response& w, int status, const value::Value& v) {
  w.Set("Content-Type", "application/json");
  w.status = status;
  w.body = value::Write(v);
  w.body += '\n';
}

value::Value errBody(std::string_view code, std::string_view message) {
  value::Value e = value::Value::Map();
  e.Set("code", code);
  e.Set("message", message);
  value::Value v = value::Value::Map();
  v.Set("ok", false);
  v.Set("error", std::move(e));
  return v;
}

value::Value gatewayOK(value::Value data) {
  value::Value v = value::Value::Map();
  v.Set("ok", true);
  v.Set("data", std::move(data));
  return v;
}

value::Value gatewayErr(std::string_view code, std::string_view message) {
  return errBody(code, message);
}

bool decodeBody(http::Response& w, const http::Request& r,
                const std::function<bool(const value::Value&)>& fill) {
  if (r.bodyTooLarge) {
    writeJSON(w, 400, errBody("INVALID_PARAMS", "读取请求体失败"));
    return false;
  }
  if (r.body.empty()) return true;
  value::Value v;
  if (!value::Parse(r.body, &v) || !fill(v)) {
    writeJSON(w, 400, errBody("INVALID_PARAMS", "请求体不是合法 JSON"));
    return false;
  }
  return true;
}

bool decodeBody(http::Response& w, const http::Request& r, value::Value* target) {
  return decodeBody(w, r, [target](const value::Value& v) {
    if (v.IsNull()) return true;
    if (!v.IsObject()) return false;
    *target = v;
    return true;
  });
}

std::vector<std::string> queryValues(std::string_view query, std::string_view key) {
  auto unescape = [](std::string_view s, std::string* out) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return http::PercentDecode(plus, out);
  };
  std::vector<std::string> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string k, v;
    if (!unescape(pair.substr(0, eq), &k)) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), &v)) continue;
    if (k == key) values.push_back(std::move(v));
  }
  return values;
}

std::string queryValue(std::string_view query, std::string_view key) {
  auto values = queryValues(query, key);
  return values.empty() ? "" : values.front();
}

std::string decodePathSeg(std::string_view segment) {
  std::string out;
  if (!http::PercentDecode(segment, &out)) return std::string(segment);
  return out;
}

}  // namespace tn::daemon
