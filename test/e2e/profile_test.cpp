// The profile commands through the binary: list, use, create and delete.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// Each mkdir result is ignored, so calling this for a profile whose folders already exist is
// harmless. The list output counts a profile as initialised only when it has a config.json, so
// `initialised` controls whether that file is written.
void makeProfile(const Home& h, const std::string& name, bool initialised) {
  mkdir((h.root()).c_str(), 0700);
  mkdir((h.root() + "/profiles").c_str(), 0700);
  mkdir(h.Profile(name).c_str(), 0700);
  if (initialised) WriteFile(h.Profile(name) + "/config.json", "{}\n");
}

// On an empty home the list still reports one entry: the implicit "default" profile, active and
// not initialised. JSON is the default format, with keys in alphabetical order. The last check
// shows that listing creates nothing on disk.
TEST(ProfileE2E, ListOfAFreshHome) {
  Home h;
  auto r = h.Run({"profile", "list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"([{"active":true,"initialized":false,"name":"default"}])"
                   "\n");
  EXPECT_FALSE(PathExists(h.root()));
}

// Rows come out sorted by name, and "default" appears even though it has no folder. The active
// profile is read from active-profile with its trailing newline dropped.
TEST(ProfileE2E, ListMarksActiveAndInitialised) {
  Home h;
  makeProfile(h, "work", true);
  makeProfile(h, "b-side", false);
  WriteFile(h.root() + "/active-profile", "work\n");
  auto r = h.Run({"profile", "list", "--format", "table"});
  EXPECT_EQ(r.code, 0);
  // The table pads each column to its widest cell plus a two-space gap. For example, the name
  // column is 7 wide because "default" has 7 letters, so "work" gets three trailing spaces.
  EXPECT_EQ(r.out,
            "active  initialized  name   \n"
            "------  -----------  -------\n"
            "false   false        b-side \n"
            "false   false        default\n"
            "true    true         work   \n");
  // The ndjson format puts one object per line, in the same name order as the table.
  r = h.Run({"profile", "list", "--format", "ndjson"});
  EXPECT_EQ(r.out, R"({"active":false,"initialized":false,"name":"b-side"})"
                   "\n"
                   R"({"active":false,"initialized":false,"name":"default"})"
                   "\n"
                   R"({"active":true,"initialized":true,"name":"work"})"
                   "\n");

  // An active-profile naming a deleted profile leaves "default" active.
  WriteFile(h.root() + "/active-profile", "gone\n");
  // This is the fallback case: an unknown name in active-profile is not listed at all.
  r = h.Run({"profile", "list"});
  EXPECT_NE(r.out.find(R"({"active":true,"initialized":false,"name":"default"})"),
            std::string::npos);
  EXPECT_EQ(r.out.find("gone"), std::string::npos);
  // Delete sees the fallback too. It refuses "default" as the active profile even with --yes.
  r = h.Run({"profile", "delete", "default", "--yes"});
  EXPECT_EQ(r.Json().Find("error")->Find("message")->AsString(),
            "不能删除当前 active profile `default`");
}

TEST(ProfileE2E, Use) {
  Home h;
  // A missing profile exits with code 1. The error lists the folder it checked and suggests the
  // create command.
  auto r = h.Run({"profile", "use", "work"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            R"({"error":{"checkedPaths":[")" + h.Profile("work") +
                R"("],"code":"TANDREL_PROFILE_NOT_FOUND","hint":"用 tandrel profile create 新建",)"
                R"("message":"profile `work` 不存在"},"ok":false})"
                "\n");
  // Selecting the profile that is already active still writes active-profile but reports
  // changed=false. Here previous is "default" because of the fallback, not because the file
  // existed.
  makeProfile(h, "default", false);
  r = h.Run({"profile", "use", "default"});
  EXPECT_EQ(r.out, R"({"active":"default","changed":false,"ok":true,"previous":"default"})"
                   "\n");
  EXPECT_EQ(ReadFile(h.root() + "/active-profile"), "default\n");

  makeProfile(h, "work", false);
  r = h.Run({"profile", "use", "work"});
  EXPECT_EQ(r.out, R"({"active":"work","changed":true,"ok":true,"previous":"default"})"
                   "\n");
  EXPECT_EQ(ReadFile(h.root() + "/active-profile"), "work\n");
  // The pointer file gets mode 0644, while the profile folders are created 0700.
  EXPECT_EQ(FileMode(h.root() + "/active-profile"), 0644);
  // The switch follows active-profile, not --profile or TANDREL_PROFILE.
  r = h.Run({"profile", "use", "default", "--profile", "work"}, {{"TANDREL_PROFILE", "default"}});
  // The previous value is the "work" written two steps earlier, even though both overrides name
  // "default".
  EXPECT_EQ(r.Json().Find("previous")->AsString(), "work");

  // A stale record of the previous profile's daemon is cleared; nothing starts.
  int pid = DeadPid();
  // The lock points at a process that no longer runs, so switching away removes it rather than
  // treating that daemon as live.
  WriteFile(h.Profile("default") + "/daemon.lock",
            "{\"pid\": " + std::to_string(pid) + ", \"port\": 18365}\n");
  // The answer has the same shape as a plain switch, with no field about any daemon.
  r = h.Run({"profile", "use", "work"});
  EXPECT_EQ(r.out, R"({"active":"work","changed":true,"ok":true,"previous":"default"})"
                   "\n");
  EXPECT_FALSE(PathExists(h.Profile("default") + "/daemon.lock"));
}

