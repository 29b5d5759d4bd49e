// The light routes on a server record built in memory, sending to a fake
// cloud.

#include <gtest/gtest.h>

#include "internal/daemon/server.hpp"
#include "internal/envhost/envhost_testing.hpp"
#include "test/support/fake_cloud.hpp"

namespace tn::daemon {
namespace {

using testing::ReadFile;
using testing::WriteFile;
using value::Value;

// Builds a server record in memory and routes its cloud host and CA file to a fake cloud.
// TANDREL_HOME points at a temp dir, and the server has one default API key. No socket is opened.
class LightRoutes : public ::testing::Test {
 protected:
  LightRoutes() {
    auto vars = envhost::testing::hostVars({{"RUZIRURI_HOST_PRODUCTION", cloud_.host()}});
    vars["SSL_CERT_FILE"] = cloud_.caFile();
    vars["TANDREL_HOME"] = dir_.path();
    // env_ is made in the constructor body, after dir_ and cloud_ exist. Members are destroyed in
    // reverse order, so it is restored before those two are torn down.
    env_ = std::make_unique<testing::ScopedEnv>(vars);
    s_ = std::make_shared<server>();
    s_->ctx.Profile = "default";
    s_->ctx.Paths = paths::ForRoot(dir_.path(), "default");
    s_->logger = NewLogger(dir_ / "daemon.log", "debug", false);
    s_->ingressMode = "standalone";
    s_->bind = "127.0.0.1";
    s_->port = 18365;
    auto set = std::make_shared<creds::CredentialSet>();
    set->Mode = "file-multi";
    // The single credential entry, labelled work and marked default, is the key later seen on
    // cloud requests.
    set->Entries = {{"work", "tnk-work-0123456789", true, "file", ""}};
    s_->credentialSet = set;
    // The same key is also written to credentials.json under the temp home.
    WriteFile(dir_ / "credentials.json",
              R"({"apiKeys":[{"label":"work","key":"tnk-work-0123456789","default":true}]})");
  }

  struct Answer {
    int status;
    std::string body;
    // Parse's result is ignored, so a body that is not JSON yields whatever Parse left in v.
    Value json() const {
      Value v;
      value::Parse(body, &v);
      return v;
    }
  };

  // Calls ServeHTTP directly and synchronously. path and rawPath carry the same text and no query
  // is set, so routes see exactly the given path.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& bearer = "") {
    http::Request r;
    r.method = method;
    r.rawPath = path;
    r.path = path;
    r.body = body;
    r.headers.push_back({"Host", "127.0.0.1:18365"});
    if (!bearer.empty()) r.headers.push_back({"Authorization", "Bearer " + bearer});
    http::Response w;
    s_->ServeHTTP(r, w);
    return {w.status, w.body};
  }

  // The fake cloud's handler reads this at request time, so a test can change the cloud's answer
  // between calls. It is declared before cloud_, so it exists before the handler can run.
  testing::CloudResponse cloudAnswer_{200, R"({"code":"000000","msg":"ok"})"};
  testing::FakeCloud cloud_{[this](const testing::CloudRequest&) { return cloudAnswer_; }};
  testing::TempDir dir_;
  std::unique_ptr<testing::ScopedEnv> env_;
  std::shared_ptr<server> s_;
};

TEST_F(LightRoutes, SendRefusals) {
  struct Case {
    const char* body;
    int status;
    const char* want;
  };
  // None of these bodies gets past validation, so the fake cloud must see no request.
  const Case cases[] = {
      {"", 400, R"({"error":{"code":"INVALID_PARAMS","message":"需要 segments / preset / rule 之一"},"ok":false})"},
      {"[1]", 400, R"({"error":{"code":"INVALID_PARAMS","message":"请求体不是合法 JSON"},"ok":false})"},
      {R"({"segments":[],"preset":"red-steady"})", 400,
       R"({"error":{"code":"VALIDATION_FAILED","message":"segments: 不能为空"},"ok":false})"},
      {R"({"segments":null,"preset":"nope"})", 404,
       R"({"error":{"code":"TANDREL_NOT_FOUND","message":"未知预设：nope"},"ok":false})"},
      {R"({"rule":"ghost"})", 404,
       R"({"error":{"code":"TANDREL_NOT_FOUND","message":"灯效规则不存在：ghost"},"ok":false})"},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", "/light/send", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, std::string(c.want) + "\n") << c.body;
  }
  EXPECT_TRUE(cloud_.Requests().empty());
  // /light/send answers only POST.
  EXPECT_EQ(call("GET", "/light/send").status, 404);
}

TEST_F(LightRoutes, SendReachesTheCloudWithTheDefaultKey) {
  Answer a = call("POST", "/light/send", R"({"preset":"red-strobe-3","reason":"老板来信"})");
  ASSERT_EQ(a.status, 200) << a.body;
  Value v = a.json();
  // The id differs on each send, so it is read from the reply and spliced into the expected body.
  std::string id = v.Find("bizUniqueId")->AsString();
  EXPECT_EQ(a.body, R"({"ok":true,"bizUniqueId":")" + id +
                        R"(","response":{"code":"000000","msg":"ok"}})" + "\n");
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The default key is sent as x-api-key-id, and reason becomes the cloud request's title.
  EXPECT_EQ(*reqs[0].Header("x-api-key-id"), "tnk-work-0123456789");
  EXPECT_EQ(reqs[0].Json().Find("title")->AsString(), "老板来信");
  std::string log = ReadFile(dir_ / "daemon.log");
  EXPECT_NE(log.find("Light sender: apiUrl=https://" + cloud_.host()), std::string::npos) << log;
  // The log masks the key to its prefix and last four characters: tnk-work-0123456789 appears as
  // tnk-***6789.
  EXPECT_NE(log.find("apiKey=tnk-***6789"), std::string::npos) << log;
  EXPECT_EQ(log.find("tnk-work-0123456789"), std::string::npos) << log;

  cloudAnswer_ = {401, "invalid plugin api key"};
  a = call("POST", "/light/send", R"({"preset":"red-steady"})");
  // A cloud failure still gives HTTP 200. ok false and status 401 in the body carry the failure.
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.json().Find("ok")->AsBool());
  EXPECT_EQ(a.json().Find("status")->AsInt(), 401);
  // log was read before the second send, so it holds the first send's OK line.
  EXPECT_NE(log.find("Light sender: OK bizUniqueId=" + id), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "daemon.log").find("Light sender: FAILED 401"), std::string::npos);
}

