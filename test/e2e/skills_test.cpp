// skills list, targets and install against temporary agent folders.

#include <gtest/gtest.h>

#include <filesystem>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

class SkillsE2E : public ::testing::Test {
 protected:
  // Takes HOME from the Home's environment, so paths built from home match where the CLI looks for
  // agent folders.
  void SetUp() override { home = h.env["HOME"]; }
  Home h;
  std::string home;
};

// Turns a failed run into "code message". When there is no error object it returns "no envelope: "
// plus raw stdout and stderr, so a mismatch shows what came back.
std::string errorOf(const RunResult& r) {
  Value v = r.Json();
  const Value* e = v.Find("error");
  if (!e) return "no envelope: " + r.out + r.err;
  return e->Find("code")->AsString() + " " + e->Find("message")->AsString();
}

TEST_F(SkillsE2E, ListAndTargets) {
  auto r = h.Run({"skills", "list"});
  EXPECT_EQ(r.code, 0);
  Value v = r.Json();
  // Four skills are bundled, and each list entry has exactly three fields.
  EXPECT_EQ(v.Find("count")->AsInt(), 4);
  EXPECT_EQ(v.Find("hint")->AsString(),
            "用 `tandrel skills targets` 查看可安装目标，再用 `tandrel skills install --agent "
            "<agent>` 安装");
  const Value& first = v.Find("skills")->items()[0];
  EXPECT_EQ(first.Find("name")->AsString(), "tandrel-context-query");
  EXPECT_EQ(first.size(), 3u);

  // The output is compared byte for byte: keys come in alphabetical order and the output ends with
  // a newline. The second agent counts as detected only because CODEX_HOME is set, though that
  // folder was never created; the first has no folder under home.
  r = h.Run({"skills", "targets"}, {{"CODEX_HOME", home + "/codex-home"}});
  EXPECT_EQ(
      r.out,
      "{\"hint\":\"裸 `tandrel skills install` 只会在检测到唯一 Agent 时自动安装；否则请显式传 "
      "`--agent` 或 `--target`\",\"ok\":true,\"targets\":[{\"agent\":\"claude\","
      "\"detected\":false,\"homeDir\":\"" +
          home +
          "/.claude\",\"installCommand\":\"tandrel "
          "skills install --agent claude\",\"label\":\"Claude Code\",\"reason\":\"未发现配置目录；"
          "可显式传 --agent claude\",\"target\":\"" +
          home +
          "/.claude/skills\"},{\"agent\":"
          "\"codex\",\"detected\":true,\"homeDir\":\"" +
          home +
          "/codex-home\",\"installCommand\":"
          "\"tandrel skills install --agent codex\",\"label\":\"Codex\",\"reason\":\"CODEX_HOME "
          "已设置\",\"target\":\"" +
          home + "/codex-home/skills\"}]}\n");
}

