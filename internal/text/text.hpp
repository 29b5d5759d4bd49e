#pragma once

// Unicode-aware helpers over UTF-8 text.

#include <cstdint>
#include <string>
#include <string_view>

namespace tn::text {

constexpr uint32_t kReplacementRune = 0xFFFD;

// Decodes the code point at s[*i] and advances *i; a byte that does not start a
// valid sequence decodes as U+FFFD and advances by one.
uint32_t DecodeRune(std::string_view s, size_t* i);
void AppendRune(std::string& out, uint32_t r);
// A text in double quotes, with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8 (\x followed by two
// lowercase hexadecimal digits): what error messages print for %q.
std::string Quote(std::string_view s);

// Control characters written out so a text stays on one line: \n, \r, \t,
// and \u00XX for the other C0 controls, DEL and the C1 controls. Everything
// else, backslashes included, is kept as it is.
std::string EscapeControls(std::string_view s);

// A URL as a log may show it: scheme, host and path kept; user information,
// query and fragment, which may hold credentials such as a signature, each
// replaced by "***".
std::string MaskURL(std::string_view url);

bool ValidUTF8(std::string_view s);
// Invalid bytes replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Unicode white space (the White_Space property).
bool IsSpace(uint32_t r);
// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);

// Unicode simple lower-case mapping of every code point.
std::string ToLower(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The first n code points.
std::string_view TruncateRunes(std::string_view s, size_t n);

// A caller's text as a log line quotes it: whole up to n bytes, else its
// first characters within n bytes and a mark with the full length, so no
// caller decides how much a log grows.
std::string Clip(std::string_view s, size_t n = 200);

// ASCII helpers.
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view sub);
std::string AsciiLower(std::string_view s);
// Equal under ASCII case folding.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace tn::text
