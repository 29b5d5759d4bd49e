/*
 * Exercises the skills module: front-matter parsing, the walk and listing of the skills carried in
 * the program, agent detection and target resolution under a temporary HOME, and installation into
 * a folder. The filesystem tests share the SkillsFs fixture. Its temporary HOME and cleared home
 * variable make detection depend only on the folders and links each test creates. Install tests
 * check results by name and status, file modes, and file contents against the carried copies.
 */
#include "internal/skills/skills.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/skills/carried.hpp"
#include "test/support/testsupport.hpp"

namespace tn::skills {
namespace {

// Each case runs parseSkillMeta on one text and checks both fields; a field that is not found must
// come back as an empty string.
TEST(SkillMeta, FrontMatterAndBlockScalars) {
  struct Case {
    const char* text;
    const char* name;
    const char* description;
  };
  // CRLF line ends and trailing spaces are stripped from values, and quotes are kept. A folded '>'
  // block joins lines with single spaces, so the blank line leaves two spaces between one and
  // three. A literal '|' block keeps its newlines. '|-' strips each line's own indentation and
  // drops trailing blank lines. The block ends at the next unindented key, and a tab counts as
  // indentation.
  const Case cases[] = {
      {"---\nname: a\ndescription: one line\n---\nbody", "a", "one line"},
      {"---\r\nname: crlf \r\ndescription: x\r\n---\r\n", "crlf", "x"},
      // No front-matter block: the whole text is searched, indented keys are not found.
      {"# Title\nname: loose\n  description: hidden\n", "loose", ""},
      // Only the block counts, and the first line of a key wins.
      {"---\nname: first\nname: second\n---\ndescription: outside\n", "first", ""},
      {"---\nname: \"quoted\"\n---", "\"quoted\"", ""},
      {"---\ndescription: >\n  one\n\n  three\nname: n\n---", "n", "one  three"},
      {"---\ndescription: |\n  one\n\n  three\nname: n\n---", "n", "one\n\nthree"},
      {"---\ndescription: |-\n    deep\n  shallow\n\n\nnext: x\n---", "", "deep\nshallow"},
      {"---\ndescription: >\n\tTabbed\n  line  \n---", "", "Tabbed line"},
      {"---\nname:\n---", "", ""},
  };
  for (const auto& c : cases) {
    SkillMeta m = parseSkillMeta(c.text);
    EXPECT_EQ(m.Name, c.name) << c.text;
    EXPECT_EQ(m.Description, c.description) << c.text;
  }
}

TEST(Carried, TreeAndListing) {
  // Walking the carried root yields an entry for the root itself plus every folder and file below
  // it. A path that is not carried yields no value rather than an empty list.
  auto walk = WalkCarried("skills");
  ASSERT_TRUE(walk.has_value());
  EXPECT_EQ(walk->size(), 23u);  // the root, four skills, two references folders, sixteen files
  EXPECT_FALSE(WalkCarried("nothing").has_value());
  // Entries of one skill are relative to the walked folder: the root comes first with an empty
  // rel, then SKILL.md, then the references folder, which is flagged as a directory.
  auto one = WalkCarried("skills/tandrel-recordings-process");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)[0].rel, "");
  EXPECT_EQ((*one)[1].rel, "SKILL.md");
  EXPECT_EQ((*one)[2].rel, "references");
  EXPECT_TRUE((*one)[2].dir);

  // List returns one entry per carried skill, in name order. The loop checks that every title
  // equals its folder name and that each description is non-empty with no paragraph break left in
  // it.
  auto list = List();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& b : *list) {
    names.push_back(b.Name);
    EXPECT_EQ(b.Title, b.Name);  // every front matter names its folder
    EXPECT_FALSE(b.Description.empty()) << b.Name;
    EXPECT_EQ(b.Description.find("\n\n"), std::string::npos) << b.Name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"tandrel-context-query", "tandrel-lightrule-create",
                                      "tandrel-recordings-process", "tandrel-tunnel-debug"}));
  // Only the first 49 bytes of the first description are pinned, so the rest of that text can
  // change.
  EXPECT_EQ((*list)[0].Description.substr(0, 49),
            "Use when the user asks about data already synchro");
}

