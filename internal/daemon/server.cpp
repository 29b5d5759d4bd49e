// The front door: health probe, Host check, authentication, routing and the
// recovery that turns an unexpected failure into a 500 answer.

#include "internal/daemon/server.hpp"

#include <arpa/inet.h>
#include <execinfo.h>

#include <exception>

#include "internal/daemon/api.hpp"
#include "internal/text/text.hpp"
#include "internal/version/version.hpp"

namespace tn::daemon {

namespace {

// A relayed call sends the first header with the value "1" and names its client in the second;
// admit reads both.
constexpr const char* kRelayHeader = "x-ruziruri-relay-internal";
constexpr const char* kLabelHeader = "x-tandrel-internal-client-label";

// Removes one exact, case-sensitive "Bearer " prefix and does no trimming, unlike bearerValue. It
// is applied to both sides of an API-key comparison.
std::string_view stripBearer(std::string_view s) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (s.substr(0, kPrefix.size()) == kPrefix) s.remove_prefix(kPrefix.size());
  return s;
}

// The stack of the task that is handling the failure.
std::string stackText() {
  // Takes at most 64 frames. The loop starts at 1 to leave out stackText's own frame, and it
  // prints "?" for every frame when backtrace_symbols fails.
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {
    if (i > 1) out += '\n';
    out += "  ";
    out += names ? names[i] : "?";
  }
  free(names);
  return out;
}

bool isLoopbackBind(std::string_view bind) { return isLoopbackHost(bind); }

}  // namespace

// Unequal lengths return at once. For equal lengths every byte is visited and the differences are
// OR-ed into a volatile byte, so the time taken does not depend on where the first mismatch lies.
bool secretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// The scheme is matched case-insensitively and both ends are trimmed, so "  BEARER  abc " yields
// "abc". Any other scheme, or a missing header, yields an empty string.
std::string bearerValue(const http::Request& r) {
  std::string header = r.Get("Authorization");
  std::string_view v = text::TrimSpace(header);
  if (v.size() >= 7 && text::EqualFoldASCII(v.substr(0, 7), "bearer "))
    return std::string(text::TrimSpace(v.substr(7)));
  return "";
}

// Matches are exact; these are the only paths on which admit accepts an API key.
bool isIngestPath(std::string_view path) {
  static const char* const kPaths[] = {"/notifications",     "/gateway/notifications.push",
                                       "/images",            "/gateway/images.sync",
                                       "/web-pages",         "/web-pages/status",
                                       "/web-pages/index",   "/gateway/recordings.result.write"};
  for (const char* p : kPaths)
    if (path == p) return true;
  return false;
}

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (text::EqualFoldASCII(host, "localhost")) return true;
  std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

value::Value daemonCapabilities() {
  return value::Value::StringList(
      {"notifications", "recordings", "images", "lightrules", "multi-apikey"}, true);
}

// Served before authentication, so it holds only the protocol number, server name, version and
// capabilities.
value::Value healthAnswer() {
  value::Value v = value::Value::Map();
  v.Set("capabilities", daemonCapabilities());
  v.Set("protocol", 1);
  v.Set("server", "tandrel");
  v.Set("version", version::kVersion);
  return v;
}

// The shared lock covers only the pointer copy. The caller then keeps that set even if the
// credentials are replaced afterwards.
std::shared_ptr<const creds::CredentialSet> server::snapshotCreds() const {
  std::shared_lock<std::shared_mutex> l(shareMu);
  return credentialSet;
}

// Both the offered bearer and each stored key lose a leading "Bearer " before comparison. Entries
// with empty keys are skipped and the first match wins. No set, no bearer or no match gives an
// empty label.
std::string server::labelForAPIKey(std::string_view bearer) const {
  if (bearer.empty()) return "";
  bearer = stripBearer(bearer);
  auto set = snapshotCreds();
  if (!set) return "";
  for (const auto& e : set->Entries) {
    if (e.Key.empty()) continue;
    if (secretEqual(stripBearer(e.Key), bearer)) return e.Label;
  }
  return "";
}

// Checks run in this order. First, a relayed call with a label is accepted when no token is set or
// the bearer matches it. Second, the token admits the caller as "local". Third, an API key on an
// ingest path admits the caller under its entry's label. Last, with no token set, any caller is
// let in as "local" with open set. For example, with a token set, a relayed call with a wrong
// bearer falls through and can still enter /notifications with a matching API key.
server::Admission server::admit(const http::Request& r, const std::string& path) const {
  std::string bearer = bearerValue(r);
  bool token_ok = !token.empty() && secretEqual(bearer, token);
  if (r.Get(kRelayHeader) == "1") {
    std::string label = text::TrimSpaceCopy(r.Get(kLabelHeader));
    if (!label.empty() && (token.empty() || token_ok)) return {label, true, false};
  }
  if (token_ok) return {"local", true, false};
  if (isIngestPath(path)) {
    std::string label = labelForAPIKey(bearer);
    if (!label.empty()) return {label, true, false};
  }
  if (token.empty()) return {"local", true, true};
  return {"", false, false};
}

// Gives the same decision as admit, without the open flag.
std::pair<std::string, bool> server::authContext(const http::Request& r,
                                                 const std::string& path) const {
  Admission a = admit(r, path);
  return {a.label, a.accepted};
}

