#include "internal/text/text.hpp"

#include <gtest/gtest.h>

namespace tn::text {
namespace {

TEST(TextTest, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("  work \t\n"), "work");
  EXPECT_EQ(TrimSpace("\u3000全角\u00a0"), "全角");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(TextTest, LowerAndCounts) {
  EXPECT_EQ(ToLower("WeChat ÄÖ Σ"), "wechat äö σ");
  EXPECT_EQ(RuneCount("会议ab"), 4u);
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
  EXPECT_FALSE(ValidUTF8("a\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));      // overlong
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Quote, EscapesLikeTheMessagesShowThem) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("数\xff"), "\"数\\xff\"");
}

}  // namespace

}  // namespace tn::text
