/*
 * Tests the light-effect module: segment validation with its exact field paths and messages, the
 * repeat-count rules, the carried presets, the title, id and truncation helpers, and the sender
 * against a fake cloud server. The SenderCloud fixture points the production host variable at the
 * fake, trusts its CA file and clears the proxy variables, so each send reaches the fake, which
 * answers every request with the fixture's current answer. The requests the fake records are read
 * back to check the method, headers and exact body.
 */
#include "internal/light/light.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/envhost/envhost_testing.hpp"
#include "test/support/fake_cloud.hpp"

namespace tn::light {
namespace {

using value::Value;

// A parse failure fails the test, and the test then goes on with whatever Parse left in v.
Value J(const std::string& text) {
  Value v;
  EXPECT_TRUE(value::Parse(text, &v)) << text;
  return v;
}

// Flattening errors to "field | message" lines lets one string comparison check both which faults
// were found and their order.
std::string errorsText(const Validation& r) {
  std::string s;
  for (const auto& e : r.errors) s += e.field + " | " + e.message + "\n";
  return s;
}

const char* kSteady = R"({"mode":"steady","duration_s":5,"brightness":192,"color":{"r":255,"g":0,"b":0}})";

TEST(ValidateSegments, Lists) {
  // Twelve copies are joined first; thirteen reuses them and appends one more before closing, so
  // the two lists differ only in count.
  std::string twelve = "[", thirteen;
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + kSteady;
  thirteen = twelve + "," + kSteady + "]";
  twelve += "]";
  EXPECT_TRUE(ValidateSegments(J(twelve)).ok);
  struct Case {
    std::string list;
    std::string want;
  };
  // Strings, objects and null share the not-an-array message, and an empty list has its own; a
  // list of 13 is refused by count alone.
  const Case cases[] = {
      {thirteen, "segments | 最多 12 段\n"},
      {R"("x")", "segments | 必须是数组\n"},
      {R"({})", "segments | 必须是数组\n"},
      {"null", "segments | 必须是数组\n"},
      {"[]", "segments | 不能为空\n"},
  };
  for (const auto& c : cases) {
    Validation r = ValidateSegments(J(c.list));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(errorsText(r), c.want) << c.list.substr(0, 40);
  }
}

TEST(ValidateSegments, Segments) {
  struct Case {
    const char* segment;
    const char* want;  // empty: accepted
  };
  // Each case is wrapped in a one-segment list. These cases show that brightness 0 passes only in
  // steady mode; a null mode is named 'undefined' and a numeric one by its text; one segment's
  // faults come in check order (mode, duration, brightness, color r/g/b, window); fractional
  // brightness and color pass; color_flow needs a non-zero color or background; breath_timing
  // needs rise and fall above 0 and hold and off at least 0, with missing ones reported; pixel
  // indexes must be distinct whole numbers from 0 to 6.
  const Case cases[] = {
      {R"({"mode":"steady","duration_s":0,"brightness":0,"color":{"r":0,"g":0,"b":0}})", ""},
      {R"({"mode":"breath","duration_s":0,"brightness":0,"color":{"r":0,"g":0,"b":0}})",
       "segments[0].brightness | brightness=0 仅 steady 模式允许；其它模式会在固件侧被过滤\n"},
      {R"({"mode":"disco"})",
       "segments[0].mode | 不支持的模式 'disco'，可选：wave/breath/strobe/steady/color_flow/pixel_frame\n"
       "segments[0].duration_s | 必须是 ≥0 的数字（0 表示无限时长）\n"},
      {R"({"duration_s":1,"mode":null})",
       "segments[0].mode | 不支持的模式 'undefined'，可选：wave/breath/strobe/steady/color_flow/pixel_frame\n"},
      {R"({"duration_s":1,"mode":3})",
       "segments[0].mode | 不支持的模式 '3'，可选：wave/breath/strobe/steady/color_flow/pixel_frame\n"},
      {R"({"mode":"disco","duration_s":1,"brightness":-1,"color":{"r":300},"window":4})",
       "segments[0].mode | 不支持的模式 'disco'，可选：wave/breath/strobe/steady/color_flow/pixel_frame\n"
       "segments[0].brightness | 必须是 ≥0 的数字\n"
       "segments[0].color.r | 必须是 0–255 的数字\n"
       "segments[0].color.g | 必须是 0–255 的数字\n"
       "segments[0].color.b | 必须是 0–255 的数字\n"
       "segments[0].window | window 仅支持 1/2/3\n"},
      {R"({"mode":"steady","duration_s":1,"brightness":127.5,"color":{"r":100.25,"g":0,"b":0}})", ""},
      {R"({"mode":"steady","duration_s":1,"brightness":256,"color":{"r":1,"g":0,"b":0}})",
       "segments[0].brightness | 必须是 0–255 的数字\n"},
      {R"({"mode":"steady","duration_s":-1,"brightness":"5","color":[]})",
       "segments[0].duration_s | 必须是 ≥0 的数字（0 表示无限时长）\n"
       "segments[0].brightness | 必须是 0–255 的数字\n"
       "segments[0].color | 必须包含 r/g/b 数值\n"},
      {R"({"mode":"color_flow","duration_s":1,"brightness":9,"color":{"r":0,"g":0,"b":0}})",
       "segments[0] | color_flow 至少需要一组非零颜色锚点（color 或 background）\n"},
      {R"({"mode":"color_flow","duration_s":1,"brightness":9,"color":{"r":0,"g":0,"b":0},
           "background":{"r":0,"g":1,"b":0,"brightness":3}})", ""},
      {R"({"mode":"wave","duration_s":1,"brightness":9,"color":{"r":1,"g":0,"b":0},
           "direction":"up","window":2,"interval_ms":-3,"background":{"r":1,"g":1,"b":1}})",
       "segments[0].interval_ms | 必须是 ≥0 的数字\n"
       "segments[0].direction | direction 必须是 ltr 或 rtl\n"
       "segments[0].background.brightness | 必须是 0–255 的数字\n"},
      {R"({"mode":"wave","duration_s":1,"brightness":9,"color":{"r":1,"g":0,"b":0},"background":5})",
       "segments[0].background | 必须包含 r/g/b/brightness 数值\n"},
      {R"({"mode":"breath","duration_s":1,"brightness":9,"color":{"r":1,"g":0,"b":0},
           "breath_timing":{"rise_ms":0,"fall_ms":-1}})",
       "segments[0].breath_timing.rise_ms | rise_ms 必须是 >0 的数字（不支持 0ms）\n"
       "segments[0].breath_timing.hold_ms | hold_ms 必须是 ≥0 的数字\n"
       "segments[0].breath_timing.fall_ms | fall_ms 必须是 >0 的数字（不支持 0ms）\n"
       "segments[0].breath_timing.off_ms | off_ms 必须是 ≥0 的数字\n"},
      {R"({"mode":"breath","duration_s":1,"brightness":9,"color":{"r":1,"g":0,"b":0},
           "breath_timing":{"hold_ms":0,"off_ms":0}})", ""},
      {R"({"mode":"breath","duration_s":1,"brightness":9,"color":{"r":1,"g":0,"b":0},
           "breath_timing":"slow"})",
       "segments[0].breath_timing | 必须是对象\n"},
      {R"({"mode":"pixel_frame","duration_s":1})",
       "segments[0].pixels | pixel_frame 必须提供 pixels 数组（1–7 项）\n"},
      {R"({"mode":"pixel_frame","duration_s":1,"pixels":[
           {"index":3,"brightness":1,"color":{"r":1,"g":1,"b":1}},
           {"index":3,"brightness":1,"color":{"r":1,"g":1,"b":1}},
           {"index":1.5,"brightness":300,"color":{"r":1,"g":1,"b":1}}, 7]})",
       "segments[0].pixels[1].index | index=3 重复\n"
       "segments[0].pixels[2].index | index 必须是 0–6 的整数\n"
       "segments[0].pixels[2].brightness | 必须是 0–255 的数字\n"
       "segments[0].pixels[3] | 必须是对象\n"},
      {"7", "segments[0] | 必须是对象\n"},
  };
  for (const auto& c : cases) {
    Value list = Value::List();
    list.Push(J(c.segment));
    Validation r = ValidateSegments(list);
    EXPECT_EQ(errorsText(r), c.want) << c.segment;
    EXPECT_EQ(r.ok, std::string(c.want).empty()) << c.segment;
    if (r.ok) {
      // An accepted list comes back equal to the input, not rebuilt.
      EXPECT_EQ(r.segments, list);
    }
  }
}

