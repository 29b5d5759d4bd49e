// migrate from-ruziruri over a plugin folder fixture.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// SetUp builds a plugin folder holding three subfolders with data and a shared credentials file
// with an apiKey. The images subfolder is left out, so the plan shows it as missing. The audio
// file (0640) and its folder (0750) get modes that the real run checks against.
class MigrateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    src = h.env["HOME"] + "/.ruziruri";
    plugin = src + "/plugins/zuzod-adoruverevure";
    WriteFile(plugin + "/notifications/2025-01-01.jsonl", "{\"title\":\"a\"}\n");
    WriteFile(plugin + "/notifications/.ids/2025-01-01", "id-1\n");
    WriteFile(plugin + "/recordings/index.json", "[]\n");
    WriteFile(plugin + "/recordings/audio/r1.m4a", "AUDIO");
    chmod((plugin + "/recordings/audio/r1.m4a").c_str(), 0640);
    chmod((plugin + "/recordings/audio").c_str(), 0750);
    WriteFile(plugin + "/light-rules/tasks/wake/meta.json", "{}\n");
    WriteFile(src + "/credentials.json", R"({"apiKey":"tnk-plugin-key"})");
  }
  // Lists the folder names under the profiles root. The tests use it to see whether a backup
  // folder appeared beside default.
  std::vector<std::string> profileEntries() { return ListDir(h.root() + "/profiles"); }

  Home h;
  std::string src, plugin;
};

TEST_F(MigrateE2E, DryRunPrintsThePlanAndWritesNothing) {
  // Before anything exists, the dry run plans a plain copy of the key and no backup, because the
  // profile folder is absent.
  auto r = h.Run({"migrate", "from-ruziruri", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_TRUE(v.Find("dryRun")->AsBool());
  EXPECT_EQ(v.Find("source")->AsString(), src);
  EXPECT_EQ(v.Find("profile")->AsString(), "default");
  EXPECT_TRUE(v.Find("backup")->IsNull());
  EXPECT_EQ(value::Write(*v.Find("apiKey")), R"({"action":"copy"})");
  EXPECT_EQ(v.Find("hint")->AsString(),
            "迁移前请先停止 ruziruri 客户端，避免插件还在写 notifications 导致数据竞争");
  // Each fileCount of 3 counts folders as well as files. notifications holds the day file, .ids
  // and the file inside it. recordings holds index.json, audio and r1.m4a. light-rules holds
  // tasks, wake and meta.json.
  std::string p = h.Profile();
  // Each plan prints its members in their own order.
  EXPECT_NE(
      r.out.find(
          R"("subdirs":[{"name":"notifications","source":")" + plugin +
          R"(/notifications","target":")" + p + R"(/notifications","exists":true,"fileCount":3},)" +
          R"({"name":"recordings","source":")" + plugin + R"(/recordings","target":")" + p +
          R"(/recordings","exists":true,"fileCount":3},)" + R"({"name":"light-rules","source":")" +
          plugin + R"(/light-rules","target":")" + p +
          R"(/light-rules","exists":true,"fileCount":3},)" + R"({"name":"images","source":")" +
          plugin + R"(/images","target":")" + p + R"(/images","exists":false,"fileCount":0}])"),
      std::string::npos)
      << r.out;
  // Calling Profile() only builds a path, so the missing root proves the dry run created nothing.
  EXPECT_FALSE(PathExists(h.root()));
}