TEST_F(SkillsE2E, AutoDetectionAndRefusals) {
  // With no agent folder present, a bare install has nowhere to go.
  EXPECT_EQ(errorOf(h.Run({"skills", "install"})),
            "TANDREL_NOT_FOUND 未检测到可安装 Skill 的 Agent");
  // Agent names match case-sensitively, so a capitalised name is refused.
  EXPECT_EQ(errorOf(h.Run({"skills", "install", "--agent", "Claude"})),
            "TANDREL_INVALID_ARGUMENT 不支持的 agent：Claude");
  // custom has no default folder of its own, so it needs --target.
  EXPECT_EQ(errorOf(h.Run({"skills", "install", "--agent", "custom"})),
            "TANDREL_INVALID_ARGUMENT `--agent custom` 需要同时传 `--target <dir>`");

  std::filesystem::create_directories(home + "/.claude");
  // An --agent of only spaces counts as not given, so detection picks the single folder just
  // created and reports auto-detected.
  auto r = h.Run({"skills", "install", "--agent", "  "});
  EXPECT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(v.Find("agent")->AsString(), "claude");
  EXPECT_EQ(v.Find("targetSource")->AsString(), "auto-detected");
  EXPECT_TRUE(PathExists(home + "/.claude/skills/tandrel-tunnel-debug/SKILL.md"));

  std::filesystem::create_directories(home + "/.codex");
  // With two agent folders present, install refuses with exit 1 and a hint instead of choosing
  // one.
  r = h.Run({"skills", "install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(errorOf(r),
            "TANDREL_CONFIRMATION_REQUIRED 检测到多个 Agent，无法自动判断 Skill 应安装到哪里");
  EXPECT_EQ(r.Json().Find("error")->Find("hint")->AsString(),
            "请显式指定 `--agent claude` / `--agent codex`，或使用 `--target <dir>`");
}

TEST_F(SkillsE2E, InstallIntoCodexHomeThenAgain) {
  std::string codex = home + "/elsewhere/codex";
  // CODEX_HOME points to a path that does not exist yet; the install creates it together with its
  // skills folder. --copy shows up as mode copy.
  auto r = h.Run({"skills", "install", "--agent", "codex", "--copy"}, {{"CODEX_HOME", codex}});
  EXPECT_EQ(r.code, 0) << r.out;
  std::string target = codex + "/skills";
  std::string expected_results;
  // Builds the four result objects in the order they are expected, joined by commas.
  for (const char* name : {"tandrel-context-query", "tandrel-lightrule-create",
                           "tandrel-recordings-process", "tandrel-tunnel-debug"}) {
    if (!expected_results.empty()) expected_results += ",";
    expected_results += std::string("{\"dest\":\"") + target + "/" + name + "\",\"name\":\"" +
                        name + "\",\"status\":\"installed\"}";
  }
  EXPECT_EQ(r.out,
            "{\"agent\":\"codex\",\"agentLabel\":\"Codex\",\"hint\":\"重启 agent 会话后即可被发现；"
            "升级 CLI 后请重跑本命令刷新\",\"installed\":[\"tandrel-context-query\","
            "\"tandrel-lightrule-create\",\"tandrel-recordings-process\",\"tandrel-tunnel-debug\"],"
            "\"mode\":\"copy\",\"ok\":true,\"removed\":[],\"results\":[" +
                expected_results + "],\"skipped\":[],\"target\":\"" + target +
                "\",\"targetSource\":\"agent-default\"}\n");
  // The created folder gets mode 0700 and the copied files 0644.
  EXPECT_EQ(FileMode(target), 0700);
  EXPECT_EQ(FileMode(target + "/tandrel-context-query/references/images.md"), 0644);

  // Again without --force: all skipped, no installed list.
  r = h.Run({"skills", "install", "--agent", "codex"}, {{"CODEX_HOME", codex}});
  Value v = r.Json();
  EXPECT_TRUE(v.Find("installed")->IsNull());
  EXPECT_EQ(v.Find("skipped")->size(), 4u);
  EXPECT_EQ(value::Write(v.Find("skipped")->items()[0]),
            "{\"dest\":\"" + target +
                "/tandrel-context-query\",\"name\":\"tandrel-context-query\","
                "\"reason\":\"目标已存在，加 --force 覆盖\",\"status\":\"skipped\"}");
  EXPECT_EQ(v.Find("hint")->AsString(), "没有新安装的 Skill（已存在则加 --force 覆盖）");

  // A retired folder that reappeared is removed even then, and the hint says something changed.
  std::filesystem::create_directories(target + "/tandrel-recording-translation");
  v = h.Run({"skills", "install", "--agent", "codex"}, {{"CODEX_HOME", codex}}).Json();
  EXPECT_EQ(value::Write(*v.Find("removed")), "[{\"dest\":\"" + target +
                                                  "/tandrel-recording-translation\",\"name\":"
                                                  "\"tandrel-recording-translation\",\"reason\":"
                                                  "\"已并入统一 Skill\",\"status\":\"removed\"}]");
  EXPECT_EQ(v.Find("results")->size(), 5u);
  EXPECT_EQ(v.Find("hint")->AsString(), "重启 agent 会话后即可被发现；升级 CLI 后请重跑本命令刷新");

  // --force through a link: the link is replaced, its target left alone.
  std::string outside = home + "/outside";
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/mine.md", "mine");
  // Replaces one skill folder with a link to a folder outside the target that holds mine.md.
  std::filesystem::remove_all(target + "/tandrel-tunnel-debug");
  std::filesystem::create_directory_symlink(outside, target + "/tandrel-tunnel-debug");
  // An explicit --target makes targetSource explicit-target even when it equals the default, while
  // the label still comes from --agent.
  r = h.Run({"skills", "install", "--target", target, "--force", "--agent", "codex"});
  v = r.Json();
  EXPECT_EQ(v.Find("targetSource")->AsString(), "explicit-target");
  EXPECT_EQ(v.Find("agentLabel")->AsString(), "Codex");
  EXPECT_EQ(v.Find("installed")->size(), 4u);
  EXPECT_FALSE(std::filesystem::is_symlink(target + "/tandrel-tunnel-debug"));
  // --force replaces the link itself and leaves what it pointed to alone: outside still holds only
  // mine.md.
  EXPECT_EQ(ListDir(outside), std::vector<std::string>{"mine.md"});

  // A target that cannot be a folder fails as a plain error.
  WriteFile(home + "/plain", "x");
  // A regular file as the target fails with exit 1. Only the code and the first letter of the
  // message are compared.
  r = h.Run({"skills", "install", "--target", home + "/plain"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(errorOf(r).substr(0, 17), "TANDREL_UNKNOWN m");
}

}  // namespace
}  // namespace tn::testing
