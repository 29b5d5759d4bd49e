/*
 * Checks that Dist follows the node_modules marker anywhere in the path and that the executable
 * path and version constant are available.
 */
#include "internal/version/version.hpp"

#include <gtest/gtest.h>

namespace tn::version {
namespace {

TEST(VersionTest, DistFollowsTheExecutablePath) {
  EXPECT_EQ(DistForPath("/usr/lib/node_modules/tandrel/bin/tandrel"), "npm");
  EXPECT_EQ(DistForPath("/a/node_modules/b"), "npm");
  EXPECT_EQ(DistForPath("/usr/local/bin/tandrel"), "native");
  EXPECT_EQ(DistForPath(""), "native");
  EXPECT_FALSE(ExecutablePath().empty());
  EXPECT_STREQ(kVersion, "0.8.2");
}

}  // namespace
}  // namespace tn::version
