/*
 * Tests resolution and writing of credential references against a temporary folder. The fixture
 * points HOME there, sets PATH to an empty folder so no keychain tool is found, and sets one
 * padded and one unset variable. Keychain cases put FakeSecurity on PATH and inspect its log.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/creds/creds.hpp"
#include "test/support/testsupport.hpp"

namespace tn::creds {
namespace {

using tn::testing::FakeSecurity;
using tn::testing::ReadFile;
using tn::testing::ScopedEnv;
using tn::testing::TempDir;
using tn::testing::WriteFile;

// A home folder, an empty search path (no keychain tool) and a few variables.
class RefsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // TN_REF_SET carries surrounding spaces and a newline to show that env values are trimmed;
  // TN_REF_UNSET is removed from the environment.
  ScopedEnv env{{{"HOME", dir / "home"},
                 {"PATH", dir / "nobin"},
                 {"TN_REF_SET", "  padded value \n"},
                 {"TN_REF_UNSET", std::nullopt}}};
};

TEST_F(RefsTest, ResolveEveryForm) {
  WriteFile(dir / "home/creds.json", R"({"gatewayToken":"from-home"})");
  // The file name itself contains '#', checking that the last '#' separates the field.
  WriteFile(dir / "a#b.json", R"({"x":"hashed","n":5,"o":{"k":"v"}})");
  // Each case gives the expected value, source and location; missing files, members and keychain
  // items still succeed with an empty value.
  struct Case {
    std::string ref, value, source, location;
  } cases[] = {
      {"env:TN_REF_SET", "padded value", "env", "TN_REF_SET"},
      {"env:TN_REF_UNSET", "", "env", "TN_REF_UNSET"},
      {"env: TN_REF_SET", "", "env", " TN_REF_SET"},  // the name is taken as written
      {"file:~/creds.json#gatewayToken", "from-home", "file", dir / "home/creds.json"},
      {"file:~/missing.json#gatewayToken", "", "file", dir / "home/missing.json"},
      {"file:~/./sub/../creds.json#gatewayToken", "from-home", "file", dir / "home/creds.json"},
      {"file:" + dir / "a#b.json#x", "hashed", "file", dir / "a#b.json"},
      {"file:" + dir / "a#b.json#n", "", "file", dir / "a#b.json"},
      {"file:" + dir / "a#b.json#o", "", "file", dir / "a#b.json"},
      {"file:" + dir / "a#b.json#", "", "file", dir / "a#b.json"},
      {"file:~user/x.json#f", "", "file", "~user/x.json"},
      {"inline:c2VjcmV0", "secret", "inline", ""},
      {"inline:c2VjcmV0IQ==", "secret!", "inline", ""},
      {"inline:", "", "inline", ""},
      {"inline:c2Vj*mV0", "sec", "inline", ""},  // stops at the invalid input
      {"keychain:tandrel/api-key", "", "keychain", "tandrel/api-key"},
      {"keychain:svc/a/b", "", "keychain", "svc/a/b"},
  };
  for (const auto& c : cases) {
    auto r = ResolveRef(c.ref);
    ASSERT_TRUE(r.ok()) << c.ref << ": " << r.error().Message();
    EXPECT_EQ(r->Value, c.value) << c.ref;
    EXPECT_EQ(r->Source, c.source) << c.ref;
    EXPECT_EQ(r->Location, c.location) << c.ref;
  }
}

TEST_F(RefsTest, MalformedReferencesAreRefused) {
  const std::string schemes = "支持 env: / file: / keychain: / inline:";
  // Each malformed reference must fail with this code, message and hint, and as auth.tokenRef it
  // must make ResolveGatewayToken return an empty source.
  struct Case {
    std::string ref, code, message, hint;
  } cases[] = {
      {"plain-token", "TANDREL_CONFIG_INVALID", "非法凭据引用：plain-token", schemes},
      {"", "TANDREL_CONFIG_INVALID", "非法凭据引用：", schemes},
      {"File:/x#y", "TANDREL_CONFIG_INVALID", "不支持的凭据引用 scheme：File", schemes},
      {"vault:x", "TANDREL_CONFIG_INVALID", "不支持的凭据引用 scheme：vault", schemes},
      {"file:/tmp/x.json", "TANDREL_CONFIG_INVALID", "file: 引用缺少 #字段：/tmp/x.json",
       "格式应为 file:<path>#<jsonField>"},
      {"keychain:tandrel", "TANDREL_CONFIG_INVALID", "keychain: 引用缺少 /account：tandrel",
       "格式应为 keychain:<service>/<account>"},
  };
  for (const auto& c : cases) {
    auto r = ResolveRef(c.ref);
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().Code(), c.code) << c.ref;
    EXPECT_EQ(r.error().Message(), c.message) << c.ref;
    EXPECT_EQ(r.error().Details().Find("hint")->AsString(), c.hint) << c.ref;
    // An immediately invoked lambda builds a default Config with only TokenRef set to the case's
    // reference.
    EXPECT_EQ(ResolveGatewayToken([&] {
                config::Config cfg;
                cfg.Auth.TokenRef = c.ref;
                return cfg;
              }())
                  .Source,
              "");
  }
}

TEST_F(RefsTest, UnreadableFilesPassReadJSONErrorsThrough) {
  // An array, a string and broken JSON all give the same ReadJSON error for reading and writing,
  // and the failed write must leave the content unchanged.
  for (const char* content : {"[1]", "\"text\"", "{broken"}) {
    WriteFile(dir / "bad.json", content);
    std::string ref = "file:" + dir / "bad.json#f";
    auto r = ResolveRef(ref);
    ASSERT_FALSE(r.ok()) << content;
    EXPECT_EQ(r.error().Code(), "TANDREL_CONFIG_INVALID");
    EXPECT_EQ(r.error().Message(), "文件不是合法 JSON：" + dir / "bad.json");
    auto w = WriteRef(ref, "v");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Message(), "文件不是合法 JSON：" + dir / "bad.json");
    EXPECT_EQ(ReadFile(dir / "bad.json"), content);
  }
}

TEST_F(RefsTest, WriteFileKeepsOtherMembersPrivately) {
  std::string path = dir / "p/credentials.json";
  // Other members, a non-integer number and characters that need escaping must survive the
  // rewrite.
  WriteFile(path, R"({"evaluatorSecret":"keep","n":1.5,"html":"<&>"})");
  auto w = WriteRef("file:" + path + "#gatewayToken", "tok");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Value, "tok");
  EXPECT_EQ(w->Source, "file");
  EXPECT_EQ(w->Location, path);
  EXPECT_EQ(ReadFile(path), R"({
  "evaluatorSecret": "keep",
  "gatewayToken": "tok",
  "html": "\u003c\u0026\u003e",
  "n": 1.5
}
)");
  // The file is written with mode 0600, and the lock file stays behind after the write.
  EXPECT_EQ(tn::testing::FileMode(path), 0600);
  EXPECT_TRUE(tn::testing::PathExists(path + ".lock"));

  // A new file under a new folder, through the home folder.
  w = WriteRef("file:~/new/c.json#gatewayToken", "t2");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Location, dir / "home/new/c.json");
  EXPECT_EQ(ResolveRef("file:~/new/c.json#gatewayToken")->Value, "t2");
}

TEST_F(RefsTest, WriteRefusesWhatCannotBeWritten) {
  struct Case {
    std::string ref, code, message;
    // Whether the error carries a hint: parse errors of file: and keychain: and the unavailable
    // keychain do; split and unknown-scheme errors on the write path do not.
    bool hint;
  } cases[] = {
      {"env:TN_REF_SET", "TANDREL_INVALID_ARGUMENT",
       "env: 引用无法持久化写入；请改用 file: 或 keychain:", false},
      {"inline:eA==", "TANDREL_INVALID_ARGUMENT", "inline: 引用需直接写进 config，不通过 writeRef",
       false},
      {"bare", "TANDREL_CONFIG_INVALID", "非法凭据引用：bare", false},
      {"Env:X", "TANDREL_CONFIG_INVALID", "不支持的凭据引用 scheme：Env", false},
      {"file:" + dir / "x.json", "TANDREL_CONFIG_INVALID",
       "file: 引用缺少 #字段：" + dir / "x.json", true},
      {"keychain:tandrel", "TANDREL_CONFIG_INVALID", "keychain: 引用缺少 /account：tandrel", true},
      {"keychain:tandrel/gw", "TANDREL_KEYCHAIN_UNAVAILABLE", "keychain 写入失败：tandrel/gw",
       true},
  };
  for (const auto& c : cases) {
    auto w = WriteRef(c.ref, "secret");
    ASSERT_FALSE(w.ok()) << c.ref;
    EXPECT_EQ(w.error().Code(), c.code) << c.ref;
    EXPECT_EQ(w.error().Message(), c.message) << c.ref;
    EXPECT_EQ(w.error().Details().Has("hint"), c.hint) << c.ref;
    // CheckWritableRef must refuse each case with WriteRef's message.
    auto check = CheckWritableRef(c.ref);
    ASSERT_FALSE(check.ok()) << c.ref;
    EXPECT_EQ(check.error().Message(), c.message) << c.ref;
  }
  // A well-formed file: reference passes the check though the file does not exist.
  EXPECT_TRUE(CheckWritableRef("file:" + dir / "x.json#f").ok());
  EXPECT_EQ(WriteRef("keychain:a/b", "s").error().Details().Find("hint")->AsString(),
            "当前平台可能没有可用的 keychain 工具，请改用 file: 引用");
  // Neither the failed writes nor the checks created anything, not even a lock file or the home
  // folder.
  EXPECT_TRUE(tn::testing::ListDir(dir.path()).empty());  // nothing written
}

TEST_F(RefsTest, KeychainReferencesGoThroughTheTool) {
  FakeSecurity fake(dir / "fake");
  // With the fake tool on PATH the keychain counts as available for the rest of this test.
  ScopedEnv path({{"PATH", fake.bin()}});
  EXPECT_TRUE(CheckWritableRef("keychain:tandrel/gateway/main").ok());
  auto w = WriteRef("keychain:tandrel/gateway/main", "gw-secret-123");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Location, "tandrel/gateway/main");
  // The account is everything after the first '/', so gateway/main is stored under service
  // tandrel.
  EXPECT_EQ(fake.Item("tandrel", "gateway/main"), "gw-secret-123");
  auto r = ResolveRef("keychain:tandrel/gateway/main");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Value, "gw-secret-123");
  // The secret is never an argument of the tool.
  for (size_t at = 0; (at = fake.Log().find("argv:", at)) != std::string::npos; ++at) {
    std::string line = fake.Log().substr(at, fake.Log().find('\n', at) - at);
    EXPECT_EQ(line.find("gw-secret-123"), std::string::npos) << line;
  }
}

// Eight threads write five distinct members each, 40 in all; flock locks conflict between separate
// open() descriptors even in one process, so the lock is what keeps every member.
TEST_F(RefsTest, ConcurrentFileWritesKeepEveryMember) {
  std::string ref_base = "file:" + dir / "shared.json#m";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j)
        ASSERT_TRUE(WriteRef(ref_base + std::to_string(i * 5 + j), "v").ok());
    });
  for (auto& t : threads) t.join();
  for (int k = 0; k < 40; ++k) EXPECT_EQ(ResolveRef(ref_base + std::to_string(k))->Value, "v") << k;
}

TEST_F(RefsTest, GatewayTokenThroughTheConfiguration) {
  // The default tokenRef is a file: member of the given path, so before the file exists resolving
  // gives source "file" and an empty value.
  config::Config cfg = config::Default(dir / "p/credentials.json");
  EXPECT_EQ(ResolveGatewayToken(cfg).Value, "");
  EXPECT_EQ(ResolveGatewayToken(cfg).Source, "file");
  auto w = WriteGatewayToken(cfg, "abc");
  ASSERT_TRUE(w.ok());
  Resolved r = ResolveGatewayToken(cfg);
  EXPECT_EQ(r.Value, "abc");
  EXPECT_EQ(r.Location, dir / "p/credentials.json");
  // An env: reference cannot be written, so WriteGatewayToken reports WriteRef's refusal.
  cfg.Auth.TokenRef = "env:TN_REF_SET";
  EXPECT_FALSE(WriteGatewayToken(cfg, "x").ok());
}

TEST(MaskSecret, ByteLengths) {
  // Lengths are in bytes; 8 bytes stay fully masked and 9 bytes is the first length to show its
  // ends.
  std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a", "***"},
      {"12345678", "***"},
      {"123456789", "1234***6789"},
      {"tnk-abcdefghijkl", "tnk-***ijkl"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(MaskSecret(in), want) << in;
}

}  // namespace
}  // namespace tn::creds
