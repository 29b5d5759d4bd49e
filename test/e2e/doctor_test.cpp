// doctor on a fresh home, a healthy one and broken ones.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/support/live_daemon.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using value::Value;

// name -> "status|detail" of every check, and the names in order.
struct Report {
  // The whole parsed answer, kept so tests can read the top-level ok, summary, profile and note
  // fields next to the per-check lines.
  Value json;
  // Check names in the order the report lists them; tests compare the whole sequence, so an added,
  // dropped or reordered check fails there.
  std::vector<std::string> names;
  // Keyed by check name, so a name listed twice would keep only its last "status|detail".
  std::map<std::string, std::string> lines;
};

// Turns a run's JSON output into a Report; when there is no "checks" member it returns empty names
// and lines, and later lookups through operator[] then give empty strings.
Report report(const RunResult& r) {
  Report rep;
  rep.json = r.Json();
  const Value* checks = rep.json.Find("checks");
  if (!checks) return rep;
  for (const auto& c : checks->items()) {
    std::string name = c.Find("name")->AsString();
    rep.names.push_back(name);
    // For example status "skip" and detail "未运行" become "skip|未运行", the form every expectation
    // below compares against.
    rep.lines[name] = c.Find("status")->AsString() + "|" + c.Find("detail")->AsString();
  }
  return rep;
}

// No `security` tool on this search path.
const std::map<std::string, std::string> kPlainPath = {{"PATH", "/usr/bin:/bin"}};

TEST(DoctorE2E, FreshHomeWarnsAndChangesNothingUntilFix) {
  Home h;
  // With only the system folders on PATH, no `security` tool is found, which is why the keychain
  // check is expected to skip.
  auto r = h.Run({"doctor"}, kPlainPath);
  ASSERT_EQ(r.code, 0) << r.out;
  Report rep = report(r);
  EXPECT_EQ(rep.names, (std::vector<std::string>{"runtime", "root-dir", "profile-config", "api-key",
                                                 "keychain", "daemon"}));
  // rfind(prefix, 0) == 0 tests that the detail starts with the prefix; the middle of the runtime
  // line is not pinned, only its tail on the next line.
  EXPECT_EQ(rep.lines["runtime"].rfind("ok|原生二进制 0.8.2（", 0), 0u) << rep.lines["runtime"];
  EXPECT_NE(rep.lines["runtime"].find("，无 Node 依赖）"), std::string::npos);
  EXPECT_EQ(rep.lines["root-dir"], "warn|目录不存在：" + h.root() + "（--fix 可创建）");
  EXPECT_EQ(rep.lines["profile-config"], "warn|profile `default` 未初始化（tandrel config init）");
  EXPECT_EQ(rep.lines["api-key"], "warn|未配置（tandrel auth set-api-key）");
  EXPECT_EQ(rep.lines["keychain"], "skip|当前平台无可用 keychain，凭据将落文件");
  EXPECT_EQ(rep.lines["daemon"], "skip|未运行");
  EXPECT_TRUE(rep.json.Find("ok")->AsBool());
  // Three warnings (root-dir, profile-config, api-key) and two skips: skips count as neither
  // failures nor warnings, so ok stays true with a total of 6.
  EXPECT_EQ(value::Write(*rep.json.Find("summary")), R"({"failed":0,"total":6,"warned":3})");
  EXPECT_EQ(rep.json.Find("profile")->AsString(), "default");
  EXPECT_EQ(rep.json.Find("note")->AsString(),
            "网络类自检（relay / OSS 可达性）请用 tandrel gateway test / tunnel +test");
  // A plain doctor run only reports; the root must still be absent afterwards.
  EXPECT_FALSE(PathExists(h.root()));

  r = h.Run({"doctor", "--fix"}, kPlainPath);
  rep = report(r);
  EXPECT_EQ(rep.lines["root-dir"], "ok|已创建 " + h.root());
  // --fix creates the root as an empty folder with mode 0700.
  EXPECT_EQ(FileMode(h.root()), 0700);
  EXPECT_TRUE(ListDir(h.root()).empty());

  // Now it exists: probed, and private.
  rep = report(h.Run({"doctor"}, kPlainPath));
  // Once the folder exists, the check reports its mode instead of the missing-folder warning.
  EXPECT_EQ(rep.lines["root-dir"], "ok|" + h.root() + "（mode 700)");
  EXPECT_TRUE(ListDir(h.root()).empty());
}

