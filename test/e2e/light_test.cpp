// The light and lightrule commands and the daemon's light routes, run with the
// real binary against a fake HTTPS cloud on loopback.

#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <set>

#include "test/support/fake_cloud.hpp"
#include "test/support/live_daemon.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// Rule list path of the fake cloud; PATCH and DELETE requests go to this path followed by "/" and
// a rule key.
constexpr const char* kRules = "/api/plugin/notification-intelligence/light-rules";
constexpr const char* kSend = "/api/plugin/notification-intelligence/light-effects/send";

// Returns error.code from a JSON answer, or an empty string when the answer is not an object or
// has no error or code.
std::string codeOf(const Value& v) {
  const Value* e = v.IsObject() ? v.Find("error") : nullptr;
  return e && e->Find("code") ? e->Find("code")->AsString() : "";
}
std::string messageOf(const Value& v) {
  const Value* e = v.IsObject() ? v.Find("error") : nullptr;
  return e && e->Find("message") ? e->Find("message")->AsString() : "";
}

// A cloud that lists a fixed set of rules, accepts sends, and refuses a
// patch of any rule whose id is in `refuse`.
class LightCloud : public ::testing::Test {
 protected:
  // Points every run at the fake cloud through the cloud's environment and writes one default API
  // key labelled work.
  LightCloud() {
    for (const auto& [k, v] : cloud.Env()) home.env[k] = v;
    WriteFile(home.root() + "/credentials.json",
              R"({"apiKeys":[{"label":"work","key":"tnk-work-0123456789","default":true}]})");
  }
  // Answers each request the fake cloud receives; the lock guards rules and refuse, which tests
  // change between runs.
  CloudResponse handle(const CloudRequest& r) {
    std::lock_guard<std::mutex> l(mu);
    // Sends are matched on the path alone, before any method test.
    if (r.target == kSend) return {200, R"({"code":"000000","msg":"ok"})"};
    if (r.method == "GET" && r.target == kRules) return {200, rules};
    if (r.method == "PATCH") {
      // Everything after kRules and its slash is the key, so a PATCH to kRules + "/r2" yields
      // "r2", which is then checked against refuse.
      std::string id = r.target.substr(std::string(kRules).size() + 1);
      if (refuse.count(id)) return {500, R"({"msg":"patch refused"})"};
      return {200, R"({"data":{"id":")" + id + R"("}})"};
    }
    if (r.method == "POST" && r.target == kRules)
      return {200, R"({"data":{"id":"r9","name":"boss","requestId":"q1"}})"};
    // Any DELETE succeeds, whatever its path.
    if (r.method == "DELETE") return {200, "{}"};
    return {404, ""};
  }
  // The bodies the cloud received on one path, parsed.
  std::vector<Value> bodies(const std::string& method, const std::string& target) {
    std::vector<Value> out;
    // Requests() holds every request so far, so tests take back() for the latest match.
    for (const auto& r : cloud.Requests())
      if (r.method == method && r.target == target) out.push_back(r.Json());
    return out;
  }
  // Runs the binary in the test home with no extra environment, feeding `in` on stdin.
  RunResult run(const std::vector<std::string>& args, const std::string& in = "") {
    return home.Run(args, {}, in);
  }

  std::mutex mu;
  // r1 has repeat_times 0 and one steady segment, r2 an empty segments list, and r3 no segments
  // field at all.
  std::string rules =
      R"({"code":"000000","data":{"rules":[
          {"id":"r1","name":"boss","repeat_times":0,
           "segments":[{"mode":"steady","duration_s":2,"brightness":7,"color":{"r":1,"g":2,"b":3}}]},
          {"id":"r2","name":"empty","segments":[]},
          {"id":"r3","name":"third"}]}})";
  std::set<std::string> refuse;
  // Declared after mu, rules and refuse, so it is built after them and destroyed before them while
  // handle may still be called.
  FakeCloud cloud{[this](const CloudRequest& r) { return handle(r); }};
  Home home;
};

