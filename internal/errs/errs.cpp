/*
 * Builds Error values. New gives a coded, structured error, and Plain carries text only. WithHint
 * and WithDetail add entries to the details map, with lvalue and rvalue overloads so calls chain
 * on both named errors and temporaries. Payload flattens code, message and details into one map.
 * Sprintf formats printf-style into a string by measuring first and then writing.
 */
#include "internal/errs/errs.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tn::errs {

Error New(std::string code, std::string message) {
  Error e;
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  return e;
}

// No code is set here, and structured_ false marks the error as plain.
Error Plain(std::string text) {
  Error e;
  e.message_ = std::move(text);
  e.structured_ = false;
  return e;
}

Error FromErrno(const std::string& what, int err) {
  return Plain(what + ": " + std::strerror(err));
}

Error& Error::WithHint(std::string hint) & {
  details_.Set("hint", value::Value(std::move(hint)));
  return *this;
}

// The rvalue form lets New(...).WithHint(...) chain on a temporary and move the result out.
Error&& Error::WithHint(std::string hint) && {
  details_.Set("hint", value::Value(std::move(hint)));
  return std::move(*this);
}

Error& Error::WithDetail(std::string key, value::Value v) & {
  details_.Set(std::move(key), std::move(v));
  return *this;
}

Error&& Error::WithDetail(std::string key, value::Value v) && {
  details_.Set(std::move(key), std::move(v));
  return std::move(*this);
}

value::Value Error::Payload() const {
  value::Value p = value::Value::Map();
  p.Set("code", value::Value(code_));
  p.Set("message", value::Value(message_));
  // Details are set after code and message, so a detail with either key overwrites that entry.
  for (const auto& m : details_.members()) p.Set(m.first, m.second);
  return p;
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  // The first vsnprintf consumes ap only to measure the length, so the second pass needs the copy
  // made by va_copy. "bad %s: %d" with "work" and 3 measures 11, and the write fills those 11
  // chars plus the terminator slot. A length of 0 or less leaves the result empty.
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, ap2);
  }
  va_end(ap2);
  return out;
}

}  // namespace tn::errs
