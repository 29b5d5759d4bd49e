#pragma once

// The one JSON value model of the program. Every result, answer and document is
// built from it, so the shapes that matter to the output stay apart:
//   - key-value maps (members kept in ascending byte order of their keys) and
//     records (members kept in their declared order);
//   - generic lists and typed lists (same JSON, only the table format differs);
//   - integers and floating-point numbers.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tn::value {

enum class Kind : uint8_t { kNull, kBool, kInt, kDouble, kString, kMap, kRecord, kList, kTypedList };

class Value;
using Member = std::pair<std::string, Value>;
using Members = std::vector<Member>;
using Items = std::vector<Value>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), data_(b) {}
  Value(int i) : kind_(Kind::kInt), data_(int64_t{i}) {}
  Value(long i) : kind_(Kind::kInt), data_(int64_t{i}) {}
  Value(long long i) : kind_(Kind::kInt), data_(int64_t{i}) {}
  Value(unsigned i) : kind_(Kind::kInt), data_(int64_t{i}) {}
  Value(unsigned long i) : kind_(Kind::kInt), data_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : kind_(Kind::kInt), data_(static_cast<int64_t>(i)) {}
  Value(double d) : kind_(Kind::kDouble), data_(d) {}
  Value(const char* s) : kind_(Kind::kString), data_(std::string(s)) {}
  Value(std::string s) : kind_(Kind::kString), data_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), data_(std::string(s)) {}

  static Value Map() { return Value(Kind::kMap); }
  static Value Record() { return Value(Kind::kRecord); }
  static Value List() { return Value(Kind::kList); }
  static Value TypedList() { return Value(Kind::kTypedList); }
  // A generic list of strings, the common case of string lists decoded from JSON.
  static Value StringList(const std::vector<std::string>& items, bool typed = false);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsInt() const { return kind_ == Kind::kInt; }
  bool IsDouble() const { return kind_ == Kind::kDouble; }
  bool IsNumber() const { return kind_ == Kind::kInt || kind_ == Kind::kDouble; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsMap() const { return kind_ == Kind::kMap; }
  bool IsRecord() const { return kind_ == Kind::kRecord; }
  bool IsObject() const { return kind_ == Kind::kMap || kind_ == Kind::kRecord; }
  bool IsList() const { return kind_ == Kind::kList; }
  bool IsTypedList() const { return kind_ == Kind::kTypedList; }
  bool IsArray() const { return kind_ == Kind::kList || kind_ == Kind::kTypedList; }

  bool AsBool() const { return IsBool() && std::get<bool>(data_); }
  int64_t AsInt() const;     // integers as they are, doubles truncated, else 0
  double AsDouble() const;   // numbers as doubles, else 0
  const std::string& AsString() const;  // empty for non-strings

  // Objects. On a map, Set keeps the members sorted and replaces an existing key;
  // on a record, Set replaces in place or appends in declaration order.
  Value& Set(std::string key, Value v);
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  bool Erase(std::string_view key);
  const Members& members() const;
  Members& members();

  // Lists.
  Value& Push(Value v);
  const Items& items() const;
  Items& items();

  // Members of an object or elements of a list; 0 otherwise.
  size_t size() const;

  // Structural equality; maps and records with the same members compare equal,
  // as do generic and typed lists, and integers and doubles of the same value.
  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Kind k);
  Kind kind_ = Kind::kNull;
  std::variant<std::monostate, bool, int64_t, double, std::string, Members, Items> data_;
};

// ---- JSON text ----

struct WriteOptions {
  bool indent = false;       // two spaces per level, no prefix
  bool escape_html = false;  // "<", ">", "&" as \u003c, \u003e, \u0026 (documents on disk)
};

// JSON text of the value, without a final newline. Invalid UTF-8 in strings and
// keys is written as U+FFFD. Non-finite numbers have no JSON form: Write prints
// them as NaN, +Inf or -Inf (a plain text form), and HasNonFinite tells callers
// that must refuse such a value.
std::string Write(const Value& v, const WriteOptions& opts = {});
bool HasNonFinite(const Value& v);

// Appends a JSON string literal (with quotes) of s to out.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = false);

// ECMAScript-style shortest text of a double: 18365, 0.5, 1e-7, 1e+21, -0.
std::string FormatNumber(double d);
// Go %v style text of a double: 2.097152e+07, 1e+06, 1e-05, 18365.
std::string FormatNumberG(double d);

// Parses JSON text into a generic value: maps, generic lists, strings, doubles,
// booleans and null. Invalid UTF-8 and lone surrogates become U+FFFD. On failure
// returns false and describes the fault in *error (when given).
bool Parse(std::string_view text, Value* out, std::string* error = nullptr);
struct ParseOptions {
  // A number too large for a double reads as an infinity instead of failing
  // the text, for callers that judge each member on its own (HasNonFinite
  // finds them).
  bool overflowAsInfinity = false;
};
bool Parse(std::string_view text, Value* out, std::string* error, const ParseOptions& opts);

// ---- Typed members ----

// Readers of one member of a decoded object into a record's field: an absent
// or null member leaves *out as it is; a member of another JSON kind gives
// false. An integer field takes only whole numbers it can hold.
bool ReadString(const Value& obj, std::string_view key, std::string* out);
bool ReadBool(const Value& obj, std::string_view key, bool* out);
bool ReadInt(const Value& obj, std::string_view key, int64_t* out);

}  // namespace tn::value
