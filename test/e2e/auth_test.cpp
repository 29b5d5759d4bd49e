// The auth commands through the binary: the account keys, the gateway token,
// the local status and the daemon check.

#include <gtest/gtest.h>
#include <unistd.h>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// Parses stdout as JSON and returns the named member of its top-level "error" object. When there
// is no error object it returns an empty string, so a successful run never equals an expected
// error text.
std::string errorMember(const RunResult& r, const char* member) {
  Value out = r.Json();
  const Value* e = out.Find("error");
  return e ? e->Find(member)->AsString() : "";
}
std::string errorCode(const RunResult& r) { return errorMember(r, "code"); }
std::string errorMessage(const RunResult& r) { return errorMember(r, "message"); }

// shared() is the account-key file at the home root. token() reads the gateway token from the
// credentials file under Profile(), which is a separate file.
struct AuthHome : Home {
  std::string shared() const { return root() + "/credentials.json"; }
  // Feeds an empty JSON object on stdin with --no-start, so the profile is created without
  // launching a daemon. Later tests rely on this to produce a gateway token. An ASSERT here only
  // returns from init(), not from the calling test.
  void init() const {
    auto r = Run({"config", "init", "--from-file", "-", "--no-start"}, {}, "{}");
    ASSERT_EQ(r.code, 0) << r.out;
  }
  // Returns an empty string when the credentials file has no gatewayToken member, for example
  // before init().
  std::string token() const {
    Value v;
    value::Parse(ReadFile(Profile() + "/credentials.json"), &v);
    const Value* t = v.Find("gatewayToken");
    return t ? t->AsString() : "";
  }
};

TEST(AuthE2E, StatusOfAFreshHome) {
  AuthHome h;
  auto r = h.Run({"auth", "status"});
  EXPECT_EQ(r.code, 0);
  // Output is compared byte for byte: compact JSON with keys in sorted order and one trailing
  // newline.
  EXPECT_EQ(r.out, R"({"apiKey":{"label":"","location":")" + h.shared() +
                       R"(","masked":"","present":false,"source":"none"},"apiKeys":[],)"
                       R"("daemon":{"running":false,"stale":false},"defaultLabel":null,)"
                       R"("gatewayToken":{"present":false},"legacyApiKeyPresent":false,)"
                       R"("mode":"none","ok":true,"profile":"default",)"
                       R"("shadowedKeychainPresent":false,"warnings":null})"
                       "\n");
  // Reading the status must not create the home directory, so nothing exists at root() afterwards.
  EXPECT_FALSE(PathExists(h.root()));

  r = h.Run({"auth", "list-api-keys"});
  EXPECT_EQ(r.out, R"({"defaultLabel":null,"items":[],"legacyApiKeyPresent":false,"location":")" +
                       h.shared() +
                       R"(","mode":"none","ok":true,"shadowedKeychainPresent":false,)"
                       R"("warnings":null})"
                       "\n");
}