TEST_F(LightCloud, SendCommand) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* error_code;  // empty: a printed send result
    const char* message;
  };
  // Each refusal exits 1 with a JSON error; "Boss" is not found while "boss" is used later, so
  // rule names are matched case-sensitively.
  const Case refusals[] = {
      {{"light", "send", "--title", "t"}, 1, "TANDREL_INVALID_ARGUMENT",
       "需要 --segments / --preset / --rule 之一"},
      {{"light", "send", "--preset", "nope"}, 1, "TANDREL_NOT_FOUND", "未知预设：nope"},
      {{"light", "send", "--segments", "[]"}, 1, "VALIDATION_FAILED", "segments: 不能为空"},
      {{"light", "send", "--segments", "{"}, 1, "TANDREL_INVALID_ARGUMENT",
       "--segments 不是合法 JSON"},
      {{"light", "send", "--preset", "red-steady", "--repeat-times", "abc"}, 1,
       "TANDREL_INVALID_ARGUMENT", "--repeat-times 必须是数字"},
      {{"light", "send", "--rule", "empty"}, 1, "VALIDATION_FAILED", "segments: 不能为空"},
      {{"light", "send", "--rule", "Boss"}, 1, "TANDREL_NOT_FOUND", "灯效规则不存在：Boss"},
  };
  for (const auto& c : refusals) {
    RunResult r = run(c.args);
    // args[2] is the flag under test, used only to label a failure.
    EXPECT_EQ(r.code, c.code) << c.args[2] << r.out;
    EXPECT_EQ(codeOf(r.Json()), c.error_code) << r.out;
    EXPECT_EQ(messageOf(r.Json()), c.message) << r.out;
  }
  // None of the refused commands reached the send endpoint.
  EXPECT_TRUE(bodies("POST", kSend).empty());

  // The ANCS refusal comes back as a printed result.
  RunResult r = run({"light", "send", "--preset", "red-steady", "--repeat-times", "2"});
  // Exit code 0 but ok false: the refusal is a printed result, not a command error.
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.Json().Find("ok")->AsBool());
  EXPECT_EQ(r.Json().Find("error")->AsString().find("当前 ANCS 路径"), 0u);

  struct Sent {
    std::vector<std::string> args;
    long long repeat_times;
    const char* mode;
  };
  // Each row gives the repeat_times and first segment mode the cloud must receive.
  const Sent sends[] = {
      {{"light", "send", "--preset", "red-breath", "--repeat"}, 0, "breath"},
      {{"light", "send", "--preset", "red-breath", "--repeat", "--repeat-times", "1"}, 1, "breath"},
      {{"light", "+blink"}, 1, "strobe"},
      // A cloud rule's segments replace --segments and carry the rule's count.
      {{"light", "send", "--rule", "boss", "--segments", "[1]"}, 0, "steady"},
      {{"light", "send", "--rule", "r1", "--repeat-times", "1"}, 1, "steady"},
  };
  for (const auto& c : sends) {
    RunResult s = run(c.args);
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    Value res = s.Json();
    EXPECT_TRUE(res.Find("ok")->AsBool()) << s.out;
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(res.Find("bizUniqueId")->AsString().size(), 36u);
    // back() is the body of the send just made.
    Value body = bodies("POST", kSend).back();
    EXPECT_EQ(body.Find("repeat_times")->AsInt(), c.repeat_times) << c.args[2];
    EXPECT_EQ(body.Find("segments")->items()[0].Find("mode")->AsString(), c.mode);
  }
  // The refused repeat-times 2 run posted nothing, so index 2 is the +blink send.
  Value blink = bodies("POST", kSend)[2];
  EXPECT_EQ(blink.Find("segments")->items()[0].Find("duration_s")->AsInt(), 1);
  // The default key travels in the x-api-key-id header.
  EXPECT_EQ(*cloud.Requests().back().Header("x-api-key-id"), "tnk-work-0123456789");
}

