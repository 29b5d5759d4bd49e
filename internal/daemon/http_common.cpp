// The parts of the HTTP layer that need no HTTP library: headers, escapes and
// the listening socket.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/daemon/http.hpp"
#include "internal/text/text.hpp"

namespace tn::daemon::http {

namespace {


// Holds the HTTP helpers that need no HTTP library: case-insensitive header lookup on requests and
// replacement on responses, percent-decoding with a hex-digit helper, and Listen, which resolves
// the address, binds and starts listening on a TCP socket, then reports the port actually bound.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A linear scan in header order, so with a repeated header the first value is returned.
std::string Request::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (text::EqualFoldASCII(h.name, name)) return h.value;
  return "";
}

bool Request::Has(std::string_view name) const {
  for (const auto& h : headers)
    if (text::EqualFoldASCII(h.name, name)) return true;
  return false;
}

// Only the first header of that name is replaced and later duplicates remain; an unknown name is
// appended with its case as given.
void Response::Set(std::string name, std::string value) {
  for (auto& h : headers) {
    if (text::EqualFoldASCII(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

bool PercentDecode(std::string_view s, std::string* out) {
  std::string r;
  r.reserve(s.size());
  // "a%2Fb" decodes to "a/b": '2' gives 2, 'F' gives 15, and 2*16+15 is 47, the code of '/'.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      r += s[i];
      continue;
    }
    // A '%' needs two more characters: in "ab%4", i is 2 and i+2 is 4, equal to the size, so
    // decoding fails. On any failure *out is left untouched.
    if (i + 2 >= s.size()) return false;
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    r += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *out = std::move(r);
  return true;
}

bool Listen(const std::string& host, long long port, Listener* out, ListenError* error) {
  std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
  // Checked before getaddrinfo; port 0 passes and lets the system choose a port.
  if (port < 0 || port > 65535) {
    *error = {0, "listen tcp " + shown + ": invalid port"};
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // Every interface: one dual-stack socket where the system offers IPv6.
  bool any = host.empty();
  // With AI_PASSIVE and a null host, getaddrinfo returns the wildcard addresses.
  int gai = getaddrinfo(any ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    *error = {0, "listen tcp " + shown + ": " + gai_strerror(gai)};
    return false;
  }
  const addrinfo* pick = res;
  // With no host the last IPv6 result is used when there is one, so a single socket serves both
  // families; otherwise the first result is used.
  if (any) {
    for (const addrinfo* a = res; a; a = a->ai_next)
      if (a->ai_family == AF_INET6) pick = a;
  }
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    *error = {e, "listen tcp " + shown + ": socket: " + std::strerror(e)};
    return false;
  }
  int one = 1, zero = 0;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (any && pick->ai_family == AF_INET6)
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // A failing listen is reported under the "bind:" prefix as well.
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    freeaddrinfo(res);
    *error = {e, "listen tcp " + shown + ": bind: " + std::strerror(e)};
    return false;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int bound = 0;
  // Reading the address back lets a request for port 0 report the port the system picked; if
  // getsockname fails, port stays 0.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  out->fd = fd;
  out->port = bound;
  return true;
}

}  // namespace tn::daemon::http