// Eight pixels give the count fault, and each pixel is still checked, so index 7 also fails the
// 0–6 range.
TEST(ValidateSegments, EightPixelsAreCountedAndEachChecked) {
  std::string px = "[";
  for (int i = 0; i < 8; ++i)
    px += std::string(i ? "," : "") + R"({"index":)" + std::to_string(i) +
          R"(,"brightness":1,"color":{"r":1,"g":1,"b":1}})";
  px += "]";
  Validation r =
      ValidateSegments(J(R"([{"mode":"pixel_frame","duration_s":1,"pixels":)" + px + "}]"));
  EXPECT_EQ(errorsText(r),
            "segments[0].pixels | pixels 必须为 1–7 项\n"
            "segments[0].pixels[7].index | index 必须是 0–6 的整数\n");
}

TEST(ValidateSegments, ErrorsOfEverySegmentAndUnknownMembersKept) {
  Value list = J(R"([{"mode":"steady","duration_s":1,"brightness":1,"color":{"r":1,"g":1,"b":1},"x":[1]},
                     {"mode":"strobe"}])");
  Validation r = ValidateSegments(list);
  EXPECT_FALSE(r.ok);
  // The bare strobe segment lacks duration, brightness and color, giving three faults whose paths
  // carry its index 1.
  EXPECT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(r.errors[0].field, "segments[1].duration_s");
  EXPECT_EQ(value::Write(ToValue(r.errors[0])),
            R"({"field":"segments[1].duration_s","message":"必须是 ≥0 的数字（0 表示无限时长）"})");
  // With the faulty segment gone the list passes, and the written result matches the input,
  // unknown member "x" included.
  list.items().pop_back();
  r = ValidateSegments(list);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(value::Write(r.segments), value::Write(list));
}

