/*
 * Tests removeSelfBinary against link layouts and distribution kinds, and checkDataRoot against a
 * table of roots built under a temporary folder, with t/home playing the user's home.
 */
#include "internal/cli/cmd_uninstall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/testsupport.hpp"

namespace tn::cli {
namespace {

using testing::PathExists;
using testing::TempDir;
using testing::WriteFile;

TEST(UninstallCmd, RemovesOnlyTheProgramsOwnNames) {
  TempDir t;
  WriteFile(t / "bin/tandrel-0.8.2", "exe");
  ASSERT_EQ(symlink("tandrel-0.8.2", (t / "bin/tn").c_str()), 0);
  ASSERT_EQ(symlink("tandrel-0.8.2", (t / "bin/tandrel").c_str()), 0);
  ASSERT_EQ(symlink((t / "bin/tandrel-0.8.2").c_str(), (t / "elsewhere").c_str()), 0);
  // Started through a link of another name: the links beside the real file go,
  // the file itself and the link it was started by stay.
  auto r = removeSelfBinary(t / "elsewhere", "native");
  EXPECT_EQ(r.removed, (std::vector<std::string>{t / "bin/tn", t / "bin/tandrel"}));
  EXPECT_EQ(r.hint, "");
  EXPECT_TRUE(PathExists(t / "bin/tandrel-0.8.2"));
  EXPECT_TRUE(PathExists(t / "elsewhere"));

  // When started by its real name, both the file and its tn link are removed, leaving the folder
  // empty; the path as given equals the resolved one and appears only once.
  WriteFile(t / "b2/tandrel", "exe");
  ASSERT_EQ(symlink("tandrel", (t / "b2/tn").c_str()), 0);
  r = removeSelfBinary(t / "b2/tandrel", "native");
  EXPECT_EQ(r.removed, (std::vector<std::string>{t / "b2/tandrel", t / "b2/tn"}));
  EXPECT_TRUE(testing::ListDir(t / "b2").empty());

  r = removeSelfBinary(t / "nm/tandrel", "npm");
  EXPECT_TRUE(r.removed.empty());
  EXPECT_EQ(r.hint, "npm 安装：请运行 `npm uninstall -g @tandrel/cli` 移除二进制");
  r = removeSelfBinary("", "native");
  EXPECT_TRUE(r.removed.empty());
  EXPECT_EQ(r.hint, "无法定位可执行文件，请手动删除二进制");
}

TEST(UninstallCmd, DataRootRefusals) {
  TempDir t;
  const std::string home = t / "home";
  WriteFile(home + "/Documents/a.txt", "a");
  WriteFile(home + "/.tandrel/profiles/default/config.json", "{}");
  WriteFile(t / "creds-only/credentials.json", "{}");
  WriteFile(t / "profiles-only/profiles/work/config.json", "{}");
  WriteFile(t / "docs/report.txt", "r");
  WriteFile(t / "file", "f");
  // to-home and to-root are links whose targets must trigger the home and root refusals.
  ASSERT_EQ(symlink(home.c_str(), (t / "to-home").c_str()), 0);
  ASSERT_EQ(symlink("/", (t / "to-root").c_str()), 0);
  // "a/l/.." is home itself to the kernel, though its text names t/a.
  ASSERT_EQ(mkdir((t / "a").c_str(), 0700), 0);
  WriteFile(t / "a/profiles/default/config.json", "{}");
  WriteFile(home + "/sub/x.txt", "x");
  ASSERT_EQ(symlink((home + "/sub").c_str(), (t / "a/l").c_str()), 0);
  // to-data points at a real data root and passes; loop links to itself and cannot be resolved.
  ASSERT_EQ(symlink((home + "/.tandrel").c_str(), (t / "to-data").c_str()), 0);
  ASSERT_EQ(symlink("loop", (t / "loop").c_str()), 0);
  const std::string relative = "不是绝对路径", top = "是根目录",
                    homeish = "是用户主目录或其上级目录",
                    foreign = "其中既没有 profiles 目录也没有 credentials.json",
                    unresolved = "路径无法解析";
  struct Case {
    std::string root, want;
  };
  // "~/.tandrel" is relative because the tilde is not expanded, and "//" and "/tmp/.." resolve to
  // "/". t.path() is refused because it contains home. t/missing passes because nothing is there,
  // while "missing/../a" cannot be resolved through its missing part. "a/l/../sub" resolves to
  // home/sub, which holds no data markers.
  const Case cases[] = {
      {"", relative},
      {".", relative},
      {"rel/.tandrel", relative},
      {"~/.tandrel", relative},
      {"/", top},
      {"//", top},
      {"/tmp/..", top},
      {t / "to-root", top},
      {home, homeish},
      {home + "/", homeish},
      {home + "/Documents/..", homeish},
      {t.path(), homeish},
      {t / "to-home", homeish},
      {t / "docs", foreign},
      {t / "file", foreign},
      {home + "/Documents", foreign},
      {home + "/.tandrel", ""},
      {t / "creds-only", ""},
      {t / "profiles-only", ""},
      {t / "missing", ""},
      {t / "a/l/..", homeish},
      {t / "a/l/../sub", foreign},
      {t / "a", ""},
      {t / "to-data", ""},
      {t / "loop", unresolved},
      {t / "missing/../a", unresolved},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkDataRoot(c.root, {home, "relative-home"}).refusal, c.want) << "root " << c.root;
  // Every home counts, not only the first.
  EXPECT_EQ(checkDataRoot(t / "docs", {"/nowhere", t / "docs/inner"}).refusal, homeish);
  // What passes is named by its resolved folder, the one that is removed.
  char* real = realpath(t.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string real_t = real;
  free(real);
  EXPECT_EQ(checkDataRoot(t / "to-data", {home}).folder, real_t + "/home/.tandrel");
  EXPECT_EQ(checkDataRoot(t / "a/l/../.tandrel", {}).folder, real_t + "/home/.tandrel");
  EXPECT_EQ(checkDataRoot(t / "missing", {home}).folder, real_t + "/missing");
}

}  // namespace
}  // namespace tn::cli
