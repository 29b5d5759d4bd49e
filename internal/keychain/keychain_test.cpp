/*
 * Tests the keychain wrapper with PATH pointed at directories the test controls: an empty one
 * where the tool is missing, and a fake security program that records its argument list and
 * standard input and keeps the items it is given.
 */
#include "internal/keychain/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/support/testsupport.hpp"

namespace tn::keychain {
namespace {

using tn::testing::FakeSecurity;
using tn::testing::ScopedEnv;
using tn::testing::TempDir;

TEST(Keychain, MissingToolIsUnavailable) {
  TempDir empty;
  ScopedEnv env({{"PATH", empty.path()}});
  EXPECT_FALSE(Available());
  EXPECT_FALSE(hasCommand("security"));
  Item item = Get("tandrel", "api-key");
  EXPECT_FALSE(item.available);
  EXPECT_EQ(item.value, "");
  EXPECT_FALSE(Set("tandrel", "api-key", "secret"));
}

TEST(Keychain, FindCommandSearchesPath) {
  TempDir dir;
  // The non-executable file earlier on PATH is skipped, and the search goes on to the next
  // directory.
  tn::testing::WriteFile(dir / "a/tool", "");  // not executable
  tn::testing::WriteFile(dir / "b/tool", "#!/bin/sh\n");
  chmod((dir / "b/tool").c_str(), 0755);
  ScopedEnv env({{"PATH", dir / "a" + ":" + dir / "b"}});
  EXPECT_EQ(findCommand("tool"), dir / "b/tool");
  EXPECT_EQ(findCommand("missing"), "");
  EXPECT_EQ(findCommand(""), "");
}

TEST(Keychain, SetFeedsTheSecretThroughStdinOnly) {
  TempDir dir;
  FakeSecurity fake(dir.path());
  ScopedEnv env({{"PATH", fake.bin()}});
  ASSERT_TRUE(Available());

  EXPECT_TRUE(Set("tandrel", "api-key", "tnk-s3cret"));
  EXPECT_EQ(fake.Item("tandrel", "api-key"), "tnk-s3cret");
  // The secret appears only on standard input, twice for the prompt and its confirmation, and
  // never in the argument list.
  EXPECT_EQ(fake.Log(),
            "argv: [add-generic-password] [-U] [-s] [tandrel] [-a] [api-key] [-w]\n"
            "stdin: [tnk-s3cret] [tnk-s3cret]\n");

  Item item = Get("tandrel", "api-key");
  EXPECT_TRUE(item.available);
  EXPECT_EQ(item.value, "tnk-s3cret");  // trailing line feeds removed
  EXPECT_NE(fake.Log().find("argv: [find-generic-password] [-s] [tandrel] [-a] [api-key] [-w]\n"),
            std::string::npos);

  // A missing item is an empty value of an available keychain.
  item = Get("svc", "nobody");
  EXPECT_TRUE(item.available);
  EXPECT_EQ(item.value, "");

  // A secret with a line break is refused before the tool runs; after FailWrites a failing tool
  // makes Set false and leaves the stored value as it was.
  EXPECT_FALSE(Set("tandrel", "api-key", "two\nlines"));
  fake.FailWrites();
  EXPECT_FALSE(Set("tandrel", "api-key", "other"));
  EXPECT_EQ(fake.Item("tandrel", "api-key"), "tnk-s3cret");
}

}  // namespace
}  // namespace tn::keychain
