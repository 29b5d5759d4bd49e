/*
 * Tests for the JSON value model: maps that sort their keys against records that keep insertion
 * order, the two number formats, string escaping and UTF-8 repair, indented output, non-finite
 * numbers, parsing with and without the overflow option, round trips, and the equality rules. The
 * expected strings are the exact bytes Write must produce.
 */
#include "internal/value/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tn::value {
namespace {

TEST(ValueTest, MapsSortAndRecordsKeepOrder) {
  Value m = Value::Map();
  m.Set("b", 1);
  m.Set("a", "x");
  m.Set("c", true);
  // Setting an existing map key replaces its value, so "a" appears once and the map stays in key
  // order.
  m.Set("a", "y");  // replaces in place
  EXPECT_EQ(Write(m), R"({"a":"y","b":1,"c":true})");

  Value r = Value::Record();
  r.Set("b", 1);
  r.Set("a", "x");
  // On a record, replacing "b" keeps it in its first position ahead of "a" instead of moving it to
  // the end.
  r.Set("b", 2);
  EXPECT_EQ(Write(r), R"({"b":2,"a":"x"})");
}

TEST(ValueTest, NumbersPrintShortestEcmaScriptStyle) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {18365, "18365"},        {20971520, "20971520"}, {0.5, "0.5"},
      {1e-7, "1e-7"},          {0.000001, "0.000001"}, {1e21, "1e+21"},
      {1e20, "100000000000000000000"}, {-0.0, "-0"}, {0.1 + 0.2, "0.30000000000000004"},
      {-1.5e-9, "-1.5e-9"},    {123456789.125, "123456789.125"}, {5e-324, "5e-324"},
  };
  // The cases cover both ends of the plain range: 1e20 is printed with all its digits while 1e21
  // takes an exponent, and 0.000001 stays plain while 1e-7 does not.
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.d), c.want) << c.d;
  EXPECT_EQ(Write(Value(1.0)), "1");
  EXPECT_EQ(Write(Value(int64_t{-42})), "-42");
}

TEST(ValueTest, GoStyleNumbersForTables) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {20971520, "2.097152e+07"}, {1e6, "1e+06"}, {1e-5, "1e-05"}, {123456, "123456"},
      {0.0001, "0.0001"},         {18365, "18365"}, {1.5, "1.5"}, {-2.5e10, "-2.5e+10"},
      {1e100, "1e+100"},
  };
  // Unlike FormatNumber, this form switches to an exponent earlier: 123456 stays plain while 1e6
  // and 20971520 do not, and the exponent always has at least two digits.
  for (const auto& c : cases) EXPECT_EQ(FormatNumberG(c.d), c.want) << c.d;
}

