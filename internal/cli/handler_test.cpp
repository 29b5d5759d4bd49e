/*
 * Tests the handler adapter end to end. runLeaf builds a root with the four persistent flags and
 * one leaf, runs it through ExecuteTree with file descriptor 1 pointed at a temporary file, and
 * returns the captured stdout, the parser's return code, the exit code the adapter recorded and
 * whether the handler ran. Each run first resets the recorded exit code to 0, because that code is
 * process-wide state that would otherwise carry over from the previous run. The tests cover
 * rendered results, error envelopes in each tested format, context failures that stop the handler
 * from running, the --json override and the flag readers.
 */
#include "internal/cli/handler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "test/support/testsupport.hpp"

namespace tn::cli {
namespace {

// Runs a one-leaf tree and captures what the adapter printed on stdout.
struct Run {
  std::string out;
  int parser_rc = 0;
  int exit_code = 0;
  bool called = false;
};

// with_json_flag adds a leaf-local --json bool flag, which only the JsonFlagForcesJson test needs.
Run runLeaf(std::vector<std::string> args, Handler h, bool with_json_flag = false) {
  Run r;
  auto root = std::make_unique<Command>("tandrel", "root");
  root->AddPersistentFlag("profile", FlagType::kString, "", "");
  root->AddPersistentFlag("format", FlagType::kString, "", "");
  root->AddPersistentFlag("quiet", FlagType::kBool, "", "");
  root->AddPersistentFlag("no-color", FlagType::kBool, "", "");
  // The wrapper sets r.called before delegating, so tests can tell whether the adapter reached the
  // handler. It captures r and h by reference, which holds because the tree is executed before
  // runLeaf returns.
  auto leaf = Leaf("leaf", "a leaf", NoArgs(),
                   [&](clictx::Context& ctx, Command& c, const std::vector<std::string>& a) {
                     r.called = true;
                     return h(ctx, c, a);
                   });
  if (with_json_flag) leaf->AddFlag("json", FlagType::kBool, "", "");
  root->AddCommand(std::move(leaf));
  SetRecordedExitCode(0);
  // Flushing before fd 1 is swapped keeps earlier buffered output out of the capture file.
  fflush(stdout);
  char path[] = "/tmp/tn-adapter-XXXXXX";
  int fd = mkstemp(path);
  // The original stdout is saved and then fd 1 is pointed at the temporary file. The stdout FILE*
  // passed to ExecuteTree keeps writing to fd 1, so it now lands in the file.
  int saved = dup(1);
  dup2(fd, 1);
  r.parser_rc = ExecuteTree(*root, args, stdout, stderr);
  // A second flush before fd 1 is restored is required; without it, buffered output would reach
  // the terminal instead of the file.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  r.out = testing::ReadFile(path);
  unlink(path);
  r.exit_code = RecordedExitCode();
  return r;
}

errs::Result<value::Value> okHandler(clictx::Context&, Command&, const std::vector<std::string>&) {
  value::Value v = value::Value::Map();
  v.Set("ok", true);
  v.Set("a", "<&>");
  return v;
}

errs::Result<value::Value> failHandler(clictx::Context&, Command&, const std::vector<std::string>&) {
  return errs::New("TANDREL_NOT_FOUND", "x").WithHint("y");
}

TEST(AdapterTest, RendersResultsAndErrors) {
  unsetenv("TANDREL_PROFILE");
  auto r = runLeaf({"leaf", "--format", "json"}, okHandler);
  // Keys come out sorted ("a" before "ok"), and the compact JSON leaves "<&>" unescaped.
  EXPECT_EQ(r.out, "{\"a\":\"<&>\",\"ok\":true}\n");
  EXPECT_EQ(r.exit_code, 0);

  r = runLeaf({"leaf", "--format", "pretty"}, failHandler);
  EXPECT_EQ(r.out, "{\n  \"error\": {\n    \"code\": \"TANDREL_NOT_FOUND\",\n    \"hint\": \"y\",\n"
                   "    \"message\": \"x\"\n  },\n  \"ok\": false\n}\n");
  // TANDREL_NOT_FOUND maps to exit code 1.
  EXPECT_EQ(r.exit_code, 1);
  // Only pretty indents the envelope; table, ndjson and json all print it as one compact JSON
  // line.
  for (const char* f : {"table", "ndjson", "json"}) {
    r = runLeaf({"leaf", "--format", f}, failHandler);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"TANDREL_NOT_FOUND\",\"hint\":\"y\",\"message\":\"x\"},\"ok\":false}\n");
  }
  r = runLeaf({"leaf", "--format", "json"},
              [](clictx::Context&, Command&, const std::vector<std::string>&) -> errs::Result<value::Value> {
                return value::Value();
              });
  // An empty Value renders as the JSON literal null, and the run still counts as a success.
  EXPECT_EQ(r.out, "null\n");
  EXPECT_EQ(r.exit_code, 0);
  r = runLeaf({"leaf", "--format", "json"},
              [](clictx::Context&, Command&, const std::vector<std::string>&) -> errs::Result<value::Value> {
                return errs::Plain("boom");
              });
  // A plain error is given the code TANDREL_UNKNOWN and has no hint member.
  EXPECT_EQ(r.out, "{\"error\":{\"code\":\"TANDREL_UNKNOWN\",\"message\":\"boom\"},\"ok\":false}\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST(AdapterTest, ContextFailuresAreCompactAndSkipTheHandler) {
  auto r = runLeaf({"leaf", "--format", "xml"}, okHandler);
  EXPECT_FALSE(r.called);
  // Parsing succeeded, so the parser returns 0, yet the recorded exit code is 1: the adapter
  // reported the Context failure itself.
  EXPECT_EQ(r.parser_rc, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\"error\":{\"code\":\"TANDREL_INVALID_ARGUMENT\",\"hint\":\"可选值：json | pretty | "
            "table | ndjson | auto\",\"message\":\"不支持的输出格式：xml\"},\"ok\":false}\n");
  // Build checks the profile name before it resolves the format, so "pretty" is never applied and
  // the envelope stays compact.
  r = runLeaf({"leaf", "--profile", "../other", "--format", "pretty"}, okHandler);
  EXPECT_FALSE(r.called);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one compact line
  EXPECT_NE(r.out.find("TANDREL_INVALID_ARGUMENT"), std::string::npos);
}

TEST(AdapterTest, JsonFlagForcesJson) {
  auto r = runLeaf({"leaf", "--json", "--format", "table"}, okHandler, true);
  EXPECT_EQ(r.out, "{\"a\":\"<&>\",\"ok\":true}\n");
}

// A bool flag read as a string gives "", and so does a missing flag. A string flag read as a bool
// gives false.
TEST(AdapterTest, FlagReaders) {
  Command c("x", "x");
  c.AddFlag("s", FlagType::kString, "d", "");
  c.AddFlag("b", FlagType::kBool, "", "");
  EXPECT_EQ(flagStr(c, "s"), "d");
  EXPECT_EQ(flagStr(c, "b"), "");
  EXPECT_EQ(flagStr(c, "missing"), "");
  EXPECT_FALSE(flagBool(c, "b"));
  EXPECT_FALSE(flagBool(c, "s"));
  EXPECT_EQ(exitCodeOf(errs::Plain("x")), 1);
}

}  // namespace
}  // namespace tn::cli
