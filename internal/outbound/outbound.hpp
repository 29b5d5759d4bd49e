#pragma once

// Requests to peers outside the program (host callbacks, the cloud): only
// http and https URLs, a deadline covering the whole exchange, TLS
// verification on with the CA bundle of SSL_CERT_FILE / SSL_CERT_DIR, and the
// proxy of the environment, never for loopback hosts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tn::outbound {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // none: no body
  std::chrono::milliseconds timeout{30000};
  bool discardBody = false;  // the answer's body is not kept
  // When set, the answer's body is streamed instead of kept: onHead once,
  // when the final answer's headers are in, with its status and declared
  // length (-1 when it declares none), then onBody per piece. Either one
  // returning false ends the exchange as kAborted.
  std::function<bool(int status, int64_t declared_length)> onHead;
  std::function<bool(std::string_view piece)> onBody;
  // The proxy to use ("" for a direct connection) instead of the one the
  // environment names.
  std::optional<std::string> proxy;
  bool followRedirects = false;  // http and https targets only
};

struct Response {
  enum class Failure { kNone, kBadRequest, kTransport, kAborted };
  Failure failure = Failure::kNone;
  std::string error;  // set with a failure
  int status = 0;
  std::string reason;  // the status line's text after the code
  std::string body;
  int osErrno = 0;  // the system error behind a failed connection, when known

  bool ok() const { return failure == Failure::kNone; }
};

Response Do(const Request& req);

// The parts of an http(s) URL this layer looks at; false for anything else.
struct URLParts {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // without brackets
  std::string port;  // empty when not given
};
bool ParseURL(const std::string& url, URLParts* out);

// The proxy the environment names for a URL, or "" for a direct connection:
// HTTP_PROXY/http_proxy or HTTPS_PROXY/https_proxy by scheme, NO_PROXY/no_proxy
// entries (hosts, domains and their subdomains, "*", optional ports) and
// loopback hosts bypass it.
std::string ProxyFor(const std::string& url);

}  // namespace tn::outbound
