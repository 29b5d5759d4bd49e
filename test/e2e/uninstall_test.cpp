// uninstall in a temporary home, run from a private copy of the binary so
// that the one under test is never removed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test/support/live_daemon.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// The binary under another path (a hard link where the file system allows
// it), with TN_BINARY pointing at it for the scope.
class InstalledBinary {
 public:
  // While this object lives, TN_BINARY names the placed copy; the tests expect uninstall to remove
  // that path and leave `built` untouched.
  explicit InstalledBinary(const std::string& path) : path_(path), env_({{"TN_BINARY", path}}) {}
  // Creates the parent directories, then tries a hard link and falls back to a copy when link
  // fails. Placing twice at one path throws, because copy_file refuses an existing target. It
  // returns the path so the call can feed the constructor directly.
  static std::string Place(const std::string& path, const std::string& from) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (link(from.c_str(), path.c_str()) != 0) std::filesystem::copy_file(from, path);
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  ScopedEnv env_;
};

// `built` is read from BinaryPath() once per test, `h` is a fresh temporary home, and `install` is
// a temporary directory that receives the placed binaries.
class UninstallE2E : public ::testing::Test {
 protected:
  UninstallE2E() : built(BinaryPath()) {}
  std::string built;
  Home h;
  TempDir install;
};