// Members are built in declaration order, and the fixture relies on it: home is derived from tmp.
// env then points HOME at home and unsets the second agent's home variable, so detection never
// sees the real user's folders.
class SkillsFs : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string home = tmp / "home";
  testing::ScopedEnv env{{{"HOME", home}, {"CODEX_HOME", std::nullopt}}};
};

// A dangling link where an agent's folder would be is no agent; a link to a
// real folder is.
TEST_F(SkillsFs, DanglingLinksAreNoAgent) {
  namespace fs = std::filesystem;
  // HOME must exist before links are made inside it; the folder created next is the only real
  // folder any link here can reach.
  fs::create_directories(home);
  fs::create_directories(tmp / "real-codex");
  struct Case {
    const char* what;
    std::string claude_link;  // the link's target; "" for no link
    std::string codex_link;
    bool claude, codex;
  };
  const Case cases[] = {
      {"both dangling", tmp / "gone", tmp / "gone-too", false, false},
      {"claude dangling, codex real", tmp / "gone", tmp / "real-codex", false, true},
      {"claude linked to a folder", tmp / "real-codex", "", true, false},
  };
  // Both links are removed at the start of each case, so every case starts with neither agent
  // folder; removing a path that does not exist is not an error.
  for (const auto& c : cases) {
    fs::remove(home + "/.claude");
    fs::remove(home + "/.codex");
    if (!c.claude_link.empty()) fs::create_symlink(c.claude_link, home + "/.claude");
    if (!c.codex_link.empty()) fs::create_symlink(c.codex_link, home + "/.codex");
    // Index 0 is the first agent and index 1 the second. Detected follows the link, so a link
    // whose target is missing counts as no agent.
    auto t = Targets();
    EXPECT_EQ(t[0].Detected, c.claude) << c.what;
    EXPECT_EQ(t[1].Detected, c.codex) << c.what;
  }

  // The automatic install then goes to the one real agent.
  fs::remove(home + "/.claude");
  fs::remove(home + "/.codex");
  fs::create_symlink(tmp / "gone", home + "/.claude");
  fs::create_symlink(tmp / "real-codex", home + "/.codex");
  // With only the second agent detected, automatic resolution picks it, and Install writes through
  // its link. The dangling first link is not followed, so its missing target is never created.
  auto r = ResolveTarget("auto", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Agent, "codex");
  ASSERT_TRUE(Install(r->Target, false).ok());
  EXPECT_TRUE(fs::exists(tmp / "real-codex/skills/tandrel-context-query/SKILL.md"));
  EXPECT_FALSE(fs::exists(tmp / "gone"));
}

