/*
 * Tests the owner hand-over pieces: error compaction, profile argument building, the order of
 * executable lookup, the real runCommand against /bin/sh, the lock wait and its timeout error, and
 * a decision table over a fake external program. FakeWorld installs a lookup and a runner for one
 * scope and restores the previous pair on exit. The tests that touch the filesystem use a TempDir
 * and ScopedEnv, so HOME, TANDREL_HOME, LOCALAPPDATA and ZUDORE_PROFILE point at throwaway places
 * or are unset.
 */
#include "internal/cli/cmd_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "test/support/flock.hpp"
#include "test/support/testsupport.hpp"

namespace tn::cli {
namespace {

using testing::FlockHolder;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(OwnerCmd, CompactCommandError) {
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "错";
  // Each of these characters takes three bytes in UTF-8, so 200 of them make 600 bytes, past the
  // 500 limit.
  ASSERT_EQ(chinese.size(), 600u);
  struct Case {
    std::string output, error, want;
  };
  // Whitespace runs collapse to single spaces, and whitespace-only or empty output falls back to
  // the error text. Exactly 500 bytes are kept whole, 501 are cut to 500 plus "…", and the
  // multi-byte text is cut at 498 so no character is split.
  const Case cases[] = {
      {"  plugin\n  not\tfound \r\n", "exit status 1", "plugin not found"},
      {" \n\t ", "exit status 3", "exit status 3"},
      {"", "exec zudore: Permission denied", "exec zudore: Permission denied"},
      {"a\u3000b", "x", "a b"},  // an ideographic space separates words too
      {std::string(500, 'x'), "x", std::string(500, 'x')},
      {std::string(501, 'x'), "x", std::string(500, 'x') + "…"},
      {chinese, "x", chinese.substr(0, 498) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactCommandError(c.output, c.error), c.want) << c.output;
}

TEST(OwnerCmd, ZudoreArgs) {
  struct Case {
    const char* flag;
    std::optional<std::string> env;
    std::vector<std::string> want;
  };
  const std::vector<std::string> base = {"plugins", "disable", "tandrel"};
  auto with = [&](const std::string& p) {
    std::vector<std::string> v = {"--profile", p};
    v.insert(v.end(), base.begin(), base.end());
    return v;
  };
  const Case cases[] = {
      {"", std::nullopt, base},         {"", "default", base},     {"  ", "  work ", with("work")},
      {" home ", "work", with("home")}, {"default", "work", base},
  };
  for (const auto& c : cases) {
    // A nullopt value unsets the variable for this case only.
    ScopedEnv env({{"ZUDORE_PROFILE", c.env}});
    EXPECT_EQ(zudoreArgs(c.flag, base), c.want) << c.flag;
  }
}

// Puts a lookup and a runner in place for one test.
struct FakeWorld {
  // Saves the current hooks before installing the new ones. The destructor puts them back, so
  // nested FakeWorlds unwind in reverse order.
  explicit FakeWorld(executableLookup lookup, commandRunner runner)
      : old_lookup(ownerExecutableLookup()), old_runner(ownerCommandRunner()) {
    ownerExecutableLookup() = std::move(lookup);
    ownerCommandRunner() = std::move(runner);
  }
  ~FakeWorld() {
    ownerExecutableLookup() = old_lookup;
    ownerCommandRunner() = old_runner;
  }
  executableLookup old_lookup;
  commandRunner old_runner;
};

TEST(OwnerCmd, FindsZudoreInTheExtraPlaces) {
  TempDir t;
  ScopedEnv env({{"HOME", t / "home"}, {"LOCALAPPDATA", std::nullopt}});
  // The lookup always finds nothing, so only the fixed candidate paths are tried.
  FakeWorld w([](const std::string&) { return std::string(); }, runCommand);
  EXPECT_EQ(findZudoreExecutable(), "");
  ASSERT_EQ(mkdir((t / "home").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t / "home/.local").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t / "home/.local/bin").c_str(), 0700), 0);
  // A directory at the first candidate path is passed over.
  ASSERT_EQ(mkdir((t / "home/.local/bin/zudore").c_str(), 0700), 0);  // a folder: passed over
  WriteFile(t / "local/zudore/zudore-agent/venv/Scripts/zudore.exe", "");
  // LOCALAPPDATA is still unset, so the venv path is not a candidate yet.
  EXPECT_EQ(findZudoreExecutable(), "");
  {
    ScopedEnv local({{"LOCALAPPDATA", t / "local"}});
    EXPECT_EQ(findZudoreExecutable(), t / "local/zudore/zudore-agent/venv/Scripts/zudore.exe");
  }
  WriteFile(t / "home/.zudore/bin/zudore.exe", "");  // execute bit not needed
  EXPECT_EQ(findZudoreExecutable(), t / "home/.zudore/bin/zudore.exe");
  WriteFile(t / "home/.local/bin/zudore.exe", "");
  // The .local candidate comes before the .zudore one once both exist.
  EXPECT_EQ(findZudoreExecutable(), t / "home/.local/bin/zudore.exe");
  // The search path comes first.
  FakeWorld on_path([](const std::string& n) { return "/opt/bin/" + n; }, runCommand);
  EXPECT_EQ(findZudoreExecutable(), "/opt/bin/zudore");
}

TEST(OwnerCmd, RunCommandCombinesOutputAndReportsTheStatus) {
  // "ignored" becomes $0 of the shell. Both streams land in one output, in write order.
  auto r = runCommand("/bin/sh", {"-c", "echo out; echo err >&2; exit 3", "ignored"});
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.error, "exit status 3");
  // "sh" fills $0 and the whole payload is $1, printed verbatim.
  r = runCommand("/bin/sh", {"-c", "printf '%s' \"$1\"", "sh", "a b; $(rm -rf x)"});
  EXPECT_EQ(r.output, "a b; $(rm -rf x)");  // one argument, never a shell line
  EXPECT_FALSE(r.error);
  // A spawn failure's message includes the program path.
  r = runCommand("/nonexistent/zudore", {});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("/nonexistent/zudore"), std::string::npos);
}

