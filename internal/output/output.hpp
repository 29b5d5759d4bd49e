#pragma once

// Rendering of command results and error envelopes in the four output formats.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::output {

using Format = std::string;
inline constexpr const char* kJSON = "json";
inline constexpr const char* kPretty = "pretty";
inline constexpr const char* kTable = "table";
inline constexpr const char* kNDJSON = "ndjson";

// "" and "auto" give pretty on a terminal and json otherwise; the four names
// give themselves; anything else is TANDREL_INVALID_ARGUMENT.
errs::Result<Format> ResolveFormat(const std::string& v, bool is_tty);

// True when standard output is a character device.
bool StdoutIsTTY();

std::string ResultText(const value::Value& result, const Format& format);
std::string ErrorText(const errs::Error& err, const Format& format);
void RenderResult(std::FILE* w, const value::Value& result, const Format& format);
void RenderError(std::FILE* w, const errs::Error& err, const Format& format);

// JSON with "<", ">", "&" unescaped; a value that has no JSON form (a
// non-finite number) is written in a plain text form instead.
std::string marshalJSON(const value::Value& v, bool indented);
void writeLine(std::FILE* w, std::string_view text);

struct Rows {
  std::vector<const value::Value*> rows;
  bool tabular = false;
};
Rows tableRows(const value::Value& v);
std::string renderTable(const value::Value& v);
int displayWidth(std::string_view s);
bool isWideRune(uint32_t c);

}  // namespace tn::output
