/*
 * Holds a tree value of null, bool, integer, double, string, object and array kinds, writes it as
 * JSON-style text and parses JSON text back into it. Objects come in two kinds sharing one member
 * container: a Map keeps members sorted by key and is searched by binary search, a Record keeps
 * insertion order and is searched linearly; lists and typed lists share one item container.
 * Mutating accessors such as Set, Push, members() and items() first turn a value of the wrong kind
 * into an empty Map or List, while the const accessors return shared empty constants instead.
 * Write walks the tree through writeValue, AppendQuoted and FormatNumber; Parse runs a
 * recursive-descent Parser that always builds Maps and builds every number from a double, and the
 * Read helpers pull typed fields out of a parsed object.
 */
#include "internal/value/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tn::value {

namespace {

// Shared empty values that the const accessors return by reference when the kind does not match,
// so reading never alters the Value.
const std::string kEmptyString;
const Members kEmptyMembers;
const Items kEmptyItems;

// Orders members by plain byte comparison of keys, the order Set keeps a Map in and that
// lower_bound relies on.
bool keyLess(const Member& m, std::string_view key) { return std::string_view(m.first) < key; }

}  // namespace

// Only the container kinds get an empty container here, so the std::get<Members> and
// std::get<Items> calls below find the alternative that matches kind_.
Value::Value(Kind k) : kind_(k) {
  switch (k) {
    case Kind::kMap:
    case Kind::kRecord:
      data_ = Members{};
      break;
    case Kind::kList:
    case Kind::kTypedList:
      data_ = Items{};
      break;
    default:
      break;
  }
}

// Each string becomes a string Value; reserving first means the loop never reallocates.
Value Value::StringList(const std::vector<std::string>& items, bool typed) {
  Value v = typed ? TypedList() : List();
  auto& out = v.items();
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return v;
}

// Doubles are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN, infinities and every
// non-numeric kind give 0.
int64_t Value::AsInt() const {
  if (kind_ == Kind::kInt) return std::get<int64_t>(data_);
  if (kind_ == Kind::kDouble) {
    double d = std::get<double>(data_);
    if (!std::isfinite(d)) return 0;
    // 9.2233720368547758e18 is 2^63, the smallest double above INT64_MAX; clamping here keeps the
    // cast below inside the range where it is defined.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

double Value::AsDouble() const {
  if (kind_ == Kind::kDouble) return std::get<double>(data_);
  // Integers beyond 2^53 may round to the nearest double.
  if (kind_ == Kind::kInt) return static_cast<double>(std::get<int64_t>(data_));
  return 0;
}

const std::string& Value::AsString() const {
  if (kind_ == Kind::kString) return std::get<std::string>(data_);
  return kEmptyString;
}

// A non-object is first replaced by an empty Map, dropping what it held. In a Map an existing key
// is overwritten, else the member is inserted at its sorted place: with keys a and c, setting b
// lands between them. In a Record the first member with that key is overwritten, else the new one
// goes to the end.
Value& Value::Set(std::string key, Value v) {
  if (!IsObject()) *this = Map();
  auto& ms = std::get<Members>(data_);
  if (kind_ == Kind::kMap) {
    auto it = std::lower_bound(ms.begin(), ms.end(), std::string_view(key), keyLess);
    if (it != ms.end() && it->first == key) {
      it->second = std::move(v);
      return it->second;
    }
    it = ms.emplace(it, std::move(key), std::move(v));
    return it->second;
  }
  for (auto& m : ms) {
    if (m.first == key) {
      m.second = std::move(v);
      return m.second;
    }
  }
  ms.emplace_back(std::move(key), std::move(v));
  return ms.back().second;
}

// Returns null for a non-object or a missing key; a Map is searched in logarithmic time, a Record
// from the front.
const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const auto& ms = std::get<Members>(data_);
  if (kind_ == Kind::kMap) {
    auto it = std::lower_bound(ms.begin(), ms.end(), key, keyLess);
    if (it != ms.end() && it->first == key) return &it->second;
    return nullptr;
  }
  for (const auto& m : ms)
    if (m.first == key) return &m.second;
  return nullptr;
}

// Reuses the const search; casting away const is sound because this object is non-const.
Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

// A linear scan serves both object kinds, and removing one element keeps a Map's order. A
// non-object is left as it is and gives false.
bool Value::Erase(std::string_view key) {
  if (!IsObject()) return false;
  auto& ms = std::get<Members>(data_);
  for (auto it = ms.begin(); it != ms.end(); ++it) {
    if (it->first == key) {
      ms.erase(it);
      return true;
    }
  }
  return false;
}

const Members& Value::members() const {
  if (!IsObject()) return kEmptyMembers;
  return std::get<Members>(data_);
}

// Converts a non-object to an empty Map; whoever adds members to a Map through this reference has
// to keep them sorted by key, since Set and Find binary-search them.
Members& Value::members() {
  if (!IsObject()) *this = Map();
  return std::get<Members>(data_);
}

// A non-array is replaced by an empty List first; returns the appended element.
Value& Value::Push(Value v) {
  if (!IsArray()) *this = List();
  auto& is = std::get<Items>(data_);
  is.push_back(std::move(v));
  return is.back();
}

const Items& Value::items() const {
  if (!IsArray()) return kEmptyItems;
  return std::get<Items>(data_);
}

// Like members(), converts a non-array into an empty List, discarding its old content.
Items& Value::items() {
  if (!IsArray()) *this = List();
  return std::get<Items>(data_);
}

// Zero for every scalar kind.
size_t Value::size() const {
  if (IsObject()) return std::get<Members>(data_).size();
  if (IsArray()) return std::get<Items>(data_).size();
  return 0;
}

// Numbers compare by value across kinds, so Int 2 equals Double 2.0; unless both are Int the
// comparison goes through double, where NaN never equals itself and integers above 2^53 can match
// a rounded double.
bool operator==(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    if (a.IsInt() && b.IsInt()) return a.AsInt() == b.AsInt();
    return a.AsDouble() == b.AsDouble();
  }
  // Objects match by size and per-key lookup, so a Map and a Record with the same members in
  // another order are equal.
  if (a.IsObject() && b.IsObject()) {
    if (a.size() != b.size()) return false;
    for (const auto& m : a.members()) {
      const Value* o = b.Find(m.first);
      if (!o || !(*o == m.second)) return false;
    }
    return true;
  }
  // List and TypedList compare element by element regardless of which of the two kinds each side
  // is.
  if (a.IsArray() && b.IsArray()) return a.items() == b.items();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kString:
      return a.AsString() == b.AsString();
    default:
      return false;
  }
}

