/*
 * Sends one HTTP or HTTPS exchange through libcurl, which is loaded with dlopen on first use, and
 * picks the proxy the environment names for a URL. Do validates the URL and headers before
 * touching libcurl. It then configures one easy handle whose header callback tracks the status
 * text and declared length. The body is kept, dropped or streamed to the request's callbacks. The
 * stream record links those callbacks to the handle and request, and afterwards tells Do whether a
 * callback aborted.
 */
#include "internal/outbound/outbound.hpp"

#define CURL_DISABLE_TYPECHECK
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "internal/text/text.hpp"

namespace tn::outbound {

namespace {

std::string lower(std::string_view s) { return text::AsciiLower(s); }

// The upper-case name wins; an empty value counts as unset.
std::string env(const char* upper, const char* lower_name) {
  for (const char* n : {upper, lower_name}) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

bool isLoopback(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0))
    return true;
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// One NO_PROXY entry against a host and its effective port.
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  std::string want_port;
  // A bracketed entry is an IPv6 address with an optional port after ']'. Otherwise a port is
  // split off only when there is exactly one colon, so a bare IPv6 address keeps its colons.
  if (!entry.empty() && entry[0] == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') want_port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (size_t colon = entry.rfind(':');
             colon != std::string::npos && entry.find(':') == colon) {
    want_port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!want_port.empty() && want_port != port) return false;
  if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
  if (entry.empty()) return false;
  // A leading dot matches only strict subdomains: .corp.example matches b.corp.example but not
  // corp.example.
  if (entry[0] == '.') return host.size() > entry.size() &&
                              host.compare(host.size() - entry.size(), entry.size(), entry) == 0;
  if (host == entry) return true;
  // A plain entry also matches names ending in a dot plus the entry: internal.example matches
  // a.internal.example but not xinternal.example.
  return host.size() > entry.size() + 1 &&
         host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

// libcurl, opened on first use.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  // Empty after a full load; otherwise this reason is returned by every later Do as kTransport,
  // because the load never runs again.
  std::string error;
};

template <typename F>
bool bind(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

// call_once makes loading happen once per process even with concurrent callers. The library is
// never closed, so the bound pointers stay valid. Binding stops at the first missing symbol.
const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      c.error = "无法加载 libcurl：" + std::string(dlerror());
      return;
    }
    bool ok = bind(lib, "curl_global_init", &c.global_init) &&
              bind(lib, "curl_easy_init", &c.easy_init) &&
              bind(lib, "curl_easy_setopt", &c.setopt) &&
              bind(lib, "curl_easy_perform", &c.perform) &&
              bind(lib, "curl_easy_getinfo", &c.getinfo) &&
              bind(lib, "curl_easy_cleanup", &c.cleanup) &&
              bind(lib, "curl_easy_strerror", &c.strerror) &&
              bind(lib, "curl_slist_append", &c.slist_append) &&
              bind(lib, "curl_slist_free_all", &c.slist_free_all);
    if (!ok) {
      c.error = "libcurl 缺少所需函数";
      return;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "libcurl 初始化失败";
  });
  return c;
}

size_t keepBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t dropBody(char*, size_t size, size_t n, void*) { return size * n; }

// The state of one exchange's answer as its header lines arrive.
struct stream {
  const Curl* c = nullptr;
  CURL* h = nullptr;
  const Request* req = nullptr;
  std::string* reason = nullptr;
  int64_t declared = -1;
  // Set once onHead has run, so it runs at most once per exchange, even across interim answers.
  bool headed = false;
  // Tells Do that a callback, not the network, ended the transfer.
  bool aborted = false;
};

// Keeps the status text of the last status line ("HTTP/1.1 404 Not Found")
// and, for a streamed answer, calls onHead once the final headers are in.
size_t streamHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<stream*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new answer, so the previous length and reason are dropped. The reason
  // is the text after the second space: "Not Found" from "HTTP/1.1 404 Not Found\r\n".
  if (text::HasPrefix(line, "HTTP/")) {
    st->declared = -1;
    st->reason->clear();
    size_t sp = line.find(' ');
    size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) {
      std::string_view r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
      *st->reason = std::string(r);
    }
  } else if (line.size() > 15 && text::EqualFoldASCII(line.substr(0, 15), "content-length:")) {
    // Only plain digits count, fewer than 19 so the value fits in int64_t. "1024" gives 1024;
    // "12a" or an empty value gives -1.
    std::string_view v = text::TrimSpace(line.substr(15));
    int64_t len = 0;
    bool digits = !v.empty() && v.size() < 19;
    for (char ch : v) {
      if (ch < '0' || ch > '9') digits = false;
      else len = len * 10 + (ch - '0');
    }
    st->declared = digits ? len : -1;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    st->c->getinfo(st->h, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers (100 Continue and the like) and redirects being
    // followed are followed by the real one.
    bool followed = st->req->followRedirects && status >= 300 && status <= 399 && status != 304;
    // Statuses below 200 and redirects that will be followed are skipped; a 304 is never followed,
    // so it is final. Returning 0 makes libcurl fail the transfer.
    if (status >= 200 && !followed && !st->headed) {
      st->headed = true;
      if (st->req->onHead && !st->req->onHead(static_cast<int>(status), st->declared)) {
        st->aborted = true;
        return 0;
      }
    }
  }
  return size * n;
}

// With only onHead set, every piece is accepted and dropped.
size_t streamBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<stream*>(user);
  if (st->req->onBody && !st->req->onBody(std::string_view(data, size * n))) {
    st->aborted = true;
    return 0;
  }
  return size * n;
}

