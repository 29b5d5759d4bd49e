#include "internal/daemon/client.hpp"

#include "internal/config/config.hpp"
#include "internal/creds/creds.hpp"
#include "internal/daemon/http.hpp"
#include "internal/daemon/lock.hpp"
#include "internal/text/text.hpp"

namespace tn::daemon {

namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!isTokenChar(c)) return false;
  return true;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The request target for a path as a caller gives it: the fragment dropped,
// escapes checked in the path part, and the bytes that cannot appear on a
// request line escaped. False when the path cannot form a URL.
bool requestTarget(const std::string& path, std::string* out) {
  std::string p = path.substr(0, path.find('#'));
  size_t q = p.find('?');
  std::string t;
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f) return false;
    bool in_path = q == std::string::npos || i < q;
    if (c == '%' && in_path && (i + 2 >= p.size() || !isHex(p[i + 1]) || !isHex(p[i + 2])))
      return false;
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}' || c >= 0x80) {
      t += '%';
      t += kHex[c >> 4];
      t += kHex[c & 15];
      continue;
    }
    t += static_cast<char>(c);
  }
  *out = std::move(t);
  return true;
}

// host and port of "http://host:port" (brackets removed from an IPv6 host).
bool splitBaseURL(const std::string& base, std::string* host, int* port) {
  const std::string scheme = "http://";
  if (base.compare(0, scheme.size(), scheme) != 0) return false;
  std::string hp = base.substr(scheme.size());
  if (hp.empty() || hp.find('/') != std::string::npos) return false;
  size_t colon;
  if (hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    *host = hp.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = hp.rfind(':');
    if (colon == std::string::npos) return false;
    *host = hp.substr(0, colon);
  }
  std::string digits = hp.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  *port = n;
  return true;
}

// The configuration, or the defaults it starts from when it cannot be read.
config::Config configOrDefaults(const paths::Paths& p) {
  auto cfg = config::Load(p);
  if (cfg.ok()) return std::move(cfg).value();
  return config::Default(p.Credentials);
}

errs::Error buildFailed() { return errs::New("TANDREL_NETWORK_ERROR", "构造请求失败"); }

}  // namespace

std::string daemonBaseURL(const std::string& bind, long long port) {
  std::string host = bind;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  std::string p = std::to_string(port);
  if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + p;
  return "http://" + host + ":" + p;
}

Client::Client(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : BaseURL(std::move(base_url)), token_(std::move(token)), timeout_(timeout) {}

ClientResult Client::Request(const std::string& method, const std::string& path,
                             const value::Value* body, const Headers* extra) const {
  ClientResult r;
  // The address comes from BaseURL alone: a path cannot carry the request to
  // another host or port.
  if (path.empty() || path[0] != '/') {
    r.err = errs::New("TANDREL_INVALID_ARGUMENT", "请求路径必须以 / 开头：" + path);
    return r;
  }
  std::string host, target;
  int port = 0;
  if (!validMethod(method) || !splitBaseURL(BaseURL, &host, &port) ||
      !requestTarget(path, &target)) {
    r.err = buildFailed();
    return r;
  }
  std::vector<http::Header> headers;
  if (!token_.empty()) headers.push_back({"Authorization", "Bearer " + token_});
  std::string payload;
  if (body) {
    payload = value::Write(*body);
    headers.push_back({"Content-Type", "application/json"});
  }
  if (extra) {
    for (const auto& [name, v] : *extra) {
      if (text::AsciiLower(name) == "content-type")
        std::erase_if(headers, [](const http::Header& h) { return h.name == "Content-Type"; });
      headers.push_back({name, v});
    }
  }
  http::ClientResponse resp;
  http::TransportError terr;
  if (!http::RoundTrip(host, port, method, target, headers, body ? &payload : nullptr, timeout_,
                       &resp, &terr)) {
    if (terr.timeout) {
      r.err = errs::New("TANDREL_DAEMON_UNRESPONSIVE", "daemon 响应超时（进程可能仍在运行，只是繁忙）")
                  .WithHint("稍后重试；持续超时再考虑 tandrel daemon restart")
                  .WithDetail("baseUrl", BaseURL)
                  .WithDetail("cause", terr.text);
    } else {
      r.err = errs::New("TANDREL_DAEMON_NOT_RUNNING", "daemon 未启动或无响应")
                  .WithHint("先执行 tandrel daemon start")
                  .WithDetail("baseUrl", BaseURL)
                  .WithDetail("cause", terr.text);
    }
    return r;
  }
  r.status = resp.status;
  if (!resp.body.empty()) {
    value::Value v;
    if (value::Parse(resp.body, &v)) {
      r.value = std::move(v);
    } else {
      r.value = value::Value(resp.body);
    }
  }
  if (r.status == 401 || r.status == 403)
    r.err = errs::New("TANDREL_UNAUTHORIZED", "daemon 拒绝鉴权（token 不一致）")
                .WithDetail("status", r.status);
  return r;
}

Client NewClient(const paths::Paths& p) {
  config::Config cfg = configOrDefaults(p);
  auto token = creds::ResolveRef(cfg.Auth.TokenRef);
  return newClient(token.ok() ? token->Value : "", p);
}

Client newClient(const std::string& token, const paths::Paths& p) {
  config::Config cfg = configOrDefaults(p);
  auto st = State(p);
  if (st.lock) return Client(daemonBaseURL(st.lock->Bind, st.lock->Port), token);
  return Client(daemonBaseURL(cfg.Daemon.Bind, cfg.Daemon.Port), token);
}

errs::Result<void> AssertRunning(const paths::Paths& p) {
  auto st = State(p);
  if (st.running) return errs::Ok();
  return errs::New("TANDREL_DAEMON_NOT_RUNNING", "daemon 未运行")
      .WithHint("先执行 tandrel daemon start")
      .WithDetail("stale", st.stale);
}

}  // namespace tn::daemon
