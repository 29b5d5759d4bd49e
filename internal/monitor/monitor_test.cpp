/*
 * Tests the monitor task store against real files in a temporary profile directory. Each test
 * builds a fresh Fixture whose paths point at that directory, and put creates the profile and
 * state directories before writing raw file text. The tests cover how missing, blank and
 * undecodable files read. They check the exact JSON text and file modes that Create writes, the
 * refusals that leave the file untouched, the members a rewrite keeps or drops, and how SetEnabled
 * and Delete report and stamp.
 */
#include "internal/monitor/monitor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/support/testsupport.hpp"

namespace tn::monitor {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using value::Value;

struct Fixture {
  TempDir dir;
  // Paths for a profile named "default" under the temporary root. State and Dir are directories
  // that do not exist until put or a save makes them.
  paths::Paths p = paths::ForRoot(dir.path(), "default");
  std::string file() const { return FilePath(p); }
  void put(const std::string& text) {
    // State sits inside Dir, so the two mkdir calls must run in this order.
    mkdir(p.Dir.c_str(), 0700);
    mkdir(p.State.c_str(), 0700);
    WriteFile(file(), text);
  }
};

Value obj() { return Value::Map(); }

// A Clock that always returns t, so the stamps in the expected file text are fixed.
Clock at(std::string t) {
  return [t] { return t; };
}

TEST(MonitorStore, ListOfAbsentOrEmptyFiles) {
  // Every one of these texts lists as empty: blank text, {} and a null monitors member are intact.
  // A top-level array, text that is not JSON, a monitors object and a task with a numeric name
  // cannot be decoded.
  for (const char* text : {"", "  \n", "{}", R"({"monitors":null})", "[1]", "not json",
                           R"({"monitors":{}})", R"({"monitors":[{"name":5}]})"}) {
    Fixture f;
    f.put(text);
    EXPECT_TRUE(List(f.p).empty()) << text;
  }
  Fixture f;
  EXPECT_TRUE(List(f.p).empty());
}

TEST(MonitorStore, CreateStoresWholeRecordsInOrder) {
  Fixture f;
  auto t = Create(f.p, "Daily", "d", obj(), "0 9 * * *", at("2026-03-05T01:07:01Z"));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->enabled);
  EXPECT_EQ(t->createdAt, "2026-03-05T01:07:01Z");
  EXPECT_EQ(t->updatedAt, t->createdAt);
  // Names are case-sensitive; empty arrays are match rules too.
  ASSERT_TRUE(Create(f.p, "daily", "d2", Value::List(), "*/5 * * * *", at("2026-03-05T01:08:00Z")).ok());
  auto dup = Create(f.p, "Daily", "x", obj(), "x");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Text(), "监控任务已存在：Daily");

  // The file is indented by two spaces and ends with a newline. Members appear in Task::ToValue
  // order, tasks appear in creation order, and unset lastRunAt and lastResult appear as null.
  EXPECT_EQ(ReadFile(f.file()),
            "{\n  \"monitors\": [\n    {\n      \"name\": \"Daily\",\n      \"description\": \"d\",\n"
            "      \"matchRules\": {},\n      \"schedule\": \"0 9 * * *\",\n      \"enabled\": true,\n"
            "      \"createdAt\": \"2026-03-05T01:07:01Z\",\n      \"updatedAt\": \"2026-03-05T01:07:01Z\",\n"
            "      \"lastRunAt\": null,\n      \"lastResult\": null\n    },\n    {\n"
            "      \"name\": \"daily\",\n      \"description\": \"d2\",\n      \"matchRules\": [],\n"
            "      \"schedule\": \"*/5 * * * *\",\n      \"enabled\": true,\n"
            "      \"createdAt\": \"2026-03-05T01:08:00Z\",\n      \"updatedAt\": \"2026-03-05T01:08:00Z\",\n"
            "      \"lastRunAt\": null,\n      \"lastResult\": null\n    }\n  ]\n}\n");
  struct stat st;
  ASSERT_EQ(stat(f.file().c_str(), &st), 0);
  // The file gets mode 0644 and the state directory 0700, masked to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ASSERT_EQ(stat(f.p.State.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(MonitorStore, CreateRefusals) {
  struct Case {
    std::string name, description, schedule;
    Value rules;
  };
  for (const auto& c : std::vector<Case>{{"", "d", "s", obj()},
                                         {"n", "", "s", obj()},
                                         {"n", "d", "", obj()},
                                         {"n", "d", "s", Value()}}) {
    Fixture f;
    auto r = Create(f.p, c.name, c.description, c.rules, c.schedule);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "name / description / matchRules / schedule 均必填");
    // A refused Create never creates the file, not even the state directory's file.
    EXPECT_FALSE(testing::PathExists(f.file()));
  }
  Fixture f;
  EXPECT_TRUE(Create(f.p, " ", "d", Value(false), "s").ok());  // blanks are a name
}

