/*
 * Tests the path helpers with environment variables and real temporary folders full of links.
 * EnvGuard sets or unsets one variable for a scope and brings back its former state on
 * destruction, so guards can nest without leaking into other tests.
 */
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
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // gave.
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
  // had_ tells "was unset" apart from "was empty", so the destructor can unset rather than set "".
  bool had_ = false;
};

TEST(PathsTest, RootDir) {
  // HOME is fixed so the default root is known: "/home/u/.tandrel".
  EnvGuard home("HOME", "/home/u");
  {
    // Spaces and a tab around the value are trimmed away.
    EnvGuard root("TANDREL_HOME", "  /data/tn \t");
    EXPECT_EQ(RootDir(), "/data/tn");
  }
  {
    EnvGuard root("TANDREL_HOME", "   ");
    EXPECT_EQ(RootDir(), "/home/u/.tandrel");
  }
  {
    // A relative root stays relative and carries into every profile path.
    EnvGuard root("TANDREL_HOME", "rel/dir");
    EXPECT_EQ(RootDir(), "rel/dir");
    EXPECT_EQ(For("p").Dir, "rel/dir/profiles/p");
  }
  // Guards are destroyed in reverse order, so HOME is restored after TANDREL_HOME.
  EnvGuard root("TANDREL_HOME", nullptr);
  EnvGuard nohome("HOME", nullptr);
  EXPECT_EQ(RootDir(), ".tandrel");
}

TEST(PathsTest, ForRootLayout) {
  Paths p = ForRoot("/r", "p");
  EXPECT_EQ(p.DaemonLog, "/r/profiles/p/logs/daemon.log");
  // The root's trailing "/" is cleaned away by Join.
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
  // "a" is cancelled by "..", and the leading ".." stays because nothing is left to cancel it.
  EXPECT_EQ(Clean("../a/.."), "..");
  EXPECT_EQ(Clean(""), ".");
  EXPECT_EQ(Clean("./a"), "a");
}

TEST(PathsTest, Within) {
  EXPECT_TRUE(Within("/a/b", "/a/b"));
  EXPECT_TRUE(Within("/a/b", "/a/b/c"));
  // Containment is checked by whole parts, not by text prefix.
  EXPECT_FALSE(Within("/a/b", "/a/bc"));
  EXPECT_FALSE(Within("/a/b", "/a"));
  EXPECT_TRUE(Within("/", "/x"));
  EXPECT_FALSE(Within("a", "/a/b"));
}

