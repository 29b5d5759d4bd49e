/*
 * Drives ask and confirm over in-memory streams and checks both the printed prompt and the answer.
 * withStreams reads input from fmemopen, or from /dev/null when the input is empty, and captures
 * output with open_memstream.
 */
#include "internal/prompt/prompt.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tn::prompt {
namespace {

// Runs fn with a reader over input and a writer whose text is returned.
template <typename Fn>
std::string withStreams(const std::string& input, Fn fn) {
  std::string in = input;
  // Empty input opens /dev/null, so the reader sees end of input at once.
  std::FILE* r = in.empty() ? std::fopen("/dev/null", "r") : fmemopen(in.data(), in.size(), "r");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* w = open_memstream(&buf, &len);
  fn(r, w);
  std::fclose(r);
  // The writer is closed before buf and len are read, since open_memstream brings them up to date
  // on flush or close.
  std::fclose(w);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(Prompt, Ask) {
  // The first case stops at the first newline and leaves "next" unread. Blank lines and end of
  // input give the default. Tab, space and CR trim to nothing, and a last line without a newline
  // is still taken.
  struct Case {
    const char* input;
    const char* def;
    const char* printed;
    const char* answer;
  } cases[] = {
      {"  work \nnext\n", "default", "profile [default]: ", "work"},
      {"\n", "default", "profile [default]: ", "default"},
      {"", "default", "profile [default]: ", "default"},  // end of input
      {"\t \r\n", "", "profile: ", ""},
      {"no newline", "", "profile: ", "no newline"},
      {"　全角　\n", "", "profile: ", "全角"},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    std::string answer;
    std::string printed = withStreams(
        c.input, [&](std::FILE* r, std::FILE* w) { answer = ask(r, w, "profile", c.def); });
    EXPECT_EQ(printed, c.printed) << c.input;
    EXPECT_EQ(answer, c.answer) << c.input;
  }
}

TEST(Prompt, AskReadsOneLineAtATime) {
  std::string first, second;
  // Two asks on one stream each take one line, which shows the byte-wise read does not consume
  // ahead.
  withStreams("a\nb\n", [&](std::FILE* r, std::FILE* w) {
    first = ask(r, w, "q1", "");
    second = ask(r, w, "q2", "");
  });
  EXPECT_EQ(first, "a");
  EXPECT_EQ(second, "b");
}

TEST(Prompt, Confirm) {
  struct Case {
    const char* input;
    bool default_yes;
    bool want;
  } cases[] = {
      {"y\n", false, true},  {"YES\n", false, true},   {" Yes \n", false, true},
      {"n\n", true, false},  {"yess\n", false, false}, {"ok\n", true, false},
      {"是\n", true, false}, {"\n", false, false},     {"\n", true, true},
      {"", true, true},
  };
  for (const auto& c : cases) {
    // got starts as the opposite of want, so an answer that is never assigned fails the check.
    bool got = !c.want;
    std::string printed = withStreams(c.input, [&](std::FILE* r, std::FILE* w) {
      got = confirm(r, w, "确认明文输出敏感字段？", c.default_yes);
    });
    EXPECT_EQ(got, c.want) << c.input << " default " << c.default_yes;
    // No "[default]" appears, because confirm passes an empty default to ask.
    EXPECT_EQ(printed,
              std::string("确认明文输出敏感字段？ (") + (c.default_yes ? "Y/n" : "y/N") + "): ");
  }
}

}  // namespace
}  // namespace tn::prompt