// Without a terminal the command refuses with TANDREL_NOT_INTERACTIVE instead of prompting. On a
// tty, answering "n" cancels with TANDREL_CONFIRMATION_REQUIRED. In both cases the config and the
// binary remain.
TEST_F(UninstallE2E, AsksFirstAndChangesNothingWhenNotConfirmed) {
  WriteFile(h.Profile() + "/config.json", "{}\n");
  InstalledBinary bin(InstalledBinary::Place(install / "bin/tandrel", built));
  auto r = h.Run({"uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.Json().Find("error")->Find("code")->AsString(), "TANDREL_NOT_INTERACTIVE");

  // Because --data was given, the prompt names the data root it would delete.
  r = h.RunTty({"uninstall", "--data"}, "n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("确认卸载 tandrel？将停止 daemon，并删除二进制、配置与全部数据（" +
                       h.root() + "） (y/N): "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("code": "TANDREL_CONFIRMATION_REQUIRED")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("message": "已取消")"), std::string::npos);
  EXPECT_TRUE(PathExists(h.Profile() + "/config.json"));
  EXPECT_TRUE(PathExists(bin.path()));
}

TEST_F(UninstallE2E, StopsDaemonsRemovesSettingsAndTheBinaryKeepsData) {
  std::string d = h.Profile(), w = h.Profile("work");
  WriteFile(d + "/config.json", R"({"daemon":{"port":0},"ingress":{"mode":"direct"}})");
  WriteFile(d + "/credentials.json", "{}\n");
  WriteFile(d + "/notifications/2025-01-01.jsonl", "{}\n");
  WriteFile(d + "/logs/daemon.log", "x\n");
  WriteFile(w + "/config.json", "{}\n");
  // The work profile's lock names a dead pid. Only the live daemon's pid may appear in
  // daemonsStopped, yet this stale lock is still expected to be gone afterwards.
  WriteFile(w + "/daemon.lock", R"({"pid":)" + std::to_string(DeadPid()) + "}");
  WriteFile(h.root() + "/credentials.json", "{}\n");
  WriteFile(h.root() + "/active-profile", "default\n");
  LiveDaemon daemon(h);
  ASSERT_TRUE(daemon.Start());
  Value lock;
  // The lock written by the running daemon supplies the pid expected in daemonsStopped.
  ASSERT_TRUE(value::Parse(ReadFile(d + "/daemon.lock"), &lock));

  InstalledBinary bin(InstalledBinary::Place(install / "bin/tandrel", built));
  // A relative link tn -> tandrel beside the binary is expected in binaryRemoved too, while the
  // unrelated file `other` must survive.
  ASSERT_EQ(symlink("tandrel", (install / "bin/tn").c_str()), 0);
  WriteFile(install / "bin/other", "keep");
  auto r = h.Run({"uninstall", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(value::Write(*v.Find("daemonsStopped")),
            "[" + std::to_string(lock.Find("pid")->AsInt()) + "]");
  // Without --data only settings are removed: the root's credentials and active-profile first,
  // then each profile's config and credentials. Notifications and logs stay, and dataKept is true.
  EXPECT_EQ(value::Write(*v.Find("removed")),
            value::Write(Value::StringList({h.root() + "/credentials.json",
                                            h.root() + "/active-profile", d + "/config.json",
                                            d + "/credentials.json", w + "/config.json"})));
  EXPECT_EQ(value::Write(*v.Find("binaryRemoved")),
            value::Write(Value::StringList({install / "bin/tandrel", install / "bin/tn"})));
  EXPECT_TRUE(v.Find("dataKept")->AsBool());
  EXPECT_FALSE(v.Has("hint"));
  EXPECT_EQ(daemon.End(SIGKILL), 0);
  EXPECT_FALSE(PathExists(w + "/daemon.lock"));
  EXPECT_EQ(ReadFile(d + "/notifications/2025-01-01.jsonl"), "{}\n");
  EXPECT_TRUE(PathExists(d + "/logs/daemon.log"));
  // After uninstall, only the unrelated file is left in the bin directory.
  EXPECT_EQ(ListDir(install / "bin"), std::vector<std::string>{"other"});
  // Only the placed hard link was unlinked, so the binary under test still exists.
  EXPECT_TRUE(PathExists(built));
}

// The data root does not exist yet, but --data still reports it as removed and exits 0 with no
// daemons stopped.
TEST_F(UninstallE2E, DataRemovesTheRootEvenWhenMissing) {
  InstalledBinary bin(InstalledBinary::Place(install / "bin/tandrel", built));
  auto r = h.Run({"uninstall", "--data", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(value::Write(*v.Find("removed")), value::Write(Value::StringList({h.root()})));
  EXPECT_EQ(value::Write(*v.Find("daemonsStopped")), "[]");
  EXPECT_FALSE(v.Find("dataKept")->AsBool());

  // A second copy named tn in another directory is placed at a fresh path, since placing again at
  // bin/tandrel would throw. It must be removed along with a root that now holds data.
  InstalledBinary again(InstalledBinary::Place(install / "bin2/tn", built));
  WriteFile(h.Profile() + "/notifications/2025-01-01.jsonl", "{}\n");
  r = h.Run({"uninstall", "--data", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(PathExists(h.root()));
  EXPECT_FALSE(PathExists(install / "bin2/tn"));
}

// Roots that are the home folder, a folder above it, or a folder that does not
// look like a data root are refused before anything is stopped or removed.
TEST_F(UninstallE2E, DataRefusesRootsThatAreNotADataRoot) {
  // `above` is HOME cut at its last '/', i.e. its parent directory.
  const std::string home = h.env["HOME"];
  const std::string above = home.substr(0, home.rfind('/'));
  const std::string docs = install / "docs";
  WriteFile(home + "/Documents/notes.txt", "mine\n");
  // A stale daemon record that the stop pass would clear.
  WriteFile(home + "/profiles/default/daemon.lock", R"({"pid":)" + std::to_string(DeadPid()) + "}");
  WriteFile(docs + "/report.txt", "keep\n");
  struct Case {
    std::string root, why;
  };
  // A trailing slash must not let HOME slip past the check. `docs` exists but has neither a
  // profiles directory nor credentials.json.
  const Case cases[] = {
      {home, "是用户主目录或其上级目录"},
      {home + "/", "是用户主目录或其上级目录"},
      {above, "是用户主目录或其上级目录"},
      {docs, "其中既没有 profiles 目录也没有 credentials.json"},
  };
  InstalledBinary bin(InstalledBinary::Place(install / "bin/tandrel", built));
  // For every case: exit 1 with the exact message, and nothing touched. The notes, the stale lock
  // (so no stop pass ran), the docs and the binary all remain.
  for (const auto& c : cases) {
    auto r = h.Run({"uninstall", "--data", "--yes"}, {{"TANDREL_HOME", c.root}});
    EXPECT_EQ(r.code, 1) << c.root << ": " << r.out;
    Value v = r.Json();
    ASSERT_TRUE(v.IsObject()) << c.root << ": " << r.out;
    EXPECT_EQ(v.Find("error")->Find("code")->AsString(), "TANDREL_INVALID_ARGUMENT") << c.root;
    EXPECT_EQ(v.Find("error")->Find("message")->AsString(),
              "拒绝删除数据目录：" + c.root + "（" + c.why + "）");
    EXPECT_EQ(ReadFile(home + "/Documents/notes.txt"), "mine\n") << c.root;
    EXPECT_TRUE(PathExists(home + "/profiles/default/daemon.lock")) << c.root;
    EXPECT_EQ(ReadFile(docs + "/report.txt"), "keep\n") << c.root;
    EXPECT_TRUE(PathExists(bin.path())) << c.root;
  }

  // A root that holds only the shared credentials file is a data root.
  WriteFile(h.root() + "/credentials.json", "{}\n");
  // The default root from `h` now holds only credentials.json, which is enough to count as a data
  // root, so it is removed.
  auto r = h.Run({"uninstall", "--data", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(PathExists(h.root()));
  EXPECT_EQ(ReadFile(home + "/Documents/notes.txt"), "mine\n");
}

// The root is judged and removed as the kernel resolves it: "link/.." that
// leads to the home folder is refused, and a root that is a link to the data
// folder has the folder removed with everything in it, then the link.
TEST_F(UninstallE2E, DataResolvesTheRootOnceForTheCheckAndTheRemoval) {
  const std::string home = h.env["HOME"];
  WriteFile(home + "/precious.txt", "precious\n");
  WriteFile(install / "a/profiles/default/config.json", "{}");
  ASSERT_EQ(mkdir((home + "/sub").c_str(), 0700), 0);
  // a/l points to home/sub, so the kernel resolves a/l/.. to HOME. Read as text, a/l/.. would be
  // `a`, which holds profiles and would pass the data-root check.
  ASSERT_EQ(symlink((home + "/sub").c_str(), (install / "a/l").c_str()), 0);
  InstalledBinary bin(InstalledBinary::Place(install / "bin/tandrel", built));
  const std::string dotdot = install / "a/l/..";
  auto r = h.Run({"uninstall", "--data", "--yes"}, {{"TANDREL_HOME", dotdot}});
  ASSERT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.Json().Find("error")->Find("message")->AsString(),
            "拒绝删除数据目录：" + dotdot + "（是用户主目录或其上级目录）");
  EXPECT_EQ(ReadFile(home + "/precious.txt"), "precious\n");
  // `a` survives, so the root was not judged by its textual form.
  EXPECT_TRUE(PathExists(install / "a/profiles/default/config.json"));
  EXPECT_TRUE(PathExists(bin.path()));

  const std::string data = install / "data";
  WriteFile(data + "/credentials.json", R"({"apiKeys":[{"label":"w","key":"tnk-w"}]})");
  WriteFile(data + "/profiles/default/notifications/2025-01-01.jsonl", "{}\n");
  const std::string link = install / "dot-tandrel";
  ASSERT_EQ(symlink(data.c_str(), link.c_str()), 0);
  // The root is a symlink to `data`; the target directory and its contents must go, and then the
  // link itself.
  r = h.Run({"uninstall", "--data", "--yes"}, {{"TANDREL_HOME", link}});
  ASSERT_EQ(r.code, 0) << r.out;
  // removed reports the root as given, the link path, not the resolved directory.
  EXPECT_EQ(value::Write(*r.Json().Find("removed")), value::Write(Value::StringList({link})));
  EXPECT_FALSE(PathExists(data));
  struct stat st;
  // lstat fails, which shows the link itself is gone and not only its target.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(home + "/precious.txt"), "precious\n");
  EXPECT_TRUE(PathExists(install / "a/profiles/default/config.json"));
}

// A binary under lib/node_modules/@tandrel/cli is left in place, and a hint points to npm instead;
// settings are still removed.
TEST_F(UninstallE2E, AnNpmInstallKeepsItsBinary) {
  InstalledBinary bin(
      InstalledBinary::Place(install / "lib/node_modules/@tandrel/cli/bin/tandrel", built));
  WriteFile(h.Profile() + "/config.json", "{}\n");
  auto r = h.Run({"uninstall", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(value::Write(*v.Find("binaryRemoved")), "[]");
  EXPECT_EQ(v.Find("hint")->AsString(),
            "npm 安装：请运行 `npm uninstall -g @tandrel/cli` 移除二进制");
  EXPECT_FALSE(PathExists(h.Profile() + "/config.json"));
  EXPECT_TRUE(PathExists(bin.path()));
}

}  // namespace
}  // namespace tn::testing
