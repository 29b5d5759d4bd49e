// update self against a fake npm registry on loopback.

#include <gtest/gtest.h>

#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

class UpdateE2E : public ::testing::Test {
 protected:
  // Runs `update self` with any extra arguments, pointing TANDREL_NPM_REGISTRY at the loopback
  // server with a trailing slash.
  RunResult check(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"update", "self"};
    args.insert(args.end(), extra.begin(), extra.end());
    return h.Run(
        args, {{"TANDREL_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(reg.port()) + "/"}});
  }
  Home h;
  // Serves whatever status and body were last set with answer() and records the last request head
  // for inspection.
  RecordingServer reg;
};

TEST_F(UpdateE2E, NewerSameAndBeta) {
  reg.answer(
      200,
      R"({"name":"@tandrel/cli","dist-tags":{"latest":"0.9.0","beta":"0.8.3-beta.1"},"versions":{}})");
  // The binary reports 0.8.2 and the registry's latest is 0.9.0, so an update is available and a
  // curl | sh install command is built.
  auto r = check();
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(v.Find("package")->AsString(), "@tandrel/cli");
  EXPECT_EQ(v.Find("channel")->AsString(), "latest");
  EXPECT_EQ(v.Find("dist")->AsString(), "native");
  EXPECT_EQ(v.Find("current")->AsString(), "0.8.2");
  EXPECT_EQ(v.Find("latest")->AsString(), "0.9.0");
  EXPECT_TRUE(v.Find("updateAvailable")->AsBool());
  std::string cmd = v.Find("command")->AsString();
  EXPECT_EQ(cmd.rfind("curl -fsSL https://", 0), 0u) << cmd;
  // 27 is the length of " | sh -s -- --version 0.9.0".
  EXPECT_EQ(cmd.substr(cmd.size() - 27), " | sh -s -- --version 0.9.0") << cmd;
  std::string head = reg.last();
  // The scoped name's '/' is sent as %2F, and the request asks for the abbreviated install
  // metadata format.
  EXPECT_EQ(head.rfind("GET /@tandrel%2Fcli HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Accept: application/vnd.npm.install-v1+json\r\n"), std::string::npos)
      << head;

  r = check({"--beta", "--json", "--format", "pretty"});
  ASSERT_EQ(r.code, 0) << r.out;
  // Even with --format pretty, --json yields one compact line: the only newline is the final one.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  v = r.Json();
  EXPECT_EQ(v.Find("channel")->AsString(), "beta");
  EXPECT_EQ(v.Find("latest")->AsString(), "0.8.3-beta.1");
  EXPECT_TRUE(v.Find("updateAvailable")->AsBool());

  // 0.8.2-rc.1 is a prerelease of 0.8.2 and ranks below it, so no update is offered and command is
  // null. "v1.0.0", with its leading v, is also not offered.
  reg.answer(200, R"({"dist-tags":{"latest":"0.8.2-rc.1"}})");
  v = check().Json();
  EXPECT_FALSE(v.Find("updateAvailable")->AsBool());
  EXPECT_TRUE(v.Find("command")->IsNull());
  reg.answer(200, R"({"dist-tags":{"latest":"v1.0.0"}})");
  EXPECT_FALSE(check().Json().Find("updateAvailable")->AsBool());
}

TEST_F(UpdateE2E, ARegistryVersionNeverBecomesShellCode) {
  // A version holding shell metacharacters is single-quoted in the command, so it stays one
  // argument.
  reg.answer(200, R"({"dist-tags":{"latest":"9.0.0;touch pwned"}})");
  std::string cmd = check().Json().Find("command")->AsString();
  EXPECT_EQ(cmd.substr(cmd.find("--version")), "--version '9.0.0;touch pwned'");
}

TEST_F(UpdateE2E, RegistryFailures) {
  struct Case {
    int status;
    const char* body;
    std::vector<std::string> args;
    const char* out;
  };
  // Each failure, whether a non-2xx status, non-JSON, a non-string tag, a missing beta tag or an
  // empty latest tag, exits 1 with one exact compact JSON line.
  const Case cases[] = {
      {404,
       R"({"error":"Not found"})",
       {},
       R"({"error":{"code":"TANDREL_NETWORK_ERROR","message":"npm registry 返回 404"},"ok":false})"},
      {200,
       "<html>",
       {},
       R"({"error":{"code":"TANDREL_NETWORK_ERROR","message":"解析 npm registry 响应失败"},"ok":false})"},
      {200,
       R"({"dist-tags":{"latest":1}})",
       {},
       R"({"error":{"code":"TANDREL_NETWORK_ERROR","message":"解析 npm registry 响应失败"},"ok":false})"},
      {200,
       R"({"dist-tags":{"latest":"0.9.0"}})",
       {"--beta"},
       R"({"error":{"code":"TANDREL_NOT_FOUND","message":"npm dist-tag `beta` 不存在"},"ok":false})"},
      {200,
       R"({"dist-tags":{"latest":""}})",
       {},
       R"({"error":{"code":"TANDREL_NOT_FOUND","message":"npm dist-tag `latest` 不存在"},"ok":false})"},
  };
  for (const auto& c : cases) {
    reg.answer(c.status, c.body);
    auto r = check(c.args);
    EXPECT_EQ(r.code, 1) << c.body;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.body;
  }
}

TEST_F(UpdateE2E, UnreachableRegistry) {
  int port;
  {
    PortHolder free_port;
    port = free_port.port();
  }
  auto r = h.Run({"update", "self"},
                 {{"TANDREL_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(r.code, 1);
  Value err = *r.Json().Find("error");
  EXPECT_EQ(err.Find("code")->AsString(), "TANDREL_NETWORK_ERROR");
  EXPECT_EQ(err.Find("message")->AsString().rfind("查询 npm registry 失败：", 0), 0u) << r.out;

  // A file: URL is refused while the request is being built, before any connection.
  r = h.Run({"update", "self"}, {{"TANDREL_NPM_REGISTRY", "file:///etc"}});
  EXPECT_EQ(r.out,
            R"({"error":{"code":"TANDREL_NETWORK_ERROR","message":"构造 npm 请求失败"},"ok":false})"
            "\n");
}

}  // namespace
}  // namespace tn::testing
