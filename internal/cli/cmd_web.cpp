// synced-web-page: list, locate and search the pages the browser extension
// captured, straight from the profile's web-page folder.

#include "internal/cli/cmd_web.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/cli/handler.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"
#include "internal/webpage/store.hpp"

namespace tn::cli {

using value::Value;

namespace {

// Errors from flag and argument checks all carry the TANDREL_INVALID_ARGUMENT code, so callers can
// tell them apart from lookup or storage failures.
errs::Error invalidArgument(std::string message) {
  return errs::New("TANDREL_INVALID_ARGUMENT", std::move(message));
}

// Empty optional fields such as siteName and clientLabel become a null Value rather than an empty
// string in the JSON output.
Value textOrNull(const std::string& s) { return s.empty() ? Value() : Value(s); }

}  // namespace

// An empty flag means no bound, not an error. Otherwise notif::ParseTime must accept the text. The
// flag name goes into the message, so --from and --to share this parser; a bare date such as
// 2026-07-29 is refused.
errs::Result<std::optional<notif::Instant>> parseWebListBoundary(const std::string& value,
                                                                 const std::string& flag) {
  if (value.empty()) return std::optional<notif::Instant>();
  notif::Instant t;
  if (!notif::ParseTime(value, &t))
    return invalidArgument(flag + " 必须是带时区的 ISO 8601 时间，例如 2026-07-29T00:00:00+08:00");
  return std::optional<notif::Instant>(t);
}

// Both sides are trimmed and ASCII-lowercased. An exact match returns at once, even when the same
// text is also a prefix of other hashes, so a full hash is never ambiguous.
std::optional<webpage::Entry> findWebPageByHash(const std::vector<webpage::Entry>& entries,
                                                const std::string& asked) {
  std::string want = text::AsciiLower(text::TrimSpace(asked));
  for (const auto& e : entries)
    if (text::AsciiLower(e.urlHash) == want) return e;
  // Prefixes shorter than 8 characters never match, which also makes an empty or one-word query
  // fail here.
  if (want.size() < 8) return std::nullopt;
  const webpage::Entry* found = nullptr;
  for (const auto& e : entries) {
    if (!text::HasPrefix(text::AsciiLower(e.urlHash), want)) continue;
    // A second page with the same prefix makes the query ambiguous, so the lookup gives nothing
    // rather than picking one. For example, "abcdef12" shared by two hashes returns none.
    if (found) return std::nullopt;
    found = &e;
  }
  if (!found) return std::nullopt;
  return *found;
}

// Empty and absolute stored paths are refused before webpage::safeRelative sees them. The folder
// is made absolute first, so a relative profile folder still yields an absolute file path.
std::optional<std::string> resolveWebPageFile(const std::string& folder,
                                              const std::string& relative) {
  if (relative.empty() || relative[0] == '/') return std::nullopt;
  return webpage::safeRelative(paths::Abs(folder), relative);
}

// Front matter exists only when the first line, trimmed, is "---" and a newline follows it.
// Without a later trimmed "---" line the whole document comes back unchanged.
std::string markdownBody(std::string_view doc) {
  size_t first_end = doc.find('\n');
  if (text::TrimSpace(doc.substr(0, first_end)) != "---" || first_end == std::string_view::npos)
    return std::string(doc);
  size_t pos = first_end + 1;
  // Using <= lets the loop visit a final empty line after a trailing newline.
  while (pos <= doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string_view line =
        doc.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A closing line with no newline after it leaves an empty body, so "---\n---" gives "".
    if (text::TrimSpace(line) == "---")
      return nl == std::string_view::npos ? std::string() : std::string(doc.substr(nl + 1));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(doc);
}

// Leading blanks are trimmed away. A blank is emitted only before a following non-blank rune, so
// trailing blanks vanish. Windows are measured in runes, so multi-byte text is cut at character
// boundaries.
std::string clipWebSnippet(std::string_view line, const std::string& lower_keyword) {
  // Runs of white space become one blank; positions count code points.
  std::vector<uint32_t> runes;
  bool space = false;
  std::string_view trimmed = text::TrimSpace(line);
  for (size_t i = 0; i < trimmed.size();) {
    uint32_t r = text::DecodeRune(trimmed, &i);
    if (text::IsSpace(r)) {
      space = true;
      continue;
    }
    if (space) runes.push_back(' ');
    space = false;
    runes.push_back(r);
  }
  auto encode = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) text::AppendRune(out, runes[i]);
    return out;
  };
  // Lines of at most 240 runes come back whole, with no ellipsis.
  if (runes.size() <= 240) return encode(0, runes.size());
  std::string collapsed = encode(0, runes.size());
  std::string lower = text::ToLower(collapsed);
  size_t at = lower.find(lower_keyword);
  // The keyword's byte offset in the lowercased text becomes a rune count. A keyword absent from
  // the collapsed text, for example one with a double space, puts the window at the start.
  size_t pos = at == std::string::npos ? 0 : text::RuneCount(std::string_view(lower).substr(0, at));
  // The window starts 80 runes before the keyword. For a 1000-rune line with the keyword at 500,
  // start=420 and end=660, with "…" on both sides. Near the end, end is clamped: with 300 runes
  // and the keyword at 290, start=210 and end=300, so there is only a leading "…".
  size_t start = pos > 80 ? pos - 80 : 0;
  size_t end = std::min(start + 240, runes.size());
  std::string out = start > 0 ? "…" : "";
  out += encode(start, end);
  if (end < runes.size()) out += "…";
  return out;
}

