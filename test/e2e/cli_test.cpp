// The binary's own behaviour at its entry: version, parser failures, help.

#include <gtest/gtest.h>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

TEST(CliE2E, VersionFlag) {
  Home h;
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

}  // namespace
}  // namespace tn::testing
