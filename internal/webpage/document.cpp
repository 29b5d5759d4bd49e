// A page's Markdown document and the decoding of its HTML archive.

#include <zlib.h>

#include <cstdio>

#include "internal/text/text.hpp"
#include "internal/webpage/store.hpp"
#include "internal/webpage/url.hpp"

namespace tn::webpage {

namespace {

std::string trimmed(std::string_view s) { return text::TrimSpaceCopy(s); }

// An empty value writes no line at all, so the front matter never has blank keys. Values always go
// through quoteYAML.
void frontMatterLine(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += key;
  out += ": ";
  out += quoteYAML(value);
  out += '\n';
}

// Standard base64 with its closing "=" required; line breaks are skipped.
errs::Result<std::string> decodeBase64(std::string_view in) {
  // Only the standard alphabet is accepted; - and _ map to -1 and are rejected.
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The error position counts significant characters only, so line breaks do not shift it.
  auto illegal = [](size_t at) {
    return errs::Plain("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t quantum[4];
  size_t n = 0;        // sextets in the current quantum
  size_t pad = 0;      // "=" seen
  size_t pos = 0;      // position among the significant characters
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    // Once padding has started, only more "=" may follow.
    if (pad > 0 && c != '=') return illegal(pos);
    if (c == '=') {
      // Padding fills the end of the last quantum only.
      if (n + pad < 2) return illegal(pos);
      ++pad;
      // More than four characters in total fails, so "QQ===" is rejected at its third "=".
      if (n + pad > 4) return illegal(pos);
      ++pos;
      continue;
    }
    int v = sextet(c);
    if (v < 0) return illegal(pos);
    quantum[n++] = static_cast<uint32_t>(v);
    ++pos;
    if (n == 4) {
      // Four sextets make 24 bits and three bytes. "QUJD" is 16, 20, 9, 3, which gives 0x414243,
      // "ABC".
      uint32_t bits = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8 & 0xff);
      out += static_cast<char>(bits & 0xff);
      n = 0;
    }
  }
  if (pad > 0) {
    // Padding must complete the quantum exactly. Two sextets give one byte ("QQ==" gives 0x41) and
    // three give two; the leftover low bits are not checked.
    if (n + pad != 4) return illegal(pos);
    uint32_t bits = quantum[0] << 18 | quantum[1] << 12 | (n > 2 ? quantum[2] << 6 : 0);
    out += static_cast<char>(bits >> 16);
    if (n > 2) out += static_cast<char>(bits >> 8 & 0xff);
  } else if (n != 0) {
    // An unpadded partial quantum is rejected at its first character: "QUJ" fails at 0.
    return illegal(pos - n);
  }
  return out;
}

// Concatenated gzip members, stopping once `limit` bytes have come out.
errs::Result<std::string> gunzip(std::string_view in, size_t limit) {
  std::string out;
  size_t at = 0;
  bool first = true;
  while (true) {
    size_t left = in.size() - at;
    // Empty input before any member is an error; after at least one member it means all members
    // were read.
    if (left == 0) {
      if (first) return errs::Plain("EOF");
      return out;
    }
    // Fewer than ten bytes cannot hold a gzip header.
    if (left < 10) return errs::Plain("unexpected EOF");
    // The magic bytes 1f 8b must be followed by method 8, which is deflate.
    if (static_cast<unsigned char>(in[at]) != 0x1f ||
        static_cast<unsigned char>(in[at + 1]) != 0x8b || in[at + 2] != 8)
      return errs::Plain("gzip: invalid header");
    first = false;
    z_stream zs{};
    // Adding 16 to the window bits makes zlib parse the gzip wrapper and check its trailer.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return errs::Plain("gzip: 初始化失败");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
    zs.avail_in = static_cast<uInt>(left);
    char buf[65536];
    int rc = Z_OK;
    while (true) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      size_t got = sizeof buf - zs.avail_out;
      // Each chunk is clipped to what the limit still allows, so the output never exceeds the
      // limit. Reaching the limit ends decoding at once, even partway through a member.
      if (got > limit - out.size()) got = limit - out.size();
      out.append(buf, got);
      if (out.size() >= limit) {
        inflateEnd(&zs);
        return out;
      }
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      std::string why;
      // Z_BUF_ERROR here means the input ran out before the member ended.
      if (rc == Z_BUF_ERROR) {
        why = "unexpected EOF";
      } else {
        std::string msg = zs.msg ? zs.msg : "";
        why = text::HasPrefix(msg, "incorrect data check") || text::HasPrefix(msg, "incorrect length check")
                  ? "gzip: invalid checksum"
                  : "flate: corrupt input" + (msg.empty() ? "" : " (" + msg + ")");
      }
      inflateEnd(&zs);
      return errs::Plain(why);
    }
    // Input zlib did not consume begins the next member.
    at = in.size() - zs.avail_in;
    inflateEnd(&zs);
  }
}

}  // namespace

