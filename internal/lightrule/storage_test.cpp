/*
 * Tests the store against a temporary folder. The Store fixture writes raw meta.json files with
 * put and reads back the listed names. The cases cover an empty store, name validation and lookup
 * forms, the reader's fallbacks and skips, the update and repeat rules, and the writers' wait on a
 * tasks.lock held by another open of that file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/lightrule/lightrule.hpp"
#include "test/support/flock.hpp"
#include "test/support/testsupport.hpp"

namespace tn::lightrule {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using value::Value;

// A parse failure marks the test failed without stopping it, and returns whatever Parse left in v.
Value J(const std::string& text) {
  Value v;
  EXPECT_TRUE(value::Parse(text, &v)) << text;
  return v;
}

// One steady segment, used wherever the content of the segments does not matter.
const char* kSeg = R"([{"mode":"steady","duration_s":1,"brightness":1,"color":{"r":1,"g":0,"b":0}}])";

struct Store : ::testing::Test {
  TempDir dir;
  std::string folder = dir / "light-rules";
  // mkdir is not recursive, so each level is made in turn. Its error for an existing folder is
  // ignored, so put can be called again for the same store.
  void put(const std::string& sub, const std::string& doc) {
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/tasks").c_str(), 0700);
    mkdir((folder + "/tasks/" + sub).c_str(), 0700);
    WriteFile(folder + "/tasks/" + sub + "/meta.json", doc);
  }
  // Names in List order, which is the byte order of the folders.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Meta& m : List(folder)) out.push_back(m.Name);
    return out;
  }
};

TEST_F(Store, EmptyStore) {
  EXPECT_TRUE(List(folder).empty());
  EXPECT_FALSE(Get(folder, "x"));
  EXPECT_EQ(Update(folder, "x", {}).error().Code(), "NOT_FOUND");
  auto d = Delete(folder, " x ");
  EXPECT_EQ(d.error().Code(), "NOT_FOUND");
  // The message keeps the spaces of the argument; only the lookup trims them.
  EXPECT_EQ(d.error().Message(), "灯效规则 ' x ' 不存在");
  auto c = Create(folder, "boss", "Boss", "老板来信", J(kSeg), std::nullopt, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(testing::FileMode(folder + "/tasks/boss"), 0700);
  EXPECT_EQ(testing::FileMode(folder + "/tasks/boss/meta.json"), 0644);
  std::string doc = ReadFile(folder + "/tasks/boss/meta.json");
  // Position 0 shows that the document starts with these members, in this order, indented by two
  // spaces.
  EXPECT_EQ(doc.find("{\n  \"name\": \"boss\",\n  \"title\": \"Boss\",\n  \"type\": \"light-rule\""),
            0u)
      << doc;
  EXPECT_NE(doc.find("\"repeat_times\": 1,\n  \"enabled\": true,\n  \"createdAt\": \""),
            std::string::npos);
  EXPECT_EQ(doc.find("updatedAt"), std::string::npos);
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ(c->CreatedAt.size(), 20u);

  // The name alone decides the refusal; the other fields play no part.
  auto again = Create(folder, "boss", "", "", J(kSeg), std::nullopt, std::nullopt);
  EXPECT_EQ(again.error().Code(), "ALREADY_EXISTS");
  EXPECT_EQ(again.error().Message(), "灯效规则 'boss' 已存在");
}

TEST_F(Store, Names) {
  // A 200-byte name is accepted and a 201-byte one refused, like the path-like names and the empty
  // name below.
  std::string n200(200, 'a'), n201(201, 'a');
  EXPECT_TRUE(Create(folder, n200, "t", "d", J(kSeg), std::nullopt, std::nullopt).ok());
  for (const std::string& bad : {n201, std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\\b"), std::string("a:b"), std::string("")}) {
    auto r = Create(folder, bad, "t", "d", J(kSeg), std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Code(), "INVALID_PARAMS");
    EXPECT_EQ(r.error().Message(), "灯效规则名含非法字符（不允许路径分隔符等）：" + bad);
  }
  ASSERT_TRUE(Create(folder, "with space", "t", "d", J(kSeg), std::nullopt, std::nullopt).ok());
  // Trimmed, and the ".JSON" ending is cut regardless of letter case.
  EXPECT_TRUE(Get(folder, "  with space.JSON "));
  // Stored under its full name, looked up without the ending.
  ASSERT_TRUE(Create(folder, "x.json", "t", "d", J(kSeg), std::nullopt, std::nullopt).ok());
  // In byte order, 200 'a's sort before "with space", which sorts before "x.json".
  EXPECT_EQ(names(), (std::vector<std::string>{n200, "with space", "x.json"}));
  // The lookup "x.json" becomes "x", and no rule is named "x" yet.
  EXPECT_FALSE(Get(folder, "x.json"));
  ASSERT_TRUE(Create(folder, "x", "t", "d", J(kSeg), std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(Get(folder, "x.json"));
  EXPECT_EQ(Get(folder, "x.json")->Name, "x");
}

TEST_F(Store, TolerantReader) {
  // Folders a and b both carry the name "x". The c folders are refused: a count of 3, a count of
  // 1.5, the wrong type, no segments, and text that is not JSON.
  put("a", R"({"type":"light-rule","name":"x","segments":[]})");
  put("b", R"({"type":"light-rule","name":"x","segments":[],"title":"B"})");
  put("c1", R"({"type":"light-rule","segments":[],"repeat_times":3})");
  put("c2", R"({"type":"light-rule","segments":[],"repeat_times":1.5})");
  put("c3", R"({"type":"light_rule","segments":[]})");
  put("c4", R"({"type":"light-rule"})");
  put("c5", "not json");
  put("d", R"({"type":"light-rule","segments":[5,{"mode":"steady"}],"repeat":true,"extra":1})");
  mkdir((folder + "/tasks/empty").c_str(), 0700);
  WriteFile(folder + "/tasks/file", "x");

  // b is hidden behind a's "x". The empty folder and the plain file never appear.
  EXPECT_EQ(names(), (std::vector<std::string>{"x", "d"}));
  EXPECT_EQ(Get(folder, "b")->Title, "B");
  // No folder is called x, so the scan finds a first, and its title falls back to the name.
  EXPECT_EQ(Get(folder, "x")->Title, "x");
  for (const char* gone : {"c1", "c2", "c3", "c4", "c5", "empty", "file"})
    EXPECT_FALSE(Get(folder, gone)) << gone;

  auto d = Get(folder, "d");
  ASSERT_TRUE(d);
  // repeat true with no count reads as 0.
  EXPECT_EQ(d->RepeatTimes, 0);
  EXPECT_EQ(d->Title, "d");
  EXPECT_EQ(d->Description, "d");
  // No createdAt in the file, so it comes from the file's modification time.
  EXPECT_EQ(d->CreatedAt.size(), 20u);
  EXPECT_TRUE(d->Enabled);
  // The non-object entry 5 is dropped.
  EXPECT_EQ(value::Write(d->Segments), R"([{"mode":"steady"}])");

  // An update that changes nothing writes the defaults as explicit members.
  auto u = Update(folder, "d", {});
  ASSERT_TRUE(u.ok());
  Value doc = J(ReadFile(folder + "/tasks/d/meta.json"));
  EXPECT_EQ(doc.Find("repeat_times")->AsInt(), 0);
  EXPECT_FALSE(doc.Has("repeat"));
  EXPECT_FALSE(doc.Has("extra"));
  EXPECT_EQ(doc.Find("title")->AsString(), "d");
  EXPECT_EQ(doc.Find("createdAt")->AsString(), d->CreatedAt);
  EXPECT_EQ(doc.Find("updatedAt")->AsString(), u->UpdatedAt);
  EXPECT_FALSE(u->UpdatedAt.empty());

  // Deleting through the name inside the document removes that folder.
  auto del = Delete(folder, "x");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, "x");
  // The name found by the scan leads to folder a. Folder b stays and now answers to "x".
  EXPECT_FALSE(testing::PathExists(folder + "/tasks/a"));
  EXPECT_TRUE(testing::PathExists(folder + "/tasks/b"));
  EXPECT_EQ(Get(folder, "x")->Title, "B");
}

TEST_F(Store, UpdateAndRepeatRules) {
  // A count of 2 is refused with a plain error, and no folder is made.
  auto two = Create(folder, "r", "t", "d", J(kSeg), std::nullopt, 2);
  EXPECT_FALSE(two.error().IsStructured());
  EXPECT_EQ(two.error().Text(),
            "当前 ANCS 路径仅支持 repeat_times=0（无限循环）或 1（播放一轮）；N>=2 需非 ANCS 路径");
  EXPECT_FALSE(testing::PathExists(folder + "/tasks/r"));
  ASSERT_TRUE(Create(folder, "r", "t", "d", J(kSeg), true, std::nullopt).ok());
  EXPECT_EQ(Get(folder, "r")->RepeatTimes, 0);

  // The refused count stops the whole update, title included, and leaves the file byte for byte as
  // it was.
  std::string before = ReadFile(folder + "/tasks/r/meta.json");
  Changes bad;
  bad.repeatTimes = 2;
  bad.title = "changed";
  EXPECT_FALSE(Update(folder, "r", bad).ok());
  EXPECT_EQ(ReadFile(folder + "/tasks/r/meta.json"), before);

  Changes c;
  c.title = "T2";
  c.description = "";
  c.segments = Value::List();
  c.segmentsGiven = true;
  c.repeatTimes = 1;
  c.enabled = false;
  auto u = Update(folder, "r", c);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Title, "T2");
  EXPECT_EQ(u->Description, "");
  EXPECT_EQ(u->Segments.size(), 0u);
  EXPECT_EQ(u->RepeatTimes, 1);
  EXPECT_FALSE(u->Enabled);
  auto back = Get(folder, "r");
  EXPECT_FALSE(back->Enabled);
  EXPECT_EQ(back->Description, "r");  // an empty description reads back as the name
}

// Another process holding the writers' lock (a separate open of tasks.lock, as
// the daemon or a light +gateway command would have) changes the rule first;
// the writer that waited then sees that change instead of overwriting it.
TEST_F(Store, WritersWaitForTheLockOfOtherProcesses) {
  // The record says "r", but put stores it under the folders b and c, so a lookup by the folder
  // name finds it directly.
  const std::string rule = R"({"name":"r","type":"light-rule","segments":[]})";
  struct Case {
    const char* what;
    std::function<errs::Error()> write;  // the waiting writer's error
    std::function<void()> other;         // what the holder does meanwhile
    const char* code;
  };
  // A success becomes a plain error with an empty code, so a missing refusal shows up as a code
  // mismatch.
  auto err = [](auto r) { return r.ok() ? errs::Plain("") : r.error(); };
  const Case cases[] = {
      {"create",
       [&] { return err(Create(folder, "a", "a", "a", J(kSeg), std::nullopt, std::nullopt)); },
       [&] { put("a", rule); }, "ALREADY_EXISTS"},
      {"update", [&] { return err(Update(folder, "b", {})); },
       [&] { std::filesystem::remove_all(folder + "/tasks/b"); }, "NOT_FOUND"},
      {"delete", [&] { return err(Delete(folder, "c")); },
       [&] { std::filesystem::remove_all(folder + "/tasks/c"); }, "NOT_FOUND"},
  };
  put("b", rule);
  put("c", rule);
  for (const auto& c : cases) {
    errs::Error got = errs::Plain("not run");
    std::thread writer;
    {
      // The flock is held from here to the end of the block, so the writer stays blocked in
      // lockWriters while other() runs.
      testing::FlockHolder other(folder + "/tasks.lock");
      std::atomic<bool> started{false};
      writer = std::thread([&] {
        started = true;
        got = c.write();
      });
      while (!started) std::this_thread::yield();
      c.other();
    }
    writer.join();
    EXPECT_EQ(got.Code(), c.code) << c.what << ": " << got.Text();
  }
  // The holder removed b; the waiting Update did not write it back.
  EXPECT_FALSE(testing::PathExists(folder + "/tasks/b"));
}

// Trimming first, then one ending cut in any letter case; a name that is only an ending or only
// spaces becomes empty.
TEST(LookupName, Forms) {
  EXPECT_EQ(normalizeLookupName("  a.JSON "), "a");
  EXPECT_EQ(normalizeLookupName("a.json.json"), "a.json");
  EXPECT_EQ(normalizeLookupName(".json"), "");
  EXPECT_EQ(normalizeLookupName("   "), "");
}

}  // namespace
}  // namespace tn::lightrule