bool isLoopbackOrigin(std::string_view origin) {
  for (std::string_view base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin.substr(0, base.size()) != base) continue;
    std::string_view port = origin.substr(base.size());
    if (port.empty()) return true;
    if (port[0] != ':' || port.size() == 1 || port.size() > 6) return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

// A request with neither header is not cross-site. Only the Sec-Fetch-Site values "same-origin"
// and "none" pass, so "same-site" counts as cross-site.
bool crossSiteRequest(const http::Request& r) {
  if (r.Has("Origin") && !isLoopbackOrigin(r.Get("Origin"))) return true;
  if (r.Has("Sec-Fetch-Site")) {
    std::string site = r.Get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return true;
  }
  return false;
}

// A bracketed host may be followed only by a port and is checked inside the brackets, so
// "[::1]:8080" passes. An unbracketed host with one colon loses its port, as in "localhost:80";
// with several colons, as in a bare "::1", the whole text is checked.
bool server::hostAllowed(const http::Request& r) const {
  if (!isLoopbackBind(bind)) return true;
  // Browsers always send Host; a request without one comes from no web page.
  if (!r.Has("Host")) return true;
  std::string header = r.Get("Host");
  std::string_view host = text::TrimSpace(header);
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    return isLoopbackHost(host.substr(1, close - 1));
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
    host = host.substr(0, colon);
  return isLoopbackHost(host);
}

// The response is replaced with a fresh one before the 500 is written, so headers or body set
// before the failure do not reach the answer.
void serveWithRecovery(Logger* logger, http::Response& w, const std::function<void()>& fn) {
  auto fail = [&](const std::string& what) {
    if (logger) logger->ErrorWithStack("请求处理异常：" + what, stackText());
    w = http::Response{};
    writeJSON(w, 500, errBody("INTERNAL_ERROR", "内部错误"));
  };
  try {
    fn();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
}

void server::ServeHTTP(const http::Request& r, http::Response& w) {
  serveWithRecovery(logger.get(), w, [&] {
    // A page on another site can make a browser resolve its own name to this
    // machine; on a loopback bind only local names reach the routes.
    if (!hostAllowed(r)) {
      writeJSON(w, 403, errBody("TANDREL_UNAUTHORIZED", "Host 不是本机地址，拒绝访问"));
      return;
    }
    // The Host check comes first, so even the health probe is refused under a foreign Host; the
    // probe itself needs no credentials.
    if (r.path == "/health" && r.method == "GET") {
      writeJSON(w, 200, healthAnswer());
      return;
    }
    Admission a = admit(r, r.path);
    if (!a.accepted) {
      writeJSON(w, 401, errBody("TANDREL_UNAUTHORIZED", "token 不一致或缺失"));
      return;
    }
    // Without a token every local caller is let in, and a page in the user's
    // browser is one too: it may not act on behalf of another site.
    if (a.open && crossSiteRequest(r)) {
      uint64_t skipped = 0;
      // When the limiter lets a line through, skipped holds the number of refusals left unlogged
      // before it, and the line mentions them.
      if (logger && crossSiteWarnings.Take(&skipped)) {
        std::string line = "拒绝跨站请求：" + text::Clip(r.method) + " " + text::Clip(r.path) +
                           " Origin=" + text::Clip(r.Get("Origin")) +
                           " Sec-Fetch-Site=" + text::Clip(r.Get("Sec-Fetch-Site"));
        if (skipped) line += "（此前另有 " + std::to_string(skipped) + " 次拒绝未记录）";
        logger->Warn(line);
      }
      writeJSON(w, 403, errBody("TANDREL_UNAUTHORIZED", "跨站请求，拒绝访问"));
      return;
    }
    // The body's framing was broken, so nothing of it can be trusted.
    if (r.bodyMalformed) {
      writeJSON(w, 400, errBody("INVALID_PARAMS", "读取请求体失败"));
      return;
    }
    route(r, w, a.label);
  });
}

namespace {
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
}  // namespace

// First matching row wins. Rows of routes built with their own features sit
// in their places: POST /gateway/recordings.* after the ingest rows; POST
// /images, POST /gateway/images.sync and POST /web-pages (with the label),
// GET /web-pages/status and GET /web-pages/index before the monitor rows;
// POST /light/send and any /gateway/lightrules.* after them.
void server::route(const http::Request& r, http::Response& w, const std::string& label) {
  const std::string& path = r.path;
  const std::string& m = r.method;
  if (m == "GET" && path == "/daemon/status") return handleStatus(w);
  if (m == "POST" && path == "/daemon/stop") return handleStop(w);
  if (m == "POST" && path == "/daemon/reload") return handleReload(w);
  if (m == "POST" && path == "/notifications") return handleIngest(r, w, label, "notifications");
  if (m == "POST" && path == "/gateway/notifications.push")
    return handleIngest(r, w, label, "items");
  if (m == "POST" && startsWith(path, "/gateway/recordings."))
    return handleRecordingGateway(r, w, path);
  if (m == "POST" && path == "/images") return handleImageHTTP(r, w, label);
  if (m == "POST" && path == "/gateway/images.sync") return handleImageGateway(r, w, label);
  if (m == "POST" && path == "/web-pages") return handleWebPageIngest(r, w, label);
  if (m == "GET" && path == "/web-pages/status") return handleWebPageStatus(r, w);
  if (m == "GET" && path == "/web-pages/index") return handleWebPageIndex(r, w);
  if (path == "/monitors" || startsWith(path, "/monitors/")) return handleMonitors(r, w, path);
  if (m == "POST" && path == "/light/send") return handleLightSend(r, w);
  if (startsWith(path, "/gateway/lightrules.")) return handleLightrules(r, w, path);
  if (m == "POST" && startsWith(path, "/gateway/")) return handleGatewayCompat(r, w, path);
  if (startsWith(path, "/tunnel/")) return handleTunnel(r, w, path);
  writeJSON(w, 404, errBody("TANDREL_NOT_FOUND", "未知路径：" + path));
}

}  // namespace tn::daemon