// Starting from an empty HOME, this walks detection through its states: nothing present, then the
// agent folder alone, then its skills folder too. The Reason text changes at each step.
TEST_F(SkillsFs, TargetsAndResolution) {
  auto t = Targets();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Agent, "claude");
  EXPECT_EQ(t[0].Label, "Claude Code");
  EXPECT_EQ(t[0].HomeDir, home + "/.claude");
  EXPECT_EQ(t[0].Target, home + "/.claude/skills");
  EXPECT_FALSE(t[0].Detected);
  EXPECT_EQ(t[0].Reason, "未发现配置目录；可显式传 --agent claude");
  EXPECT_EQ(t[1].Reason, "未发现配置目录；可设置 CODEX_HOME 或显式传 --agent codex");
  EXPECT_EQ(t[1].InstallCommand, "tandrel skills install --agent codex");

  // An empty agent means automatic detection, which fails with a not-found error when no agent is
  // detected.
  auto none = ResolveTarget("", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Code(), "TANDREL_NOT_FOUND");
  EXPECT_EQ(none.error().Message(), "未检测到可安装 Skill 的 Agent");

  std::filesystem::create_directories(home + "/.claude");
  t = Targets();
  EXPECT_TRUE(t[0].Detected);
  EXPECT_EQ(t[0].Reason, "agent 配置目录已存在");
  // A blank agent is trimmed to the same automatic mode; with exactly one agent detected it
  // resolves to that agent's skills folder.
  auto one = ResolveTarget("  ", "");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Agent, "claude");
  EXPECT_EQ(one->Target, home + "/.claude/skills");
  EXPECT_EQ(one->Source, "auto-detected");
  std::filesystem::create_directories(home + "/.claude/skills");
  EXPECT_EQ(Targets()[0].Reason, "skills 目录已存在");

  {
    // Inside this scope the second agent's home variable holds a folder that does not exist,
    // wrapped in spaces. The value is trimmed, and setting it is enough to count as detected. The
    // previous environment returns when the scope ends.
    testing::ScopedEnv codex({{"CODEX_HOME", "  " + tmp / "nowhere" + " "}});
    t = Targets();
    EXPECT_TRUE(t[1].Detected);
    EXPECT_EQ(t[1].Reason, "CODEX_HOME 已设置");
    EXPECT_EQ(t[1].HomeDir, tmp / "nowhere");
    EXPECT_EQ(t[1].Target, tmp / "nowhere/skills");
    // With both agents detected, automatic resolution refuses to choose and asks for confirmation,
    // with a hint naming both explicit choices.
    auto many = ResolveTarget("auto", "");
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().Code(), "TANDREL_CONFIRMATION_REQUIRED");
    EXPECT_EQ(many.error().Details().Find("hint")->AsString(),
              "请显式指定 `--agent claude` / `--agent codex`，或使用 `--target <dir>`");
    // Naming the agent explicitly takes its default skills folder, which follows the variable.
    auto codex_default = ResolveTarget("codex", "");
    ASSERT_TRUE(codex_default.ok());
    EXPECT_EQ(codex_default->Target, tmp / "nowhere/skills");
    EXPECT_EQ(codex_default->Source, "agent-default");
  }

  struct Case {
    const char* agent;
    const char* target;
    const char* want_agent;
    const char* want_label;
    const char* want_target;
  };
  // Targets are taken literally: relative paths stay relative and "~" is not expanded.
  const Case explicit_cases[] = {
      {"auto", "./x", "custom", "Custom", "./x"},
      {"custom", " ~/x ", "custom", "Custom", "~/x"},
      {"codex", "rel/dir", "codex", "Codex", "rel/dir"},
  };
  // Any non-blank target wins over detection and reports explicit-target. With agent auto it
  // becomes the custom agent, and the target is only trimmed of surrounding spaces.
  for (const auto& c : explicit_cases) {
    auto r = ResolveTarget(c.agent, c.target);
    ASSERT_TRUE(r.ok()) << c.agent;
    EXPECT_EQ(r->Agent, c.want_agent);
    EXPECT_EQ(r->Label, c.want_label);
    EXPECT_EQ(r->Target, c.want_target);
    EXPECT_EQ(r->Source, "explicit-target");
  }
  // Agent names are case-sensitive, so a capitalised name is rejected, with the accepted values as
  // hint.
  auto bad = ResolveTarget("Claude", "/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "不支持的 agent：Claude");
  EXPECT_EQ(bad.error().Details().Find("hint")->AsString(),
            "可选值：auto | custom | claude | codex");
  // A blank target counts as none, so the custom agent without a real target is an error.
  auto custom = ResolveTarget("custom", " ");
  ASSERT_FALSE(custom.ok());
  EXPECT_EQ(custom.error().Message(), "`--agent custom` 需要同时传 `--target <dir>`");
}

// Flattens install results to name:status strings in the order Install reports them, so a whole
// outcome compares in one expectation.
std::vector<std::string> statuses(const InstallOutcome& o) {
  std::vector<std::string> out;
  for (const auto& r : o.Results) out.push_back(r.Name + ":" + r.Status);
  return out;
}