TEST_F(MigrateE2E, RealRunBacksUpCopiesWithModesAndTakesTheKey) {
  // The profile already has data of its own.
  std::string p = h.Profile();
  // These files exist in the profile before the run. They check that the migration merges into the
  // profile instead of replacing it, and that an existing file keeps its own mode.
  WriteFile(p + "/notifications/2025-01-01.jsonl", "{\"title\":\"mine\"}\n");
  chmod((p + "/notifications/2025-01-01.jsonl").c_str(), 0600);
  WriteFile(p + "/notifications/2025-02-02.jsonl", "{\"title\":\"only here\"}\n");
  WriteFile(p + "/config.json", "{}\n");

  auto r = h.Run({"migrate", "from-ruziruri"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_FALSE(v.Has("dryRun"));
  // Only subfolders that exist in the source are migrated, so images is absent.
  EXPECT_EQ(value::Write(*v.Find("migrated")), R"(["notifications","recordings","light-rules"])");
  EXPECT_EQ(value::Write(*v.Find("apiKey")), R"({"action":"copied"})");
  std::string backup = v.Find("backup")->AsString();
  // The backup must be a sibling of the profile named with the prefix "<profile>.bak-".
  ASSERT_EQ(backup.rfind(p + ".bak-", 0), 0u) << backup;
  // The backup is the profile as it was.
  EXPECT_EQ(ReadFile(backup + "/notifications/2025-01-01.jsonl"), "{\"title\":\"mine\"}\n");
  EXPECT_EQ(ReadFile(backup + "/config.json"), "{}\n");

  // Overwritten, but with its own mode; new files with the source's, new folders 0700.
  EXPECT_EQ(ReadFile(p + "/notifications/2025-01-01.jsonl"), "{\"title\":\"a\"}\n");
  EXPECT_EQ(FileMode(p + "/notifications/2025-01-01.jsonl"), 0600);
  // A file that exists only in the profile survives the merge.
  EXPECT_EQ(ReadFile(p + "/notifications/2025-02-02.jsonl"), "{\"title\":\"only here\"}\n");
  EXPECT_EQ(ReadFile(p + "/recordings/audio/r1.m4a"), "AUDIO");
  EXPECT_EQ(FileMode(p + "/recordings/audio/r1.m4a"), 0640);
  EXPECT_EQ(FileMode(p + "/recordings/audio"), 0700);
  EXPECT_EQ(ReadFile(p + "/light-rules/tasks/wake/meta.json"), "{}\n");
  EXPECT_EQ(FileMode(p), 0700);

  // The key is written back as indented JSON into a 0600 file at the root, shared by all profiles.
  EXPECT_EQ(ReadFile(h.root() + "/credentials.json"), "{\n  \"apiKey\": \"tnk-plugin-key\"\n}\n");
  EXPECT_EQ(FileMode(h.root() + "/credentials.json"), 0600);

  // A second run finds the key there and makes a new backup.
  WriteFile(plugin + "/notifications/2025-01-01.jsonl", "{\"title\":\"b\"}\n");
  // The second run finds the key already at the root and must pick a backup name that differs from
  // the first one.
  r = h.Run({"migrate", "from-ruziruri"});
  ASSERT_EQ(r.code, 0) << r.out;
  v = r.Json();
  EXPECT_EQ(value::Write(*v.Find("apiKey")), R"({"action":"skip-existing"})");
  EXPECT_NE(v.Find("backup")->AsString(), backup);
  EXPECT_EQ(ReadFile(p + "/notifications/2025-01-01.jsonl"), "{\"title\":\"b\"}\n");
}

TEST_F(MigrateE2E, LinksAreCopiedAsLinksAndNeverWrittenThrough) {
  // A relative link in the source is recreated as a link with the same text, not as a copy of its
  // target.
  ASSERT_EQ(symlink("2025-01-01.jsonl", (plugin + "/notifications/latest").c_str()), 0);
  auto r = h.Run({"migrate", "from-ruziruri", "--source", src});
  ASSERT_EQ(r.code, 0) << r.out;
  char buf[64] = {};
  ASSERT_GT(readlink((h.Profile() + "/notifications/latest").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "2025-01-01.jsonl");

  // The link is in the way the second time: the run stops there.
  r = h.Run({"migrate", "from-ruziruri", "--source", src});
  // On the second run the link already sits at the target path, so the copy stops and the message
  // names that path.
  EXPECT_EQ(r.code, 1);
  Value v = r.Json();
  EXPECT_EQ(v.Find("error")->Find("code")->AsString(), "TANDREL_UNKNOWN");
  EXPECT_NE(v.Find("error")->Find("message")->AsString().find("/notifications/latest"),
            std::string::npos)
      << r.out;

  // A link in the profile that leads out of it is not followed by a later copy.
  TempDir outside;
  // The profile's audio2 is a link to a folder outside. The source's latest link is removed so
  // that notifications no longer stops the run first. The run must still fail without writing
  // r2.m4a through the link.
  ASSERT_EQ(symlink(outside.path().c_str(), (h.Profile() + "/recordings/audio2").c_str()), 0);
  WriteFile(plugin + "/recordings/audio2/r2.m4a", "X");
  ASSERT_EQ(unlink((plugin + "/notifications/latest").c_str()), 0);
  r = h.Run({"migrate", "from-ruziruri", "--source", src});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(ListDir(outside.path()).empty());
}

TEST_F(MigrateE2E, InvalidSharedCredentialsStopBeforeAnything) {
  // Broken JSON in the shared credentials is found only by the real run. The dry run still plans a
  // copy and, because config.json exists, names a backup.
  WriteFile(h.root() + "/credentials.json", "{broken");
  WriteFile(h.Profile() + "/config.json", "{}\n");
  auto dry = h.Run({"migrate", "from-ruziruri", "--dry-run"}).Json();
  EXPECT_EQ(value::Write(*dry.Find("apiKey")), R"({"action":"copy"})");
  EXPECT_TRUE(dry.Find("backup")->IsString());

  auto r = h.Run({"migrate", "from-ruziruri"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.out,
      R"({"error":{"code":"TANDREL_CONFIG_INVALID","hint":"可手动修复或删除后重新生成","message":"文件不是合法 JSON：)" +
          h.root() +
          R"(/credentials.json"},"ok":false})"
          "\n");
  // The real run fails before any step: the credentials stay byte for byte, no backup folder
  // appears beside default, and nothing is copied.
  EXPECT_EQ(ReadFile(h.root() + "/credentials.json"), "{broken");
  EXPECT_EQ(profileEntries(), std::vector<std::string>{"default"});
  EXPECT_FALSE(PathExists(h.Profile() + "/notifications"));
}

TEST_F(MigrateE2E, NoSourceStillBacksUpAndCreatesNothingElse) {
  WriteFile(h.Profile() + "/config.json", "{}\n");
  // With a missing source nothing is migrated and no key is found, yet the existing profile is
  // still backed up. That makes two entries under profiles.
  auto r = h.Run({"migrate", "from-ruziruri", "--source", h.env["HOME"] + "/nowhere"});
  ASSERT_EQ(r.code, 0) << r.out;
  Value v = r.Json();
  EXPECT_EQ(value::Write(*v.Find("migrated")), "[]");
  EXPECT_EQ(value::Write(*v.Find("apiKey")), R"({"action":"none"})");
  EXPECT_EQ(profileEntries().size(), 2u);
  // The backup folder shows up like a profile.
  Value list = h.Run({"profile", "list"}).Json();
  EXPECT_NE(value::Write(list).find(".bak-"), std::string::npos) << value::Write(list);

  // Empty profile folder: no backup, and the folder is made private.
  Home fresh;
  // A fresh home has no profile data, so no backup is made, but the profile folder is created with
  // mode 0700.
  r = fresh.Run({"migrate", "from-ruziruri"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.Json().Find("backup")->IsNull());
  EXPECT_EQ(FileMode(fresh.Profile()), 0700);
}

}  // namespace
}  // namespace tn::testing