TEST(ValueTest, StringEscaping) {
  // Without escape_html the characters <, & and > are written as they are; only the disk option
  // escapes them.
  EXPECT_EQ(Write(Value("<a&b>")), R"("<a&b>")");
  WriteOptions disk;
  disk.escape_html = true;
  EXPECT_EQ(Write(Value("<a&b>"), disk), R"("\u003ca\u0026b\u003e")");
  EXPECT_EQ(Write(Value(std::string("q\"\\\n\r\t\b\f\x01", 9))), R"("q\"\\\n\r\t\b\f\u0001")");
  // Invalid UTF-8 becomes U+FFFD; valid multi-byte text passes through.
  EXPECT_EQ(Write(Value(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(Write(Value("会议😀")), "\"会议😀\"");
  EXPECT_EQ(Write(Value(std::string("\xed\xa0\x80"))), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(ValueTest, IndentedOutput) {
  Value m = Value::Map();
  m.Set("list", Value::List());
  m.Set("obj", Value::Map());
  Value l = Value::List();
  l.Push(1);
  // Set returns the member value it stored, not the map, so the list receives the string "v".
  l.Push(Value::Map().Set("k", "v"));
  Value top = Value::Map();
  top.Set("a", l);
  top.Set("e", m);
  WriteOptions o;
  o.indent = true;
  // Empty containers stay on one line as [] and {} even when indenting.
  EXPECT_EQ(Write(top, o), "{\n  \"a\": [\n    1,\n    \"v\"\n  ],\n  \"e\": {\n    \"list\": [],\n    \"obj\": {}\n  }\n}");
}

TEST(ValueTest, NonFiniteNumbersHaveAPlainForm) {
  Value m = Value::Map();
  m.Set("x", std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(HasNonFinite(m));
  // NaN is written without quotes, so this output is not valid JSON, which is why HasNonFinite
  // exists.
  EXPECT_EQ(Write(m), R"({"x":NaN})");
  EXPECT_FALSE(HasNonFinite(Value(1.0)));
  EXPECT_EQ(Write(Value(std::numeric_limits<double>::infinity())), "+Inf");
}

TEST(ValueTest, ParseGivesGenericValues) {
  Value v;
  // Parsing produces a map, so the keys come back sorted and "a" comes first.
  ASSERT_TRUE(Parse(R"( {"b":[1,2.5,"x",true,null],"a":{"n":-0}} )", &v));
  EXPECT_TRUE(v.IsMap());
  EXPECT_EQ(v.members()[0].first, "a");
  const Value* b = v.Find("b");
  ASSERT_TRUE(b && b->IsList());
  // Every parsed number is a double, even a whole one such as 1.
  EXPECT_TRUE(b->items()[0].IsDouble());
  EXPECT_EQ(Write(v), R"({"a":{"n":-0},"b":[1,2.5,"x",true,null]})");
}

TEST(ValueTest, ParseRepairsBadUnicode) {
  Value v;
  // Each lone surrogate escape becomes its own U+FFFD.
  ASSERT_TRUE(Parse("\"a\\ud800b\\udc00c\xff\"", &v));
  EXPECT_EQ(v.AsString(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD");
  // A high and low surrogate pair combines into one character.
  ASSERT_TRUE(Parse(R"("\ud83d\ude00\u00e9")", &v));
  EXPECT_EQ(v.AsString(), "😀é");
}

TEST(ValueTest, ParseRejectsMalformedText) {
  // The cases include leading zeros, trailing commas, a bare sign or exponent, a raw control
  // character in a string, trailing text, a number too large for a double and single quotes.
  const char* bad[] = {"",      "{",        "[1,]",    "{\"a\":1,}", "01",  "1.",
                       "-",     "tru",      "\"\x01\"", "[1] x",     "1e",  "{\"a\" 1}",
                       "nul",   "\"\\x\"",  "1e400",   "'a'"};
  for (const char* b : bad) {
    Value v;
    std::string err;
    EXPECT_FALSE(Parse(b, &v, &err)) << b;
    EXPECT_FALSE(err.empty());
  }
  std::string deep(2000, '[');
  Value v;
  EXPECT_FALSE(Parse(deep, &v));
  std::string nested = std::string(900, '[') + std::string(900, ']');
  // 900 levels of balanced nesting are accepted.
  EXPECT_TRUE(Parse(nested, &v));
}

// On request a number too large for a double reads as an infinity, which
// HasNonFinite finds; the text must still be valid JSON.
TEST(ValueTest, ParseCanKeepOverflowAsInfinity) {
  ParseOptions lenient;
  lenient.overflowAsInfinity = true;
  Value v;
  // An underflowing exponent such as 1e-400 reads as zero, not as an error.
  ASSERT_TRUE(Parse(R"({"a":1e999999,"b":[-1e400],"c":1e-400,"d":"x"})", &v, nullptr, lenient));
  EXPECT_TRUE(std::isinf(v.Find("a")->AsDouble()) && v.Find("a")->AsDouble() > 0);
  EXPECT_TRUE(std::isinf(v.Find("b")->items()[0].AsDouble()) && v.Find("b")->items()[0].AsDouble() < 0);
  EXPECT_EQ(v.Find("c")->AsDouble(), 0.0);
  EXPECT_TRUE(HasNonFinite(v));
  EXPECT_FALSE(HasNonFinite(*v.Find("d")));
  // The overflow option does not relax the syntax.
  for (const char* bad : {"1e", "{\"a\":1e999999,}", "[1e999999"})
    EXPECT_FALSE(Parse(bad, &v, nullptr, lenient)) << bad;
  // Without the option the same number fails the whole text.
  EXPECT_FALSE(Parse("1e999999", &v));
}

TEST(ValueTest, RoundTrip) {
  const char* docs[] = {R"({"a":[1,2,{"b":"c"}],"d":null,"e":1e-7})", R"([])", R"("x")",
                        R"({"k":"<&>","z":[[],{}]})"};
  for (const char* d : docs) {
    Value v;
    ASSERT_TRUE(Parse(d, &v));
    Value again;
    ASSERT_TRUE(Parse(Write(v), &again));
    EXPECT_EQ(v, again);
    // The text comes back byte for byte only because each document already has sorted keys and
    // numbers in their shortest form.
    EXPECT_EQ(Write(v), d);
  }
}

TEST(ValueTest, ListsAndEquality) {
  Value g = Value::StringList({"a", "b"});
  Value t = Value::StringList({"a", "b"}, true);
  EXPECT_TRUE(g.IsList());
  EXPECT_TRUE(t.IsTypedList());
  EXPECT_EQ(Write(g), Write(t));
  // Typed and generic lists write the same text and compare equal, as do an integer and a double
  // of the same value.
  EXPECT_EQ(g, t);
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_FALSE(Value("1") == Value(1));
}

}  // namespace
}  // namespace tn::value