TEST_F(LightRoutes, RuleMethods) {
  Answer a = call("GET", "/gateway/lightrules.list");
  // Gateway methods answer only POST, so a GET falls through to the unknown-path 404.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body,
            R"({"error":{"code":"TANDREL_NOT_FOUND","message":"未知路径：/gateway/lightrules.list"},"ok":false})"
            "\n");
  a = call("POST", "/gateway/lightrules.rename", "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.json().Find("error")->Find("message")->AsString(),
            "未知路径：/gateway/lightrules.rename");
  a = call("POST", "/gateway/lightrules.create", R"({"description":"d"})");
  // Parameter errors from a known gateway method come back with HTTP 200 and an error body. A body
  // that is not JSON gets 400 instead.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"error":{"code":"INVALID_PARAMS","message":"name is required"},"ok":false})" "\n");
  a = call("POST", "/gateway/lightrules.create", "nope");
  EXPECT_EQ(a.status, 400);

  const char* seg = R"([{"mode":"steady","duration_s":1,"brightness":9,"color":{"r":1,"g":1,"b":1}}])";
  a = call("POST", "/gateway/lightrules.create",
           std::string(R"({"name":"boss","description":"老板","repeat_times":2,"segments":)") + seg + "}");
  // With repeat_times set, this create fails with INTERNAL_ERROR; the same create without it
  // succeeds below.
  EXPECT_EQ(a.json().Find("error")->Find("code")->AsString(), "INTERNAL_ERROR");
  a = call("POST", "/gateway/lightrules.create",
           std::string(R"({"name":"boss","description":"老板","segments":)") + seg + "}");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.json().Find("ok")->AsBool());
  EXPECT_EQ(a.json().Find("data")->Find("name")->AsString(), "boss");
  a = call("POST", "/gateway/lightrules.list");
  // The listed rule's id equals the name it was created with.
  EXPECT_EQ(a.json().Find("data")->Find("rules")->items()[0].Find("id")->AsString(), "boss");

  // A local rule is sent as stored.
  a = call("POST", "/light/send", R"({"rule":"boss"})");
  EXPECT_TRUE(a.json().Find("ok")->AsBool()) << a.body;
  // The stored brightness of 9 reaches the cloud request unchanged.
  EXPECT_EQ(cloud_.Requests().back().Json().Find("segments")->items()[0].Find("brightness")->AsInt(), 9);

  // A ruleId with a .json suffix still names the rule boss.
  a = call("POST", "/gateway/lightrules.delete", R"({"ruleId":"boss.json"})");
  EXPECT_EQ(a.body,
            R"({"data":{"deleted":true,"id":"boss","name":"boss","ok":true},"ok":true})" "\n");
  std::string log = ReadFile(dir_ / "daemon.log");
  EXPECT_NE(log.find("Light rule created: boss"), std::string::npos);
  EXPECT_NE(log.find("Light rule deleted: boss"), std::string::npos);
}

TEST_F(LightRoutes, OpenToTheTokenNotToAnAccountKey) {
  s_->token = "gw-token";
  // The account key is refused as a bearer on both routes, while the gateway token is accepted.
  // The 400 for an empty send body shows that request got past auth.
  EXPECT_EQ(call("POST", "/light/send", "{}", "tnk-work-0123456789").status, 401);
  EXPECT_EQ(call("POST", "/gateway/lightrules.list", "{}", "tnk-work-0123456789").status, 401);
  EXPECT_EQ(call("POST", "/light/send", "{}", "gw-token").status, 400);
  EXPECT_EQ(call("POST", "/gateway/lightrules.list", "{}", "gw-token").status, 200);
}

TEST_F(LightRoutes, StatusShowsTheLightEndpoints) {
  Value cloud = s_->cloudStatusPayload();
  // Both URLs are built from the fake cloud's host.
  EXPECT_EQ(cloud.Find("lightApiUrl")->AsString(),
            "https://" + cloud_.host() + "/api/plugin/notification-intelligence/light-effects/send");
  EXPECT_EQ(cloud.Find("lightRuleApi")->AsString(),
            "https://" + cloud_.host() + "/api/plugin/notification-intelligence/light-rules");
}

}  // namespace
}  // namespace tn::daemon