TEST(ProfileE2E, Create) {
  Home h;
  h.env["RUZIRURI_HOST_PRODUCTION"] = "cloud.test";
  makeProfile(h, "work", false);  // a folder without config.json is free
  // "--from-file -" reads the configuration from standard input. --no-start keeps create from
  // launching a daemon.
  auto r =
      h.Run({"profile", "create", "work", "--non-interactive", "--from-file", "-", "--no-start"},
            {}, R"({"daemon":{"port":18500}})");
  ASSERT_EQ(r.code, 0) << r.out;
  Value out = r.Json();
  EXPECT_EQ(out.Find("profile")->AsString(), "work");
  EXPECT_EQ(out.Find("configPath")->AsString(), h.Profile("work") + "/config.json");
  // Create also writes credentials.json beside the new config.
  EXPECT_TRUE(PathExists(h.Profile("work") + "/credentials.json"));
  // Creating a profile does not make it active.
  EXPECT_FALSE(PathExists(h.root() + "/active-profile"));

  // Once config.json exists, create refuses with either extra flag, --force included.
  for (auto extra : std::vector<std::string>{"--no-start", "--force"}) {
    r = h.Run({"profile", "create", "work", "--from-file", "-", extra}, {}, "{}");
    EXPECT_EQ(r.out,
              R"({"error":{"code":"TANDREL_ALREADY_EXISTS","message":"profile `work` 已存在"},)"
              R"("ok":false})"
              "\n");
  }
  // Without --from-file, create needs an interactive terminal, and a piped run has none.
  r = h.Run({"profile", "create", "other", "--no-start"});
  EXPECT_EQ(r.Json().Find("error")->Find("code")->AsString(), "TANDREL_NOT_INTERACTIVE");
}

TEST(ProfileE2E, DeleteAsksAndRefuses) {
  Home h;
  makeProfile(h, "work", true);
  // The active profile is refused before any confirmation is asked, and the error hints to switch
  // profiles first.
  auto r = h.Run({"profile", "delete", "default"});
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_INVALID_ARGUMENT",)"
                   R"("hint":"先 tandrel profile use <其他 profile> 再删除",)"
                   R"("message":"不能删除当前 active profile `default`"},"ok":false})"
                   "\n");
  // Unlike `use`, the not-found error from delete carries no checkedPaths or hint.
  r = h.Run({"profile", "delete", "nope", "--yes"});
  EXPECT_EQ(r.out,
            R"({"error":{"code":"TANDREL_PROFILE_NOT_FOUND","message":"profile `nope` 不存在"},)"
            R"("ok":false})"
            "\n");
  // Without --yes a pipe cannot answer.
  r = h.Run({"profile", "delete", "work"});
  EXPECT_EQ(r.Json().Find("error")->Find("code")->AsString(), "TANDREL_NOT_INTERACTIVE");
  // Standard output on a terminal is not enough either: nothing is asked.
  r = h.RunTty({"profile", "delete", "work", "--format", "json"}, "y\n", {false, true});
  EXPECT_EQ(r.out, R"({"error":{"code":"TANDREL_NOT_INTERACTIVE",)"
                   R"("hint":"改用 --non-interactive --from-file，或在 TTY 中运行",)"
                   R"("message":"当前为非交互环境，无法进行交互式输入"},"ok":false})"
                   "\n");
  // The prompt goes to standard output ahead of the JSON answer, and "no" cancels. The check below
  // confirms that nothing was removed.
  r = h.RunTty({"profile", "delete", "work", "--format", "json"}, "no\n");
  EXPECT_EQ(r.out,
            "确认删除 profile `work` 及其全部数据？ (y/N): "
            R"({"error":{"code":"TANDREL_CONFIRMATION_REQUIRED","message":"已取消"},"ok":false})"
            "\n");
  EXPECT_TRUE(PathExists(h.Profile("work") + "/config.json"));

  // Only this "y" answer deletes the whole profile folder.
  r = h.RunTty({"profile", "delete", "work", "--format", "json"}, "y\n");
  EXPECT_EQ(r.out,
            "确认删除 profile `work` 及其全部数据？ (y/N): "
            R"({"deleted":"work","ok":true})"
            "\n");
  EXPECT_FALSE(PathExists(h.Profile("work")));
}

