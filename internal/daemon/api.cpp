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

std::string decodePathSeg(std::string_view segment) {
  std::string out;
  if (!http::PercentDecode(segment, &out)) return std::string(segment);
  return out;
}

}  // namespace tn::daemon