TEST(OwnerCmd, WaitForOwnerReleaseTimesOutWithTheOwner) {
  TempDir t;
  ScopedEnv env({{"TANDREL_HOME", t.path()}});
  paths::Paths p = paths::For("default");
  // Nothing holds either lock yet, so a zero timeout succeeds on its first probe.
  ASSERT_EQ(waitForOwnerRelease(std::chrono::milliseconds(0), p).ok(), true);
  auto holder = std::make_unique<FlockHolder>(p.Dir + "/writer.lock",
                                              R"({"owner":"zudore-gateway","pid":7})");
  auto started = std::chrono::steady_clock::now();
  // At 200 ms per poll, the wait probes at least twice before the 300 ms deadline passes.
  auto r = waitForOwnerRelease(std::chrono::milliseconds(300), p);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // The owner detail is built from the lock file's JSON, here the owner name with its pid in
  // parentheses.
  EXPECT_EQ(
      value::Write(r.error().Payload()),
      R"j({"code":"TANDREL_DAEMON_DISABLED_BY_PLUGIN","hint":"确认 zudore 可执行后重试；若命令正由 Zudore 会话执行，请退出该会话再运行安装命令","message":"等待 writer/Relay owner 释放超时","owner":"zudore-gateway (pid 7)"})j");
  holder.reset();
  // The account-wide relay lock counts as well.
  auto relay = std::make_unique<FlockHolder>(t / "standalone-relay.flock");
  EXPECT_FALSE(waitForOwnerRelease(std::chrono::milliseconds(0), p).ok());
  relay.reset();
  EXPECT_TRUE(waitForOwnerRelease(std::chrono::milliseconds(0), p).ok());
}