// Links are followed where they stand, so "link/.." is the link target's
// parent; a missing tail is kept, and a dangling link leads to its target.
TEST(PathsTest, ResolveFollowsLinksInOrder) {
  TempDir tmp;
  // The temp folder is made real first, because Resolve follows any links in its own path and the
  // expected values must match.
  char* real = realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string t = real;
  free(real);
  testing::WriteFile(t + "/home/sub/f.txt", "x");
  testing::WriteFile(t + "/file", "x");
  mkdir((t + "/a").c_str(), 0700);
  ASSERT_EQ(symlink((t + "/home/sub").c_str(), (t + "/a/l").c_str()), 0);
  ASSERT_EQ(symlink("../home", (t + "/a/rel").c_str()), 0);
  ASSERT_EQ(symlink((t + "/gone/new.md").c_str(), (t + "/a/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (t + "/a/loop").c_str()), 0);
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // l/.. goes to the parent of the link's target, t/home, not back to t/a. rel resolves from t/a,
  // so ../home is t/home. loop points at itself until the link limit, and "missing/.." is refused
  // because ".." follows a missing part.
  const Case cases[] = {
      {t + "/a/l/..", t + "/home"},
      {t + "/a/l/../sub/f.txt", t + "/home/sub/f.txt"},
      {t + "/a/rel/sub", t + "/home/sub"},
      {t + "//a/./l/", t + "/home/sub"},
      {t + "/a/missing/x.md", t + "/a/missing/x.md"},
      {t + "/a/dangling", t + "/gone/new.md"},
      {t + "/a/missing/../x", std::nullopt},
      {t + "/file/x", std::nullopt},
      {t + "/a/loop", std::nullopt},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.path), c.want) << c.path;
}

TEST(PathsTest, InsideRefusesNamesThatLeadOut) {
  TempDir t;
  const std::string base = t / "rec";
  testing::WriteFile(base + "/audio/a.ogg", "x");
  testing::WriteFile(t / "elsewhere/victim.md", "x");
  ASSERT_EQ(symlink((t / "elsewhere").c_str(), (base + "/lnk").c_str()), 0);
  // near is a relative link that stays inside, so names through it are allowed.
  ASSERT_EQ(symlink("audio", (base + "/near").c_str()), 0);
  // out.md dangles toward a missing file outside; its resolved path is still outside, so it is
  // refused.
  ASSERT_EQ(symlink((t / "elsewhere/new.md").c_str(), (base + "/out.md").c_str()), 0);
  // self resolves to the base itself, which is refused.
  ASSERT_EQ(symlink(".", (base + "/self").c_str()), 0);
  struct Case {
    std::string name;
    bool inside;
  };
  // summaries does not exist yet and is allowed. "near/../../x" cleans to "../x" and fails the
  // text check before any link is followed.
  const Case cases[] = {
      {"audio/a.ogg", true},
      {"audio/../audio/a.ogg", true},
      {"near/a.ogg", true},
      {"summaries/new.md", true},
      {"", false},
      {"../x", false},
      {"/etc/passwd", false},
      {"audio/..", false},
      {"lnk/victim.md", false},
      {"lnk", false},
      {"out.md", false},
      {"self", false},
      {"near/../../x", false},
      {"../rec/audio/a.ogg", false},
  };
  for (const auto& c : cases) {
    auto got = Inside(base, c.name);
    EXPECT_EQ(got.has_value(), c.inside) << c.name;
    if (got) {
      // Even through a link the value returned is the plain join, not the target.
      EXPECT_EQ(*got, Join(base, c.name)) << c.name;
    }
  }
  // The resolved path, when asked for, is the one the link leads to.
  std::string resolved;
  ASSERT_TRUE(Inside(base, "near/a.ogg", &resolved));
  // resolved is where the link leads: base/audio/a.ogg, made real.
  EXPECT_EQ(resolved, *Resolve(base + "/audio/a.ogg"));
}

TEST(PathsTest, ActiveProfileAndListing) {
  TempDir t;
  // The root points at the temp folder, so both the listing and the active profile read from it.
  EnvGuard root("TANDREL_HOME", t.path().c_str());
  EXPECT_EQ(ReadActiveProfile(), "");
  EXPECT_TRUE(ListProfileNames().empty());
  // The name is trimmed to "work", but there is no folder yet, so the result is empty.
  testing::WriteFile(t / "active-profile", " work \n");
  EXPECT_EQ(ReadActiveProfile(), "");  // no folder yet
  // A plain file at the profile path is not a folder.
  testing::WriteFile(t / "profiles/work", "a plain file");
  EXPECT_EQ(ReadActiveProfile(), "");
  unlink((t / "profiles/work").c_str());
  ASSERT_EQ(mkdir((t / "profiles/work").c_str(), 0700), 0);
  EXPECT_EQ(ReadActiveProfile(), "work");
  // ProfileDir would clean this name to the existing work folder, so the refusal comes from the
  // name check.
  testing::WriteFile(t / "active-profile", "../profiles/work\n");
  EXPECT_EQ(ReadActiveProfile(), "");

  ASSERT_EQ(mkdir((t / "profiles/b").c_str(), 0700), 0);
  testing::WriteFile(t / "profiles/file", "");
  ASSERT_EQ(symlink("b", (t / "profiles/link").c_str()), 0);
  // The plain file and the link to b are skipped, and the names are sorted.
  EXPECT_EQ(ListProfileNames(), (std::vector<std::string>{"b", "work"}));
}

TEST(PathsTest, MigrateLogs) {
  TempDir t;
  Paths p = ForRoot(t.path(), "p");
  testing::WriteFile(p.Dir + "/daemon.log", "live");
  testing::WriteFile(p.Dir + "/daemon.log.2026-01-02", "old");
  // A name that only looks similar and a folder with a matching name both stay behind.
  testing::WriteFile(p.Dir + "/daemon.logs", "keep");
  ASSERT_EQ(mkdir((p.Dir + "/daemon.log.d").c_str(), 0700), 0);
  p.MigrateLogs();
  EXPECT_EQ(testing::ListDir(p.Logs), (std::vector<std::string>{"daemon.log", "daemon.log.2026-01-02"}));
  EXPECT_EQ(testing::ListDir(p.Dir), (std::vector<std::string>{"daemon.log.d", "daemon.logs", "logs"}));
  // rename keeps the content.
  EXPECT_EQ(testing::ReadFile(p.DaemonLog), "live");
}

}  // namespace
}  // namespace tn::paths
