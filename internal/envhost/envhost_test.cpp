/*
 * Tests host normalisation, the choice of name and host, and the built-in hosts. Each block runs
 * inside an EnvCase scope, which clears every host variable and sets only the ones given.
 */
#include "internal/envhost/envhost.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "internal/envhost/envhost_testing.hpp"
#include "test/support/testsupport.hpp"

namespace tn::envhost {
namespace {

using envhost::testing::EnvCase;
using envhost::testing::EnvVars;

// Only a leading lower-case scheme and trailing slashes are removed; the port, inner path, query
// and inner slashes stay.
TEST(Envhost, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  example.org  ", "example.org"},
      {"https://example.org:8443/base/?q=1/", "example.org:8443/base/?q=1"},
      {"http://example.org//", "example.org"},
      {"wss://relay.example.org/ws", "relay.example.org/ws"},
      {"ws://h", "h"},
      {"HTTPS://example.org", "HTTPS://example.org"},  // lower-case schemes only
      {"https://https://h", "https://h"},              // one scheme only
      {"ftp://h/", "ftp://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
}

TEST(Envhost, NameExplicitAndHost) {
  {
    EnvCase e(EnvVars{});
    EXPECT_EQ(Name(), "production");
    EXPECT_FALSE(Explicit());
    EXPECT_EQ(Host(), DefaultHost("production"));
  }
  {
    // The wrong case makes the name unknown, so the fallback is production and the choice is not
    // explicit.
    EnvCase e(EnvVars{{kEnvVar, "Test"}});
    EXPECT_EQ(Name(), "production");
    EXPECT_FALSE(Explicit());
  }
  {
    EnvCase e(EnvVars{{kEnvVar, " test "}});
    EXPECT_EQ(Name(), "test");
    EXPECT_TRUE(Explicit());
    EXPECT_EQ(Host(), DefaultHost("test"));
  }
  {
    // An override alone, with no name set, makes the choice explicit and replaces the production
    // host.
    EnvCase e(EnvVars{{"RUZIRURI_HOST_PRODUCTION", "https://cloud.local:9000/"}});
    EXPECT_EQ(Name(), "production");
    EXPECT_TRUE(Explicit());
    EXPECT_EQ(Host(), "cloud.local:9000");
  }
  {
    // The override of another environment does not count.
    EnvCase e(EnvVars{{kEnvVar, "development"}, {"RUZIRURI_HOST_TEST", "t.local"}});
    // Only the current environment's variable is read, so the test override is ignored under
    // development.
    EXPECT_EQ(hostOverride(), "");
    EXPECT_EQ(Host(), DefaultHost("development"));
  }
  {
    EnvCase e(EnvVars{{kEnvVar, "development"}, {"RUZIRURI_HOST_DEVELOPMENT", " ws://d.local/ "}});
    EXPECT_EQ(Host(), "d.local");
  }
}

TEST(Envhost, DefaultHostsAreBuiltIn) {
  EnvCase e(EnvVars{});
  for (const char* env : {"development", "test", "production"}) {
    std::string h = DefaultHost(env);
    // A built-in host must not be empty, since IsDefaultHost rejects empty text.
    ASSERT_FALSE(h.empty());
    EXPECT_TRUE(IsDefaultHost(h));
    EXPECT_TRUE(IsDefaultHost("wss://" + h + "/"));
  }
  EXPECT_EQ(DefaultHost("staging"), "");
  EXPECT_FALSE(IsDefaultHost(""));
  EXPECT_FALSE(IsDefaultHost("other.example"));
  // Appending a port changes the normalised text, so it no longer equals any built-in host.
  EXPECT_FALSE(IsDefaultHost(DefaultHost("production") + ":443"));
}

}  // namespace
}  // namespace tn::envhost