// ---------------------------------------------------------------- writing

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not
// start one.
size_t validSeqLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // Checks that byte k after the lead exists and is a continuation byte, so a sequence cut short
  // by the end of the string counts as invalid.
  auto cont = [&](size_t k) {
    return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // Lead bytes C0 and C1 could only encode overlong ASCII; they fall to the final return together
  // with stray continuation bytes 80 to BF and leads above F4.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    // An F0 lead followed by a byte below 90 would be overlong, and an F4 lead followed by one
    // above 8F would encode a code point beyond U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";
// The UTF-8 encoding of U+FFFD, written in place of each byte that does not start a valid
// sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void appendEscapedU(std::string& out, unsigned c) {
  out += "\\u00";
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

// Each nesting level indents by two spaces.
void appendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const Value& v, const WriteOptions& o, int depth);

// NaN, +Inf and -Inf are not JSON literals and the Parser below rejects them; HasNonFinite lets a
// caller detect such values before writing.
void writeNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    out += FormatNumber(d);
  }
}

// With indent set, each member or element goes on its own line one level deeper and the closing
// bracket returns to the parent's level, so a map with a=1 becomes three lines: an opening brace,
// "a": 1 indented two spaces, and a closing brace. Empty containers stay {} or [] on one line.
void writeValue(std::string& out, const Value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kInt: {
      // 24 bytes hold the longest int64, INT64_MIN, which takes 20 characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kDouble:
      writeNumber(out, v.AsDouble());
      return;
    case Kind::kString:
      AppendQuoted(out, v.AsString(), o.escape_html);
      return;
    case Kind::kMap:
    case Kind::kRecord: {
      const auto& ms = v.members();
      if (ms.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& m : ms) {
        if (!first) out += ',';
        first = false;
        if (o.indent) appendIndent(out, depth + 1);
        AppendQuoted(out, m.first, o.escape_html);
        out += o.indent ? ": " : ":";
        writeValue(out, m.second, o, depth + 1);
      }
      if (o.indent) appendIndent(out, depth);
      out += '}';
      return;
    }
    case Kind::kList:
    case Kind::kTypedList: {
      const auto& is = v.items();
      if (is.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : is) {
        if (!first) out += ',';
        first = false;
        if (o.indent) appendIndent(out, depth + 1);
        writeValue(out, e, o, depth + 1);
      }
      if (o.indent) appendIndent(out, depth);
      out += ']';
      return;
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t end) {
    if (end > run) out.append(s.data() + run, end - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
        !(escape_html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = validSeqLen(s, i);
      if (n > 0) {
        i += n;
        continue;
      }
      flush(i);
      out += kReplacement;
      ++i;
      // Restarting the run after the bad byte keeps flush from copying it.
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        appendEscapedU(out, c);
        break;
    }
    ++i;
    run = i;
  }
  flush(i);
  out += '"';
}

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |d|:
// d = 0.DIGITS * 10^point.
void shortestDigits(double d, std::string& digits, int& point) {
  char buf[64];
  // With no precision, std::to_chars in scientific format gives the shortest digits that read back
  // as the same double: 1234.5 gives 1.2345e+03, so digits is 12345 and point is 4.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is parsed
  // as part of the exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  digits.clear();
  for (char ch : mant)
    if (ch != '.') digits += ch;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp + 1;
}

}  // namespace

// Picks a layout from the digit count k and decimal point n: integers up to 21 digits are written
// out with zeros (1e20 gives 100000000000000000000), a point inside the digits gives a plain
// decimal (123.45), values down to 1e-6 get leading zeros (0.000001), and anything else uses an
// exponent (1e21 gives 1e+21, 1e-7 gives 1e-7). Negative zero keeps its sign.
std::string FormatNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  std::string digits;
  int n = 0;
  shortestDigits(d, digits, n);
  int k = static_cast<int>(digits.size());
  std::string out;
  if (d < 0) out += '-';
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    int e = n - 1;
    out += e < 0 ? '-' : '+';
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

// Switches to exponent form when the decimal exponent is below -4 or at least 6, with at least two
// exponent digits: 123456 stays 123456, 1e6 gives 1e+06, 0.0001 stays 0.0001, and 0.00001 gives
// 1e-05. The digits are still the shortest round-trip ones.
std::string FormatNumberG(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  std::string digits;
  int point = 0;
  shortestDigits(d, digits, point);
  int exp = point - 1;
  std::string out;
  if (d < 0) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  int k = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= k) {
    out += digits;
    out.append(static_cast<size_t>(point - k), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// Starts at depth 0, so indented output has no leading newline.
std::string Write(const Value& v, const WriteOptions& opts) {
  std::string out;
  writeValue(out, v, opts, 0);
  return out;
}

// Searches the whole tree depth-first and stops at the first NaN or infinity.
bool HasNonFinite(const Value& v) {
  switch (v.kind()) {
    case Kind::kDouble:
      return !std::isfinite(v.AsDouble());
    case Kind::kMap:
    case Kind::kRecord:
      for (const auto& m : v.members())
        if (HasNonFinite(m.second)) return true;
      return false;
    case Kind::kList:
    case Kind::kTypedList:
      for (const auto& e : v.items())
        if (HasNonFinite(e)) return true;
      return false;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- parsing

namespace {

// Deep enough for any real document, shallow enough for small thread stacks.
constexpr int kMaxDepth = 1000;

// Recursive descent over a view of the text with a single cursor; on failure err_ holds the
// message and pos_ the offset where parsing stopped.
class Parser {
 public:
  explicit Parser(std::string_view s, ParseOptions opts = {}) : s_(s), opts_(opts) {}

  // Only whitespace may follow the top-level value; "1 2" fails at offset 2, where the second
  // number starts.
  bool Run(Value* out, std::string* error) {
    skipSpace();
    if (!parseValue(*out, 0)) return fail(error);
    skipSpace();
    if (pos_ != s_.size()) {
      err_ = "invalid character after top-level value";
      return fail(error);
    }
    return true;
  }

 private:
  // Composes the reported message, for example "invalid literal at offset 0" for the text tru.
  bool fail(std::string* error) {
    if (error) *error = err_ + " at offset " + std::to_string(pos_);
    return false;
  }

  bool bad(const char* what) {
    err_ = what;
    return false;
  }

  // Only the four JSON whitespace bytes are skipped.
  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        ++pos_;
      else
        break;
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a truncated "tru" compares unequal and fails.
    if (s_.substr(pos_, word.size()) != word) return bad("invalid literal");
    pos_ += word.size();
    return true;
  }

  // The depth counts enclosing containers: the top-level value is at 0 and each object member or
  // array element one deeper, so more than 1000 levels of nesting fail.
  bool parseValue(Value& out, int depth) {
    if (depth > kMaxDepth) return bad("exceeded max depth");
    if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return parseObject(out, depth);
      case '[':
        return parseArray(out, depth);
      case '"': {
        std::string str;
        if (!parseString(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Value();
        return true;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber(out);
        return bad("invalid character looking for beginning of value");
    }
  }

  // Always builds a Map, so members come out sorted by key and a repeated key keeps its last
  // value. After a comma a key must follow, so {"a":1,} fails.
  bool parseObject(Value& out, int depth) {
    ++pos_;
    out = Value::Map();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
      if (s_[pos_] != '"') return bad("invalid character looking for beginning of object key");
      std::string key;
      if (!parseString(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return bad("expected ':' after object key");
      ++pos_;
      skipSpace();
      Value v;
      if (!parseValue(v, depth + 1)) return false;
      out.Set(std::move(key), std::move(v));
      skipSpace();
      if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return bad("invalid character after object key:value pair");
    }
  }

  // Each element slot is appended before it is parsed so nested values are built in place; a
  // trailing comma as in [1,] fails when that slot meets ].
  bool parseArray(Value& out, int depth) {
    ++pos_;
    out = Value::List();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    auto& items = out.items();
    while (true) {
      skipSpace();
      items.emplace_back();
      if (!parseValue(items.back(), depth + 1)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return bad("invalid character after array element");
    }
  }

  // Checks the JSON number grammar before converting: a leading 0 takes no more digits, so in 01
  // only the 0 is consumed and the 1 fails at the caller, and a point or exponent needs at least
  // one digit after it. Every number, integer or not, is built from a double.
  bool parseNumber(Value& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return bad("invalid character in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return bad("invalid character after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return bad("invalid character in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    double d = 0;
    auto r = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero (what strtod gives); overflow has no value.
      double probe = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
      // For example 1e-400 reads as 0, while 1e400 gives infinity and is rejected unless
      // overflowAsInfinity is set.
      if (std::isinf(probe) && !opts_.overflowAsInfinity) return bad("number out of range");
      d = probe;
    } else if (r.ec != std::errc()) {
      return bad("invalid number");
    }
    out = Value(d);
    return true;
  }

  // Encodes a code point as UTF-8 in one to four bytes, for example U+00E9 as C3 A9; the callers
  // pass values up to U+10FFFF and no lone surrogates.
  static void appendRune(std::string& out, uint32_t r) {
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

  // Reads exactly four hex digits of either case; pos_ moves only when all four are valid.
  bool hex4(uint32_t& r) {
    if (pos_ + 4 > s_.size()) return bad("invalid escape in string literal");
    r = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + k];
      r <<= 4;
      if (c >= '0' && c <= '9')
        r |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        r |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        r |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return bad("invalid character in \\u hexadecimal character escape");
    }
    pos_ += 4;
    return true;
  }

  // ASCII runs are copied in one append; raw control bytes are errors, invalid UTF-8 bytes each
  // become U+FFFD, and escapes are decoded. pos_ starts on the opening quote and ends just past
  // the closing one.
  bool parseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return bad("invalid character in string literal");
      if (c >= 0x80) {
        size_t n = validSeqLen(s_, pos_);
        if (n == 0) {
          out += kReplacement;
          ++pos_;
        } else {
          out.append(s_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      // backslash
      ++pos_;
      if (pos_ >= s_.size()) return bad("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t r = 0;
          if (!hex4(r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate needs a low one right after it.
            if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              uint32_t lo = 0;
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
              // Rewinds so the following escape is decoded on its own in the next pass; the
              // unpaired high surrogate becomes U+FFFD.
              pos_ = save;
            }
            out += kReplacement;
          } else if (r >= 0xDC00 && r < 0xE000) {
            // A low surrogate with no high one before it is replaced as well.
            out += kReplacement;
          } else {
            appendRune(out, r);
          }
          break;
        }
        default:
          return bad("invalid character in string escape code");
      }
    }
  }

  // A view only, so the text must outlive the Parser.
  std::string_view s_;
  ParseOptions opts_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

bool Parse(std::string_view text, Value* out, std::string* error) {
  return Parse(text, out, error, ParseOptions{});
}

// Parses into a temporary and moves it out only on success, so *out stays untouched when parsing
// fails.
bool Parse(std::string_view text, Value* out, std::string* error, const ParseOptions& opts) {
  Value tmp;
  Parser p(text, opts);
  if (!p.Run(&tmp, error)) return false;
  *out = std::move(tmp);
  return true;
}

// An absent or null field leaves *out unchanged and counts as success, while any other non-string
// gives false; a non-object obj finds nothing and also succeeds.
bool ReadString(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  *out = v->AsString();
  return true;
}

bool ReadBool(const Value& obj, std::string_view key, bool* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsBool()) return false;
  *out = v->AsBool();
  return true;
}

bool ReadInt(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (v->IsInt()) {
    *out = v->AsInt();
    return true;
  }
  // Because Parse builds numbers from doubles, a whole double is accepted: 3.0 gives 3, while 3.5,
  // NaN or anything outside [-2^63, 2^63) gives false.
  if (!v->IsDouble()) return false;
  double d = v->AsDouble();
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

}  // namespace tn::value
