/*
 * Pins the text helpers' behaviour on ASCII, multi-byte and invalid UTF-8 input, including the
 * exact escape and truncation forms that log and error lines print.
 */
#include "internal/text/text.hpp"

#include <gtest/gtest.h>

namespace tn::text {
namespace {

TEST(TextTest, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("  work \t\n"), "work");
  EXPECT_EQ(TrimSpace("\u3000全角\u00a0"), "全角");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  // An invalid byte is not space, so trimming stops at it and keeps it.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(TextTest, LowerAndCounts) {
  // Non-ASCII letters lower through utf8proc; ASCII letters through the byte fast path.
  EXPECT_EQ(ToLower("WeChat ÄÖ Σ"), "wechat äö σ");
  EXPECT_EQ(RuneCount("会议ab"), 4u);
  // The stray 0xff counts as one code point.
  EXPECT_EQ(RuneCount("a\xff"), 2u);
  EXPECT_EQ(TruncateRunes("会议记录", 2), "会议");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
}

TEST(TextTest, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("Bearer ", "bEARER "));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("Ä", "ä"));  // ASCII only
}

TEST(TextTest, Utf8Validation) {
  EXPECT_TRUE(ValidUTF8("会议😀"));
  // A lead byte with no continuation byte is invalid.
  EXPECT_FALSE(ValidUTF8("a\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));      // overlong
  // The bad byte becomes the three-byte U+FFFD encoding.
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Quote, EscapesLikeTheMessagesShowThem) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  // Valid multi-byte text is kept raw; the stray byte becomes \xff.
  EXPECT_EQ(Quote("数\xff"), "\"数\\xff\"");
}

TEST(EscapeControls, OneLineWhateverTheText) {
  struct Case {
    std::string in, want;
  };
  // An embedded newline is escaped, so the text after it cannot pass as a new log line. The
  // explicit length 22 keeps the NUL inside the string. NEL (C2 85) is escaped while no-break
  // space (C2 A0) is not, and a lone trailing C2 is kept.
  const Case cases[] = {
      {"plain 数据 \\n kept", "plain 数据 \\n kept"},
      {"x\n2026-01-01T00:00:00.000Z [ERROR] forged", "x\\n2026-01-01T00:00:00.000Z [ERROR] forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bell\x07" "esc\x1b[31m del\x7f", 22), "nul\\u0000bell\\u0007esc\\u001b[31m del\\u007f"},
      {"next line\xC2\x85" "end \xC2\xA0nbsp", "next line\\u0085end \xC2\xA0nbsp"},
      {"broken \xC2", "broken \xC2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

TEST(Clip, CutsLongTextOnACharacterWithItsLength) {
  EXPECT_EQ(Clip("short"), "short");
  EXPECT_EQ(Clip(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(Clip(std::string(1000000, 'x')),
            std::string(200, 'x') + "…（已截断，共 1000000 字节）");
  // "中" is three bytes: 199 + 3 would pass 200, so the cut comes before it.
  EXPECT_EQ(Clip(std::string(199, 'a') + "中中"),
            std::string(199, 'a') + "…（已截断，共 205 字节）");
  // With a limit of 4, four ASCII bytes are kept.
  EXPECT_EQ(Clip("abcdef", 4), "abcd…（已截断，共 6 字节）");
}

TEST(MaskURL, KeepsWhereNotTheCredentials) {
  struct Case {
    std::string in, want;
  };
  // User information, query and fragment each collapse to ***, while host, port and path stay. A
  // bare "?" survives, and text without a scheme still has its query masked.
  const Case cases[] = {
      {"https://oss.example/a/b.m4a?Expires=1&Signature=abc%2B", "https://oss.example/a/b.m4a?***"},
      {"https://user:pw@oss.example:8443/p?x=1#frag", "https://***@oss.example:8443/p?***#***"},
      {"https://oss.example/p", "https://oss.example/p"},
      {"https://oss.example?sig=1", "https://oss.example?***"},
      {"https://oss.example/p?", "https://oss.example/p?"},
      {"https://oss.example/p#t=1", "https://oss.example/p#***"},
      {"not a url?token=1", "not a url?***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURL(c.in), c.want) << c.in;
}

}  // namespace

}  // namespace tn::text