// The four fields are checked in this fixed order, and their names are reported in that order. The
// keyword must already be lowercased.
std::vector<std::string> matchingWebMetadataFields(const std::string& lower_keyword,
                                                   const webpage::Entry& e) {
  std::vector<std::string> fields;
  const std::pair<const char*, const std::string*> named[] = {
      {"title", &e.title}, {"siteName", &e.siteName}, {"canonicalUrl", &e.canonicalUrl}, {"url", &e.url}};
  for (const auto& [name, v] : named)
    if (text::ToLower(*v).find(lower_keyword) != std::string::npos) fields.push_back(name);
  return fields;
}

// Entries are sorted newest first, so the limit keeps the newest matches. The limit is checked
// before each entry, so at most limit pages are returned.
Value searchWebPages(const std::string& folder, std::vector<webpage::Entry> entries,
                     const std::string& keyword, int64_t limit) {
  Value pages = Value::TypedList();
  std::string kw = text::ToLower(text::TrimSpace(keyword));
  if (kw.empty()) return pages;
  webpage::SortByCapturedDesc(entries);
  for (const auto& e : entries) {
    if (static_cast<int64_t>(pages.size()) >= limit) break;
    auto path = resolveWebPageFile(folder, e.relativePath);
    // A page whose file cannot be resolved or read is dropped entirely, even when its title
    // matches.
    if (!path) continue;
    auto doc = fsutil::ReadFile(*path);
    if (!doc.ok()) continue;
    std::vector<std::string> fields = matchingWebMetadataFields(kw, e);
    std::vector<std::string> snippets;
    std::string body = markdownBody(*doc);
    size_t pos = 0;
    // At most three snippets are taken per page. Setting pos past the end after the last line ends
    // the loop.
    while (snippets.size() < 3 && pos <= body.size()) {
      size_t nl = body.find('\n', pos);
      std::string_view line = std::string_view(body).substr(
          pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? body.size() + 1 : nl + 1;
      // The match is tested on the raw line, while the snippet is built from the blank-collapsed
      // form.
      if (text::ToLower(line).find(kw) == std::string::npos) continue;
      std::string snippet = clipWebSnippet(line, kw);
      // Identical lines clip to identical snippets, so repeated lines count only once toward the
      // three.
      if (snippet.empty() || std::find(snippets.begin(), snippets.end(), snippet) != snippets.end())
        continue;
      snippets.push_back(std::move(snippet));
    }
    // Front matter was stripped, so a keyword found only there, with no metadata match, drops the
    // page.
    if (fields.empty() && snippets.empty()) continue;
    Value m = Value::Record();
    m.Set("urlHash", e.urlHash);
    m.Set("title", e.title);
    m.Set("siteName", textOrNull(e.siteName));
    m.Set("canonicalUrl", e.canonicalUrl);
    m.Set("capturedAt", e.capturedAt);
    m.Set("path", *path);
    m.Set("matchedFields", Value::StringList(fields, true));
    m.Set("matches", Value::StringList(snippets, true));
    pages.Push(std::move(m));
  }
  return pages;
}

// Accepts an optional sign followed only by ASCII digits. Leading blanks, a lone sign, a leading
// '-', and zero are refused.
errs::Result<int64_t> positiveIntFlag(const Command& cmd, const std::string& name, int64_t def) {
  std::string v = flagStr(cmd, name);
  if (v.empty()) return def;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  // A lone "+" or "-" has no digits, so it fails here.
  bool digits = i < v.size();
  // A count past the integer range asks for everything: it saturates.
  int64_t n = 0;
  for (; i < v.size() && digits; ++i) {
    if (v[i] < '0' || v[i] > '9') {
      digits = false;
      break;
    }
    int d = v[i] - '0';
    // n*10+d would pass INT64_MAX exactly when n > (INT64_MAX-d)/10; then n sticks at the maximum.
    // For example, "9223372036854775808" gives INT64_MAX.
    n = n > (INT64_MAX - d) / 10 ? INT64_MAX : n * 10 + d;
  }
  // Checking v[0] refuses "-0" too, which parses to 0 but is caught only by this test or n<=0.
  if (!digits || v[0] == '-' || n <= 0) return invalidArgument("--" + name + " 必须是正整数");
  return n;
}

namespace {

// The output is newest first. When either bound is given, the range is half-open [from, to), and
// entries whose capturedAt does not parse are left out. Equal bounds give an empty list.
errs::Result<Value> webList(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  auto entries = webpage::ReadIndex(ctx.Paths.WebPages);
  webpage::SortByCapturedDesc(entries);
  TN_TRY_ASSIGN(auto from, parseWebListBoundary(flagStr(cmd, "from"), "--from"));
  TN_TRY_ASSIGN(auto to, parseWebListBoundary(flagStr(cmd, "to"), "--to"));
  if (from && to && *from > *to) return invalidArgument("--from 不能晚于 --to");
  Value pages = Value::List();
  for (const auto& e : entries) {
    if (from || to) {
      notif::Instant t;
      if (!notif::ParseTime(e.capturedAt, &t)) continue;
      if (from && t < *from) continue;
      if (to && t >= *to) continue;
    }
    Value p = Value::Map();
    p.Set("urlHash", e.urlHash);
    p.Set("title", e.title);
    p.Set("siteName", textOrNull(e.siteName));
    p.Set("canonicalUrl", e.canonicalUrl);
    p.Set("capturedAt", e.capturedAt);
    p.Set("firstCapturedAt", e.firstCapturedAt);
    p.Set("captureCount", e.captureCount);
    p.Set("bytes", e.bytes);
    p.Set("relativePath", e.relativePath);
    p.Set("hasArchive", !e.archivePath.empty());
    p.Set("clientLabel", textOrNull(e.clientLabel));
    pages.Push(std::move(p));
  }
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("total", static_cast<long long>(pages.size()));
  out.Set("pages", std::move(pages));
  return out;
}

// The single argument is guaranteed by ExactArgs(1). An unknown hash reports TANDREL_NOT_FOUND,
// while a hash whose stored path escapes the folder reports TANDREL_STORAGE_UNAVAILABLE.
errs::Result<Value> webPath(clictx::Context& ctx, Command&, const std::vector<std::string>& args) {
  auto page = findWebPageByHash(webpage::ReadIndex(ctx.Paths.WebPages), args[0]);
  if (!page) return errs::New("TANDREL_NOT_FOUND", "网页不存在：" + args[0]);
  auto path = resolveWebPageFile(ctx.Paths.WebPages, page->relativePath);
  if (!path)
    return errs::New("TANDREL_STORAGE_UNAVAILABLE", "网页 Markdown 文件路径不可用：" + args[0]);
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("path", *path);
  return out;
}

errs::Result<Value> webSearch(clictx::Context& ctx, Command& cmd,
                              const std::vector<std::string>& args) {
  // A blank keyword is refused here. searchWebPages would instead quietly return an empty list.
  if (text::TrimSpace(args[0]).empty()) return invalidArgument("搜索关键词不能为空");
  TN_TRY_ASSIGN(int64_t limit, positiveIntFlag(cmd, "limit", 20));
  Value pages = searchWebPages(ctx.Paths.WebPages, webpage::ReadIndex(ctx.Paths.WebPages), args[0],
                               limit);
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("keyword", args[0]);
  out.Set("total", static_cast<long long>(pages.size()));
  out.Set("pages", std::move(pages));
  return out;
}

errs::Result<Value> webStoragePath(clictx::Context& ctx, Command&,
                                   const std::vector<std::string>&) {
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("path", ctx.Paths.WebPages);
  return out;
}

}  // namespace

std::unique_ptr<Command> newSyncedWebPageCmd() {
  auto g = Group("synced-web-page", "本地已同步网页管理，不访问互联网 🟢");
  // The --from and --to bounds are plain string flags; parseWebListBoundary checks them when the
  // command runs.
  auto list = Leaf("list", "按收藏时间倒序列出所有已同步网页 🟢", NoArgs(), webList);
  list->AddFlag("from", FlagType::kString, "", "包含在该 ISO 8601 时间及之后抓取的网页");
  list->AddFlag("to", FlagType::kString, "", "包含在该 ISO 8601 时间之前抓取的网页");
  g->AddCommand(std::move(list));
  g->AddCommand(Leaf("path <urlHash>", "根据 URL 哈希打印网页 Markdown 文件绝对路径 🟢",
                     ExactArgs(1), webPath));
  auto search = Leaf("search <keyword>", "在已同步网页的标题、URL 和 Markdown 正文中搜索 🟢",
                     ExactArgs(1), webSearch);
  // The flag is typed as a string, so positiveIntFlag checks it and gives the localized message
  // and saturation, not the generic int parser.
  search->AddFlag("limit", FlagType::kString, "20", "最多返回的网页数量（默认 20）");
  g->AddCommand(std::move(search));
  g->AddCommand(Leaf("storage-path", "查询网页存储路径 🟢", NoArgs(), webStoragePath));
  return g;
}

}  // namespace tn::cli