TEST(AuthE2E, SetAPIKey) {
  AuthHome h;
  // With "-" the key is read from stdin and the trailing newline is dropped. Masking keeps the
  // first and last four characters: "tnk-0123456789abcdef" becomes "tnk-" + "***" + "cdef".
  auto r = h.Run({"auth", "set-api-key", "-"}, {}, "tnk-0123456789abcdef\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"label":"default","location":")" + h.shared() +
                       R"(","masked":"tnk-***cdef","ok":true,"source":"file"})"
                       "\n");
  // The file is pretty-printed with a two-space indent and a final newline, and the key is stored
  // without the newline.
  EXPECT_EQ(ReadFile(h.shared()), "{\n  \"apiKey\": \"tnk-0123456789abcdef\"\n}\n");
  // The key file can be read only by its owner, and the home directory can be entered only by its
  // owner.
  EXPECT_EQ(FileMode(h.shared()), 0600);
  EXPECT_EQ(FileMode(h.root()), 0700);

  // A key without the tnk- prefix is still stored, with a warning. The raw key must not be echoed
  // on stdout.
  r = h.Run({"auth", "set-api-key", "sk-other-shape-key"});
  EXPECT_EQ(r.Json().Find("warning")->AsString(),
            "api-key 不是 tnk- 开头，灯效 / ASR 等插件侧 API 可能返回 401 Invalid plugin API Key");
  EXPECT_EQ(r.out.find("sk-other-shape-key"), std::string::npos);

  // Empty stdin and whitespace-only stdin both trim to nothing and exit 1. The check after the
  // loop shows a single-space argument is trimmed the same way.
  for (const char* in : {"", " \n"}) {
    r = h.Run({"auth", "set-api-key", "-"}, {}, in);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_INVALID_ARGUMENT","message":"api-key 不能为空"},)"
                     R"("ok":false})"
                     "\n");
  }
  EXPECT_EQ(errorMessage(h.Run({"auth", "set-api-key", " "})), "api-key 不能为空");
}

TEST(AuthE2E, KeychainModeKeepsTheSecretOffTheArgumentList) {
  AuthHome h;
  TempDir tools;
  FakeSecurity fake(tools.path());
  // PATH is narrowed to the fake tool's directory plus system directories, so the binary runs the
  // recording tool instead of any real one.
  std::map<std::string, std::string> path = {{"PATH", fake.bin() + ":/usr/bin:/bin"}};
  auto r = h.Run({"auth", "set-api-key", "--keychain", "-"}, path, "tnk-keychain-secret\n");
  EXPECT_EQ(r.out, R"({"label":"keychain","location":"tandrel/api-key","masked":"tnk-***cret",)"
                   R"("ok":true,"source":"keychain"})"
                   "\n");
  EXPECT_EQ(fake.Item("tandrel", "api-key"), "tnk-keychain-secret");
  // The secret is absent from argv: the argument list ends at -w, and the value reaches the tool
  // only on stdin, where it appears twice.
  EXPECT_EQ(fake.Log(),
            "argv: [add-generic-password] [-U] [-s] [tandrel] [-a] [api-key] [-w]\n"
            "stdin: [tnk-keychain-secret] [tnk-keychain-secret]\n");
  // Keychain mode writes no shared file.
  EXPECT_FALSE(PathExists(h.shared()));

  r = h.Run({"auth", "status"}, path);
  // The status still sees the stored item, but the mode stays none and the item is only reported
  // as shadowed.
  EXPECT_TRUE(r.Json().Find("shadowedKeychainPresent")->AsBool());
  EXPECT_EQ(r.Json().Find("mode")->AsString(), "none");  // the keychain item is never used

  // This run gets no path map, so the recording tool is not on its PATH.
  r = h.Run({"auth", "set-api-key", "--keychain", "tnk-x"});  // no tool on PATH
  EXPECT_EQ(errorCode(r), "TANDREL_KEYCHAIN_UNAVAILABLE");
}