TEST(MonitorStore, CreateLeavesAnUndecodableFileAlone) {
  // The three kinds of file that load marks as not intact: bad JSON, a member of the wrong type
  // and a top-level value that is not an object. The file must stay byte for byte as it was.
  for (const char* text : {"{broken", R"({"monitors":[{"name":"a","enabled":"yes"}]})", "[]"}) {
    Fixture f;
    f.put(text);
    auto r = Create(f.p, "n", "d", obj(), "s");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(ReadFile(f.file()), text);
  }
}

TEST(MonitorStore, KeepsUnsetMembersAndDropsUnknownOnes) {
  Fixture f;
  f.put(R"({"other":1,"monitors":[{"name":"a","description":"d","matchRules":{"app":"x"},"schedule":"s",)"
        R"("enabled":false,"createdAt":"c","updatedAt":"u","lastRunAt":"r","lastResult":{"n":2},"extra":true}]})");
  // SetEnabled rewrites from decoded Tasks. Members it does not touch survive through the Task
  // fields, lastRunAt and lastResult included.
  auto found = SetEnabled(f.p, "a", true, at("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  EXPECT_EQ(value::Write(List(f.p)[0].ToValue()),
            R"({"name":"a","description":"d","matchRules":{"app":"x"},"schedule":"s","enabled":true,)"
            R"("createdAt":"c","updatedAt":"2026-01-01T00:00:00Z","lastRunAt":"r","lastResult":{"n":2}})");
  // The unknown top-level "other" and the unknown task member "extra" are gone after the rewrite.
  EXPECT_EQ(ReadFile(f.file()).find("other"), std::string::npos);
  EXPECT_EQ(ReadFile(f.file()).find("extra"), std::string::npos);
}

TEST(MonitorStore, ToggleAndDelete) {
  Fixture f;
  ASSERT_TRUE(Create(f.p, "a", "d", obj(), "s", at("T0")).ok());
  ASSERT_TRUE(Create(f.p, "b", "d", obj(), "s", at("T0")).ok());
  EXPECT_TRUE(*SetEnabled(f.p, "a", false, at("T1")));
  // Turning off a task that is already off still reports found and still moves updatedAt, from T1
  // to T2.
  EXPECT_TRUE(*SetEnabled(f.p, "a", false, at("T2")));  // already off: still stamped
  Task a = List(f.p)[0];
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.createdAt, "T0");
  EXPECT_EQ(a.updatedAt, "T2");

  std::string before = ReadFile(f.file());
  // "A" does not match "a". A lookup that finds nothing must leave the file text unchanged.
  EXPECT_FALSE(*SetEnabled(f.p, "A", true));
  EXPECT_FALSE(*Delete(f.p, "nope"));
  EXPECT_EQ(ReadFile(f.file()), before);

  EXPECT_TRUE(*Delete(f.p, "a"));
  EXPECT_TRUE(*Delete(f.p, "b"));
  // Removing the last task leaves an empty array, not a deleted file.
  EXPECT_EQ(ReadFile(f.file()), "{\n  \"monitors\": []\n}\n");

  Fixture none;
  // Delete on a profile with no file reports false and does not create one.
  EXPECT_FALSE(*Delete(none.p, "a"));
  EXPECT_FALSE(testing::PathExists(none.file()));
}

}  // namespace
}  // namespace tn::monitor
