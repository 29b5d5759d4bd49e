#pragma once

// The one structured error of the program, and the Result type every
// operation that can fail returns.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/value/value.hpp"

namespace tn::errs {

class Error {
 public:
  Error() = default;

  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const value::Value& Details() const { return details_; }
  value::Value& Details() { return details_; }
  int ExitCode() const { return exit_code_; }

  // False for a plain error (a platform failure carried as text): such an error
  // is shown with the code TANDREL_UNKNOWN.
  bool IsStructured() const { return structured_; }

  // Sets the detail "hint" and returns the error itself, for chaining.
  Error& WithHint(std::string hint) &;
  Error&& WithHint(std::string hint) &&;
  Error& WithDetail(std::string key, value::Value v) &;
  Error&& WithDetail(std::string key, value::Value v) &&;

  // code, message, then every detail (a detail named code or message replaces it).
  value::Value Payload() const;

  // The error's text: its message alone.
  const std::string& Text() const { return message_; }

  friend Error New(std::string code, std::string message);
  friend Error Plain(std::string text);

 private:
  std::string code_;
  std::string message_;
  value::Value details_ = value::Value::Map();
  int exit_code_ = 1;
  bool structured_ = true;
};

Error New(std::string code, std::string message);

// printf-style message: Newf(code, "bad %s: %d", "x", 3).
template <typename... Args>
Error Newf(std::string code, const char* format, Args&&... args);

// An error that is not a structured Error (a platform failure, say).
Error Plain(std::string text);

// Text of errno-style failures: "<what>: <strerror>".
Error FromErrno(const std::string& what, int err);

std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {
template <typename T>
decltype(auto) fmtArg(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.c_str();
  } else {
    return v;
  }
}
}  // namespace detail

template <typename... Args>
Error Newf(std::string code, const char* format, Args&&... args) {
  return New(std::move(code), Sprintf(format, detail::fmtArg(args)...));
}

// ---- Result ----

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) : data_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : data_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
  bool ok_ = true;
};

inline Result<void> Ok() { return {}; }

}  // namespace tn::errs

#define TN_CONCAT_INNER(a, b) a##b
#define TN_CONCAT(a, b) TN_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define TN_TRY(expr)                                          \
  do {                                                        \
    auto&& tn_try_result_ = (expr);                           \
    if (!tn_try_result_.ok()) return std::move(tn_try_result_).error(); \
  } while (0)

// TN_TRY_ASSIGN(auto x, Compute()); declares x from a successful Result.
#define TN_TRY_ASSIGN(decl, expr) TN_TRY_ASSIGN_IMPL(TN_CONCAT(tn_try_, __LINE__), decl, expr)
#define TN_TRY_ASSIGN_IMPL(tmp, decl, expr)                \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return std::move(tmp).error();            \
  decl = std::move(tmp).value()
