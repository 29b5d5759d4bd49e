/*
 * Tests profile resolution order (flag, then TANDREL_PROFILE, then the active-profile file, then
 * "default") under a temporary TANDREL_HOME. Also tests that Build refuses unsafe profile names
 * and unknown formats, and passes valid settings through to the Context.
 */
#include "internal/clictx/clictx.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "test/support/testsupport.hpp"

namespace tn::clictx {
namespace {

TEST(ClictxTest, ProfileResolutionOrder) {
  testing::TempDir t;
  // Pointing TANDREL_HOME at the temporary directory makes the active-profile file and the
  // profiles folder come from there.
  setenv("TANDREL_HOME", t.path().c_str(), 1);
  unsetenv("TANDREL_PROFILE");
  EXPECT_EQ(ResolveActiveProfile(""), "default");
  EXPECT_EQ(ResolveActiveProfile(" work "), "work");
  testing::WriteFile(t / "active-profile", "home\n");
  // The file names "home", but profiles/home does not exist yet, so resolution falls back to
  // "default".
  EXPECT_EQ(ResolveActiveProfile(""), "default");  // folder missing
  mkdir((t / "profiles").c_str(), 0700);
  mkdir((t / "profiles/home").c_str(), 0700);
  EXPECT_EQ(ResolveActiveProfile(""), "home");
  setenv("TANDREL_PROFILE", "  envp ", 1);
  EXPECT_EQ(ResolveActiveProfile(""), "envp");
  EXPECT_EQ(ResolveActiveProfile("flag"), "flag");
  // A TANDREL_PROFILE that is set but empty is skipped, so the active-profile file wins again.
  setenv("TANDREL_PROFILE", "", 1);
  EXPECT_EQ(ResolveActiveProfile(""), "home");
  // The environment is process-wide, so both variables are cleared to keep later tests unaffected.
  unsetenv("TANDREL_PROFILE");
  unsetenv("TANDREL_HOME");
}

TEST(ClictxTest, BuildRefusesUnsafeProfilesAndBadFormats) {
  unsetenv("TANDREL_PROFILE");
  // Each rejected name must appear in the error message.
  for (const char* bad : {"../other", "a/b", "a:b", ".."}) {
    auto r = Build(bad, "json", false, true);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT");
    EXPECT_NE(r.error().Message().find(bad), std::string::npos);
  }
  auto r = Build("p", "xml", false, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "不支持的输出格式：xml");
  auto ok = Build("p", "table", true, false);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Profile, "p");
  EXPECT_EQ(ok->Format, "table");
  EXPECT_TRUE(ok->Quiet);
  EXPECT_FALSE(ok->Color);
  // Paths is derived from the resolved profile name.
  EXPECT_EQ(ok->Paths.Profile, "p");
}

}  // namespace
}  // namespace tn::clictx