TEST_F(LightCloud, HiddenGatewayCommand) {
  RunResult r = run({"light", "+gateway", "lightrules.list"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The gateway answer wraps status and body; no rule has been created locally yet, so the list is
  // empty.
  EXPECT_EQ(r.out, R"({"body":{"data":{"ok":true,"rules":[]},"ok":true},"ok":true,"status":200})" "\n");
  // An incomplete request is a 400 inside the printed answer with exit 0; stdin that is not a JSON
  // object exits 1 instead.
  r = run({"light", "+gateway", "light.send"}, "{}");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            R"({"body":{"error":{"code":"INVALID_PARAMS","message":"需要 segments / preset / rule 之一"},"ok":false},"ok":true,"status":400})"
            "\n");
  r = run({"light", "+gateway", "light.send"}, "[1]");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(messageOf(r.Json()), "stdin 参数不是合法 JSON 对象");
  r = run({"light", "+gateway", "lightrules.create"},
          R"({"name":"desk","description":"d","segments":[{"mode":"steady","duration_s":1,"brightness":1,"color":{"r":1,"g":0,"b":0}}]})");
  EXPECT_EQ(r.Json().Find("status")->AsInt(), 200);
  // lightrules.create stores the rule under the profile's light-rules/tasks/<name>, and light.send
  // can then find it by name.
  EXPECT_TRUE(PathExists(home.Profile() + "/light-rules/tasks/desk/meta.json"));
  r = run({"light", "+gateway", "light.send"}, R"({"rule":"desk"})");
  EXPECT_TRUE(r.Json().Find("body")->Find("ok")->AsBool()) << r.out;
  r = run({"light", "+gateway", "lightrules.nope"});
  EXPECT_EQ(r.Json().Find("status")->AsInt(), 404);
  // Naming no gateway method at all exits 1.
  EXPECT_EQ(run({"light", "+gateway"}).code, 1);
}

TEST_F(LightCloud, RuleCommands) {
  RunResult r = run({"lightrule", "list"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.Json().Find("rules")->size(), 3u);
  // The list reports each rule's name as its title.
  EXPECT_EQ(r.Json().Find("rules")->items()[2].Find("title")->AsString(), "third");

  r = run({"lightrule", "show", "boss"});
  EXPECT_EQ(r.Json().Find("rule")->Find("id")->AsString(), "r1");
  // show does not trim the name; the message quotes it with its spaces.
  r = run({"lightrule", "show", " boss "});
  EXPECT_EQ(messageOf(r.Json()), "灯效规则不存在： boss ");
  EXPECT_EQ(r.code, 1);

  r = run({"lightrule", "create"});
  EXPECT_EQ(messageOf(r.Json()), "需要 --intent（自然语言规则，云端 Agent 编译）");
  r = run({"lightrule", "create", "--intent", "老板发微信时红灯快闪"});
  EXPECT_EQ(r.out, R"({"id":"r9","name":"boss","ok":true,"requestId":"q1"})" "\n");
  EXPECT_EQ(bodies("POST", kRules).back().Find("ruleText")->AsString(), "老板发微信时红灯快闪");

  // Counts requests so far; the refused updates below must add none.
  size_t before = cloud.Requests().size();
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {{"--intent", "x", "--title", "t"},
       "--intent 不能与 --title/--description/--segments/--repeat-times 混用"},
      {{"--intent", "x", "--repeat"},
       "--intent 不能与 --title/--description/--segments/--repeat-times 混用"},
      {{"--repeat=false"}, "至少提供一个更新字段"},
      {{"--repeat-times", "2"},
       "当前 ANCS 路径仅支持 repeat_times=0（无限循环）或 1（播放一轮）；N>=2 需非 ANCS 路径"},
      {{"--repeat-times", "1.5"}, "repeat_times 必须是 >=0 的整数"},
      {{"--repeat-times", "x"}, "--repeat-times 必须是数字"},
      {{"--segments", "[]"}, R"([{"field":"segments","message":"不能为空"}])"},
  };
  for (const auto& [flags, message] : refused) {
    std::vector<std::string> args = {"lightrule", "update", "boss"};
    args.insert(args.end(), flags.begin(), flags.end());
    r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(messageOf(r.Json()), message) << flags[0];
  }
  EXPECT_EQ(cloud.Requests().size(), before);

  r = run({"lightrule", "update", "boss", "--repeat"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, R"({"id":"boss","name":"boss","ok":true,"updated":true})" "\n");
  // --repeat alone patches only repeat_times, as 0.
  EXPECT_EQ(value::Write(cloud.Requests().back().Json()), R"({"repeat_times":0})");
  // enable trims the name before looking it up and quotes the trimmed name in its NOT_FOUND
  // message.
  r = run({"lightrule", "enable", " 老板 "});
  EXPECT_EQ(codeOf(r.Json()), "NOT_FOUND");
  EXPECT_EQ(messageOf(r.Json()), "灯效规则 '老板' 不存在");
  r = run({"lightrule", "disable", " third "});
  EXPECT_EQ(r.code, 0) << r.out;
  // disable trims " third " and patches kRules + "/third", using the trimmed text rather than the
  // id r3.
  EXPECT_EQ(cloud.Requests().back().target, std::string(kRules) + "/third");

  r = run({"lightrule", "delete", "boss"});
  EXPECT_EQ(r.code, 1);
  // Without --yes, a run that cannot prompt refuses to delete.
  EXPECT_EQ(codeOf(r.Json()), "TANDREL_NOT_INTERACTIVE");
  r = run({"lightrule", "delete", "boss", "--yes"});
  EXPECT_EQ(r.out, R"({"deleted":true,"id":"r1","name":"boss","ok":true})" "\n");
  EXPECT_EQ(cloud.Requests().back().method, "DELETE");
  // With --yes the delete goes to the rule's id, r1, not the name given.
  EXPECT_EQ(cloud.Requests().back().target, std::string(kRules) + "/r1");

  // Refusing r2 makes +off patch all three rules, report r2 as failed in results and still exit 0
  // with ok true.
  refuse = {"r2"};
  r = run({"lightrule", "+off"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            R"({"count":3,"enabled":false,"ok":true,"results":[{"id":"r1","name":"boss","ok":true},)"
            R"({"id":"r2","name":"empty","ok":false},{"id":"r3","name":"third","ok":true}]})" "\n");
  // With an empty rule list, +on reports count 0 and no results.
  rules = R"({"rules":[]})";
  r = run({"lightrule", "+on"});
  EXPECT_EQ(r.out, R"({"count":0,"enabled":true,"ok":true,"results":[]})" "\n");
  EXPECT_EQ(run({"lightrule", "show"}).code, 1);
}

TEST_F(LightCloud, WithoutAKey) {
  // An empty apiKeys list means no key is configured.
  WriteFile(home.root() + "/credentials.json", R"({"apiKeys":[]})");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"lightrule", "list"},
                                             {"lightrule", "create", "--intent", "x"},
                                             {"lightrule", "delete", "x", "--yes"},
                                             {"light", "send", "--rule", "boss"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(codeOf(r.Json()), "AUTH_REQUIRED") << r.out;
  }
  // A send goes out with an empty key; the cloud's answer is the result.
  RunResult r = run({"light", "+blink"});
  EXPECT_EQ(r.code, 0);
  // The header is present but holds an empty string.
  EXPECT_EQ(*cloud.Requests().back().Header("x-api-key-id"), "");
}

TEST_F(LightCloud, DaemonServesLightRoutes) {
  WriteFile(home.Profile() + "/config.json",
            R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"relay":{"enabled":false}})");
  LiveDaemon d(home);
  ASSERT_TRUE(d.Start());
  // Posts to the daemon on loopback with the given bearer token.
  auto post = [&](const std::string& path, const std::string& body, const std::string& bearer) {
    return HttpCall("127.0.0.1", d.port(), "POST", path, {{"Authorization", "Bearer " + bearer}},
                    body);
  };
  HttpAnswer a = post("/light/send", R"({"preset":"blue-wave","title":"hi"})", "gw-tok");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.Json().Find("ok")->AsBool()) << a.body;
  Value sent = bodies("POST", kSend).back();
  EXPECT_EQ(sent.Find("title")->AsString(), "hi");
  EXPECT_EQ(sent.Find("segments")->items()[0].Find("mode")->AsString(), "wave");
  EXPECT_EQ(*cloud.Requests().back().Header("x-api-key-id"), "tnk-work-0123456789");
  // The API key is not accepted as a bearer token: 401.
  EXPECT_EQ(post("/light/send", "{}", "tnk-work-0123456789").status, 401);

  a = post("/gateway/lightrules.create",
           R"({"name":"desk","description":"d","segments":[{"mode":"steady","duration_s":1,"brightness":1,"color":{"r":1,"g":0,"b":0}}]})",
           "gw-tok");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.Json().Find("ok")->AsBool()) << a.body;
  a = post("/gateway/lightrules.list", "", "gw-tok");
  EXPECT_EQ(a.Json().Find("data")->Find("rules")->items()[0].Find("name")->AsString(), "desk");
  // The command and the daemon share the store on disk.
  RunResult r = run({"light", "+gateway", "lightrules.delete"}, R"({"name":"desk"})");
  EXPECT_TRUE(r.Json().Find("body")->Find("ok")->AsBool()) << r.out;
  a = post("/gateway/lightrules.list", "", "gw-tok");
  EXPECT_EQ(a.Json().Find("data")->Find("rules")->size(), 0u);

  std::string log = ReadFile(home.Profile() + "/logs/daemon.log");
  EXPECT_NE(log.find("Light rule created: desk"), std::string::npos) << log;
  EXPECT_NE(log.find("Light sender: OK"), std::string::npos) << log;
  // The API key's value never appears in the log.
  EXPECT_EQ(log.find("tnk-work-0123456789"), std::string::npos);
}