TEST(AuthE2E, AddAPIKey) {
  AuthHome h;
  auto r = h.Run({"auth", "add-api-key", "tnk-work-key-0001"});
  // A missing --label is refused even though the key itself is valid.
  EXPECT_EQ(errorMessage(r), "--label 必填");
  // The empty key is reported even though the label is upper case, which the status test below
  // treats as illegal. So the key is checked before the label.
  r = h.Run({"auth", "add-api-key", "-", "--label", "BAD"}, {}, "\n");
  EXPECT_EQ(errorMessage(r), "api-key 不能为空");
  r = h.Run({"auth", "add-api-key", "tnk-x", "--label", "work\n"});
  EXPECT_EQ(errorCode(r), "TANDREL_APIKEY_LABEL_INVALID");
  // The error echoes the rejected label verbatim, including its newline.
  EXPECT_EQ(r.Json().Find("error")->Find("label")->AsString(), "work\n");
  // None of the refused adds creates the shared file.
  EXPECT_FALSE(PathExists(h.shared()));

  // A file in the single-key form. The first labelled add moves this key into the list under the
  // label "default" and reports migratedLegacyApiKey.
  WriteFile(h.shared(), R"({"apiKey":"tnk-legacy-key-0000"})");
  r = h.Run({"auth", "add-api-key", "tnk-work-key-0001", "--label", "work"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            R"({"default":false,"label":"work","location":")" + h.shared() +
                R"(","masked":"tnk-***0001","migratedLegacyApiKey":true,"mode":"file-multi",)"
                R"("ok":true,"shadowedKeychainPresent":false,"source":"file"})"
                "\n");
  // Migration happens only once. "sk-home" lacks the tnk- prefix, so a warning is expected, and
  // --default makes this key the default.
  r = h.Run({"auth", "add-api-key", "-", "--label", "home", "--default"}, {}, "sk-home\n");
  Value out = r.Json();
  EXPECT_TRUE(out.Find("default")->AsBool());
  EXPECT_FALSE(out.Find("migratedLegacyApiKey")->AsBool());
  EXPECT_NE(out.Find("warning"), nullptr);

  r = h.Run({"auth", "add-api-key", "tnk-again", "--label", "work"});
  // A duplicate label is refused with a hint to pass --force. With --force the key under "work" is
  // replaced, as the listing shows with "tnk-***gain".
  EXPECT_EQ(r.out,
            R"({"error":{"code":"TANDREL_APIKEY_LABEL_DUPLICATE","hint":"如需覆盖，追加 --force",)"
            R"("label":"work","message":"api-key label 已存在：work"},"ok":false})"
            "\n");
  EXPECT_EQ(h.Run({"auth", "add-api-key", "tnk-again", "--label", "work", "--force"}).code, 0);

  r = h.Run({"auth", "list-api-keys", "--format", "pretty"});
  // Items keep insertion order, with the migrated key first. Masking depends on length:
  // "tnk-again" (9 characters) shows "tnk-" and "gain", while "sk-home" (7 characters) is hidden
  // entirely as "***".
  EXPECT_EQ(r.out,
            "{\n"
            "  \"defaultLabel\": \"home\",\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"default\": false,\n"
            "      \"label\": \"default\",\n"
            "      \"masked\": \"tnk-***0000\",\n"
            "      \"source\": \"file\"\n"
            "    },\n"
            "    {\n"
            "      \"default\": false,\n"
            "      \"label\": \"work\",\n"
            "      \"masked\": \"tnk-***gain\",\n"
            "      \"source\": \"file\"\n"
            "    },\n"
            "    {\n"
            "      \"default\": true,\n"
            "      \"label\": \"home\",\n"
            "      \"masked\": \"***\",\n"
            "      \"source\": \"file\"\n"
            "    }\n"
            "  ],\n"
            "  \"legacyApiKeyPresent\": false,\n"
            "  \"location\": \"" +
                h.shared() +
                "\",\n"
                "  \"mode\": \"file-multi\",\n"
                "  \"ok\": true,\n"
                "  \"shadowedKeychainPresent\": false,\n"
                "  \"warnings\": null\n"
                "}\n");
}

