/*
 * Tests the URL escaping helpers, parseJSONArg and parseHeaderArg, and checks where the
 * daemon-service groups sit in the root command tree and which subcommands they hold.
 */
#include "internal/cli/cmd_daemon_services.hpp"

#include <gtest/gtest.h>

#include "internal/cli/root.hpp"

namespace tn::cli {
namespace {

TEST(DaemonServices, Escapes) {
  // Each row gives an input, its expected query form and its expected path form. The "x%41+" row
  // shows that an existing percent sign is escaped again rather than read as an escape, and that
  // "+" survives only in path mode. The "中" row shows each of its three UTF-8 bytes encoded.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a b/c", "a+b%2Fc", "a%20b%2Fc"},
      {"x%41+", "x%2541%2B", "x%2541+"},
      {"中", "%E4%B8%AD", "%E4%B8%AD"},
      {"a&b=c?d#e", "a%26b%3Dc%3Fd%23e", "a&b=c%3Fd%23e"},
      {"-_.~", "-_.~", "-_.~"},
  };
  for (const auto& [in, query, path] : cases) {
    EXPECT_EQ(queryEscape(in), query) << in;
    EXPECT_EQ(pathEscape(in), path) << in;
  }
}

TEST(DaemonServices, ParseJSONArg) {
  auto none = parseJSONArg("", "--x");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto null = parseJSONArg("null", "--x");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());
  // Leading and trailing spaces are accepted, and the result writes back in compact form.
  auto arr = parseJSONArg(" [1, {}] ", "--x");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(value::Write(**arr), "[1,{}]");
  // "1 2" starts with a valid value but is still refused because of the trailing content.
  for (const char* bad : {"{", "hello", "1 2"}) {
    auto r = parseJSONArg(bad, "--match-rules");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT");
    EXPECT_EQ(r.error().Text(), "--match-rules 不是合法 JSON");
  }
}

TEST(DaemonServices, HeaderArguments) {
  // Only the first colon splits and both sides are trimmed, so the inner "a: b" stays whole.
  auto ok = parseHeaderArg("X-Trace:  a: b ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "X-Trace");
  EXPECT_EQ(ok->second, "a: b");
  EXPECT_TRUE(parseHeaderArg("X-Empty:").ok());
  // These cover a missing colon, empty or invalid names, a newline in the value, and reserved
  // names in mixed case.
  for (const char* bad : {"nocolon", ":v", " : v", "Bad Name: v", "X(: v", "X: a\nInjected: 1",
                          "Authorization: Bearer t", "AUTHORIZATION: x", "Host: h",
                          "Content-Length: 3", "Transfer-Encoding: chunked"}) {
    auto r = parseHeaderArg(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Code(), "TANDREL_INVALID_ARGUMENT") << bad;
  }
}

TEST(DaemonServices, PlacesInTheTree) {
  auto root = newRootCmd();
  std::vector<std::string> names;
  for (const auto& c : root->children()) names.push_back(c->Name());
  auto pos = [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  // sync only has to come before monitor, while the groups from monitor to log must be adjacent in
  // exactly this order.
  EXPECT_LT(pos("sync"), pos("monitor"));
  // The light groups sit between monitor and tunnel.
  EXPECT_EQ(pos("monitor") + 1, pos("light"));
  EXPECT_EQ(pos("light") + 1, pos("lightrule"));
  EXPECT_EQ(pos("lightrule") + 1, pos("tunnel"));
  EXPECT_EQ(pos("tunnel") + 1, pos("gateway"));
  EXPECT_EQ(pos("gateway") + 1, pos("api"));
  EXPECT_EQ(pos("api") + 1, pos("log"));
  Command* api = root->FindChild("api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->LookupFlag("header")->type, FlagType::kStringArray);
  std::vector<std::string> monitor;
  for (const auto& c : root->FindChild("monitor")->children()) monitor.push_back(c->Name());
  EXPECT_EQ(monitor, (std::vector<std::string>{"list", "show", "create", "delete", "enable", "disable"}));
  std::vector<std::string> lightrule;
  for (const auto& c : root->FindChild("lightrule")->children()) lightrule.push_back(c->Name());
  EXPECT_EQ(lightrule, (std::vector<std::string>{"list", "show", "create", "update", "delete",
                                                 "enable", "disable", "+on", "+off"}));
  // The +gateway entry under light must exist yet stay hidden.
  Command* gw = root->FindChild("light")->FindChild("+gateway");
  ASSERT_NE(gw, nullptr);
  EXPECT_TRUE(gw->hidden);
}

}  // namespace
}  // namespace tn::cli
