/*
 * Tests how transcription settings are parsed, validated, resolved and reported, going through a
 * JSON helper that turns a text into an optional AsrConfig. The validation table pairs each mode
 * value with its exact refusal message. The resolution test builds asr-config.json in a temporary
 * folder and checks that a request's settings replace the file's as a whole, never merged, with
 * the default key and endpoint filled in. The report test pins the exact JSON text and key order
 * that InitializeAsr returns.
 */
#include "internal/recording/asrconfig.hpp"

#include <gtest/gtest.h>

#include "test/support/testsupport.hpp"

namespace tn::recording {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Fails the running test, without stopping it, when the text is not JSON or a member has the wrong
// type; the JSON null yields an empty optional.
std::optional<AsrConfig> parse(const char* json) {
  value::Value v;
  EXPECT_TRUE(value::Parse(json, &v)) << json;
  std::optional<AsrConfig> c;
  EXPECT_TRUE(AsrConfigFromValue(v, &c)) << json;
  return c;
}

// A whitespace-only mode counts as missing, but a mode with other text is neither trimmed nor
// case-folded, so " api" and "API" are unknown modes.
TEST(AsrSettings, Validation) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"{}", "asr.mode is required"},
      {R"({"mode":"  "})", "asr.mode is required"},
      {R"({"mode":"api"})", ""},
      {R"({"mode":"API"})", "未知的 ASR mode: API"},
      {R"({"mode":" api"})", "未知的 ASR mode:  api"},
      {R"({"mode":"local"})", "本地 Whisper 模式已停用，请改用 asr.mode = \"api\""},
      {R"({"mode":"tandrel"})", "Tandrel ASR 尚未实现（P2）"},
  };
  for (const auto& c : cases) {
    auto cfg = parse(c.json);
    EXPECT_EQ(ValidateAsrConfig(cfg ? &*cfg : nullptr), c.message) << c.json;
  }
  EXPECT_EQ(ValidateAsrConfig(nullptr), "asr.mode is required");
  EXPECT_FALSE(parse("null").has_value());
}

TEST(AsrSettings, ResolutionNeverMergesAndFillsDefaults) {
  TempDir dir;
  EXPECT_FALSE(LoadLocalAsrConfig(dir.path()).has_value());
  WriteFile(dir.path() + "/asr-config.json", "{broken");
  EXPECT_FALSE(LoadLocalAsrConfig(dir.path()).has_value());
  WriteFile(dir.path() + "/asr-config.json",
            R"({"mode":"api","api":{"apiKey":"file-key","endpoint":"https://file/x","language":"zh"}})");
  auto local = LoadLocalAsrConfig(dir.path());
  ASSERT_TRUE(local.has_value());

  // With no request, the file's settings are used as they are.
  auto from_file = ResolveAsrConfig(nullptr, &*local, "def", "cloud.example");
  EXPECT_EQ(from_file->api->apiKey, "file-key");
  EXPECT_EQ(from_file->api->language, "zh");

  // A request that names a mode but has no api block takes nothing from the file: the default key
  // is trimmed (" def " gives "def") and the endpoint comes from the host, whose trailing slash is
  // not doubled.
  auto req = parse(R"({"mode":"api"})");
  auto from_req = ResolveAsrConfig(&*req, &*local, " def ", "https://cloud.example/");
  EXPECT_EQ(from_req->api->apiKey, "def");
  EXPECT_EQ(from_req->api->endpoint, "https://cloud.example/api/model-proxy/long-recording/submit-task");
  EXPECT_FALSE(req->api.has_value()) << "the caller's settings stay as they were";

  // A request without a mode is still chosen over the file, so it is refused rather than replaced.
  auto empty = parse("{}");
  auto refused = ResolveAsrConfig(&*empty, &*local, "def", "h");
  EXPECT_EQ(ValidateAsrConfig(refused ? &*refused : nullptr), "asr.mode is required");
  EXPECT_FALSE(ResolveAsrConfig(nullptr, nullptr, "def", "h").has_value());
}

TEST(AsrSettings, InitializeReport) {
  // The endpoint is trimmed, while provider and language get their defaults ("model-proxy",
  // "auto"); the report says a key exists but never includes it.
  auto cfg = parse(R"({"mode":"api","api":{"apiKey":"Bearer tnk-x","endpoint":" https://e/submit-task "}})");
  EXPECT_EQ(value::Write(InitializeAsr(&*cfg)),
            R"({"ok":true,"mode":"api","provider":"model-proxy","endpoint":"https://e/submit-task","language":"auto","keyConfigured":true})");
  // A null config gives ok false with the refusal message and no provider fields.
  EXPECT_EQ(value::Write(InitializeAsr(nullptr)), R"({"ok":false,"mode":"","error":"asr.mode is required"})");
  auto local = parse(R"({"mode":"local"})");
  EXPECT_EQ(InitializeAsr(&*local).Find("mode")->AsString(), "local");
}

}  // namespace
}  // namespace tn::recording