TEST(AuthE2E, RemoveAndSetDefault) {
  AuthHome h;
  // Two labelled keys, with "b" flagged as default.
  WriteFile(h.shared(), R"({"apiKeys":[{"label":"a","key":"tnk-aaaa-1111"},
                                       {"label":"b","key":"tnk-bbbb-2222","default":true}]})");
  auto r = h.Run({"auth", "set-default-api-key", "a"});
  EXPECT_EQ(r.out, R"({"defaultLabel":"a","location":")" + h.shared() +
                       R"(","mode":"file-multi","ok":true,"source":"file"})"
                       "\n");
  // An unknown label is refused and the default is left alone.
  EXPECT_EQ(errorCode(h.Run({"auth", "set-default-api-key", "zz"})),
            "TANDREL_APIKEY_LABEL_NOT_FOUND");
  // Removing the current default "a" promotes the only remaining key. Removing the last key leaves
  // defaultLabel and newDefault null.
  r = h.Run({"auth", "remove-api-key", "a"});
  EXPECT_EQ(r.out, R"({"defaultLabel":"b","mode":"file-multi","newDefault":"b","ok":true,)"
                   R"("remaining":1,"removed":"a"})"
                   "\n");
  r = h.Run({"auth", "remove-api-key", "b"});
  EXPECT_EQ(r.out, R"({"defaultLabel":null,"mode":"file-multi","newDefault":null,"ok":true,)"
                   R"("remaining":0,"removed":"b"})"
                   "\n");
  // The file is kept with an empty apiKeys array rather than deleted.
  EXPECT_EQ(ReadFile(h.shared()), "{\n  \"apiKeys\": []\n}\n");
  // "all" is refused as an invalid label.
  r = h.Run({"auth", "remove-api-key", "all"});
  EXPECT_EQ(errorCode(r), "TANDREL_APIKEY_LABEL_INVALID");
}

