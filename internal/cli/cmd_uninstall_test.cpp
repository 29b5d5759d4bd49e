#include "internal/cli/cmd_uninstall.hpp"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace tn::cli
