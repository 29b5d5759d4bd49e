#include "internal/lightgw/gateway.hpp"

#include <gtest/gtest.h>

#include "internal/envhost/envhost_testing.hpp"
#include "test/support/fake_cloud.hpp"

namespace tn::lightgw {
namespace {

using value::Value;

Value J(const std::string& text) {
  Value v;
  EXPECT_TRUE(value::Parse(text, &v)) << text;
  return v;
}

std::string errText(const std::optional<Err>& e) {
  return e ? e->Code + " | " + e->Message + " | " + std::to_string(e->Status) : "none";
}

struct Gateway : ::testing::Test {
  testing::TempDir dir;
  std::string rules = dir / "light-rules";
  testing::FakeCloud cloud{[](const testing::CloudRequest&) {
    return testing::CloudResponse{200, R"({"code":"000000"})"};
  }};
  std::unique_ptr<testing::ScopedEnv> env;
  void SetUp() override {
    auto vars = envhost::testing::hostVars({{"RUZIRURI_HOST_PRODUCTION", cloud.host()}});
    vars["SSL_CERT_FILE"] = cloud.caFile();
    env = std::make_unique<testing::ScopedEnv>(vars);
  }
  Outcome<light::SendResult> send(const std::string& params) {
    return Send(rules, J(params), "", "k", nullptr);
  }
  Value sent() { return cloud.Requests().back().Json(); }
  Outcome<Value> call(const std::string& method, const std::string& params) {
    return Rules(rules, method, J(params));
  }
};

TEST_F(Gateway, SendRefusals) {
  struct Case {
    const char* params;
    const char* want;
  };
  const Case cases[] = {
      {"{}", "INVALID_PARAMS | 需要 segments / preset / rule 之一 | 400"},
      {R"({"preset":5,"rule":""})", "INVALID_PARAMS | 需要 segments / preset / rule 之一 | 400"},
      {R"({"segments":[],"preset":"red-steady"})", "VALIDATION_FAILED | segments: 不能为空 | 400"},
      {R"({"segments":[{"mode":"steady"},7]})",
       "VALIDATION_FAILED | segments[0].duration_s: 必须是 ≥0 的数字（0 表示无限时长）; "
       "segments[0].brightness: 必须是 0–255 的数字; segments[0].color: 必须包含 r/g/b 数值; "
       "segments[1]: 必须是对象 | 400"},
      {R"({"segments":null,"preset":"nope"})", "TANDREL_NOT_FOUND | 未知预设：nope | 404"},
      {R"({"rule":"ghost"})", "TANDREL_NOT_FOUND | 灯效规则不存在：ghost | 404"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(send(c.params).err), c.want) << c.params;
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(Gateway, SendChoosesSegmentsAndRepeat) {
  auto r = send(R"({"preset":"red-breath","repeat":true})");
  ASSERT_TRUE(r.result) << errText(r.err);
  EXPECT_TRUE(r.result->ok) << r.result->error;
  EXPECT_EQ(sent().Find("repeat_times")->AsInt(), 0);
  EXPECT_EQ(sent().Find("segments")->items()[0].Find("mode")->AsString(), "breath");
  send(R"({"preset":"red-breath","repeat":"yes"})");
  EXPECT_EQ(sent().Find("repeat_times")->AsInt(), 1);
  EXPECT_EQ(sent().Find("title")->AsString(), "Effect: breath");
  // A preset's segments are not validated; a present list wins over a preset.
  send(R"({"segments":[{"mode":"steady","duration_s":1,"brightness":0,"color":{"r":0,"g":0,"b":0}}],
           "preset":"red-breath","title":" T ","reason":"why","repeat_times":0})");
  EXPECT_EQ(sent().Find("segments")->items()[0].Find("mode")->AsString(), "steady");
  EXPECT_EQ(sent().Find("title")->AsString(), "T");
  EXPECT_EQ(sent().Find("reason")->AsString(), "why");
  EXPECT_EQ(sent().Find("repeat_times")->AsInt(), 0);
  // A refused count after acceptance is a failed result, not an Err.
  r = send(R"({"preset":"red-steady","repeat_times":2})");
  ASSERT_TRUE(r.result);
  EXPECT_FALSE(r.result->ok);
  EXPECT_EQ(r.result->error.find("当前 ANCS 路径"), 0u);

  // A local rule is sent as stored, with its own count, enabled or not.
  ASSERT_TRUE(call("lightrules.create", R"({"name":"loop","description":"d","repeat":true,
      "segments":[{"mode":"wave","duration_s":2,"brightness":3,"color":{"r":1,"g":2,"b":3}}]})")
                  .result);
  ASSERT_TRUE(call("lightrules.update", R"({"name":"loop","enabled":false})").result);
  r = send(R"({"rule":" loop.json "})");
  ASSERT_TRUE(r.result) << errText(r.err);
  EXPECT_EQ(sent().Find("repeat_times")->AsInt(), 0);
  EXPECT_EQ(sent().Find("segments")->items()[0].Find("mode")->AsString(), "wave");
  send(R"({"rule":"loop","repeat_times":1})");
  EXPECT_EQ(sent().Find("repeat_times")->AsInt(), 1);
}

TEST_F(Gateway, RuleMethods) {
  EXPECT_EQ(errText(call("lightrules.create", R"({"description":"d"})").err),
            "INVALID_PARAMS | name is required | 0");
  EXPECT_EQ(errText(call("lightrules.create", R"({"name":"a","description":""})").err),
            "INVALID_PARAMS | description is required | 0");
  EXPECT_EQ(errText(call("lightrules.create", R"({"name":"a","description":"d"})").err),
            R"(VALIDATION_FAILED | [{"field":"segments","message":"必须是数组"}] | 0)");
  EXPECT_EQ(errText(call("lightrules.create",
                         R"({"name":"a","description":"d","segments":[{"mode":"<b>"}]})")
                        .err)
                .find(R"(VALIDATION_FAILED | [{"field":"segments[0].mode","message":"不支持的模式 '\u003cb\u003e'，)"),
            0u);
  const char* seg = R"([{"mode":"steady","duration_s":1,"brightness":9,"color":{"r":1,"g":1,"b":1}}])";
  EXPECT_EQ(errText(call("lightrules.create", std::string(R"({"name":"a","description":"d","repeat_times":2,"segments":)") + seg + "}").err),
            "INTERNAL_ERROR | 当前 ANCS 路径仅支持 repeat_times=0（无限循环）或 1（播放一轮）；N>=2 需非 ANCS 路径 | 0");
  EXPECT_FALSE(testing::PathExists(rules + "/tasks/a"));
  EXPECT_EQ(errText(call("lightrules.create", std::string(R"({"name":"a/b","description":"d","segments":)") + seg + "}").err),
            "INVALID_PARAMS | 灯效规则名含非法字符（不允许路径分隔符等）：a/b | 0");

  auto c = call("lightrules.create", std::string(R"({"name":"a","title":"  ","description":"d","segments":)") + seg + "}");
  ASSERT_TRUE(c.result) << errText(c.err);
  EXPECT_EQ(c.result->Find("title")->AsString(), "a");
  EXPECT_EQ(c.result->Find("rule")->Find("repeat_times")->kind(), value::Kind::kDouble);
  EXPECT_EQ(errText(call("lightrules.create", std::string(R"({"name":"a","description":"d","segments":)") + seg + "}").err),
            "ALREADY_EXISTS | 灯效规则 'a' 已存在 | 0");

  EXPECT_EQ(errText(call("lightrules.update", R"({"name":"  ","id":7})").err),
            "INVALID_PARAMS | name is required (or provide id/ruleId/ruleName) | 0");
  EXPECT_EQ(errText(call("lightrules.update", R"({"name":"a","title":null})").err),
            "INVALID_PARAMS | title must be a non-empty string | 0");
  EXPECT_EQ(errText(call("lightrules.update", R"({"name":"a","description":null})").err),
            "INVALID_PARAMS | description must be a string | 0");
  EXPECT_EQ(errText(call("lightrules.update", R"({"name":"a","segments":[]})").err),
            R"(VALIDATION_FAILED | [{"field":"segments","message":"不能为空"}] | 0)");
  EXPECT_EQ(errText(call("lightrules.update", R"({"name":"zz"})").err),
            "NOT_FOUND | 灯效规则 'zz' 不存在 | 0");
  auto u = call("lightrules.update", R"({"name":"  ","id":" A.JSON ","ruleId":"x"})");
  EXPECT_EQ(errText(u.err), "NOT_FOUND | 灯效规则 'A' 不存在 | 0");
  u = call("lightrules.update", R"({"ruleName":"a.json","title":" New ","description":"","enabled":false})");
  ASSERT_TRUE(u.result) << errText(u.err);
  EXPECT_EQ(value::Write(*u.result).find(R"({"id":"a","name":"a","ok":true,"rule":{"createdAt":")"), 0u)
      << value::Write(*u.result);
  EXPECT_EQ(u.result->Find("title")->AsString(), "New");
  EXPECT_EQ(u.result->Find("rule")->Find("description")->AsString(), "");
  EXPECT_TRUE(u.result->Find("updated")->AsBool());

  auto l = call("lightrules.list", "null");
  ASSERT_TRUE(l.result);
  ASSERT_EQ(l.result->Find("rules")->size(), 1u);
  const Value& rule = l.result->Find("rules")->items()[0];
  EXPECT_EQ(rule.Find("id")->AsString(), "a");
  EXPECT_FALSE(rule.Find("enabled")->AsBool());
  EXPECT_TRUE(rule.Has("updatedAt"));

  auto d = call("lightrules.delete", R"({"id":"a"})");
  ASSERT_TRUE(d.result) << errText(d.err);
  EXPECT_EQ(value::Write(*d.result), R"({"deleted":true,"id":"a","name":"a","ok":true})");
  EXPECT_EQ(errText(call("lightrules.delete", "{}").err),
            "INVALID_PARAMS | name is required (or provide id/ruleId/ruleName) | 0");
  EXPECT_EQ(errText(call("lightrules.get", "{}").err),
            "TANDREL_NOT_FOUND | 未知路径：/gateway/lightrules.get | 404");
  EXPECT_EQ(errText(call("LightRules.list", "{}").err),
            "TANDREL_NOT_FOUND | 未知路径：/gateway/LightRules.list | 404");
  EXPECT_EQ(value::Write(FailureEnvelope({"C", "m", 7})),
            R"({"error":{"code":"C","message":"m"},"ok":false})");
}

}  // namespace
}  // namespace tn::lightgw