TEST(Repeat, Rules) {
  const char* kNotWhole = "repeat_times 必须是 >=0 的整数";
  struct Case {
    std::optional<bool> repeat;
    std::optional<double> times;
    long long want;  // -1: refused
  };
  // A fractional or negative count is refused; a given count wins over repeat (true with 1 gives
  // 1); repeat true alone gives 0; nothing, or false, gives 1.
  const Case cases[] = {
      {std::nullopt, 1.5, -1}, {std::nullopt, -1, -1},  {std::nullopt, 0, 0},
      {true, std::nullopt, 0}, {true, 1, 1},            {std::nullopt, std::nullopt, 1},
      {false, std::nullopt, 1}, {std::nullopt, 2, 2},
  };
  for (const auto& c : cases) {
    auto r = NormalizeRepeatTimes(c.repeat, c.times);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), kNotWhole);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_TRUE(AssertAncsRepeatTimes(0).ok());
  EXPECT_TRUE(AssertAncsRepeatTimes(1).ok());
  auto ancs = AssertAncsRepeatTimes(2);
  ASSERT_FALSE(ancs.ok());
  EXPECT_EQ(ancs.error().Text(),
            "当前 ANCS 路径仅支持 repeat_times=0（无限循环）或 1（播放一轮）；N>=2 需非 ANCS 路径");

  Value yes(true), str_true("true"), str_zero("0"), zero(0.0);
  // Only a JSON boolean and a JSON number are taken; the strings "true" and "0" are dropped, not
  // converted.
  RepeatInput in = RepeatInputFromAny(&str_true, &str_zero);
  EXPECT_FALSE(in.repeat);
  EXPECT_FALSE(in.repeatTimes);
  in = RepeatInputFromAny(&yes, &zero);
  EXPECT_EQ(in.repeat, true);
  EXPECT_EQ(in.repeatTimes, 0.0);
}

