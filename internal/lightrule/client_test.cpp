#include <gtest/gtest.h>

#include <deque>

#include "internal/envhost/envhost_testing.hpp"
#include "internal/lightrule/lightrule.hpp"
#include "test/support/fake_cloud.hpp"

namespace tn::lightrule {
namespace {

using testing::CloudRequest;
using testing::CloudResponse;
using value::Value;

constexpr const char* kBase = "/api/plugin/notification-intelligence/light-rules";

struct Lines : ClientLogger {
  std::vector<std::string> lines;
  void Info(const std::string& l) override { lines.push_back("I " + l); }
  void Warn(const std::string& l) override { lines.push_back("W " + l); }
};

// A cloud that answers with a queue of scripted answers, one per request.
struct RulesCloud : ::testing::Test {
  std::mutex mu;
  std::deque<CloudResponse> script;
  testing::FakeCloud cloud{[this](const CloudRequest&) {
    std::lock_guard<std::mutex> l(mu);
    if (script.empty()) return CloudResponse{500, "unscripted"};
    CloudResponse r = script.front();
    script.pop_front();
    return r;
  }};
  std::unique_ptr<testing::ScopedEnv> env;
  Lines log;
  Client client;

  void SetUp() override {
    auto vars = envhost::testing::hostVars({});
    vars["SSL_CERT_FILE"] = cloud.caFile();
    env = std::make_unique<testing::ScopedEnv>(vars);
    client.APIKey = "  Bearer tnk-abcdefgh  ";
    client.Host = "https://" + cloud.host() + "/";
    client.Logger = &log;
  }
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> l(mu);
    script.push_back({status, std::move(body)});
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : cloud.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(RulesCloud, ListShapesAndDefaults) {
  answer(200, R"({"code":"000000","data":{"rules":[]}})");
  answer(200, R"({"rules":[{"name":"n"},{"id":5,"name":"m","title":" T ","segments":{},"repeat_times":0,"enabled":false,"createdAt":"x","extra":[1]}]})");
  answer(200, R"({"code":7,"rules":[{"name":"k"}]})");
  auto a = client.List();
  ASSERT_TRUE(a.ok()) << a.error().Message;
  EXPECT_EQ(a->size(), 0u);
  auto b = client.List();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(value::Write(*b),
            R"([{"createdAt":"1970-01-01T00:00:00Z","description":"n","enabled":true,"id":"n","name":"n","repeat_times":1,"segments":[],"title":"n","type":"light-rule"},)"
            R"({"createdAt":"x","description":"m","enabled":false,"extra":[1],"id":"m","name":"m","repeat_times":0,"segments":[],"title":"T","type":"light-rule"}])");
  EXPECT_EQ(client.List()->size(), 1u);

  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kBase);
  EXPECT_EQ(*reqs[0].Header("x-api-key-id"), "tnk-abcdefgh");
  EXPECT_EQ(*reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("authorization"), nullptr);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines[0].find("I Light rules API: GET https://" + cloud.host() + kBase +
                              " ok elapsedMs="),
            0u)
      << log.lines[0];
}

TEST_F(RulesCloud, Failures) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
    int api_status;
  };
  const Case cases[] = {
      {200, R"({"code":"E42","msg":" boom "})", "E42", "boom", 0},
      {200, R"({"code":"E42"})", "E42", "remote request failed", 0},
      {200, R"({"data":{"success":false}})", "BUSINESS_FAILED", "remote business request failed", 0},
      {200, R"({"data":{"success":false,"message":"no","msg":"x"}})", "BUSINESS_FAILED", "no", 0},
      {200, R"({"data":[1]})", "INVALID_RESPONSE", "response data is empty", 0},
      {200, "", "INVALID_RESPONSE", "empty or invalid JSON response", 0},
      {200, "null", "INVALID_RESPONSE", "empty or invalid JSON response", 0},
      {200, R"({"rules":[{"name":"a"},{"id":"b"}]})", "INVALID_RESPONSE",
       "light rule item missing id/name", 0},
      {200, R"({"rules":[3]})", "INVALID_RESPONSE", "invalid light rule item", 0},
      {404, "", "404", "HTTP 404", 404},
      {500, " plain failure ", "500", "plain failure", 500},
      {502, R"({"data":{"message":"deep"}})", "502", "deep", 502},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto r = client.List();
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Code, c.code) << c.body;
    EXPECT_EQ(r.error().Message, c.message) << c.body;
    EXPECT_EQ(r.error().Status, c.api_status) << c.body;
  }
}

