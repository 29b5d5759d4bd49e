/*
 * Tests the Error payload, Newf formatting and plain errors, and how the TN_TRY macros pass a
 * failure up and out of the calling function.
 */
#include "internal/errs/errs.hpp"

#include <gtest/gtest.h>

namespace tn::errs {
namespace {

TEST(ErrsTest, PayloadFlattensDetails) {
  Error e = New("TANDREL_NOT_FOUND", "x").WithHint("y");
  e.WithDetail("label", "work");
  EXPECT_EQ(e.Code(), "TANDREL_NOT_FOUND");
  EXPECT_EQ(e.Text(), "x");
  EXPECT_EQ(e.ExitCode(), 1);
  EXPECT_EQ(value::Write(e.Payload()),
            R"({"code":"TANDREL_NOT_FOUND","hint":"y","label":"work","message":"x"})");
  // A detail named message replaces the message field in the payload.
  e.WithDetail("message", "override");
  EXPECT_EQ(e.Payload().Find("message")->AsString(), "override");
}

TEST(ErrsTest, NewfFormatsStringsAndNumbers) {
  std::string name = "work";
  // The std::string argument is passed to %s through fmtArg's c_str conversion.
  Error e = Newf("TANDREL_INVALID_ARGUMENT", "bad %s: %d", name, 3);
  EXPECT_EQ(e.Message(), "bad work: 3");
  EXPECT_TRUE(e.IsStructured());
  EXPECT_FALSE(Plain("boom").IsStructured());
}

// Both returns convert implicitly: the Error becomes a failed Result and the int a successful one.
Result<int> half(int n) {
  if (n % 2) return New("TANDREL_INVALID_ARGUMENT", "odd");
  return n / 2;
}

// quarter(8) halves to 4 and then to 2. For quarter(6), half(6) gives 3 and half(3) fails with
// "odd", which returns early.
Result<int> quarter(int n) {
  TN_TRY_ASSIGN(int h, half(n));
  TN_TRY_ASSIGN(int q, half(h));
  return q;
}

Result<void> check(int n) {
  // TN_TRY discards the value and only passes a failure up: 3 fails, and 2 goes on to Ok().
  TN_TRY(half(n));
  return Ok();
}

TEST(ErrsTest, TryMacrosPropagate) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "odd");
  EXPECT_TRUE(check(2).ok());
  EXPECT_FALSE(check(3).ok());
}

}  // namespace
}  // namespace tn::errs