TEST(Presets, CarriedDocument) {
  const char* ids[] = {"red-steady",  "red-breath", "red-strobe-3", "green-steady",
                       "green-breath", "blue-wave", "blue-breath",  "yellow-strobe-3"};
  // Each of the eight presets plays once, holds one segment at brightness 192 and passes the same
  // validation as user input.
  ASSERT_EQ(Presets().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    const Preset& p = Presets()[i];
    EXPECT_EQ(p.PresetID, ids[i]);
    EXPECT_EQ(p.RepeatTimes, 1);
    ASSERT_EQ(p.Segments.size(), 1u);
    EXPECT_EQ(p.Segments.items()[0].Find("brightness")->AsDouble(), 192);
    EXPECT_FALSE(p.Base64.empty());
    EXPECT_TRUE(ValidateSegments(p.Segments).ok) << p.PresetID;
  }
  const Preset* p = LookupPreset("red-strobe-3");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->DisplayName, "红色三闪");
  // Objects are written with their keys in alphabetical order, as in the color's b, g, r.
  EXPECT_EQ(value::Write(p->Segments),
            R"([{"brightness":192,"color":{"b":0,"g":0,"r":255},"duration_s":1,"interval_ms":300,"mode":"strobe"}])");
  // Lookup is exact and case-sensitive, and the empty id finds nothing.
  EXPECT_EQ(LookupPreset("Red-Strobe-3"), nullptr);
  EXPECT_EQ(LookupPreset(""), nullptr);
}

TEST(Sender, TitlesIdsAndURL) {
  // A trimmed title wins, then a trimmed reason, else "Effect: " and the segment modes joined by
  // "+"; a non-string mode leaves an empty piece ("wave+"), and a segment with no mode gives
  // "custom".
  EXPECT_EQ(resolveLightTitle("  t ", "r", Value()), "t");
  EXPECT_EQ(resolveLightTitle("  ", " r ", Value()), "r");
  EXPECT_EQ(resolveLightTitle("", "", J(R"([{"mode":"wave"},{"mode":"breath"}])")),
            "Effect: wave+breath");
  EXPECT_EQ(resolveLightTitle("", "", J(R"([{"x":1}])")), "Effect: custom");
  EXPECT_EQ(resolveLightTitle("", "", J(R"([{"mode":"wave"},{"mode":1}])")), "Effect: wave+");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The id has the version 4 layout: 36 characters, '4' at index 14, and one of 8, 9, a or b at
    // index 19; 50 draws must all differ.
    std::string id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
  // The ellipsis is added only when the text is actually cut.
  EXPECT_EQ(truncate("abcdef", 3), "abc…");
  EXPECT_EQ(truncate("abc", 3), "abc");
  envhost::testing::EnvCase env(envhost::testing::EnvVars{{"RUZIRURI_HOST_PRODUCTION", "cloud.example"}});
  // The scheme, the spaces and the trailing slash are dropped and https is always used; an empty
  // host falls back to the environment's host.
  EXPECT_EQ(LightAPIURL(" http://h.example/ "),
            "https://h.example/api/plugin/notification-intelligence/light-effects/send");
  EXPECT_EQ(LightAPIURL(""),
            "https://cloud.example/api/plugin/notification-intelligence/light-effects/send");
}

struct Lines : Logger {
  std::vector<std::string> info, warn;
  void Info(const std::string& l) override { info.push_back(l); }
  void Warn(const std::string& l) override { warn.push_back(l); }
};