TEST_F(RulesCloud, RefusedKeyAndJWTHints) {
  answer(401, R"({"msg":"invalid plugin API key"})");
  auto r = client.List();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code, "401");
  EXPECT_EQ(r.error().Message.find("invalid plugin API key。当前环境=production（主机 "), 0u)
      << r.error().Message;
  EXPECT_NE(r.error().Message.find("api-key=Bear***efgh"), std::string::npos) << r.error().Message;
  EXPECT_EQ(log.lines.back(), "W Light rules API: GET https://" + cloud.host() + kBase +
                                  " failed status=401 message=invalid plugin API key");

  answer(401, R"({"message":"JWT is missing"})");
  r = client.List();
  EXPECT_EQ(r.error().Message, "JWT is missing。请求已命中插件侧 API " + std::string(kBase) +
                                   "，插件侧鉴权应只使用 X-Api-Key-Id；当前 401 来自云端 JWT "
                                   "鉴权层，说明该插件前缀没有被网关/服务端放行到 API Key "
                                   "鉴权。请后端检查网关白名单和 Zorerazizoru Vovizivudodi "
                                   "Rivezaz 插件路由：https://" +
                                   cloud.host() + kBase);
  EXPECT_EQ(decorateRemoteErrorMessage("jwt is missing", "https://h/app", "k"),
            "jwt is missing。灯效规则应调用插件侧 API " + std::string(kBase) +
                "，并通过 X-Api-Key-Id 鉴权；当前请求可能命中了 App 端 JWT 接口：https://h/app");
}