// The hand-over's decisions, with a fake zudore: which calls are made, and
// what ends in an error or in warnings.
TEST(OwnerCmd, DecisionTable) {
  struct Case {
    const char* name;
    bool held;
    bool found;
    bool disable_ok;
    bool restart_ok;
    const char* error;  // nullptr: success
    std::vector<std::string> calls;
  };
  // The columns are held, found, disable_ok and restart_ok, then the expected error message and
  // the calls the runner should see.
  const Case cases[] = {
      {"free, no zudore", false, false, true, true, nullptr, {}},
      {"free, disables fail",
       false,
       true,
       false,
       true,
       nullptr,
       {"plugins disable tandrel", "plugins disable tandrel_app"}},
      {"free, disables work",
       false,
       true,
       true,
       true,
       nullptr,
       {"plugins disable tandrel", "plugins disable tandrel_app"}},
      {"held, no zudore",
       true,
       false,
       true,
       true,
       "找不到 zudore 命令，无法让正在运行的插件释放 Relay",
       {}},
      {"held, disables fail",
       true,
       true,
       false,
       true,
       "停用 Zudore Tandrel 插件失败：tandrel: bad; tandrel_app: bad",
       {"plugins disable tandrel", "plugins disable tandrel_app"}},
      {"held, restart fails",
       true,
       true,
       true,
       false,
       "Zudore Gateway 重启失败：no gateway",
       {"plugins disable tandrel", "plugins disable tandrel_app", "gateway restart"}},
      {"held, all work",
       true,
       true,
       true,
       true,
       nullptr,
       {"plugins disable tandrel", "plugins disable tandrel_app", "gateway restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ScopedEnv env({{"TANDREL_HOME", t / "root"},
                   {"HOME", t / "home"},
                   {"ZUDORE_PROFILE", std::nullopt},
                   {"LOCALAPPDATA", std::nullopt}});
    clictx::Context ctx;
    ctx.Profile = "default";
    ctx.Paths = paths::For("default");
    WriteFile(ctx.Paths.Dir + "/config.json", "{}");
    std::unique_ptr<FlockHolder> holder;
    // Only the writer lock is held here; that alone makes held true.
    if (c.held) holder = std::make_unique<FlockHolder>(ctx.Paths.Dir + "/writer.lock");
    std::vector<std::string> calls;
    FakeWorld w([&](const std::string&) { return c.found ? std::string("/fake/zudore") : ""; },
                [&](const std::string& prog, const std::vector<std::string>& args) {
                  EXPECT_EQ(prog, "/fake/zudore");
                  std::string line;
                  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
                  calls.push_back(line);
                  commandOutput out;
                  // A failing disable prints "  bad\n", which compacts to "bad" in the joined
                  // message or the warnings.
                  if (args[0] == "plugins" && !c.disable_ok) {
                    out.output = "  bad\n";
                    out.error = "exit status 1";
                  } else if (args[0] == "gateway") {
                    if (c.restart_ok) {
                      // A failed restart keeps the lock held, but the error returns before the
                      // wait, so the test never times out.
                      holder.reset();  // the restarted gateway lets go
                    } else {
                      out.output = "no gateway";
                      out.error = "exit status 2";
                    }
                  }
                  return out;
                });
    // With start false no daemon is spawned, so success always ends with activation "released".
    auto r = activateCLIOwner(ctx, "", false);
    EXPECT_EQ(calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Code(), "TANDREL_DAEMON_DISABLED_BY_PLUGIN");
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(r.error().Details().Find("owner")->AsString(), "zudore 插件");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const value::Value& v = *r;
    EXPECT_EQ(v.Find("activation")->AsString(), "released");
    EXPECT_EQ(v.Find("gatewayRestarted")->AsBool(), c.held);
    EXPECT_EQ(v.Find("zudoreExecutable")->IsNull(), !c.found);
    // Both plugins count as disabled only when the program was found and the disables succeeded.
    EXPECT_EQ(v.Find("disabledPlugins")->size(), c.found && c.disable_ok ? 2u : 0u);
    if (c.found && !c.disable_ok) {
      EXPECT_EQ(value::Write(*v.Find("warnings")), R"(["tandrel: bad","tandrel_app: bad"])");
    } else {
      EXPECT_FALSE(v.Has("warnings"));
    }
  }
}

}  // namespace
}  // namespace tn::cli