TEST(AuthE2E, StatusWarningsAndStaleDaemon) {
  AuthHome h;
  h.init();
  // Label "A" is illegal, so its entry is skipped and no warning is raised for its key "x". No
  // entry is flagged as default, so the first one, "a", is used. Its sk- key draws the prefix
  // warning, tagged with its label.
  WriteFile(h.shared(), R"({"apiKeys":[{"label":"a","key":"sk-aaaa-1111"},{"label":"A","key":"x"},
                                       {"label":"b","key":"tnk-bbbb-2222"}]})");
  // A lock record whose pid belongs to no running process.
  int pid = DeadPid();
  WriteFile(h.Profile() + "/daemon.lock",
            "{\"pid\": " + std::to_string(pid) + ", \"port\": 18365}\n");
  auto r = h.Run({"auth", "status"});
  Value out = r.Json();
  EXPECT_EQ(
      value::Write(*out.Find("warnings")),
      R"(["apiKeys[] 包含非法 label: A，已跳过",)"
      R"("apiKeys[] 未标记 default，运行时使用第一条 label=a",)"
      R"("api-key[a]：api-key 不是 tnk- 开头，灯效 / ASR 等插件侧 API 可能返回 401 Invalid plugin API Key"])");
  // The status reports the daemon as not running but stale, and echoes the dead pid.
  EXPECT_EQ(value::Write(*out.Find("daemon")),
            R"({"pid":)" + std::to_string(pid) + R"(,"running":false,"stale":true})");
  std::string token = h.token();
  // The default token has 64 characters (see TokenRotate), so substr(60) keeps its last four.
  EXPECT_EQ(value::Write(*out.Find("gatewayToken")),
            R"({"location":")" + h.Profile() + R"(/credentials.json","masked":")" +
                token.substr(0, 4) + "***" + token.substr(60) +
                R"(","present":true,"source":"file"})");
  EXPECT_EQ(value::Write(*out.Find("apiKey")),
            R"({"label":"a","location":")" + h.shared() +
                R"(","masked":"sk-a***1111","present":true,"source":"file"})");
  // Neither the gateway token nor the account key appears raw anywhere in stdout.
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.out.find("sk-aaaa-1111"), std::string::npos);

  // A stale record is no running daemon for auth check either.
  r = h.Run({"auth", "check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            R"({"error":{"code":"TANDREL_DAEMON_NOT_RUNNING","hint":"先执行 tandrel daemon start",)"
            R"("message":"daemon 未运行","stale":true},"ok":false})"
            "\n");
}

TEST(AuthE2E, CheckWithoutADaemon) {
  AuthHome h;
  auto r = h.Run({"auth", "check"});
  EXPECT_EQ(r.code, 1);
  // With no lock file at all, check fails the same way but with stale false.
  EXPECT_EQ(r.out,
            R"({"error":{"code":"TANDREL_DAEMON_NOT_RUNNING","hint":"先执行 tandrel daemon start",)"
            R"("message":"daemon 未运行","stale":false},"ok":false})"
            "\n");
}

TEST(AuthE2E, TokenRotate) {
  AuthHome h;
  auto r = h.Run({"auth", "token-rotate"});
  // Rotation before init is refused with a hint to run config init.
  EXPECT_EQ(r.out,
            R"({"error":{"code":"TANDREL_CONFIG_INVALID","hint":"先运行 tandrel config init",)"
            R"("message":"profile `default` 尚未初始化"},"ok":false})"
            "\n");
  h.init();
  std::string first = h.token();
  struct Bad {
    const char* length;
    const char* message;
  } bads[] = {
      {"15", "--length 至少 16 字节"},     {"abc", "--length 至少 16 字节"},
      {"16.5", "--length 至少 16 字节"},   {"0", "--length 至少 16 字节"},
      {"1025", "--length 至多 1024 字节"}, {"99999999999999999999999", "--length 至多 1024 字节"},
  };
  for (const auto& c : bads) {
    r = h.Run({"auth", "token-rotate", "--length", c.length});
    EXPECT_EQ(r.code, 1) << c.length;
    EXPECT_EQ(errorCode(r), "TANDREL_INVALID_ARGUMENT") << c.length;
    EXPECT_EQ(errorMessage(r), c.message) << c.length;
  }
  // No refused rotation touches the stored token.
  EXPECT_EQ(h.token(), first);

  r = h.Run({"auth", "token-rotate", "--length", "16"});
  ASSERT_EQ(r.code, 0);
  std::string t16 = h.token();
  // The token has two characters per requested byte: 16 gives 32 characters, whose last four are
  // substr(28).
  EXPECT_EQ(t16.size(), 32u);
  // The daemon is not running, so the hint says the new token applies at the next start.
  EXPECT_EQ(r.out, R"({"hint":"daemon 未运行：下次启动即用新 token","location":")" + h.Profile() +
                       R"(/credentials.json","masked":")" + t16.substr(0, 4) + "***" +
                       t16.substr(28) +
                       R"(","ok":true,"source":"file"})"
                       "\n");
  for (auto args :
       std::vector<std::vector<std::string>>{{"auth", "token-rotate"},
                                             {"auth", "token-rotate", "--length", ""},
                                             {"auth", "token-rotate", "--length", "1024"}}) {
    ASSERT_EQ(h.Run(args).code, 0);
    // No --length and an empty --length both fall back to 32 bytes (64 characters). A length of
    // 1024 yields 2048 characters.
    EXPECT_EQ(h.token().size(), args.back() == "1024" ? 2048u : 64u);
  }

  // A reference that cannot be written changes nothing.
  ASSERT_EQ(h.Run({"config", "set", "auth.tokenRef", "env:TN_GATEWAY"}).code, 0);
  // Snapshot of the credentials file, compared after the refused rotation.
  std::string before = ReadFile(h.Profile() + "/credentials.json");
  r = h.Run({"auth", "token-rotate"});
  EXPECT_EQ(errorMessage(r), "env: 引用无法持久化写入；请改用 file: 或 keychain:");
  EXPECT_EQ(ReadFile(h.Profile() + "/credentials.json"), before);
  // ...and a reference through the environment reads the variable.
  r = h.Run({"auth", "status"}, {{"TN_GATEWAY", " env-token-value "}});
  // The variable's value " env-token-value " is trimmed before masking, giving "env-" + "***" +
  // "alue". The location names the variable, not a file.
  EXPECT_EQ(value::Write(*r.Json().Find("gatewayToken")),
            R"({"location":"TN_GATEWAY","masked":"env-***alue","present":true,"source":"env"})");
}

}  // namespace
}  // namespace tn::testing
