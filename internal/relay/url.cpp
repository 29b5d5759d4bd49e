/*
 * Parses and rebuilds URLs and query strings, so that redactURL can shorten an apiKey query value
 * before a URL is logged. ParseURL splits a string into scheme, authority, host, port, path, raw
 * query and fragment. ParseQuery decodes the raw query into ordered pairs, which QueryFirst reads
 * and QuerySet rewrites. EncodeQuery writes the pairs back escaped and sorted by key, and String
 * reassembles the whole URL.
 */
#include "internal/relay/url.hpp"

#include <algorithm>
#include <cctype>

namespace tn::relay {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For example '<' (0x3C) becomes "%3C", with uppercase hex digits.
void appendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Decodes '+' as a space and %XX as one byte. A '%' without two hex digits after it fails the
// whole string, so "a%2Bb+c" gives "a+b c" but "a%2" fails.
bool queryUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      *out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

errs::Error parseError(const std::string& raw, const std::string& why) {
  return errs::Plain("parse \"" + raw + "\": " + why);
}

}  // namespace

// For example "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Also keeps $ & + , : ; = and @, while a space becomes %20 and '/' is escaped, so "a b/c" becomes
// "a%20b%2Fc".
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
        c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Splits on '&' and keeps both order and duplicates. Empty pairs, pairs containing ';' and pairs
// with a bad escape are skipped, and a key without '=' gets an empty value: "a=1&&b;c=2&k" gives
// (a,1) and (k,"").
QueryPairs ParseQuery(std::string_view raw) {
  QueryPairs out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!queryUnescape(pair.substr(0, eq), &k)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), &v)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

bool QueryFirst(const QueryPairs& q, std::string_view key, std::string* value) {
  for (const auto& [k, v] : q) {
    if (k == key) {
      *value = v;
      return true;
    }
  }
  return false;
}

// Overwrites the first pair with this key and removes any later ones, or appends a pair when there
// is none: (k,1),(x,2),(k,3) with k set to 9 becomes (k,9),(x,2).
void QuerySet(QueryPairs& q, const std::string& key, const std::string& value) {
  auto it = std::find_if(q.begin(), q.end(), [&](const auto& p) { return p.first == key; });
  if (it == q.end()) {
    q.emplace_back(key, value);
    return;
  }
  it->second = value;
  q.erase(std::remove_if(it + 1, q.end(), [&](const auto& p) { return p.first == key; }), q.end());
}

// The stable sort keeps pairs with equal keys in their original order. Each pair gets '=' even
// when its value is empty, so (k,"") is written as "k=".
std::string EncodeQuery(const QueryPairs& q) {
  QueryPairs sorted = q;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Control characters are rejected first. The fragment is cut off before the query, and the query
// before the host. The scheme must start with a letter and is lowercased. A missing "//" fails, so
// "mailto:x" gives "missing host".
errs::Result<URL> ParseURL(const std::string& raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return parseError(raw, "invalid control character in URL");
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  bool scheme_ok = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; scheme_ok && i < colon; ++i) {
    unsigned char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      scheme_ok = false;
  }
  if (!scheme_ok) return parseError(raw, "missing protocol scheme");
  for (size_t i = 0; i < colon; ++i)
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
  rest = rest.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // A bare trailing '?' is remembered, so that String and Target write it back.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") return parseError(raw, "missing host");
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  u.authority = std::string(rest.substr(0, slash));
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // User info before the last '@' is not part of the host.
  std::string_view hostport = u.authority;
  if (size_t at = hostport.rfind('@'); at != std::string_view::npos)
    hostport = hostport.substr(at + 1);
  std::string_view port;
  // "[::1]:8080" gives host "::1" and port "8080"; without brackets, the last ':' splits off the
  // port.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
    u.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return parseError(raw, "invalid port \"" + std::string(after) + "\" after host");
      port = after.substr(1);
    }
  } else {
    size_t c = hostport.rfind(':');
    if (c != std::string_view::npos) {
      port = hostport.substr(c + 1);
      hostport = hostport.substr(0, c);
    }
    u.host = std::string(hostport);
  }
  // The port may be empty, as in "h:", but otherwise must be all digits.
  for (char c : port)
    if (c < '0' || c > '9')
      return parseError(raw, "invalid port \":" + std::string(port) + "\" after host");
  u.port = std::string(port);
  return u;
}

std::string URL::Target() const {
  std::string t = path.empty() ? "/" : path;
  if (!rawQuery.empty() || forceQuery) t += "?" + rawQuery;
  return t;
}

std::string URL::String() const {
  std::string s = scheme + "://" + authority + path;
  if (!rawQuery.empty() || forceQuery) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

// Returns raw unchanged when it does not parse or has no non-empty apiKey. A key longer than eight
// characters keeps its first eight plus "...", and a shorter one becomes just "...". The query is
// re-encoded in sorted order, so "?v=1&apiKey=tnk-secret-key" becomes "?apiKey=tnk-secr...&v=1".
std::string redactURL(const std::string& raw) {
  auto parsed = ParseURL(raw);
  if (!parsed.ok()) return raw;
  URL u = *parsed;
  QueryPairs q = ParseQuery(u.rawQuery);
  std::string key;
  if (!QueryFirst(q, "apiKey", &key) || key.empty()) return raw;
  QuerySet(q, "apiKey", key.size() > 8 ? key.substr(0, 8) + "..." : "...");
  u.rawQuery = EncodeQuery(q);
  return u.String();
}

}  // namespace tn::relay
