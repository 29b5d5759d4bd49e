#include "internal/webpage/url.hpp"

// The direct digest calls keep the provider machinery of OpenSSL 3 out of
// the static binary.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "internal/fsutil/fsutil.hpp"
#include "internal/text/text.hpp"

namespace tn::webpage {

namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
// What a path may carry unescaped: pchar and the segment separator.
bool isPathChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

constexpr char kHexUpper[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

// The first malformed escape of s (a "%" without two hexadecimal digits
// after it), as the parser reports it; empty when there is none.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
        !isHex(static_cast<unsigned char>(s[i + 2])))
      return std::string(s.substr(i, 3));
    i += 2;
  }
  return "";
}

// Percent-decoding of text whose escapes are known to be well formed.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(unhex(static_cast<unsigned char>(s[i + 1])) * 16 +
                               unhex(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Userinfo as the RFC writes it: unreserved characters and sub-delimiters as
// they are, everything else escaped.
std::string escapeUserinfoPart(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) || isSubDelim(c))
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

struct parsedURL {
  std::string scheme;  // lower case
  bool hasUserinfo = false;
  std::string user;  // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // as written, brackets kept
  std::string port;
  std::string rawPath;
  std::string path;  // decoded
  std::string rawQuery;
};

errs::Result<void> parseHost(std::string_view authority_host, parsedURL* u,
                             const std::function<errs::Error(std::string)>& fail) {
  std::string_view host = authority_host;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid port " + text::Quote(after) + " after host");
      port = after.substr(1);
      has_port = true;
    }
    host = host.substr(0, close + 1);
    for (unsigned char c : host.substr(1, host.size() - 2)) {
      if (!(isHex(c) || c == ':' || c == '.' || c == '%' || isUnreserved(c)))
        return fail("invalid character " + text::Quote(std::string(1, static_cast<char>(c))) +
                    " in host name");
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      has_port = true;
      host = host.substr(0, colon);
    }
    for (unsigned char c : host) {
      if (c >= 0x80 || isUnreserved(c) || isSubDelim(c) || c == '%') continue;
      return fail("invalid character " + text::Quote(std::string(1, static_cast<char>(c))) +
                  " in host name");
    }
  }
  if (has_port) {
    for (unsigned char c : port)
      if (!isDigit(c))
        return fail("invalid port " + text::Quote(":" + std::string(port)) + " after host");
  }
  if (std::string bad = badEscape(host); !bad.empty())
    return fail("invalid URL escape " + text::Quote(bad));
  u->host = std::string(host);
  u->port = std::string(port);
  return errs::Ok();
}

// A URI reference as RFC 3986 reads it, with its fragment dropped.
errs::Result<parsedURL> parseURL(std::string_view raw) {
  auto fail = [&](std::string why) { return errs::Plain("parse " + text::Quote(raw) + ": " + why); };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  parsedURL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (std::string bad = badEscape(rest.substr(hash + 1)); !bad.empty())
      return fail("invalid URL escape " + text::Quote(bad));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = text::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host_part = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      host_part = authority.substr(at + 1);
      for (unsigned char c : info)
        if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@'))
          return fail("invalid userinfo");
      if (std::string bad = badEscape(info); !bad.empty())
        return fail("invalid URL escape " + text::Quote(bad));
      u.hasUserinfo = true;
      size_t colon = info.find(':');
      u.user = percentDecode(info.substr(0, colon));
      if (colon != std::string_view::npos) {
        u.hasPassword = true;
        u.password = percentDecode(info.substr(colon + 1));
      }
    }
    TN_TRY(parseHost(host_part, &u, fail));
  } else if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    // An opaque reference such as "http:example.com" names no host.
    return u;
  }
  if (std::string bad = badEscape(rest); !bad.empty())
    return fail("invalid URL escape " + text::Quote(bad));
  u.rawPath = std::string(rest);
  u.path = percentDecode(rest);
  return u;
}

// The path as the URL carried it when that is a valid encoding, else the
// decoded path encoded anew.
std::string escapedPath(const parsedURL& u) {
  bool valid = std::all_of(u.rawPath.begin(), u.rawPath.end(), [](char c) {
    return isPathChar(static_cast<unsigned char>(c)) || c == '%';
  });
  if (valid) return u.rawPath;
  std::string out;
  for (unsigned char c : u.path) {
    if (isPathChar(c))
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

constexpr std::array<std::string_view, 5> kTrackingParams = {"fbclid", "gclid", "mc_cid",
                                                             "mc_eid", "ref_src"};

struct pair {
  std::string name;
  std::string value;
};

}  // namespace

bool isDefaultPort(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

std::string normalizePath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string decodeQueryComponent(std::string_view s) {
  bool well_formed = badEscape(s).empty();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && well_formed) {
      out += static_cast<char>(unhex(static_cast<unsigned char>(s[i + 1])) * 16 +
                               unhex(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string encodeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '*')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendEscaped(out, c);
  }
  return out;
}

bool isTrackingParam(std::string_view decoded_name) {
  std::string name = text::ToLower(decoded_name);
  if (text::HasPrefix(name, "utm_")) return true;
  return std::find(kTrackingParams.begin(), kTrackingParams.end(), name) != kTrackingParams.end();
}

std::string normalizeQuery(std::string_view raw_query) {
  std::vector<pair> pairs;
  size_t pos = 0;
  while (pos <= raw_query.size()) {
    size_t amp = raw_query.find('&', pos);
    std::string_view piece =
        raw_query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? raw_query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string name = decodeQueryComponent(piece.substr(0, eq));
    if (isTrackingParam(name)) continue;
    std::string value =
        eq == std::string_view::npos ? std::string() : decodeQueryComponent(piece.substr(eq + 1));
    pairs.push_back({std::move(name), std::move(value)});
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const pair& a, const pair& b) { return a.name < b.name; });
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += '&';
    out += encodeQueryComponent(p.name);
    out += '=';
    out += encodeQueryComponent(p.value);
  }
  return out;
}

errs::Result<std::string> NormalizeURL(std::string_view raw) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return errs::Plain("url 不能为空");
  auto parsed = parseURL(trimmed);
  if (!parsed.ok()) return errs::Plain("url 无法解析：" + parsed.error().Text());
  const parsedURL& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https")
    return errs::Plain("只接受 http/https，收到 " + text::Quote(u.scheme));
  std::string host = text::ToLower(u.host);
  if (host.empty()) return errs::Plain("url 缺少 host");
  std::string out = u.scheme + "://";
  if (u.hasUserinfo) {
    out += escapeUserinfoPart(u.user);
    if (u.hasPassword) out += ":" + escapeUserinfoPart(u.password);
    out += '@';
  }
  out += host;
  if (!u.port.empty() && !isDefaultPort(u.scheme, u.port)) out += ":" + u.port;
  out += normalizePath(escapedPath(u));
  std::string query = normalizeQuery(u.rawQuery);
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string URLHash(std::string_view canonical) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, canonical.data(), canonical.size());
  SHA256_Final(md, &ctx);
  return fsutil::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string Slug(std::string_view title) {
  std::string lower = text::ToLower(text::TrimSpace(title));
  std::string out;
  size_t written = 0;
  for (size_t i = 0; i < lower.size();) {
    if (written >= 60) break;
    uint32_t r = text::DecodeRune(lower, &i);
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
    bool keep = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
                cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
                cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
    if (keep) {
      text::AppendRune(out, r);
      ++written;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
      ++written;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  if (out.empty()) return "untitled";
  return out;
}

}  // namespace tn::webpage
