#include "internal/paths/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "test/support/testsupport.hpp"

namespace tn::paths {
namespace {

using testing::TempDir;

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

TEST(PathsTest, RootDir) {
  EnvGuard home("HOME", "/home/u");
  {
    EnvGuard root("TANDREL_HOME", "  /data/tn \t");
    EXPECT_EQ(RootDir(), "/data/tn");
  }
  {
    EnvGuard root("TANDREL_HOME", "   ");
    EXPECT_EQ(RootDir(), "/home/u/.tandrel");
  }
  {
    EnvGuard root("TANDREL_HOME", "rel/dir");
    EXPECT_EQ(RootDir(), "rel/dir");
    EXPECT_EQ(For("p").Dir, "rel/dir/profiles/p");
  }
  EnvGuard root("TANDREL_HOME", nullptr);
  EnvGuard nohome("HOME", nullptr);
  EXPECT_EQ(RootDir(), ".tandrel");
}

TEST(PathsTest, ForRootLayout) {
  Paths p = ForRoot("/r", "p");
  EXPECT_EQ(p.DaemonLog, "/r/profiles/p/logs/daemon.log");
  EXPECT_EQ(ForRoot("/r/", "p").Dir, "/r/profiles/p");
  EXPECT_EQ(p.Config, "/r/profiles/p/config.json");
  EXPECT_EQ(p.Credentials, "/r/profiles/p/credentials.json");
  EXPECT_EQ(p.DaemonLock, "/r/profiles/p/daemon.lock");
  EXPECT_EQ(p.Notifications, "/r/profiles/p/notifications");
  EXPECT_EQ(p.WebPages, "/r/profiles/p/web-pages");
  EXPECT_EQ(p.LightRules, "/r/profiles/p/light-rules");
  EXPECT_EQ(p.State, "/r/profiles/p/state");
  EXPECT_EQ(p.Profile, "p");
}

TEST(PathsTest, Clean) {
  EXPECT_EQ(Clean("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(Clean("/../x"), "/x");
  EXPECT_EQ(Clean("../a/.."), "..");
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("./a"), "a");
}

TEST(PathsTest, Within) {
  EXPECT_TRUE(Within("/a/b", "/a/b"));
  EXPECT_TRUE(Within("/a/b", "/a/b/c"));
  EXPECT_FALSE(Within("/a/b", "/a/bc"));
  EXPECT_FALSE(Within("/a/b", "/a"));
  EXPECT_TRUE(Within("/", "/x"));
  EXPECT_FALSE(Within("a", "/a/b"));
}

TEST(PathsTest, ActiveProfileAndListing) {
  TempDir t;
  EnvGuard root("TANDREL_HOME", t.path().c_str());
  EXPECT_EQ(ReadActiveProfile(), "");
  EXPECT_TRUE(ListProfileNames().empty());
  testing::WriteFile(t / "active-profile", " work \n");
  EXPECT_EQ(ReadActiveProfile(), "");  // no folder yet
  testing::WriteFile(t / "profiles/work", "a plain file");
  EXPECT_EQ(ReadActiveProfile(), "");
  unlink((t / "profiles/work").c_str());
  ASSERT_EQ(mkdir((t / "profiles/work").c_str(), 0700), 0);
  EXPECT_EQ(ReadActiveProfile(), "work");
  testing::WriteFile(t / "active-profile", "../profiles/work\n");
  EXPECT_EQ(ReadActiveProfile(), "");

  ASSERT_EQ(mkdir((t / "profiles/b").c_str(), 0700), 0);
  testing::WriteFile(t / "profiles/file", "");
  ASSERT_EQ(symlink("b", (t / "profiles/link").c_str()), 0);
  EXPECT_EQ(ListProfileNames(), (std::vector<std::string>{"b", "work"}));
}

TEST(PathsTest, MigrateLogs) {
  TempDir t;
  Paths p = ForRoot(t.path(), "p");
  testing::WriteFile(p.Dir + "/daemon.log", "live");
  testing::WriteFile(p.Dir + "/daemon.log.2026-01-02", "old");
  testing::WriteFile(p.Dir + "/daemon.logs", "keep");
  ASSERT_EQ(mkdir((p.Dir + "/daemon.log.d").c_str(), 0700), 0);
  p.MigrateLogs();
  EXPECT_EQ(testing::ListDir(p.Logs), (std::vector<std::string>{"daemon.log", "daemon.log.2026-01-02"}));
  EXPECT_EQ(testing::ListDir(p.Dir), (std::vector<std::string>{"daemon.log.d", "daemon.logs", "logs"}));
  EXPECT_EQ(testing::ReadFile(p.DaemonLog), "live");
}

}  // namespace
}  // namespace tn::paths