std::string quoteYAML(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = text::DecodeRune(s, &i);
    switch (r) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (r < 0x20 || r == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(r));
          out += esc;
        } else {
          text::AppendRune(out, r);
        }
    }
  }
  out += '"';
  return out;
}

// Skips blank lines and checks only the first non-blank one. It needs "# " with the space, so
// "#tag" or "## x" do not count. All-blank input is false.
bool startsWithH1(std::string_view markdown) {
  size_t pos = 0;
  while (pos <= markdown.size()) {
    size_t nl = markdown.find('\n', pos);
    std::string_view line = text::TrimSpace(markdown.substr(
        pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty()) return text::HasPrefix(line, "# ");
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// Runs of Unicode spaces become a single space, and leading and trailing runs are dropped, so "  A
// \n B " becomes "A B".
std::string collapseWhitespace(std::string_view s) {
  std::string out;
  bool in_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t r = text::DecodeRune(s, &i);
    if (text::IsSpace(r)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string BuildDocument(const std::string& canonical_url, const std::string& captured_at,
                          const std::string& label, const std::string& archive_path,
                          const Payload& p) {
  std::string title = trimmed(p.title);
  std::string out = "---\n";
  frontMatterLine(out, "url", trimmed(p.url));
  frontMatterLine(out, "canonicalUrl", canonical_url);
  frontMatterLine(out, "title", title);
  frontMatterLine(out, "siteName", trimmed(p.siteName));
  frontMatterLine(out, "byline", trimmed(p.byline));
  frontMatterLine(out, "language", trimmed(p.language));
  frontMatterLine(out, "publishedTime", trimmed(p.publishedTime));
  frontMatterLine(out, "capturedAt", captured_at);
  frontMatterLine(out, "contentHash", trimmed(p.contentHash));
  frontMatterLine(out, "clientLabel", label);
  // The two flags are always written, unlike the optional keys.
  out += p.truncated ? "truncated: true\n" : "truncated: false\n";
  out += p.lowConfidence ? "lowConfidence: true\n" : "lowConfidence: false\n";
  frontMatterLine(out, "archive", archive_path);
  out += "---\n\n";
  // A heading from the collapsed title is added only when the Markdown does not already open with
  // one, so the page never gets two.
  if (!title.empty() && !startsWithH1(p.markdown)) {
    out += "# " + collapseWhitespace(title) + "\n\n";
  }
  std::string_view md = p.markdown;
  // Trailing blanks and newlines are stripped and exactly one newline is added back.
  while (!md.empty() && (md.back() == ' ' || md.back() == '\t' || md.back() == '\r' ||
                         md.back() == '\n'))
    md.remove_suffix(1);
  out += md;
  out += '\n';
  return out;
}

errs::Result<std::string> DecodeArchive(std::string_view encoding, std::string_view data,
                                        int64_t) {
  if (encoding != "gzip+base64")
    return errs::Plain("不支持的存档编码 " + text::Quote(text::Clip(encoding)) +
                       "（只接受 gzip+base64）");
  auto raw = decodeBase64(text::TrimSpace(data));
  if (!raw.ok()) return errs::Plain("base64 解码失败：" + raw.error().Text());
  // Asking for one byte more than the maximum is what lets the size check below tell an archive at
  // the limit from one that overflows it.
  auto html = gunzip(*raw, kMaxArchiveBytes + 1);
  if (!html.ok()) return errs::Plain("gzip 解压失败：" + html.error().Text());
  if (html->size() > kMaxArchiveBytes)
    return errs::Plain("存档解压后超过上限 " + std::to_string(kMaxArchiveBytes) + " 字节");
  if (!text::ValidUTF8(*html)) return errs::Plain("存档不是合法的 UTF-8 文本");
  std::string_view rest = *html;
  // Leading whitespace and UTF-8 byte order marks are skipped in any mix and any number.
  while (true) {
    if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n')) {
      rest.remove_prefix(1);
    } else if (text::HasPrefix(rest, "\xEF\xBB\xBF")) {
      rest.remove_prefix(3);
    } else {
      break;
    }
  }
  if (rest.empty() || rest[0] != '<') return errs::Plain("存档不像 HTML（未以 < 开头）");
  // The check ignores the skipped prefix, but the full decoded text is returned with it still in
  // place.
  return std::move(*html);
}

}  // namespace tn::webpage
