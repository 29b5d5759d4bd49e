/*
 * Tests the daemon command group: its subcommand order and flag defaults, how startOptsFromCmd
 * reads the port and the egress token, how daemonProxy depends on the lock file, and how tailLines
 * picks the last lines of a log.
 */
#include "internal/cli/cmd_daemon.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/cli/handler.hpp"
#include "test/support/testsupport.hpp"

namespace tn::cli {
namespace {

Command* child(Command& parent, const std::string& name) { return parent.FindChild(name); }

TEST(DaemonCmd, CommandsInOrderAndTheirFlags) {
  auto g = newDaemonCmd();
  std::vector<std::string> names;
  for (const auto& c : g->children()) names.push_back(c->Name());
  // The order is compared exactly, so adding a subcommand means updating this list.
  EXPECT_EQ(names, (std::vector<std::string>{"start", "stop", "restart", "reload", "status", "logs", "run-foreground"}));
  auto flagNames = [](const Command& c) {
    std::vector<std::string> out;
    for (const Flag* f : c.AllFlags())
      if (f->name != "help") out.push_back(f->name);
    return out;
  };
  EXPECT_EQ(flagNames(*child(*g, "start")),
            (std::vector<std::string>{"bind", "port", "no-detach", "log-level", "owner",
                                      "generation", "ingress", "egress-callback-url",
                                      "egress-callback-token"}));
  EXPECT_EQ(child(*g, "stop")->LookupFlag("wait")->value, "true");
  EXPECT_EQ(child(*g, "logs")->LookupFlag("follow")->shorthand, "f");
  EXPECT_EQ(child(*g, "logs")->LookupFlag("lines")->value, "100");
}

TEST(DaemonCmd, StartOptionsFromFlags) {
  struct Case {
    const char* port;
    long long want;
  };
  // A port may be only an optional sign followed by digits. A leading space, trailing text, a lone
  // "-" or a value too large for long long all give 0. No range is checked, so "-5" and "70000"
  // pass through unchanged.
  const Case cases[] = {{"", 0},     {"18400", 18400}, {"+7", 7},     {"-5", -5}, {"70000", 70000},
                        {"abc", 0},  {" 5", 0},        {"5x", 0},     {"-", 0},
                        {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    auto g = newDaemonCmd();
    Command& start = *child(*g, "start");
    start.LookupFlag("port")->value = c.port;
    start.LookupFlag("egress-callback-token")->value = "tok";
    auto o = startOptsFromCmd(start);
    EXPECT_EQ(o.Port, c.want) << c.port;
    EXPECT_EQ(o.EgressCallbackToken, "tok");
  }
  // A command without the flags reads them as empty.
  auto g = newDaemonCmd();
  // stop declares none of start's flags, yet startOptsFromCmd reads them as empty or zero instead
  // of failing.
  auto o = startOptsFromCmd(*child(*g, "stop"));
  EXPECT_EQ(o.Ingress, "");
  EXPECT_EQ(o.Port, 0);
}

TEST(DaemonProxy, NeedsARunningDaemonThenAimsAtIt) {
  testing::TempDir d;
  clictx::Context ctx;
  ctx.Profile = "default";
  // A fresh temporary root holds no lock file, so the first daemonProxy call must fail with
  // DAEMON_NOT_RUNNING.
  ctx.Paths = paths::ForRoot(d.path(), "default");
  auto none = daemonProxy(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Code(), "TANDREL_DAEMON_NOT_RUNNING");
  // The lock names this test's own pid, which daemonProxy accepts; the IPv6 bind ::1 appears in
  // brackets in BaseURL.
  testing::WriteFile(ctx.Paths.DaemonLock, "{\"pid\":" + std::to_string(getpid()) +
                                               ",\"bind\":\"::1\",\"port\":18401}");
  auto c = daemonProxy(ctx);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->BaseURL, "http://[::1]:18401");
  EXPECT_EQ(c->token(), "");  // no credentials file: no token
}

TEST(TailLines, LastLinesInFileOrder) {
  testing::TempDir d;
  std::string f = d / "daemon.log";
  // A missing file gives an empty result, not an error.
  EXPECT_TRUE(tailLines(f, 3).empty());
  // The text splits into six lines but five are kept, so the blank line is dropped. A trailing
  // "\r" is not stripped, and the final line counts without a newline.
  testing::WriteFile(f, "a\n\nb\nc\r\nd\ne");
  EXPECT_EQ(tailLines(f, 3), (std::vector<std::string>{"c\r", "d", "e"}));
  EXPECT_EQ(tailLines(f, 100).size(), 5u);
  // Zero and negative counts return nothing.
  EXPECT_TRUE(tailLines(f, 0).empty());
  EXPECT_TRUE(tailLines(f, -1).empty());
}

}  // namespace
}  // namespace tn::cli
