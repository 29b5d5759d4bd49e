/*
 * Tests the key store in the shared credentials file through its public functions. Covered are
 * reading modes, normalisation warnings, label rules, adding with migration and default rules,
 * removal, setting the default, SetAPIKey in file and keychain forms, write-back of skipped
 * elements, concurrent adds and the key-shape and token helpers. The KeyStore fixture points
 * TANDREL_HOME at a temporary root and PATH at an empty directory, so no keychain tool is found
 * unless a test installs FakeSecurity. The helpers stored and effective render the file and the
 * resolved view as compact strings, so a whole list is checked in one assertion.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/creds/creds.hpp"
#include "internal/envhost/envhost.hpp"
#include "test/support/testsupport.hpp"

namespace tn::creds {
namespace {

using tn::testing::FakeSecurity;
using tn::testing::ReadFile;
using tn::testing::ScopedEnv;
using tn::testing::TempDir;
using tn::testing::WriteFile;
using value::Value;

// createdAt pattern: UTC date and time with three fractional digits and a trailing Z.
const char* kCreatedAt = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

class KeyStore : public ::testing::Test {
 protected:
  TempDir dir;
  // PATH points at a directory with no tools, so the keychain reports itself unavailable.
  ScopedEnv env{{{"TANDREL_HOME", dir / "root"}, {"PATH", dir / "nobin"}}};
  // The credentials file sits directly under the TANDREL_HOME root.
  std::string file = dir / "root/credentials.json";

  void write(const std::string& json) { WriteFile(file, json); }
  Value read() {
    Value v;
    EXPECT_TRUE(value::Parse(ReadFile(file), &v)) << ReadFile(file);
    return v;
  }
  // label:key plus "*" for a stored default flag, in file order.
  std::string stored() {
    std::string out;
    Value v = read();
    const Value* keys = v.Find("apiKeys");
    if (!keys) return "<no apiKeys>";
    for (const Value& e : keys->items()) {
      if (!out.empty()) out += " ";
      // Non-object elements are shown as their JSON, for example 5.
      if (!e.IsObject()) {
        out += value::Write(e);
        continue;
      }
      out += e.Find("label")->AsString() + ":" + e.Find("key")->AsString();
      if (const Value* d = e.Find("default"); d && d->AsBool()) out += "*";
    }
    return out;
  }
  // label plus "*" for the effective default, as reading sees the store.
  std::string effective() {
    std::string out;
    for (const auto& e : ResolveAPIKeyEntries().Entries) {
      if (!out.empty()) out += " ";
      out += e.Label + (e.Default ? "*" : "");
    }
    return out;
  }
};

// Missing, non-object and broken files read as none, and so does a blank legacy key. Any apiKeys
// member, even null or 7, means file-multi. Legacy presence is reported in list mode too.
TEST_F(KeyStore, ModesOfReading) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* mode;
    size_t entries;
    bool legacy;
  } cases[] = {
      {nullptr, "none", 0, false},
      {"[1]", "none", 0, false},
      {"{broken", "none", 0, false},
      {R"({"apiKey":"  "})", "none", 0, false},
      {R"({"apiKey":" tnk-legacy\n"})", "legacy-file-single", 1, true},
      {R"({"apiKeys":null})", "file-multi", 0, false},
      {R"({"apiKeys":7})", "file-multi", 0, false},
      {R"({"apiKeys":[]})", "file-multi", 0, false},
      {R"({"apiKey":"tnk-old","apiKeys":[{"label":"a","key":"k"}]})", "file-multi", 1, true},
  };
  for (const auto& c : cases) {
    // Only the first case has no content, and the file does not exist yet at that point.
    if (c.content) write(c.content);
    CredentialSet set = ResolveAPIKeyEntries();
    EXPECT_EQ(set.Mode, c.mode) << (c.content ? c.content : "none");
    EXPECT_EQ(set.Entries.size(), c.entries) << (c.content ? c.content : "none");
    EXPECT_EQ(set.LegacyAPIKeyPresent, c.legacy) << (c.content ? c.content : "none");
    EXPECT_EQ(set.DefaultEntry.has_value(), c.entries > 0);
    EXPECT_EQ(set.Location, file);
    EXPECT_FALSE(set.ShadowedKeychainPresent);
  }
  KeyResult k = ResolveAPIKey();  // the last case
  EXPECT_EQ(k.Key, "k");
  EXPECT_EQ(k.Label, "a");
  EXPECT_EQ(k.Source, "file");

  // The legacy key is trimmed, newline included, and reading produces no warnings.
  write(R"({"apiKey":" tnk-legacy\n"})");
  k = ResolveAPIKey();
  EXPECT_EQ(k.Key, "tnk-legacy");
  EXPECT_EQ(k.Label, "default");
  EXPECT_TRUE(ResolveAPIKeyEntries().Warnings.empty());
  write("{}");
  k = ResolveAPIKey();
  EXPECT_EQ(k.Key, "");
  EXPECT_EQ(k.Source, "none");
  EXPECT_EQ(k.Location, file);
}

// Each element exercises one rule: the string is non-object, Work has an uppercase letter, all is
// reserved and a missing label prints as <empty>. The blank key is skipped, the string "true" is
// no flag, and the second ok is a duplicate. With nothing flagged, the first kept entry becomes
// the default with a warning.
TEST_F(KeyStore, NormalisationWarningsInOrder) {
  write(R"({"apiKeys":[
    "text",
    {"label":"Work","key":"k1"},
    {"label":"all","key":"k2"},
    {"key":"k3"},
    {"label":" ok ","key":"  "},
    {"label":" ok ","key":" k4 ","default":"true","createdAt":" 2025-01-01 "},
    {"label":"ok","key":"k5","default":true},
    {"label":"second","key":"k6"}
  ]})");
  CredentialSet set = ResolveAPIKeyEntries();
  EXPECT_EQ(set.Warnings, (std::vector<std::string>{
                              "apiKeys[] 包含非对象条目，已跳过",
                              "apiKeys[] 包含非法 label: Work，已跳过",
                              "apiKeys[] 包含非法 label: all，已跳过",
                              "apiKeys[] 包含非法 label: <empty>，已跳过",
                              "apiKeys[] label=ok 的 key 为空，已跳过",
                              "apiKeys[] label=ok 重复，已跳过后续条目",
                              "apiKeys[] 未标记 default，运行时使用第一条 label=ok",
                          }));
  ASSERT_EQ(set.Entries.size(), 2u);
  EXPECT_EQ(set.Entries[0].Key, "k4");
  // createdAt is kept exactly as written, spaces included.
  EXPECT_EQ(set.Entries[0].CreatedAt, " 2025-01-01 ");
  EXPECT_TRUE(set.Entries[0].Default);  // first entry, since "true" is no flag
  EXPECT_EQ(set.Entries[0].Source, "file");
  EXPECT_EQ(set.DefaultEntry->Label, "ok");

  // Only the first flagged entry counts.
  write(R"({"apiKeys":[{"label":"a","key":"1"},{"label":"b","key":"2","default":true},
                       {"label":"c","key":"3","default":true}]})");
  EXPECT_EQ(effective(), "a b* c");
  EXPECT_TRUE(ResolveAPIKeyEntries().Warnings.empty());
}

// Labels are checked byte by byte, so multibyte characters, whitespace, underscores and uppercase
// all fail; default is not reserved.
TEST(APIKeyLabels, Rules) {
  std::pair<std::string, bool> cases[] = {
      {"work", true},
      {"a-1", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"Work", false},
      {"work\n", false},
      {" work", false},
      {"my_key", false},
      {"工作", false},
      {"all", false},
      {"legacy", false},
      {"env", false},
      {"keychain", false},
      {"local", false},
      {"default", true},
  };
  for (const auto& [label, ok] : cases) {
    EXPECT_EQ(IsValidAPIKeyLabel(label), ok) << label;
    auto r = AssertValidAPIKeyLabel(label);
    EXPECT_EQ(r.ok(), ok) << label;
    if (!ok) {
      EXPECT_EQ(r.error().Code(), "TANDREL_APIKEY_LABEL_INVALID");
      EXPECT_EQ(r.error().Message(),
                "label 不合法：仅允许 [a-z0-9-]{1,32}，且不能使用保留字 "
                "all/legacy/env/keychain/local");
      EXPECT_EQ(r.error().Details().Find("label")->AsString(), label);
    }
  }
}

// Adding to a legacy-only file migrates the legacy key as the flagged entry default, keeps other
// top-level members, drops apiKey and stamps both entries. The result reports the default, not the
// key just added.
TEST_F(KeyStore, AddMigratesTheLegacyKey) {
  write(R"({"apiKey":"tnk-legacy","other":{"x":1}})");
  auto r = AddAPIKey(" tnk-work ", "work", false, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Key, "tnk-legacy");
  EXPECT_EQ(r->Label, "default");
  EXPECT_EQ(r->Source, "file");
  EXPECT_EQ(r->Location, file);
  Value doc = read();
  EXPECT_FALSE(doc.Has("apiKey"));
  EXPECT_EQ(value::Write(*doc.Find("other")), R"({"x":1})");
  EXPECT_EQ(stored(), "default:tnk-legacy* work:tnk-work");
  for (const Value& e : doc.Find("apiKeys")->items())
    EXPECT_TRUE(RE2::FullMatch(e.Find("createdAt")->AsString(), kCreatedAt));
  EXPECT_EQ(tn::testing::FileMode(file), 0600);
  // The test expects the root directory to be created with mode 0700.
  EXPECT_EQ(tn::testing::FileMode(dir / "root"), 0700);
  EXPECT_EQ(ResolveAPIKeyEntries().Mode, "file-multi");
}

TEST_F(KeyStore, AddDefaultRules) {
  // The first key of an empty store is the default even without asking.
  ASSERT_TRUE(AddAPIKey("k-a", "a", false, false).ok());
  EXPECT_EQ(stored(), "a:k-a*");
  ASSERT_TRUE(AddAPIKey("k-b", "b", false, false).ok());
  EXPECT_EQ(stored(), "a:k-a* b:k-b");

  // A rejected duplicate leaves the file byte-for-byte unchanged.
  std::string before = ReadFile(file);
  auto dup = AddAPIKey("k-x", "b", true, false);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(value::Write(dup.error().Payload()),
            R"({"code":"TANDREL_APIKEY_LABEL_DUPLICATE","hint":"如需覆盖，追加 --force",)"
            R"("label":"b","message":"api-key label 已存在：b"})");
  EXPECT_EQ(ReadFile(file), before);

  // Replacing the default's key without --default: the flag moves to the first entry.
  std::string created_a = read().Find("apiKeys")->items()[0].Find("createdAt")->AsString();
  // Replacing a key keeps the entry's createdAt, since only changed members are rewritten.
  ASSERT_TRUE(AddAPIKey("k-a2", "a", false, true).ok());
  EXPECT_EQ(stored(), "a:k-a2* b:k-b");
  EXPECT_EQ(read().Find("apiKeys")->items()[0].Find("createdAt")->AsString(), created_a);

  auto r = AddAPIKey("k-c", "c", true, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Label, "c");
  EXPECT_EQ(stored(), "a:k-a2 b:k-b c:k-c*");
  // Replacing c without asking for default clears its flag, and flagFirstIfNone gives the flag to
  // a.
  ASSERT_TRUE(AddAPIKey("k-c2", "c", false, true).ok());
  EXPECT_EQ(stored(), "a:k-a2* b:k-b c:k-c2");
  ASSERT_TRUE(AddAPIKey("k-b2", "b", true, true).ok());
  EXPECT_EQ(stored(), "a:k-a2 b:k-b2* c:k-c2");
}

// Key emptiness is checked first and label validity second, both before the file is read. File
// errors come from the locked read, and the broken file is never rewritten.
TEST_F(KeyStore, ChecksRunInOrderAndLeaveTheFileAlone) {
  write("{broken");
  auto r = AddAPIKey("  ", "BAD", false, false);
  EXPECT_EQ(r.error().Message(), "api-key 不能为空");
  r = AddAPIKey("k", "BAD", false, false);
  EXPECT_EQ(r.error().Code(), "TANDREL_APIKEY_LABEL_INVALID");
  for (auto res :
       {AddAPIKey("k", "a", false, false), SetAPIKey("k", false), SetDefaultAPIKey("a")}) {
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Code(), "TANDREL_CONFIG_INVALID");
    EXPECT_EQ(res.error().Message(), "文件不是合法 JSON：" + file);
  }
  EXPECT_EQ(RemoveAPIKey("a").error().Code(), "TANDREL_CONFIG_INVALID");
  EXPECT_EQ(ReadFile(file), "{broken");
  EXPECT_EQ(SetAPIKey("\n", false).error().Message(), "api-key 不能为空");
}

// Removing the flagged b moves the flag to the first remaining entry, a. Removing the last entry
// leaves an empty apiKeys list, still in file-multi mode, with result source none.
TEST_F(KeyStore, Remove) {
  write(R"({"apiKeys":[{"label":"a","key":"1"},{"label":"b","key":"2","default":true},
                       {"label":"c","key":"3"}]})");
  auto r = RemoveAPIKey("b");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Removed, "b");
  EXPECT_EQ(r->NewDefault, "a");
  EXPECT_EQ(r->Default.Key, "1");
  EXPECT_EQ(stored(), "a:1* c:3");
  ASSERT_TRUE(RemoveAPIKey("c").ok());
  EXPECT_EQ(stored(), "a:1*");
  r = RemoveAPIKey("a");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->NewDefault, "");
  EXPECT_EQ(r->Default.Source, "none");
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(ResolveAPIKeyEntries().Mode, "file-multi");

  auto missing = RemoveAPIKey("a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(value::Write(missing.error().Payload()),
            R"({"code":"TANDREL_APIKEY_LABEL_NOT_FOUND","label":"a",)"
            R"("message":"api-key label 不存在：a"})");

  // A legacy key counts as the label "default".
  write(R"({"apiKey":"tnk-legacy"})");
  ASSERT_TRUE(RemoveAPIKey("default").ok());
  // Migration followed by removal leaves an empty list and no apiKey member.
  EXPECT_EQ(ReadFile(file), "{\n  \"apiKeys\": []\n}\n");
}

// SetDefaultAPIKey does not migrate, so the legacy label default is not found and the file is
// unchanged. In list mode flagOnly clears both earlier flags.
TEST_F(KeyStore, SetDefault) {
  write(R"({"apiKey":"tnk-legacy"})");
  auto r = SetDefaultAPIKey("default");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), "TANDREL_APIKEY_LABEL_NOT_FOUND");
  EXPECT_EQ(ReadFile(file), R"({"apiKey":"tnk-legacy"})");

  write(R"({"apiKeys":[{"label":"a","key":"1","default":true},{"label":"b","key":"2"},
                       {"label":"c","key":"3","default":true}]})");
  r = SetDefaultAPIKey("b");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Label, "b");
  EXPECT_EQ(r->Key, "2");
  EXPECT_EQ(stored(), "a:1 b:2* c:3");
}

// With no apiKeys, SetAPIKey writes a legacy apiKey. In list mode it replaces the default's key.
// With only invalid elements it appends a new stamped default entry and keeps the invalid element.
TEST_F(KeyStore, SetAPIKeyForms) {
  auto r = SetAPIKey(" tnk-one\n", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Label, "default");
  EXPECT_EQ(r->Key, "tnk-one");
  EXPECT_EQ(ReadFile(file), "{\n  \"apiKey\": \"tnk-one\"\n}\n");

  write(R"({"apiKeys":[{"label":"a","key":"1"},{"label":"b","key":"2","default":true}]})");
  r = SetAPIKey("tnk-two", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Label, "b");
  EXPECT_EQ(stored(), "a:1 b:tnk-two*");

  write(R"({"apiKeys":[{"label":"BAD","key":"1"}]})");
  r = SetAPIKey("tnk-three", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Label, "default");
  EXPECT_EQ(stored(), "BAD:1 default:tnk-three*");
  EXPECT_TRUE(
      RE2::FullMatch(read().Find("apiKeys")->items()[1].Find("createdAt")->AsString(), kCreatedAt));

  // The list file left by the previous step makes keychain mode refuse before the keychain is
  // touched.
  auto multi = SetAPIKey("tnk-k", true);
  ASSERT_FALSE(multi.ok());
  EXPECT_EQ(multi.error().Code(), "TANDREL_KEYCHAIN_MULTI_UNSUPPORTED");
  EXPECT_EQ(multi.error().Message(),
            "multi-key 模式不支持 --keychain；请使用文件 apiKeys[] 管理多 key");

  write(R"({"apiKey":"tnk-legacy"})");
  auto none = SetAPIKey("tnk-k", true);  // no keychain tool on PATH
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Code(), "TANDREL_KEYCHAIN_UNAVAILABLE");
  EXPECT_EQ(none.error().Message(), "当前平台无法写入 keychain，请去掉 --keychain 改写共享文件");
}

// With FakeSecurity on PATH the keychain write succeeds and the file stays unchanged. Reading then
// reports the keychain value as shadowed while the default still comes from the file. The log
// check requires the add command, with these arguments, to be the first invocation.
TEST_F(KeyStore, KeychainModeShadowsWithoutReplacing) {
  FakeSecurity fake(dir / "fake");
  ScopedEnv path({{"PATH", fake.bin()}});
  write(R"({"apiKey":"tnk-legacy"})");
  auto r = SetAPIKey("tnk-in-keychain", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Source, "keychain");
  EXPECT_EQ(r->Location, "tandrel/api-key");
  EXPECT_EQ(r->Label, "keychain");
  EXPECT_EQ(fake.Item("tandrel", "api-key"), "tnk-in-keychain");
  EXPECT_EQ(ReadFile(file), R"({"apiKey":"tnk-legacy"})");
  EXPECT_EQ(fake.Log().find("argv: [add-generic-password] [-U] [-s] [tandrel] [-a] [api-key] [-w]"
                            "\n"),
            0u);

  CredentialSet set = ResolveAPIKeyEntries();
  EXPECT_TRUE(set.ShadowedKeychainPresent);
  EXPECT_EQ(set.DefaultEntry->Key, "tnk-legacy");

  // Keychain mode reads an unreadable file as empty.
  write("{broken");
  EXPECT_TRUE(SetAPIKey("tnk-again", true).ok());
}

// Skipped elements come back unchanged, extra members included. The flagged a loses only its
// default member when n is added as default.
TEST_F(KeyStore, SkippedElementsAreWrittenBackAsTheyWere) {
  write(R"({"apiKeys":[
    5,
    {"label":"Bad","key":"kb","note":"mine"},
    {"label":"a","key":"ka","default":true,"note":"kept","createdAt":"2024-05-01T00:00:00.000Z"},
    {"label":"a","key":"ka-dup"},
    {"label":"e","key":""}
  ]})");
  ASSERT_TRUE(AddAPIKey("kn", "n", true, false).ok());
  Value doc = read();
  const auto& items = doc.Find("apiKeys")->items();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(value::Write(items[0]), "5");
  EXPECT_EQ(value::Write(items[1]), R"({"key":"kb","label":"Bad","note":"mine"})");
  // The entry that lost its flag keeps everything else.
  EXPECT_EQ(value::Write(items[2]),
            R"({"createdAt":"2024-05-01T00:00:00.000Z","key":"ka","label":"a","note":"kept"})");
  EXPECT_EQ(value::Write(items[3]), R"({"key":"ka-dup","label":"a"})");
  EXPECT_EQ(value::Write(items[4]), R"({"key":"","label":"e"})");
  EXPECT_EQ(items[5].Find("label")->AsString(), "n");
  EXPECT_TRUE(items[5].Find("default")->AsBool());

  // Removing n flags the first kept entry, a; the duplicate and invalid elements remain in the
  // file, but reading ignores them.
  ASSERT_TRUE(RemoveAPIKey("n").ok());
  EXPECT_EQ(stored(), R"(5 Bad:kb a:ka* a:ka-dup e:)");
  EXPECT_EQ(effective(), "a*");
}

// Eight threads add four labels each. The file lock serialises each read-modify-write, so all 32
// entries survive, and the lock file stays on disk.
TEST_F(KeyStore, ConcurrentChangesAreNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      for (int j = 0; j < 4; ++j) {
        std::string label = "k" + std::to_string(i) + "-" + std::to_string(j);
        ASSERT_TRUE(AddAPIKey("tnk-" + label, label, false, false).ok());
      }
    });
  for (auto& t : threads) t.join();
  CredentialSet set = ResolveAPIKeyEntries();
  EXPECT_EQ(set.Entries.size(), 32u);
  EXPECT_TRUE(set.Warnings.empty());
  EXPECT_TRUE(tn::testing::PathExists(file + ".lock"));
}

// The prefix length is pinned because the expected masked form below is built from the first four
// characters and the last four.
TEST(APIKeyServices, ShapeWarningAndRejectedHint) {
  const std::string prefix = APIKeyPrefix();
  ASSERT_EQ(prefix.size(), 4u);
  EXPECT_EQ(APIKeyShapeWarning(""), "");
  EXPECT_EQ(APIKeyShapeWarning(" \t\n"), "");
  EXPECT_EQ(APIKeyShapeWarning("  " + prefix + "abc"), "");
  const std::string warning = "api-key 不是 " + prefix +
                              " 开头，灯效 / ASR 等插件侧 API 可能返回 401 Invalid plugin API Key";
  EXPECT_EQ(APIKeyShapeWarning("sk-abcdef"), warning);

  // The test host variable includes a scheme and trailing slash, which the hint shows stripped.
  ScopedEnv env({{envhost::kEnvVar, "test"}, {"RUZIRURI_HOST_TEST", "https://cloud.test/"}});
  EXPECT_EQ(PluginAPIKeyRejectedHint("sk-abcdefgh"),
            "。当前环境=test（主机 cloud.test），api-key=sk-a***efgh：" + warning);
  EXPECT_EQ(PluginAPIKeyRejectedHint(prefix + "abcdefgh"),
            "。当前环境=test（主机 cloud.test），api-key=" + prefix.substr(0, 4) +
                "***efgh：api-key 分环境签发，请确认这把 key 属于 test，"
                "或用 ZUZOD_ADORUVEREVURE_ENV 切到 key 所属环境");
}

// Token length is twice the byte count, counts below 1 give 32 bytes, and two calls differ.
TEST(APIKeyServices, Tokens) {
  for (auto [n, len] : std::vector<std::pair<long long, size_t>>{
           {0, 64}, {-5, 64}, {16, 32}, {32, 64}, {1024, 2048}}) {
    std::string t = GenerateToken(n);
    EXPECT_EQ(t.size(), len) << n;
    EXPECT_TRUE(RE2::FullMatch(t, "[0-9a-f]*")) << t;
  }
  EXPECT_NE(GenerateToken(16), GenerateToken(16));
  EXPECT_TRUE(RE2::FullMatch(nowISO(), kCreatedAt)) << nowISO();
}

}  // namespace
}  // namespace tn::creds
