/*
 * Tests planMigration against real temporary folders, with TANDREL_HOME and HOME pointed into them
 * through ScopedEnv. One test walks a table of source and shared credentials files and checks the
 * key action chosen for each. The other checks folder order, targets, existence, entry counts, and
 * when a backup is planned.
 */
#include "internal/cli/cmd_migrate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/testsupport.hpp"

namespace tn::cli {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(MigratePlan, KeyActionFromBothCredentialFiles) {
  struct Case {
    const char* plugin;  // nullptr: no file
    const char* shared;  // nullptr: no file
    const char* want;
  };
  // A non-string apiKey or broken JSON in the source gives none. Any non-null apiKey, or an
  // apiKeys field, in the shared file gives skip-existing, while null or broken JSON there gives
  // copy.
  const Case cases[] = {
      {nullptr, nullptr, "none"},
      {R"({"apiKey":5})", nullptr, "none"},
      {"{broken", nullptr, "none"},
      {R"({"apiKey":"  tnk-a  "})", nullptr, "copy"},
      {R"({"apiKey":"tnk-a"})", R"({"apiKey":""})", "skip-existing"},
      {R"({"apiKey":"tnk-a"})", R"({"apiKey":7})", "skip-existing"},
      {R"({"apiKey":"tnk-a"})", R"({"apiKeys":[]})", "skip-existing"},
      {R"({"apiKey":"tnk-a"})", R"({"apiKey":null,"other":1})", "copy"},
      {R"({"apiKey":"tnk-a"})", "{broken", "copy"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder and environment, so files from one case never reach the next.
    TempDir t;
    ScopedEnv env({{"TANDREL_HOME", t / "root"}});
    if (c.plugin) WriteFile(t / "rz/credentials.json", c.plugin);
    if (c.shared) WriteFile(t / "root/credentials.json", c.shared);
    auto plan = planMigration(paths::For("default"), t / "rz", 1);
    EXPECT_EQ(plan.KeyAction, c.want)
        << (c.plugin ? c.plugin : "-") << " / " << (c.shared ? c.shared : "-");
  }
  // The key is taken as it is, blanks included.
  TempDir t;
  ScopedEnv env({{"TANDREL_HOME", t / "root"}});
  WriteFile(t / "rz/credentials.json", R"({"apiKey":" tnk-a "})");
  EXPECT_EQ(planMigration(paths::For("default"), t / "rz", 1).PluginKey, " tnk-a ");
}

TEST(MigratePlan, FoldersCountsAndBackup) {
  TempDir t;
  ScopedEnv env({{"TANDREL_HOME", t / "root"}, {"HOME", t / "home"}});
  std::string plugin = t / "home/.ruziruri/plugins/zuzod-adoruverevure";
  WriteFile(plugin + "/notifications/2025-01-01.jsonl", "{}\n");
  WriteFile(plugin + "/notifications/sub/x", "x");
  // The link inside notifications is itself counted as an entry.
  ASSERT_EQ(symlink("sub", (plugin + "/notifications/link").c_str()), 0);
  ASSERT_EQ(mkdir((plugin + "/images").c_str(), 0700), 0);
  ASSERT_EQ(symlink(plugin.c_str(), (t / "linked").c_str()), 0);
  // light-rules is a link to the images folder, so it must count as existing.
  ASSERT_EQ(symlink((plugin + "/images").c_str(), (plugin + "/light-rules").c_str()), 0);

  paths::Paths p = paths::For("work");
  auto plan = planMigration(p, "", 42);
  EXPECT_EQ(plan.Source, t / "home/.ruziruri");
  ASSERT_EQ(plan.Subdirs.size(), 4u);
  const char* names[] = {"notifications", "recordings", "light-rules", "images"};
  const std::string targets[] = {p.Notifications, p.Recordings, p.LightRules, p.Images};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan.Subdirs[i].Name, names[i]);
    EXPECT_EQ(plan.Subdirs[i].Source, plugin + "/" + names[i]);
    EXPECT_EQ(plan.Subdirs[i].Target, targets[i]);
  }
  // Files, folders and links at every depth, not the folder itself.
  EXPECT_TRUE(plan.Subdirs[0].Exists);
  // The 4 entries are the .jsonl file, the sub folder, the file inside it, and the link.
  EXPECT_EQ(plan.Subdirs[0].FileCount, 4u);
  EXPECT_FALSE(plan.Subdirs[1].Exists);
  EXPECT_EQ(plan.Subdirs[1].FileCount, 0u);
  // A link to a folder counts as there.
  EXPECT_TRUE(plan.Subdirs[2].Exists);
  EXPECT_TRUE(plan.Subdirs[3].Exists);
  EXPECT_EQ(plan.Subdirs[3].FileCount, 0u);

  // No backup for a missing or empty profile folder; a dated one beside it otherwise.
  EXPECT_FALSE(plan.Backup);
  ASSERT_EQ(mkdir((t / "root").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t / "root/profiles").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(p.Dir.c_str(), 0700), 0);
  // An existing but empty profile folder still gets no backup.
  EXPECT_FALSE(planMigration(p, "", 42).Backup);
  WriteFile(p.Dir + "/config.json", "{}");
  EXPECT_EQ(planMigration(p, "", 1700000000123).Backup, p.Dir + ".bak-1700000000123");
  // --source is taken literally.
  EXPECT_EQ(planMigration(p, t / "linked/../x", 1).Source, t / "linked/../x");
}

}  // namespace
}  // namespace tn::cli