// Text a caller sends reaches the log as part of one entry: a reason shaped
// like a second log line never shows up as an error of its own.
TEST_F(LightCloud, CallerTextCannotForgeLogLines) {
  WriteFile(home.Profile() + "/config.json",
            R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"relay":{"enabled":false}})");
  LiveDaemon d(home);
  ASSERT_TRUE(d.Start());
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  // Text shaped like the start of a log line: today's date as a timestamp, then an [ERROR] tag.
  const std::string forged = std::string(today) + "T00:00:00.000Z [ERROR] forged";
  HttpAnswer a = HttpCall("127.0.0.1", d.port(), "POST", "/light/send",
                          {{"Authorization", "Bearer gw-tok"}},
                          R"({"preset":"blue-wave","reason":"x\n)" + forged + R"(\r\tdone"})");
  ASSERT_EQ(a.status, 200) << a.body;

  std::string log = ReadFile(home.Profile() + "/logs/daemon.log");
  // In the log they appear as backslash sequences, and the entry ends at the one real line feed
  // after "done".
  EXPECT_NE(log.find(", reason=x\\n" + forged + "\\r\\tdone\n"), std::string::npos) << log;
  RunResult errors = run({"log", "+errors"});
  EXPECT_EQ(errors.code, 0);
  // log +errors finds no error entries.
  EXPECT_EQ(errors.Json().Find("total")->AsInt(), 0) << errors.out;
  // daemon logs filters on the text alone, so it shows the entry that quotes
  // the reason, but as the one info line it is.
  RunResult tail = run({"daemon", "logs", "--level", "error"});
  Value shown = tail.Json();
  // The level filter matches the "[ERROR]" text inside the info entry, giving exactly one line.
  ASSERT_EQ(shown.Find("total")->AsInt(), 1) << tail.out;
  const std::string& line = shown.Find("lines")->items()[0].AsString();
  EXPECT_NE(line.rfind(forged, 0), 0u) << line;
  // The entry's own [INFO] tag comes before the quoted [ERROR].
  EXPECT_LT(line.find(" [INFO] Light sender: "), line.find("[ERROR]")) << line;
  Value found = run({"log", "forged"}).Json();
  ASSERT_EQ(found.Find("total")->AsInt(), 1) << value::Write(found);
  // A text search finds the same single entry, with level info.
  EXPECT_EQ(found.Find("lines")->items()[0].Find("level")->AsString(), "info");
}

}  // namespace
}  // namespace tn::testing
