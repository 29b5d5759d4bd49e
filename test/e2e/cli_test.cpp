// The binary's own behaviour at its entry: version, parser failures, help.

#include <gtest/gtest.h>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

TEST(CliE2E, VersionFlag) {
  Home h;
  // Both spellings print the version on stdout, write nothing to stderr, and create no home.
  for (const char* flag : {"--version", "-v"}) {
    auto r = h.Run({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "0.8.2\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(PathExists(h.root()));
}

TEST(CliE2E, UnknownCommandAndFlag) {
  Home h;
  // Unknown commands and flags are parser failures: exit 1, empty stdout, and one message on
  // stderr that starts with "error: ".
  auto r = h.Run({"no-such-command"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown command \"no-such-command\" for \"tandrel\"\n");
  r = h.Run({"--no-such-flag"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  EXPECT_FALSE(PathExists(h.root()));
}

TEST(CliE2E, RootHelp) {
  Home h;
  // Running with no arguments, with --help or with help all prints the same root help and exits 0.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"help"}}) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("tandrel —— 独立守护进程"), std::string::npos);
    EXPECT_NE(r.out.find("--format string"), std::string::npos);
    EXPECT_NE(r.out.find("completion"), std::string::npos);
  }
  auto r = h.Run({"completion", "bash"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("complete -o default -F _tandrel_complete tandrel"), std::string::npos);
}

TEST(CliE2E, GroupHelpAndParserRefusals) {
  Home h;
  // A group name alone, or with an unknown subcommand, prints the group's help and exits 0 rather
  // than failing.
  for (auto args : std::vector<std::vector<std::string>>{{"config"}, {"config", "no-such"}}) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("tandrel config [command]"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  // A wrong argument count is a parser error on stderr, and it runs before any home is created.
  auto r = h.Run({"config", "set", "daemon.port"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: accepts 2 arg(s), received 1\n");
  EXPECT_FALSE(PathExists(h.root()));
}

TEST(CliE2E, ContextFailuresPrintOneCompactEnvelope) {
  Home h;
  // Format names must match exactly: a case difference or a leading space is refused.
  for (const char* fmt : {"xml", "Auto", " json"}) {
    auto r = h.Run({"config", "show", "--format", fmt});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("{\"error\":{\"code\":\"TANDREL_INVALID_ARGUMENT\",\"hint\":"
                                 "\"可选值：json | pretty | table | ndjson | auto\",\"message\":"
                                 "\"不支持的输出格式：") + fmt + "\"},\"ok\":false}\n");
  }
  // A profile name containing a path separator or "..", given by flag or by environment, is
  // refused. The refusal is a single compact line even though pretty output was requested.
  for (auto env : std::vector<std::map<std::string, std::string>>{{}, {{"TANDREL_PROFILE", "a/b"}}}) {
    std::vector<std::string> args = {"config", "show", "--format", "pretty"};
    if (env.empty()) args.insert(args.end(), {"--profile", "../other"});
    auto r = h.Run(args, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_NE(r.out.find("TANDREL_INVALID_ARGUMENT"), std::string::npos);
  }
  EXPECT_FALSE(PathExists(h.root()));
}

TEST(CliE2E, HandlerErrorsFollowTheFormat) {
  Home h;
  // Once the format and profile are valid, a handler's error follows the chosen format. Only
  // pretty spans several lines.
  auto pretty = h.Run({"config", "show", "--format", "pretty"});
  EXPECT_EQ(pretty.code, 1);
  EXPECT_EQ(pretty.out.rfind("{\n  \"error\": {\n", 0), 0u) << pretty.out;
  for (const char* fmt : {"table", "ndjson", "json"}) {
    auto r = h.Run({"config", "show", "--format", fmt});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_NE(r.out.find("尚未初始化"), std::string::npos);
  }
}

}  // namespace
}  // namespace tn::testing