struct SenderCloud : ::testing::Test {
  // The lambda reads answer when a request arrives, so a test can change the reply between sends.
  testing::FakeCloud cloud{[this](const testing::CloudRequest&) { return answer; }};
  testing::CloudResponse answer{200, R"({"code":"000000","msg":"ok"})"};
  std::unique_ptr<testing::ScopedEnv> env;
  Value segments = J(R"([{"mode":"steady","duration_s":5,"brightness":1.5,"color":{"r":1,"g":0,"b":0}},
                         {"mode":"strobe","x":null}])");
  void SetUp() override {
    auto vars = envhost::testing::hostVars({{"RUZIRURI_HOST_PRODUCTION", cloud.host()}});
    vars["SSL_CERT_FILE"] = cloud.caFile();
    // Clearing the proxy variables makes requests go straight to the fake rather than through a
    // proxy set in the environment.
    for (const char* p : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      vars[p] = std::nullopt;
    env = std::make_unique<testing::ScopedEnv>(vars);
  }
  SendResult send(const std::string& key, std::optional<bool> repeat = std::nullopt,
                  std::optional<double> times = std::nullopt, std::string reason = "",
                  Logger* log = nullptr) {
    // The empty host makes the send use the environment's host, which SetUp set to the fake.
    return SendLightEffect("", key, segments, repeat, times, reason, "", log);
  }
};

TEST_F(SenderCloud, Success) {
  Lines log;
  // Repeat true with no count sends repeat_times 0, and the blank reason falls through to the
  // title built from the modes.
  SendResult r = send("Bearer tnk-0123456789", true, std::nullopt, "  ", &log);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 0);
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/plugin/notification-intelligence/light-effects/send");
  // The "Bearer " prefix is stripped and the key goes in x-api-key-id; no authorization header is
  // sent.
  EXPECT_EQ(*q.Header("x-api-key-id"), "tnk-0123456789");
  EXPECT_EQ(q.Header("authorization"), nullptr);
  EXPECT_EQ(*q.Header("content-type"), "application/json");
  // The segments go out as given, fractional brightness and the null member "x" included, beside a
  // fresh bizUniqueId and the derived title.
  EXPECT_EQ(q.body, R"({"bizUniqueId":")" + r.bizUniqueId +
                        R"(","repeat_times":0,"segments":[{"brightness":1.5,"color":{"b":0,"g":0,"r":1},"duration_s":5,"mode":"steady"},{"mode":"strobe","x":null}],"title":"Effect: steady+strobe"})");
  EXPECT_EQ(value::Write(ToValue(r)), R"({"ok":true,"bizUniqueId":")" + r.bizUniqueId +
                                          R"(","response":{"code":"000000","msg":"ok"}})");
  ASSERT_EQ(log.info.size(), 3u);
  // The logged key keeps only its first four and last four characters, and the loop below checks
  // that no line holds its middle.
  EXPECT_EQ(log.info[0], "Light sender: apiUrl=https://" + cloud.host() +
                             "/api/plugin/notification-intelligence/light-effects/send, "
                             "apiKey=Bear***6789, title=Effect: steady+strobe, reason=  ");
  EXPECT_EQ(log.info[1].find("Light sender: POST https://"), 0u);
  EXPECT_NE(log.info[1].find("segments_count=2, repeat_times=0"), std::string::npos);
  for (const auto& l : log.info) EXPECT_EQ(l.find("0123456789"), std::string::npos) << l;
}

