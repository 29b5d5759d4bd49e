#include "internal/webpage/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tn::webpage {
namespace {

TEST(NormalizeURL, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  HTTPS://Example.COM:443/a/b/?utm_source=x&b=2&a=1#frag  ", "https://example.com/a/b?a=1&b=2"},
      {"http://example.com", "http://example.com/"},
      {"http://example.com?", "http://example.com/"},
      {"http://example.com//", "http://example.com/"},
      {"http://example.com/a//b//", "http://example.com/a//b"},
      {"http://example.com/./a/../b", "http://example.com/./a/../b"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443", "https://example.com/"},
      {"http://example.com:/a", "http://example.com/a"},
      {"http://e.com/?b=1&a=2&b=0", "http://e.com/?a=2&b=1&b=0"},
      {"http://e.com/?Q=1&q=2", "http://e.com/?Q=1&q=2"},
      {"http://e.com/?q=2&Q=1", "http://e.com/?Q=1&q=2"},
      {"http://e.com/?flag", "http://e.com/?flag="},
      {"http://e.com/?q=%7e", "http://e.com/?q=%7E"},
      {"http://e.com/?q=a+b", "http://e.com/?q=a+b"},
      {"http://e.com/?q=%zz+1", "http://e.com/?q=%25zz+1"},
      {"http://e.com/?q=a b&&", "http://e.com/?q=a+b"},
      {"http://e.com/?x=1;y=2", "http://e.com/?x=1%3By%3D2"},
      {"http://e.com/?k=%E6%95%B0~", "http://e.com/?k=%E6%95%B0%7E"},
      {"http://e.com/?UTM_Campaign=1&Fbclid=2&%75tm_source=3&utm=4&xutm_a=5&ref_src=6",
       "http://e.com/?utm=4&xutm_a=5"},
      {"http://e.com/p?utm_source=a&gclid=b&mc_cid=c&mc_eid=d", "http://e.com/p"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://[::1]:80/", "http://[::1]/"},
      {"http://User:P%40ss@Example.com/", "http://User:P%40ss@example.com/"},
      {"http://user@example.com/", "http://user@example.com/"},
      {"http://example.com/A/B?Z=Y", "http://example.com/A/B?Z=Y"},
      {"http://example.com/a%2Fb/", "http://example.com/a%2Fb"},
      {"http://example.com/a(b)!", "http://example.com/a(b)!"},
      // A path that is no valid encoding as sent is encoded anew.
      {"http://example.com/数据 x", "http://example.com/%E6%95%B0%E6%8D%AE%20x"},
      {"http://例子.COM/", "http://例子.com/"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeURL(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NormalizeURL, Failures) {
  struct Case {
    const char* in;
    const char* want;  // exact text, or a prefix when it ends in "："
  };
  const Case cases[] = {
      {"", "url 不能为空"},
      {" \t\n", "url 不能为空"},
      {"ftp://example.com/", "只接受 http/https，收到 \"ftp\""},
      {"FTP://example.com/", "只接受 http/https，收到 \"ftp\""},
      {"example.com/a", "只接受 http/https，收到 \"\""},
      {"//example.com/a", "只接受 http/https，收到 \"\""},
      {"http:///path", "url 缺少 host"},
      {"http://", "url 缺少 host"},
      {"http:example.com", "url 缺少 host"},
      {"http://user@/x", "url 缺少 host"},
      {"http://[::1/x", "url 无法解析："},
      {"http://ex ample.com/", "url 无法解析："},
      {"http://example.com:8o/", "url 无法解析："},
      {"http://example.com/%zz", "url 无法解析："},
      {"http://example.com/a#%g1", "url 无法解析："},
      {"http://exa\x01mple.com/", "url 无法解析："},
      {"://example.com", "url 无法解析："},
      {"1http://example.com", "url 无法解析："},
  };
  for (const auto& c : cases) {
    auto got = NormalizeURL(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
    std::string want = c.want;
    if (want.size() >= 3 && want.compare(want.size() - 3, 3, "：") == 0)
      EXPECT_EQ(got.error().Text().substr(0, want.size()), want) << c.in;
    else
      EXPECT_EQ(got.error().Text(), want) << c.in;
  }
  // The parser's own text follows the prefix.
  EXPECT_EQ(NormalizeURL("http://example.com/%zz").error().Text(),
            "url 无法解析：parse \"http://example.com/%zz\": invalid URL escape \"%zz\"");
}

TEST(NormalizeURL, AddressesOfOnePageShareOneHash) {
  auto a = NormalizeURL("https://Example.com/post/?b=2&a=1&utm_medium=social#comments");
  auto b = NormalizeURL("https://example.com:443/post?a=1&b=2");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(URLHash(*a), URLHash(*b));
  EXPECT_EQ(URLHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(URLHash(*a).size(), 64u);
}

TEST(QueryComponents, DecodeAndEncode) {
  EXPECT_EQ(decodeQueryComponent("a+b%20c%2b"), "a b c+");
  EXPECT_EQ(decodeQueryComponent("%zz+1"), "%zz 1");
  EXPECT_EQ(decodeQueryComponent("50%"), "50%");
  EXPECT_EQ(encodeQueryComponent("a b~-_.*/é"), "a+b%7E-_.*%2F%C3%A9");
  EXPECT_TRUE(isTrackingParam("UTM_x"));
  EXPECT_TRUE(isTrackingParam("Ref_Src"));
  EXPECT_FALSE(isTrackingParam("utm"));
  EXPECT_FALSE(isTrackingParam("xutm_a"));
  EXPECT_EQ(normalizeQuery(""), "");
  EXPECT_EQ(normalizeQuery("&&="), "=");
  EXPECT_EQ(normalizePath(""), "/");
  EXPECT_EQ(normalizePath("///"), "/");
  EXPECT_EQ(normalizePath("/a/"), "/a");
}

TEST(Slug, Titles) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  Hello, World!  ", "hello-world"},
      {"AT&T / Bell", "at-t-bell"},
      {"数据 分析", "数据-分析"},
      {"!!!", "untitled"},
      {"", "untitled"},
      {"Ünïcode Straße 2024", "ünïcode-straße-2024"},
      {"a\xff" "b", "a-b"},
      {"٣ digits", "٣-digits"},
      {std::string(100, 'A'), std::string(60, 'a')},
      // The hyphen at the cut counts and is then dropped.
      {std::string(59, 'x') + " y", std::string(59, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tn::webpage