// Rejects CR, LF and other control bytes, so a value such as "a\r\nInjected: 1" cannot add header
// lines.
bool hasCtl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool ParseURL(const std::string& url, URLParts* out) {
  if (hasCtl(url) || url.find(' ') != std::string::npos) return false;
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  URLParts u;
  u.scheme = lower(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return false;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string hostport = authority;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    u.host = hostport.substr(1, close - 1);
    std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      u.port = rest.substr(1);
    }
  } else {
    size_t colon = hostport.find(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) u.port = hostport.substr(colon + 1);
  }
  if (u.host.empty()) return false;
  for (char c : u.port)
    if (c < '0' || c > '9') return false;
  if (!u.port.empty() && (u.port.size() > 5 || std::stoi(u.port) > 65535)) return false;
  *out = std::move(u);
  return true;
}

// A URL that does not parse, or that names a loopback host, gets no proxy. NO_PROXY is matched
// with the scheme's default port, 443 or 80, when the URL gives none.
std::string ProxyFor(const std::string& url) {
  URLParts u;
  if (!ParseURL(url, &u) || isLoopback(u.host)) return "";
  std::string proxy = u.scheme == "https" ? env("HTTPS_PROXY", "https_proxy")
                                          : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string host = lower(u.host);
  std::string port = !u.port.empty() ? u.port : (u.scheme == "https" ? "443" : "80");
  std::string no_proxy = env("NO_PROXY", "no_proxy");
  size_t pos = 0;
  // Entries are comma-separated, trimmed and lower-cased; a lone "*" disables the proxy for every
  // host.
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    std::string entry = lower(text::TrimSpace(std::string_view(no_proxy).substr(
        pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (entry == "*") return "";
    if (noProxyMatches(entry, host, port)) return "";
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Any completed exchange counts as ok() whatever its status, so a 500 answer has failure kNone and
// status 500.
Response Do(const Request& req) {
  Response out;
  auto fail = [&](Response::Failure f, std::string why) {
    out.failure = f;
    out.error = std::move(why);
    return out;
  };
  URLParts parts;
  if (!ParseURL(req.url, &parts)) return fail(Response::Failure::kBadRequest, "不支持的 URL");
  for (const auto& [k, v] : req.headers)
    if (hasCtl(k) || hasCtl(v) || k.empty()) return fail(Response::Failure::kBadRequest, "非法请求头");
  const Curl& c = curl();
  if (!c.error.empty()) return fail(Response::Failure::kTransport, c.error);
  CURL* h = c.easy_init();
  if (!h) return fail(Response::Failure::kTransport, "libcurl 无法创建请求");
  curl_slist* headers = nullptr;
  // libcurl drops a header written "Name:" with no value; "Name;" sends it empty.
  for (const auto& [k, v] : req.headers)
    headers = c.slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip before the body.
  headers = c.slist_append(headers, "Expect:");
  // An explicit proxy, even "", overrides the environment; libcurl reads an empty proxy as a
  // direct connection.
  std::string proxy = req.proxy ? *req.proxy : ProxyFor(req.url);
  char errbuf[CURL_ERROR_SIZE] = {0};

  c.setopt(h, CURLOPT_URL, req.url.c_str());
  c.setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  c.setopt(h, CURLOPT_PROXY, proxy.c_str());
  // An empty NOPROXY keeps libcurl from applying no_proxy itself, so ProxyFor's choice is the only
  // one.
  c.setopt(h, CURLOPT_NOPROXY, "");
  c.setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) c.setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) c.setopt(h, CURLOPT_CAPATH, d);
  c.setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") c.setopt(h, CURLOPT_NOBODY, 1L);
  // POSTFIELDS does not copy, so *req.body must outlive perform; the explicit size allows an empty
  // body.
  if (req.body) {
    c.setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    c.setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  c.setopt(h, CURLOPT_HTTPHEADER, headers);
  stream st{&c, h, &req, &out.reason};
  c.setopt(h, CURLOPT_HEADERFUNCTION, streamHeader);
  c.setopt(h, CURLOPT_HEADERDATA, &st);
  if (req.followRedirects) {
    c.setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.setopt(h, CURLOPT_MAXREDIRS, 10L);
    c.setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Streaming takes precedence over discardBody.
  if (req.onHead || req.onBody) {
    c.setopt(h, CURLOPT_WRITEFUNCTION, streamBody);
    c.setopt(h, CURLOPT_WRITEDATA, &st);
  } else if (req.discardBody) {
    c.setopt(h, CURLOPT_WRITEFUNCTION, dropBody);
  } else {
    c.setopt(h, CURLOPT_WRITEFUNCTION, keepBody);
    c.setopt(h, CURLOPT_WRITEDATA, &out.body);
  }

  CURLcode rc = c.perform(h);
  if (rc == CURLE_OK) {
    long status = 0;
    c.getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
  } else if (st.aborted) {
    out.failure = Response::Failure::kAborted;
    out.error = "aborted by the receiver";
  } else {
    // Only URL and protocol errors count as a bad request; timeouts, TLS and connection errors are
    // kTransport. libcurl's detailed message is preferred over its generic text.
    out.failure = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL
                      ? Response::Failure::kBadRequest
                      : Response::Failure::kTransport;
    out.error = errbuf[0] ? errbuf : c.strerror(rc);
    long os_errno = 0;
    c.getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    out.osErrno = static_cast<int>(os_errno);
  }
  c.slist_free_all(headers);
  c.cleanup(h);
  return out;
}

}  // namespace tn::outbound