TEST_F(SenderCloud, Answers) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* want;  // the result without its bizUniqueId
  };
  // Only code "000000" is success among string codes; another string code fails with "code: msg"
  // and status 200; a numeric code, a plain body and an empty body succeed; a "null" body leaves
  // response out; a 500 fails with its status.
  const Case cases[] = {
      {200, R"({"code":"E1","msg":"busy"})", false, R"({"ok":false,"status":200,"error":"E1: busy"})"},
      {200, R"({"code":7,"msg":"x"})", true, R"({"ok":true,"response":{"code":7,"msg":"x"}})"},
      {200, "plain", true, R"({"ok":true,"response":"plain"})"},
      {200, "", true, R"({"ok":true,"response":""})"},
      {200, "null", true, R"({"ok":true})"},
      {500, "", false, R"({"ok":false,"status":500})"},
  };
  for (const auto& c : cases) {
    answer = {c.status, c.body};
    SendResult r = send("short");
    EXPECT_EQ(r.ok, c.ok) << c.body;
    // A bizUniqueId is returned exactly for the 200 answers.
    EXPECT_EQ(r.bizUniqueId.empty(), c.status != 200) << c.body;
    r.bizUniqueId.clear();
    EXPECT_EQ(value::Write(ToValue(r)), c.want) << c.body;
  }
}

TEST_F(SenderCloud, RefusedKeyCarriesTheHint) {
  answer = {401, R"({"msg":"Invalid Plugin API Key"})"};
  Lines log;
  // The lower-case "bearer " prefix is not stripped, so the key is sent as given.
  SendResult r = send("bearer k", std::nullopt, std::nullopt, "", &log);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(*cloud.Requests()[0].Header("x-api-key-id"), "bearer k");
  // The error starts with the server's body, then a hint naming the environment and host, with the
  // key shown masked.
  EXPECT_EQ(r.error.find(R"({"msg":"Invalid Plugin API Key"}。当前环境=production（主机 )"), 0u)
      << r.error;
  EXPECT_NE(r.error.find("api-key=***"), std::string::npos) << r.error;
  ASSERT_EQ(log.warn.size(), 1u);
  EXPECT_EQ(log.warn[0].find("Light sender: FAILED 401, url=https://"), 0u);
  // A key this short is logged as "***" alone, with none of its characters.
  EXPECT_EQ(log.info[0].find("apiKey=***"), log.info[0].find("apiKey="));
}

TEST_F(SenderCloud, EmptyKeyIsSentEmpty) {
  SendResult r = send("");
  EXPECT_TRUE(r.ok);
  auto requests = cloud.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string* h = requests[0].Header("x-api-key-id");
  ASSERT_NE(h, nullptr);
  // An empty key still sends the header, with an empty value.
  EXPECT_EQ(*h, "");
}

TEST_F(SenderCloud, RefusalsBeforeSending) {
  // A count of 2 is refused by the notification-path rule, 0.5 by the whole-number rule, and an
  // empty list by validation, all before any request.
  EXPECT_EQ(send("k", std::nullopt, 2).error,
            "当前 ANCS 路径仅支持 repeat_times=0（无限循环）或 1（播放一轮）；N>=2 需非 ANCS 路径");
  EXPECT_EQ(send("k", std::nullopt, 0.5).error, "repeat_times 必须是 >=0 的整数");
  segments = Value::List();
  SendResult r = send("k");
  EXPECT_EQ(value::Write(ToValue(r)), R"({"ok":false,"error":"segments 不能为空"})");
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(SenderCloud, TimeOut) {
  // The fake waits 20 seconds; with a 300 ms limit the send must end well before the 15-second
  // default, as a failure with status 0 and no bizUniqueId.
  answer = {200, "{}", std::chrono::seconds(20)};
  auto start = std::chrono::steady_clock::now();
  SendResult r = sendLightEffect("", "k", segments, std::nullopt, std::nullopt, "", "", nullptr,
                                 std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.bizUniqueId.empty());
}

TEST_F(SenderCloud, TransportFailure) {
  // Pointing the host at port 1, where nothing listens, makes the transport fail, and the result
  // still carries an error text.
  testing::ScopedEnv other({{"RUZIRURI_HOST_PRODUCTION", std::string("127.0.0.1:1")}});
  SendResult r = send("k");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace tn::light