TEST(DoctorE2E, HealthyProfileWithRunningDaemon) {
  Home h;
  WriteFile(
      h.Profile() + "/config.json",
      R"({"daemon":{"port":0},"ingress":{"mode":"direct"},"auth":{"tokenRef":"env:TN_DOCTOR_TOKEN"}})");
  WriteFile(h.root() + "/credentials.json", R"({"apiKey":"tnk-doctor-key"})");
  // Widening the root to 0755 makes root-dir the single warning in the summary below.
  chmod(h.root().c_str(), 0755);
  // A fake security tool placed first on PATH is what lets the keychain check report "可用".
  FakeSecurity sec(h.root() + "/../fake-security");
  std::map<std::string, std::string> env = {{"PATH", sec.bin() + ":/usr/bin:/bin"},
                                            {"TN_DOCTOR_TOKEN", "tok"}};
  h.env["TN_DOCTOR_TOKEN"] = "tok";
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());
  Value lock;
  // The daemon's pid is read from its lock file so the daemon check's detail can be matched
  // exactly.
  ASSERT_TRUE(value::Parse(ReadFile(h.Profile() + "/daemon.lock"), &lock));

  auto r = h.Run({"doctor", "--json", "--format", "pretty"}, env);
  ASSERT_EQ(r.code, 0);
  // --json wins over --format: one compact line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  Report rep = report(r);
  EXPECT_EQ(rep.names, (std::vector<std::string>{"runtime", "root-dir", "profile-config", "api-key",
                                                 "gateway-token", "keychain", "daemon"}));
  EXPECT_EQ(rep.lines["root-dir"], "warn|" + h.root() + "（mode 755，建议收紧到 700）");
  EXPECT_EQ(rep.lines["profile-config"], "ok|" + h.Profile() + "/config.json 可解析");
  EXPECT_EQ(rep.lines["api-key"], "ok|来源 file");
  EXPECT_EQ(rep.lines["gateway-token"], "ok|来源 env");
  EXPECT_EQ(rep.lines["keychain"], "ok|可用");
  EXPECT_EQ(rep.lines["daemon"],
            "ok|运行中（pid " + std::to_string(lock.Find("pid")->AsInt()) + "）");
  EXPECT_EQ(value::Write(*rep.json.Find("summary")), R"({"failed":0,"total":7,"warned":1})");
  // The fix creates missing folders only; it never changes a mode.
  rep = report(h.Run({"doctor", "--fix"}, env));
  // The mode is still 0755 after --fix.
  EXPECT_EQ(FileMode(h.root()), 0755);

  // An unset token is a warning, not a failure.
  rep = report(h.Run({"doctor"}, {{"PATH", "/usr/bin:/bin"}, {"TN_DOCTOR_TOKEN", ""}}));
  // The token variable is present but empty, and that counts as unset.
  EXPECT_EQ(rep.lines["gateway-token"], "warn|未设置（tandrel auth token-rotate）");
}

TEST(DoctorE2E, BrokenHomeFailsInsideTheReportWithExitZero) {
  Home h;
  WriteFile(h.Profile() + "/config.json", "{not json");
  // A lock file naming a process that is no longer alive; doctor only warns about it and leaves
  // the file in place.
  WriteFile(h.Profile() + "/daemon.lock", R"({"pid":)" + std::to_string(DeadPid()) + "}");
  auto r = h.Run({"doctor"}, kPlainPath);
  ASSERT_EQ(r.code, 0) << r.out;
  Report rep = report(r);
  EXPECT_EQ(rep.lines["profile-config"], "fail|文件不是合法 JSON：" + h.Profile() + "/config.json");
  // With the config unparseable, no gateway-token check is listed at all.
  EXPECT_EQ(rep.lines.count("gateway-token"), 0u);
  EXPECT_EQ(rep.lines["daemon"], "warn|锁文件存在但进程已死（陈旧锁）");
  EXPECT_TRUE(PathExists(h.Profile() + "/daemon.lock"));
  EXPECT_FALSE(rep.json.Find("ok")->AsBool());
  // A single failure turns ok false, yet the exit code above is still 0.
  EXPECT_EQ(value::Write(*rep.json.Find("summary")), R"({"failed":1,"total":6,"warned":3})");

  // A root that is not a folder cannot take the probe.
  TempDir t;
  WriteFile(t / "file", "x");
  // Runs without a Home, pointing TANDREL_HOME at a regular file so the root exists but is not a
  // folder.
  r = testing::Run({"doctor"},
                   {{"TANDREL_HOME", t / "file"}, {"HOME", t.path()}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.code, 0) << r.out;
  rep = report(r);
  EXPECT_EQ(rep.lines["root-dir"], "fail|目录不可读写：" + (t / "file"));
  EXPECT_FALSE(rep.json.Find("ok")->AsBool());
}

}  // namespace
}  // namespace tn::testing
