/*
 * Builds its UTF-8 helpers on one decoder. DecodeRune reads a code point at a byte offset and
 * advances the offset; validation, trimming, lower-casing, counting, truncation, clipping and
 * quoting all walk text through it. An invalid byte decodes to U+FFFD and advances by one, so
 * callers tell it from a genuine encoded U+FFFD by checking that only one byte was consumed. The
 * ASCII helpers near the end work on bytes without decoding, and EscapeControls and MaskURL scan
 * bytes directly to fit text or URLs on one log line.
 */
#include "internal/text/text.hpp"

#include <utf8proc.h>

namespace tn::text {

uint32_t DecodeRune(std::string_view s, size_t* i) {
  size_t p = *i;
  // Callers must keep *i below s.size(); s[p] is read without a check.
  unsigned char c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) {
    *i = p + 1;
    return c;
  }
  // n counts the bytes left from p, so cont(k) refuses to read past the end and a truncated
  // sequence fails.
  size_t n = s.size() - p;
  auto cont = [&](size_t k) {
    return k < n && (static_cast<unsigned char>(s[p + k]) & 0xC0) == 0x80;
  };
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[p + k])); };
  // Starting the range at 0xC2 rules out the overlong two-byte forms led by C0 and C1.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *i = p + 2;
    return ((c & 0x1Fu) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong forms below U+0800 and UTF-16 surrogates; for example, ED A0 80 yields
    // 0xD800 and falls through.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *i = p + 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = ((c & 0x07u) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Rejects overlong four-byte forms and code points past U+10FFFF.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *i = p + 4;
      return r;
    }
  }
  *i = p + 1;
  // Every failure consumes exactly one byte, so the next call resumes at the following byte.
  return kReplacementRune;
}

// Does no range check; callers pass code points from DecodeRune or utf8proc.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes are always valid and skip decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t before = i;
    uint32_t r = DecodeRune(s, &i);
    // A genuine EF BF BD also returns U+FFFD but advances three bytes, so only a one-byte step
    // marks an invalid byte.
    if (r == kReplacementRune && i == before + 1) return false;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  // Valid input is copied unchanged, without rebuilding.
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t before = i;
    uint32_t r = DecodeRune(s, &i);
    // Each invalid byte becomes its own three-byte U+FFFD, so "a\xffz" grows from 3 to 5 bytes.
    if (r == kReplacementRune && i == before + 1)
      AppendRune(out, kReplacementRune);
    else
      out.append(s.data() + before, i - before);
  }
  return out;
}

bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A, a contiguous run of space characters.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    uint32_t r = DecodeRune(s, &i);
    // An invalid byte decodes to U+FFFD, which is not space, so trimming stops at it.
    if (!IsSpace(r)) break;
    start = i;
  }
  // end tracks the byte after the last non-space rune; if none follows start, the result is empty,
  // as with all-space input.
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    uint32_t r = DecodeRune(s, &i);
    if (!IsSpace(r)) end = i;
  }
  return s.substr(start, end - start);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    size_t before = i;
    uint32_t r = DecodeRune(s, &i);
    if (r == kReplacementRune && i == before + 1) {
      out += s[before];  // keep stray bytes as they are
      continue;
    }
    // utf8proc's simple mapping is one code point to one, though the encoded length may change.
    AppendRune(out, static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    DecodeRune(s, &i);
    ++n;
  }
  return n;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Returns a view into s, valid only while s's storage lives; with fewer than n runes, all of s
  // comes back.
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, &i);
  return s.substr(0, i);
}

std::string Clip(std::string_view s, size_t n) {
  // n is a byte limit, not a count of code points.
  if (s.size() <= n) return std::string(s);
  // Cut at the last character that ends within n bytes.
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    DecodeRune(s, &next);
    // Stops before a rune that would end past n: with 199 'a' then "中" (3 bytes), next is 202 >
    // 200, so the cut falls at 199.
    if (next > n) break;
    i = next;
  }
  // The mark reports the full input size in bytes.
  return std::string(s.substr(0, i)) + "…（已截断，共 " + std::to_string(s.size()) + " 字节）";
}

// substr clamps, so a p longer than s never matches.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}
// Only A-Z change; every other byte, UTF-8 included, passes through.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string EscapeControls(std::string_view s) {
  // Returns the byte length of a control at i: 1 for C0 and DEL, 2 for an encoded C1 control, 0
  // otherwise.
  auto isControl = [&](size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return 1;
    // C1 controls: U+0080..U+009F, encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return 2;
    }
    return 0;
  };
  size_t first = 0;
  while (first < s.size() && isControl(first) == 0) ++first;
  // Text with no controls is returned as a plain copy.
  if (first == s.size()) return std::string(s);
  static const char kHex[] = "0123456789abcdef";
  std::string out(s.substr(0, first));
  out.reserve(s.size() + 16);
  for (size_t i = first; i < s.size();) {
    int n = isControl(i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    unsigned c = n == 2 ? static_cast<unsigned char>(s[i + 1]) : static_cast<unsigned char>(s[i]);
    i += static_cast<size_t>(n);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  return out;
}

std::string MaskURL(std::string_view url) {
  // Without "://", the text is treated as starting with the authority.
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, start));
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user information, so a password holding '@' is masked whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += "***@";
    authority.remove_prefix(at + 1);
  }
  out += authority;
  std::string_view rest = url.substr(end);
  size_t mark = rest.find_first_of("?#");
  out += rest.substr(0, mark);
  // With no query or fragment, the path is kept as is.
  if (mark == std::string_view::npos) return out;
  rest.remove_prefix(mark);
  size_t hash = rest.find('#');
  if (rest[0] == '?') {
    // The query runs from after the '?' to the '#' or to the end; hash - 1 turns the '#' offset in
    // rest into a length counted after the '?'.
    std::string_view query = rest.substr(1, hash == std::string_view::npos ? hash : hash - 1);
    // An empty query keeps a bare "?", so "/p?" comes back unchanged.
    out += query.empty() ? "?" : "?***";
  }
  // A bare '#' is kept; any fragment text becomes "***". When rest starts with '#', only this step
  // applies.
  if (hash != std::string_view::npos) out += hash + 1 == rest.size() ? "#" : "#***";
  return out;
}

std::string Quote(std::string_view s) {
  static const char kHexLower[] = "0123456789abcdef";
  auto hexByte = [&](std::string& out, unsigned char c) {
    out += "\\x";
    out += kHexLower[c >> 4];
    out += kHexLower[c & 15];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Valid multi-byte characters are copied raw; only bytes that fail to decode become \xNN.
    if (c >= 0x80) {
      size_t start = i;
      uint32_t r = DecodeRune(s, &i);
      if (r == kReplacementRune && i - start == 1)
        hexByte(out, c);
      else
        out.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // The remaining C0 controls and DEL have no named escape and use \xNN.
        if (c < 0x20 || c == 0x7f)
          hexByte(out, c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace tn::text