TEST(ProfileE2E, DeleteRemovesLinksWithoutFollowingThem) {
  Home h;
  TempDir outside;
  WriteFile(outside / "keep/data.txt", "keep me");
  makeProfile(h, "work", true);
  WriteFile(h.Profile("work") + "/notifications/2026-01-01.jsonl", "{}\n");
  // One link points to a directory outside the profile and another, placed in a subfolder, points
  // to a file there. Both must go without their targets being touched.
  ASSERT_EQ(symlink((outside / "keep").c_str(), (h.Profile("work") + "/linked-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside / "keep/data.txt").c_str(),
                    (h.Profile("work") + "/notifications/linked-file").c_str()),
            0);
  // A lock naming a process that no longer runs does not block the delete.
  int pid = DeadPid();
  WriteFile(h.Profile("work") + "/daemon.lock", "{\"pid\": " + std::to_string(pid) + "}\n");
  auto r = h.Run({"profile", "delete", "work", "--yes"});
  EXPECT_EQ(r.out, R"({"deleted":"work","ok":true})"
                   "\n");
  EXPECT_FALSE(PathExists(h.Profile("work")));
  EXPECT_EQ(ReadFile(outside / "keep/data.txt"), "keep me");

  // A profile folder that is itself a link: the link goes, its target stays.
  ASSERT_EQ(symlink((outside / "keep").c_str(), h.Profile("linked").c_str()), 0);
  // A profile that exists only as a link is still found and deleted by name.
  r = h.Run({"profile", "delete", "linked", "--yes"});
  EXPECT_EQ(r.out, R"({"deleted":"linked","ok":true})"
                   "\n");
  EXPECT_FALSE(PathExists(h.Profile("linked")));
  EXPECT_EQ(ReadFile(outside / "keep/data.txt"), "keep me");
}

TEST(ProfileE2E, UnsafeNamesAreRefused) {
  Home h;
  makeProfile(h, "work", true);
  // Each name contains a separator, is a dot entry, or holds a colon. The error message echoes the
  // raw name after a fixed prefix.
  for (const char* name : {"a/b", "..", ".", "x:y", "a\\b"}) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"profile", "use", name},
             {"profile", "create", name, "--from-file", "-", "--no-start"},
             {"profile", "delete", name, "--yes"}}) {
      // Standard input carries "{}" so that create reaches its name check rather than stopping for
      // lack of input.
      auto r = h.Run(args, {}, "{}");
      EXPECT_EQ(r.code, 1) << args[1] << " " << name;
      Value out = r.Json();
      EXPECT_EQ(out.Find("error")->Find("code")->AsString(), "TANDREL_INVALID_ARGUMENT");
      EXPECT_EQ(out.Find("error")->Find("message")->AsString(),
                std::string("profile 名称不合法：") + name);
    }
  }
  // Nothing was created for any refused name: the home holds only "profiles", and that holds only
  // "work".
  EXPECT_EQ(ListDir(h.root()), std::vector<std::string>{"profiles"});
  EXPECT_EQ(ListDir(h.root() + "/profiles"), std::vector<std::string>{"work"});
}

}  // namespace
}  // namespace tn::testing
