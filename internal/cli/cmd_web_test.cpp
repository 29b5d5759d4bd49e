/*
 * Tests the synced-web-page helpers directly, without going through command parsing: snippet
 * clipping, front-matter stripping, hash lookup, path containment, keyword search and the --limit
 * and --from/--to parsers. The search test builds a real folder in a temporary directory and hands
 * searchWebPages a hand-made index. The limit cases set the flag value directly on a Command,
 * bypassing parseFlags.
 */
#include "internal/cli/cmd_web.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "internal/cli/handler.hpp"
#include "internal/text/text.hpp"
#include "test/support/testsupport.hpp"

namespace tn::cli {
namespace {

using testing::TempDir;
using testing::WriteFile;
using value::Value;

// n code points: digits cycling, so every position can be read back.
std::string line(size_t n) {
  // Every character is a one-byte ASCII digit, so byte offsets passed to substr equal rune
  // offsets.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

// Windows start 80 runes before the keyword. The keyword at 500 gives substr(420,240). In "early"
// the keyword sits at 10, so the start clamps to 0; in "late", 300 runes with the keyword at 290
// give start 210.
TEST(WebSnippets, ClipAroundTheKeyword) {
  // A line of 1000 characters, "KEY" at character 500.
  std::string long_line = line(500) + "KEY" + line(497);
  std::string got = clipWebSnippet(long_line, "key");
  EXPECT_EQ(got, "…" + long_line.substr(420, 240) + "…");

  std::string early = line(10) + "KEY" + line(287);
  EXPECT_EQ(clipWebSnippet(early, "key"), early.substr(0, 240) + "…");

  std::string late = line(290) + "KEY" + line(7);
  EXPECT_EQ(clipWebSnippet(late, "key"), "…" + late.substr(210));

  // Short lines come back whole, their blanks collapsed.
  EXPECT_EQ(clipWebSnippet("  a \t b\u3000 c  ", "b"), "a b c");
  // Positions count characters, not bytes.
  std::string wide;
  // Each "数" is three bytes, so counting bytes instead of runes would misplace the window. The
  // suffix check passes only if text::ToLower folds "ÄÖ" to "äö"; otherwise the window would start
  // at 0.
  for (int i = 0; i < 300; ++i) wide += "数";
  wide += "ÄÖ";
  std::string clipped = clipWebSnippet(wide, "äö");
  EXPECT_EQ(text::RuneCount(clipped), 83u);  // "…", 80 before, the two letters
  EXPECT_TRUE(text::HasSuffix(clipped, "ÄÖ"));
  // A keyword the collapsed line lacks starts the window at the beginning.
  std::string spaced = "a  b" + line(300);
  EXPECT_EQ(clipWebSnippet(spaced, "a  b"), ("a b" + line(300)).substr(0, 240) + "…");
}

TEST(WebSnippets, MarkdownBody) {
  // Delimiter lines are compared after trimming. A document with no closing line, or one whose
  // first line is not a delimiter, comes back whole.
  EXPECT_EQ(markdownBody("---\nurl: \"x\"\n---\n\n# T\nbody\n"), "\n# T\nbody\n");
  EXPECT_EQ(markdownBody(" --- \nk: v\n ---\nrest"), "rest");
  EXPECT_EQ(markdownBody("---\nno closing line\n"), "---\nno closing line\n");
  EXPECT_EQ(markdownBody("text\n---\nmore\n---\n"), "text\n---\nmore\n---\n");
  EXPECT_EQ(markdownBody("---\n---"), "");
}

webpage::Entry entry(const std::string& hash, const std::string& rel = "files/x.md") {
  webpage::Entry e;
  e.urlHash = hash;
  e.relativePath = rel;
  return e;
}

// a and b share the eight-character prefix "abcdef12", so that prefix is ambiguous, while
// "ABCDEF120" fits only a. "1234567" is one character too short to count as a prefix.
TEST(WebLookup, HashesAndPrefixes) {
  const std::string a = "abcdef12" + std::string(56, '0');
  const std::string b = "abcdef12" + std::string(56, '1');
  const std::string c = "12345678" + std::string(56, 'e');
  std::vector<webpage::Entry> entries = {entry(a), entry(b), entry(c)};
  struct Case {
    std::string asked;
    std::string want;  // empty: no page
  };
  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {upper, a},          {" " + b + " ", b}, {"12345678", c}, {"1234567", ""},
      {"abcdef12", ""},    {"ABCDEF120", a},   {"", ""},        {"zzzzzzzz", ""},
  };
  for (const auto& k : cases) {
    auto got = findWebPageByHash(entries, k.asked);
    EXPECT_EQ(got ? got->urlHash : "", k.want) << k.asked;
  }
}

TEST(WebLookup, StoredPathsStayInTheFolder) {
  EXPECT_EQ(resolveWebPageFile("/r/web", "files/a.md").value_or("-"), "/r/web/files/a.md");
  // A relative folder is made absolute, so the result starts with '/'.
  EXPECT_EQ(resolveWebPageFile("rel/web", "files/a.md").value_or("-")[0], '/');
  for (const char* bad : {"", "/etc/passwd", "../x.md", "files/../../x", ".", "files/.."})
    EXPECT_FALSE(resolveWebPageFile("/r/web", bad)) << bad;
}

// Five entries. "title" matches through its title and its heading. "byline" has the keyword only
// in front matter. "body" repeats a line and has more than three hits. "deleted" has no file.
// "outside" points above the folder. Only title (newer) and body survive, in that order.
TEST(WebSearch, FieldsSnippetsAndLimit) {
  TempDir dir;
  const std::string folder = dir / "web-pages";
  std::vector<webpage::Entry> entries;
  auto add = [&](const std::string& name, const std::string& title, const std::string& captured,
                 const std::string& doc) {
    webpage::Entry e = entry(name + std::string(64 - name.size(), '0'), "files/" + name + ".md");
    e.title = title;
    e.canonicalUrl = "https://example.com/" + name;
    e.capturedAt = captured;
    entries.push_back(e);
    if (!doc.empty()) WriteFile(folder + "/files/" + name + ".md", doc);
  };
  add("title", "Kiwi Report", "2026-01-03", "---\ntitle: \"Kiwi Report\"\n---\n\n# Kiwi Report\n\ntext\n");
  add("byline", "B", "2026-01-04", "---\nbyline: \"kiwi\"\n---\n\nnothing here\n");
  add("body", "C", "2026-01-02",
      "---\n---\n\nkiwi one\nkiwi one\nKIWI two\nkiwi three\nkiwi four\n");
  add("deleted", "Kiwi", "2026-01-05", "");
  add("outside", "Kiwi", "2026-01-06", "");
  entries.back().relativePath = "../outside.md";
  WriteFile(dir / "outside.md", "kiwi");

  // The keyword is trimmed and lowercased before matching. "KIWI two" keeps its case in the
  // snippet, and the duplicate "kiwi one" counts once.
  Value pages = searchWebPages(folder, entries, " KIWI ", 20);
  ASSERT_EQ(pages.size(), 2u) << value::Write(pages);
  const Value& first = pages.items()[0];
  EXPECT_EQ(first.Find("urlHash")->AsString().substr(0, 5), "title");
  EXPECT_EQ(value::Write(*first.Find("matchedFields")), R"(["title"])");
  EXPECT_EQ(value::Write(*first.Find("matches")), R"(["# Kiwi Report"])");
  EXPECT_TRUE(first.Find("siteName")->IsNull());
  EXPECT_EQ(first.Find("path")->AsString(), folder + "/files/title.md");
  const Value& second = pages.items()[1];
  EXPECT_EQ(value::Write(*second.Find("matchedFields")), "[]");
  EXPECT_EQ(value::Write(*second.Find("matches")), R"(["kiwi one","KIWI two","kiwi three"])");
  EXPECT_EQ(value::Write(first).substr(0, 11), R"({"urlHash":)");

  // The newer "deleted" and "outside" entries are skipped without using up the limit, so the
  // single result is the title page.
  Value one = searchWebPages(folder, entries, "kiwi", 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.items()[0].Find("urlHash")->AsString().substr(0, 5), "title");
  EXPECT_EQ(searchWebPages(folder, entries, "  ", 5).size(), 0u);
}

TEST(WebSearch, PositiveLimit) {
  struct Case {
    const char* value;
    int64_t want;  // 0: refused
  };
  const Case cases[] = {{"", 20},
                        {"1", 1},
                        {"+7", 7},
                        {"007", 7},
                        {"999999999999999999", 999999999999999999},
                        {"9223372036854775807", INT64_MAX},
                        {"9223372036854775808", INT64_MAX},
                        {"99999999999999999999999999", INT64_MAX},
                        {"0", 0},
                        {"-0", 0},
                        {"-1", 0},
                        {"-99999999999999999999", 0},
                        {"+", 0},
                        {"abc", 0},
                        {"5x", 0},
                        {"99999999999999999999x", 0},
                        {" 5", 0}};
  for (const auto& c : cases) {
    Command cmd("search", "");
    cmd.AddFlag("limit", FlagType::kString, "20", "");
    Flag* f = cmd.LookupFlag("limit");
    f->value = c.value;
    f->changed = true;
    auto got = positiveIntFlag(cmd, "limit", 20);
    if (c.want == 0) {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().Message(), "--limit 必须是正整数");
    } else {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A date alone is refused. A time without seconds but with an offset is accepted.
TEST(WebList, Boundaries) {
  EXPECT_FALSE(parseWebListBoundary("", "--from")->has_value());
  auto bad = parseWebListBoundary("2026-07-29", "--to");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "--to 必须是带时区的 ISO 8601 时间，例如 2026-07-29T00:00:00+08:00");
  EXPECT_TRUE(parseWebListBoundary("2026-07-29T00:00+08:00", "--from")->has_value());
}

}  // namespace
}  // namespace tn::cli
