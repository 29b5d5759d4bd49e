/*
 * Checks the output layer against exact strings. It covers choosing a format from a flag value and
 * terminal state, the error envelope in each format, result text per format, and the table
 * renderer's shapes, cells and widths counted in terminal cells.
 */
#include "internal/output/output.hpp"

#include <gtest/gtest.h>

namespace tn::output {
namespace {

using value::Value;

// EXPECT rather than ASSERT, so a literal that fails to parse records a failure and the test goes
// on with the default Value.
Value parse(const char* s) {
  Value v;
  EXPECT_TRUE(value::Parse(s, &v)) << s;
  return v;
}

TEST(OutputTest, ResolveFormat) {
  EXPECT_EQ(*ResolveFormat("", true), "pretty");
  EXPECT_EQ(*ResolveFormat("", false), "json");
  EXPECT_EQ(*ResolveFormat("auto", false), "json");
  EXPECT_EQ(*ResolveFormat("auto", true), "pretty");
  for (const char* f : {"json", "pretty", "table", "ndjson"}) EXPECT_EQ(*ResolveFormat(f, true), f);
  // Names match exactly, so a different case, a leading space or an unknown name is refused.
  for (const char* bad : {"Auto", "JSON", " json", "yaml", "xml"}) {
    auto r = ResolveFormat(bad, true);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT");
    // The message is a fixed prefix followed by the refused value as given.
    EXPECT_EQ(r.error().Message(), std::string("不支持的输出格式：") + bad);
  }
}

TEST(OutputTest, ErrorEnvelope) {
  auto e = errs::New("TANDREL_NOT_FOUND", "x").WithHint("y");
  // Keys come out sorted: code, hint, message inside error, and error before ok.
  EXPECT_EQ(ErrorText(e, "json"),
            "{\"error\":{\"code\":\"TANDREL_NOT_FOUND\",\"hint\":\"y\",\"message\":\"x\"},\"ok\":false}\n");
  // Only pretty indents an error; table and ndjson give the same compact JSON line as json.
  EXPECT_EQ(ErrorText(e, "table"), ErrorText(e, "json"));
  EXPECT_EQ(ErrorText(e, "ndjson"), ErrorText(e, "json"));
  EXPECT_EQ(ErrorText(e, "pretty"),
            "{\n  \"error\": {\n    \"code\": \"TANDREL_NOT_FOUND\",\n    \"hint\": \"y\",\n"
            "    \"message\": \"x\"\n  },\n  \"ok\": false\n}\n");
  // A plain error carries the code TANDREL_UNKNOWN, and the hint key is left out when there is no
  // hint.
  EXPECT_EQ(ErrorText(errs::Plain("boom"), "json"),
            "{\"error\":{\"code\":\"TANDREL_UNKNOWN\",\"message\":\"boom\"},\"ok\":false}\n");
}

TEST(OutputTest, ResultFormats) {
  // "<", "&" and ">" stay as they are, as marshalJSON promises.
  EXPECT_EQ(ResultText(Value("<&>"), "json"), "\"<&>\"\n");
  EXPECT_EQ(ResultText(Value(), "json"), "null\n");
  Value list = parse(R"([{"a":1},{"b":2},{"c":3}])");
  // Each element of a list goes on its own line; an empty list prints nothing, not even a newline,
  // and a lone map is one line.
  EXPECT_EQ(ResultText(list, "ndjson"), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  EXPECT_EQ(ResultText(Value::List(), "ndjson"), "");
  EXPECT_EQ(ResultText(parse(R"({"a":1})"), "ndjson"), "{\"a\":1}\n");
  Value typed = Value::StringList({"a", "b"}, true);
  // A typed string list stays a single JSON line rather than one line per string.
  EXPECT_EQ(ResultText(typed, "ndjson"), "[\"a\",\"b\"]\n");
  EXPECT_EQ(ResultText(parse(R"({"a":[1]})"), "pretty"), "{\n  \"a\": [\n    1\n  ]\n}\n");
}

TEST(OutputTest, TableOfTwoMaps) {
  Value rows = Value::List();
  Value r1 = Value::Map();
  r1.Set("b", 1);
  r1.Set("a", "x");
  Value r2 = Value::Map();
  r2.Set("c", true);
  rows.Push(r1);
  rows.Push(r2);
  // Columns are a and b, sorted from the first row, then c. Each column is padded to its widest
  // cell or header, joined by two spaces, and the last column is padded too: "c" becomes "c   " to
  // match "true". A missing key gives a blank cell, and there is no final newline.
  EXPECT_EQ(renderTable(rows),
            "a  b  c   \n"
            "-  -  ----\n"
            "x  1      \n"
            "      true");
  EXPECT_EQ(ResultText(rows, "table"), renderTable(rows) + "\n");
}

TEST(OutputTest, TableShapes) {
  // A wrapper map whose row list is empty renders as "(no data)".
  EXPECT_EQ(renderTable(parse(R"({"items":[],"total":0})")), "(no data)");
  Value two = parse(R"({"a":[1],"b":[2]})");
  // Two lists give no single source of rows, so the text falls back to indented JSON.
  EXPECT_EQ(renderTable(two), marshalJSON(two, true));
  Value one_map = parse(R"({"ok":true,"m":{"x":1}})");
  // The nested map becomes a one-row table with column x; the boolean ok field does not become a
  // column.
  EXPECT_EQ(renderTable(one_map), "x\n-\n1");
  Value strings = parse(R"(["s"])");
  EXPECT_EQ(renderTable(strings), marshalJSON(strings, true));
  Value rec = Value::Record();
  rec.Set("z", 1);
  EXPECT_EQ(renderTable(rec), "{\n  \"z\": 1\n}");
  // Typed lists are not rows.
  Value with_typed = Value::Map();
  with_typed.Set("names", Value::StringList({"a"}, true));
  EXPECT_FALSE(tableRows(with_typed).tabular);
  // Columns: sorted keys of the first row, then new keys in order of appearance.
  Value rows = parse(R"([{"z":1,"a":2},{"m":3,"b":null}])");
  // Columns a and z come sorted from the first row, then b and m follow from the second. b's null
  // value shows as a blank cell.
  EXPECT_EQ(renderTable(rows), "a  z  b  m\n-  -  -  -\n2  1      \n         3");
}

TEST(OutputTest, TableCells) {
  Value rows = Value::List();
  Value r = Value::Map();
  r.Set("n", 20971520.0);
  r.Set("i", int64_t{20971520});
  r.Set("l", parse(R"([1,"a"])"));
  rows.Push(r);
  EXPECT_EQ(renderTable(rows), "i         l        n           \n"
                               "--------  -------  ------------\n"
                               "20971520  [1,\"a\"]  2.097152e+07");
  EXPECT_EQ(ResultText(Value(20971520.0), "json"), "20971520\n");
}

TEST(OutputTest, DisplayWidth) {
  // Width in terminal cells: Han, Hangul and the emoji count 2, a combining accent 0, and a bad
  // byte, a tab, U+303F and half-width katakana 1 each.
  EXPECT_EQ(displayWidth("会议"), 4);
  EXPECT_EQ(displayWidth("e\u0301"), 1);
  EXPECT_EQ(displayWidth("\U0001F600"), 2);
  EXPECT_EQ(displayWidth("ab"), 2);
  EXPECT_EQ(displayWidth("\xff"), 1);
  EXPECT_EQ(displayWidth("\t"), 1);
  EXPECT_EQ(displayWidth("한국"), 4);
  EXPECT_EQ(displayWidth("\u303f"), 1);
  EXPECT_EQ(displayWidth("ｱ"), 1);  // half-width katakana
  Value rows = parse(R"([{"k":"会议"},{"k":"ab"}])");
  // Padding uses display width: "会议" takes 4 cells, so "ab" gets two spaces, "k" gets three, and
  // the rule is four dashes.
  EXPECT_EQ(renderTable(rows), "k   \n----\n会议\nab  ");
}

}  // namespace
}  // namespace tn::output