TEST_F(RulesCloud, NoKeyNoRequest) {
  client.APIKey = "   ";
  for (auto r : {client.List(), client.Create("x"), client.Delete("x")}) {
    EXPECT_EQ(r.error().Code, "AUTH_REQUIRED");
    EXPECT_EQ(r.error().Message, "API Key 未配置，请先 `tandrel auth set-api-key -`");
  }
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(RulesCloud, Create) {
  answer(200, R"({"data":{"id":"r1","name":"boss","requestId":" q ","warning":"  ","x":1}})");
  auto r = client.Create("  老板发微信时红灯快闪 ");
  ASSERT_TRUE(r.ok()) << r.error().Message;
  EXPECT_EQ(value::Write(*r), R"({"id":"r1","name":"boss","requestId":"q"})");
  EXPECT_EQ(cloud.Requests()[0].body, R"({"ruleText":"老板发微信时红灯快闪"})");
  EXPECT_EQ(cloud.Requests()[0].method, "POST");
  answer(200, R"({"data":{"id":"r1"}})");
  EXPECT_EQ(client.Create("x").error().Message,
            "Notification Intelligence create response missing id/name");
  EXPECT_EQ(client.Create("  ").error().Message, "ruleText is required");
  EXPECT_EQ(cloud.Requests().size(), 2u);
}

TEST_F(RulesCloud, UpdateDirectThenByList) {
  Value fields = Value::Map();
  fields.Set("enabled", false);
  fields.Set("title", Value());
  fields.Set("bogus", 1);
  // An id-like identifier is patched directly.
  answer(200, R"({"data":{"rule":{"id":"r1","name":"boss","title":"Boss"},"requestId":"q"}})");
  auto r = client.Update(" r1.json ", fields);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  EXPECT_EQ(value::Write(*r),
            R"({"id":"r1","name":"boss","requestId":"q","rule":{"createdAt":"1970-01-01T00:00:00Z","description":"boss","enabled":true,"id":"r1","name":"boss","repeat_times":1,"segments":[],"title":"Boss","type":"light-rule"},"title":"Boss","updated":true})");
  EXPECT_EQ(cloud.Requests().back().body, R"({"enabled":false})");
  // A miss falls back to the list and patches the id found there.
  answer(404, R"({"msg":"not here"})");
  answer(200, R"({"rules":[{"id":"x-1","name":"boss"}]})");
  answer(200, R"({})");
  r = client.Update("boss", fields);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  EXPECT_EQ(value::Write(*r), R"({"id":"x-1","name":"boss","updated":true})");
  // An identifier outside the id pattern lists first.
  answer(200, R"({"rules":[{"id":"a/b c","name":"老板"}]})");
  answer(200, R"({"id":"a/b c"})");
  r = client.Update("老板", fields);
  ASSERT_TRUE(r.ok()) << r.error().Message;
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "PATCH " + std::string(kBase) + "/r1", "PATCH " + std::string(kBase) + "/boss",
                           "GET " + std::string(kBase), "PATCH " + std::string(kBase) + "/x-1",
                           "GET " + std::string(kBase), "PATCH " + std::string(kBase) + "/a%2Fb%20c"}));
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "I Light rules API update: direct PATCH missed identifier=boss; resolving by list"),
            log.lines.end());
  // Nothing to send, or no identifier: no request.
  size_t before = cloud.Requests().size();
  Value only_unknown = Value::Map();
  only_unknown.Set("bogus", 1);
  only_unknown.Set("title", Value());
  EXPECT_EQ(client.Update("r1", only_unknown).error().Message,
            "at least one update field is required");
  EXPECT_EQ(client.Update(" .json ", fields).error().Message, "rule id/name is required");
  EXPECT_EQ(cloud.Requests().size(), before);
  // Not in the list either.
  answer(404, "");
  answer(200, R"({"rules":[]})");
  auto nf = client.Update("ghost", fields);
  EXPECT_EQ(nf.error().Code, "NOT_FOUND");
  EXPECT_EQ(nf.error().Message, "灯效规则 'ghost' 不存在");
}

TEST_F(RulesCloud, Delete) {
  answer(200, R"({"rules":[{"id":"r 1","name":"boss"}]})");
  answer(200, R"({"requestId":"q"})");
  auto r = client.Delete("boss.JSON");
  ASSERT_TRUE(r.ok()) << r.error().Message;
  EXPECT_EQ(value::Write(*r), R"({"id":"r 1","name":"boss","requestId":"q"})");
  EXPECT_EQ(targets().back(), "DELETE " + std::string(kBase) + "/r%201");
}

TEST_F(RulesCloud, TimeOutAndTransport) {
  {
    std::lock_guard<std::mutex> l(mu);
    script.push_back({200, "{}", std::chrono::seconds(20)});
  }
  client.HTTPClient = [](const outbound::Request& req) {
    outbound::Request r = req;
    r.timeout = std::chrono::milliseconds(300);
    return outbound::Do(r);
  };
  auto r = client.List();
  EXPECT_EQ(r.error().Code, "NETWORK_ERROR");
  EXPECT_FALSE(r.error().Message.empty());
  EXPECT_EQ(log.lines.back().find("W Light rules API: GET https://"), 0u);
  client.HTTPClient = nullptr;
  client.BaseURL = "ftp://127.0.0.1/x";
  EXPECT_EQ(client.List().error().Code, "INVALID_PARAMS");
}

TEST(RulesURL, Forms) {
  envhost::testing::EnvCase env(envhost::testing::EnvVars{{"RUZIRURI_HOST_PRODUCTION", "cloud.example"}});
  EXPECT_EQ(APIURL(" wss://h.example// "),
            "https://h.example/api/plugin/notification-intelligence/light-rules");
  EXPECT_EQ(APIURL(""), "https://cloud.example/api/plugin/notification-intelligence/light-rules");
  EXPECT_EQ(urlPathEscape("a-._~Z9 /é"), "a-._~Z9%20%2F%C3%A9");
}

}  // namespace
}  // namespace tn::lightrule