TEST_F(SkillsFs, InstallFreshAgainAndForced) {
  std::string target = tmp / "agent/skills";
  auto first = Install(target, false);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Installed.size(), 4u);
  // Folders are created owner-only and files readable by all, and each installed file matches its
  // carried copy byte for byte.
  EXPECT_EQ(testing::FileMode(target), 0700);
  EXPECT_EQ(testing::FileMode(target + "/tandrel-context-query/references"), 0700);
  std::string doc = target + "/tandrel-context-query/references/voice-input.md";
  EXPECT_EQ(testing::FileMode(doc), 0644);
  EXPECT_EQ(testing::ReadFile(doc),
            *ReadCarriedFile("skills/tandrel-context-query/references/voice-input.md"));
  // Sixteen regular files, the same count of files the carried walk reports.
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(target))
    files += e.is_regular_file();
  EXPECT_EQ(files, 16u);

  // Again: everything skipped, nothing touched.
  testing::WriteFile(target + "/tandrel-tunnel-debug/SKILL.md", "edited");
  // The root is loosened to group and other read before the second install. The later check shows
  // Install sets it back to owner-only even when every skill is skipped.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  auto again = Install(target, false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Installed.empty());
  EXPECT_EQ(statuses(*again),
            (std::vector<std::string>{
                "tandrel-context-query:skipped", "tandrel-lightrule-create:skipped",
                "tandrel-recordings-process:skipped", "tandrel-tunnel-debug:skipped"}));
  EXPECT_EQ(again->Results[0].Reason, "目标已存在，加 --force 覆盖");
  EXPECT_EQ(testing::ReadFile(target + "/tandrel-tunnel-debug/SKILL.md"), "edited");
  EXPECT_EQ(testing::FileMode(target), 0700);

  // Forced: the old folder goes entirely, stray files included.
  testing::WriteFile(target + "/tandrel-tunnel-debug/stray.md", "old");
  // Forcing replaces every skill folder, so the edited SKILL.md is restored from the carried copy.
  auto forced = Install(target, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->Installed.size(), 4u);
  EXPECT_FALSE(testing::PathExists(target + "/tandrel-tunnel-debug/stray.md"));
  EXPECT_EQ(testing::ReadFile(target + "/tandrel-tunnel-debug/SKILL.md"),
            *ReadCarriedFile("skills/tandrel-tunnel-debug/SKILL.md"));
}

// Sets up three retired names: a real folder, a directory link to a folder outside the target, and
// a dangling link. A current skill name is also occupied by a link to that same outside folder.
TEST_F(SkillsFs, RetiredFoldersAndLinksGoWithoutTouchingWhatTheyPointAt) {
  std::string target = tmp / "skills";
  std::string outside = tmp / "outside";
  std::filesystem::create_directories(outside);
  testing::WriteFile(outside + "/keep.md", "keep");
  std::filesystem::create_directories(target + "/tandrel-recording-query/references");
  testing::WriteFile(target + "/tandrel-recording-query/references/x.md", "x");
  std::filesystem::create_directory_symlink(outside, target + "/tandrel-recording-mindmap");
  std::filesystem::create_symlink(tmp / "missing", target + "/tandrel-notification-query");
  // An installed skill that is a link: skipped without --force, replaced by a folder with it.
  std::filesystem::create_directory_symlink(outside, target + "/tandrel-lightrule-create");

  // Retired entries are reported first, in name order, as removed, then the four current skills.
  // The linked current skill is skipped because force is off.
  auto r = Install(target, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{
                              "tandrel-notification-query:removed",
                              "tandrel-recording-mindmap:removed",
                              "tandrel-recording-query:removed",
                              "tandrel-context-query:installed",
                              "tandrel-lightrule-create:skipped",
                              "tandrel-recordings-process:installed",
                              "tandrel-tunnel-debug:installed",
                          }));
  EXPECT_EQ(r->Results[0].Reason, "已并入统一 Skill");
  EXPECT_EQ(r->Results[0].Dest, target + "/tandrel-notification-query");
  // symlink_status looks at the entry itself, so this also proves the dangling link is gone and
  // not just unreachable.
  for (const char* gone :
       {"tandrel-recording-query", "tandrel-recording-mindmap", "tandrel-notification-query"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target + "/" + gone)));
  // Removing the linked retired entry removed the link only, not the outside folder's contents.
  EXPECT_EQ(testing::ReadFile(outside + "/keep.md"), "keep");

  // With force the link is replaced by a real folder holding the skill, and the outside folder
  // still holds only its own file.
  r = Install(target, true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(std::filesystem::is_symlink(target + "/tandrel-lightrule-create"));
  EXPECT_TRUE(std::filesystem::is_regular_file(target + "/tandrel-lightrule-create/SKILL.md"));
  EXPECT_EQ(testing::ListDir(outside), std::vector<std::string>{"keep.md"});
}

// A target whose parent is a regular file cannot be created. The error is a plain one rather than
// a structured one, and its message names the path.
TEST_F(SkillsFs, FileSystemFailuresArePlainErrors) {
  testing::WriteFile(tmp / "file", "x");
  auto r = Install(tmp / "file/skills", false);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().IsStructured());
  EXPECT_NE(r.error().Message().find(tmp / "file"), std::string::npos);
}

}  // namespace
}  // namespace tn::skills
