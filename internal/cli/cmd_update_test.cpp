/*
 * Checks version splitting and comparison, the upgrade command for each distribution along with
 * shell quoting of registry versions, and how the registry address is read from the environment.
 */
#include "internal/cli/cmd_update.hpp"

#include <gtest/gtest.h>

#include "test/support/testsupport.hpp"

namespace tn::cli {
namespace {

TEST(UpdateCmd, SemverPartsAndComparison) {
  struct Parts {
    const char* v;
    long long major, minor, patch;
  };
  // Non-digit parts become 0: "v1.0.0" has major "v1", "1.2.3+build" has patch "3+build", and a
  // 20-digit major overflows to 0.
  const Parts parts[] = {
      {"0.8.2", 0, 8, 2},       {"0.8.2-rc.1", 0, 8, 2},  {"1", 1, 0, 0},
      {"1.2", 1, 2, 0},         {"v1.0.0", 0, 0, 0},      {"1.2.3.4", 1, 2, 0},
      {"1.2.3+build", 1, 2, 0}, {"10.20.30", 10, 20, 30}, {"", 0, 0, 0},
      {"1.x.3", 1, 0, 3},       {"-1.2.3", 0, 0, 0},      {"99999999999999999999.1.1", 0, 1, 1},
  };
  for (const auto& p : parts) {
    semver s = semverParts(p.v);
    EXPECT_EQ(s.major, p.major) << p.v;
    EXPECT_EQ(s.minor, p.minor) << p.v;
    EXPECT_EQ(s.patch, p.patch) << p.v;
  }
  struct Cmp {
    const char* a;
    const char* b;
    int want;
  };
  // Only the numbers count, so the rc suffix compares equal and "v1.0.0" is older than 0.8.2.
  const Cmp cmps[] = {
      {"0.8.2", "0.8.2", 0},   {"0.8.3-beta.1", "0.8.2", 1}, {"0.8.2-rc.1", "0.8.2", 0},
      {"v1.0.0", "0.8.2", -1}, {"0.10.0", "0.9.9", 1},       {"1.0.0", "0.99.99", 1},
      {"0.8.1", "0.8.2", -1},  {"0.8.10", "0.8.9", 1},
  };
  for (const auto& c : cmps) EXPECT_EQ(compareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateCmd, UpgradeCommandPerDistribution) {
  std::string native = upgradeCommandFor("native", "beta", "0.9.0");
  EXPECT_EQ(native.rfind("curl -fsSL https://", 0), 0u) << native;
  EXPECT_NE(native.find(" | sh -s -- --version 0.9.0"), std::string::npos) << native;
  // The version is the command's last word, with nothing appended after it.
  EXPECT_EQ(native.substr(native.size() - 15), "--version 0.9.0");
  EXPECT_EQ(upgradeCommandFor("npm", "beta", "0.9.0"), "npm i -g @tandrel/cli@beta");
  EXPECT_EQ(upgradeCommandFor("npm", "latest", "0.9.0"), "npm update -g @tandrel/cli");

  // A version from the registry is one shell word, whatever it holds.
  struct Case {
    const char* in;
    const char* want;
  };
  const Case words[] = {
      {"0.9.0-beta.1+sha.5", "0.9.0-beta.1+sha.5"},
      {"1.0.0; rm -rf ~", "'1.0.0; rm -rf ~'"},
      {"$(id)", "'$(id)'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
  };
  for (const auto& w : words) EXPECT_EQ(shellWord(w.in), w.want) << w.in;
  EXPECT_NE(upgradeCommandFor("native", "latest", "1`id`").find("--version '1`id`'"),
            std::string::npos);
}

TEST(UpdateCmd, RegistryAddressFromTheEnvironment) {
  {
    // The value is trimmed but keeps its trailing slash, which updateSelf strips later.
    testing::ScopedEnv env({{"TANDREL_NPM_REGISTRY", std::string(" http://127.0.0.1:9/ ")}});
    EXPECT_EQ(npmRegistryURL(), "http://127.0.0.1:9/");
  }
  // With the variable unset, the build's default address is used, and the test expects it to be
  // https.
  testing::ScopedEnv env(testing::ScopedEnv::Vars{{"TANDREL_NPM_REGISTRY", std::nullopt}});
  EXPECT_EQ(npmRegistryURL().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace tn::cli
