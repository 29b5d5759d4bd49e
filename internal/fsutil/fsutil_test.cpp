/*
 * Google Test cases for the file helpers, run against real files in a TempDir, with the umask
 * changed where modes are checked. They pin down the name rules, exact modes after atomic writes
 * and folder creation, and the JSON byte layout. They also cover the ReadJSON outcomes, counting
 * and merging copies of trees with links, and path splitting.
 */
#include "internal/fsutil/fsutil.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/testsupport.hpp"

namespace tn::fsutil {
namespace {

using testing::FileMode;
using testing::ListDir;
using testing::TempDir;

TEST(FsutilTest, IsSafeName) {
  // Each refused form is tried: the empty name, the dot names, both slash kinds and the colon.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a:b"}) EXPECT_FALSE(IsSafeName(bad)) << bad;
  EXPECT_FALSE(IsSafeName(std::string("a\0b", 3)));
  EXPECT_FALSE(IsSafeName(std::string(201, 'x')));
  // 200 bytes is the longest accepted name.
  EXPECT_TRUE(IsSafeName(std::string(200, 'x')));
  EXPECT_TRUE(IsSafeName("..a"));
  EXPECT_TRUE(IsSafeName(".hidden"));
  // Two CJK characters take six UTF-8 bytes and contain no refused byte.
  EXPECT_TRUE(IsSafeName("工作"));
}

TEST(FsutilTest, WriteAtomicSetsExactModesWhateverTheUmask) {
  TempDir t;
  // Under umask 0077 a plain open would give 0600, yet 0644 is expected exactly.
  mode_t old = umask(0077);
  std::string p = t / "new/dir/file.json";
  ASSERT_TRUE(WriteAtomic(p, "hello", 0).ok());
  EXPECT_EQ(FileMode(p), 0644);
  // Missing parents are made owner-only.
  EXPECT_EQ(FileMode(t / "new/dir"), 0700);
  ASSERT_TRUE(WriteAtomic(p, "secret", 0600).ok());
  EXPECT_EQ(FileMode(p), 0600);
  // umask 0 checks the other direction: no bits beyond 0644 appear.
  umask(0);
  ASSERT_TRUE(WriteAtomic(t / "open", "x", 0).ok());
  EXPECT_EQ(FileMode(t / "open"), 0644);
  umask(old);
  EXPECT_EQ(testing::ReadFile(p), "secret");
  // Only the target remains, so no hidden temporary file was left behind.
  EXPECT_EQ(ListDir(t / "new/dir"), std::vector<std::string>{"file.json"});
}

TEST(FsutilTest, WriteAtomicOverADirectoryLeavesNoTemporaryFile) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "target").c_str(), 0700), 0);
  // Renaming a file onto a folder fails, and the listing then shows that the temporary file was
  // removed.
  auto r = WriteAtomic(t / "target", "x", 0);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().IsStructured());
  EXPECT_EQ(ListDir(t.path()), std::vector<std::string>{"target"});
}

TEST(FsutilTest, WriteJSONEscapesAngleBrackets) {
  TempDir t;
  value::Value rec = value::Value::Record();
  rec.Set("text", "<b>&");
  rec.Set("n", 1);
  ASSERT_TRUE(WriteJSON(t / "doc.json", rec, 0).ok());
  EXPECT_EQ(testing::ReadFile(t / "doc.json"),
            "{\n  \"text\": \"\\u003cb\\u003e\\u0026\",\n  \"n\": 1\n}\n");
  value::Value bad = value::Value::Map();
  // 1.0 / 0.0 is positive infinity, which has no JSON form.
  bad.Set("x", 1.0 / 0.0);
  EXPECT_FALSE(WriteJSON(t / "bad.json", bad, 0).ok());
  EXPECT_FALSE(Exists(t / "bad.json"));
}

TEST(FsutilTest, ReadJSON) {
  TempDir t;
  bool called = false;
  // The callback records that it ran and accepts any value.
  auto fill = [&](const value::Value&) { return called = true; };
  auto r = ReadJSON(t / "missing.json", fill);
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.error);
  // A missing file never reaches fill.
  EXPECT_FALSE(called);

  testing::WriteFile(t / "bad.json", "{");
  r = ReadJSON(t / "bad.json", fill);
  EXPECT_TRUE(r.found);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Code(), "TANDREL_CONFIG_INVALID");
  EXPECT_EQ(r.error->Message(), "文件不是合法 JSON：" + (t / "bad.json"));
  EXPECT_EQ(r.error->Details().Find("hint")->AsString(), "可手动修复或删除后重新生成");

  testing::WriteFile(t / "wrong.json", "[1]");
  // Valid JSON that fill refuses is reported like a parse error.
  r = ReadJSON(t / "wrong.json", [](const value::Value& v) { return v.IsMap(); });
  EXPECT_TRUE(r.found);
  ASSERT_TRUE(r.error);

  testing::WriteFile(t / "ok.json", R"({"a":"b"})");
  std::string got;
  r = ReadJSON(t / "ok.json", [&](const value::Value& v) {
    got = v.Find("a")->AsString();
    return true;
  });
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(got, "b");

  // A folder opens but cannot be read, so it is not found, yet an error is still reported.
  ASSERT_EQ(mkdir((t / "dir.json").c_str(), 0700), 0);
  r = ReadJSON(t / "dir.json", fill);
  EXPECT_FALSE(r.found);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "读取文件失败：" + (t / "dir.json"));
}

TEST(FsutilTest, EnsureDirSetsModeOnExistingFolders) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "d").c_str(), 0755), 0);
  ASSERT_TRUE(EnsureDir(t / "d", 0).ok());
  // The existing 0755 folder is tightened to 0700.
  EXPECT_EQ(FileMode(t / "d"), 0700);
  ASSERT_TRUE(EnsureDir(t / "a/b/c", 0).ok());
  EXPECT_EQ(FileMode(t / "a/b/c"), 0700);
  testing::WriteFile(t / "f", "x");
  // A file on the path makes folder creation fail.
  EXPECT_FALSE(EnsureDir(t / "f/sub", 0).ok());
}

TEST(FsutilTest, CountAndCopyTrees) {
  TempDir t;
  testing::WriteFile(t / "src/one", "1");
  testing::WriteFile(t / "src/sub/two", "2");
  testing::WriteFile(t / "src/sub/three", "3");
  chmod((t / "src/one").c_str(), 0640);
  ASSERT_EQ(symlink("one", (t / "src/link").c_str()), 0);
  // one, sub, two, three and link make five entries; the folder counts as one.
  EXPECT_EQ(CountFiles(t / "src"), 5u);
  EXPECT_EQ(CountFiles(t / "missing"), 0u);
  ASSERT_TRUE(CopyDir(t / "src", t / "dst").ok());
  EXPECT_EQ(testing::ReadFile(t / "dst/sub/three"), "3");
  // The new file keeps the source's 0640.
  EXPECT_EQ(FileMode(t / "dst/one"), 0640);
  char buf[16] = {};
  // The copied link holds its text "one", three bytes, not the content of the file it points to.
  ASSERT_EQ(readlink((t / "dst/link").c_str(), buf, sizeof buf - 1), 3);
  EXPECT_STREQ(buf, "one");
  // A second copy fails on the existing link.
  EXPECT_FALSE(CopyDir(t / "src", t / "dst").ok());
}

TEST(FsutilTest, CopyDirModesAndLinksInTheTarget) {
  TempDir t;
  testing::WriteFile(t / "src/first", "new");
  testing::WriteFile(t / "src/ro/file", "r");
  testing::WriteFile(t / "src/into/file", "evil");
  chmod((t / "src/first").c_str(), 0604);
  chmod((t / "src/ro/file").c_str(), 0640);
  // The source folder is read-only, yet its copy must still be writable by the owner.
  chmod((t / "src/ro").c_str(), 0555);
  testing::WriteFile(t / "dst/first", "old contents");
  chmod((t / "dst/first").c_str(), 0600);
  mode_t old_mask = umask(077);
  ASSERT_TRUE(CopyDir(t / "src/ro", t / "fresh").ok());
  umask(old_mask);
  // Exact bits whatever the umask; a new folder is the owner's alone, also
  // when its source is read-only.
  EXPECT_EQ(FileMode(t / "fresh"), 0700);
  EXPECT_EQ(FileMode(t / "fresh/file"), 0640);

  // A link inside the target that leads elsewhere is never written through.
  ASSERT_EQ(mkdir((t / "outside").c_str(), 0700), 0);
  // dst/into is a link to a folder outside dst, standing where the source folder into would be
  // copied.
  ASSERT_EQ(symlink((t / "outside").c_str(), (t / "dst/into").c_str()), 0);
  auto r = CopyDir(t / "src", t / "dst");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(t / "dst/into"), std::string::npos) << r.error().Message();
  // The source's into/file was not written through the link.
  EXPECT_FALSE(testing::PathExists(t / "outside/file"));
  // What came before the refusal was copied: the existing file keeps its mode.
  EXPECT_EQ(testing::ReadFile(t / "dst/first"), "new");
  EXPECT_EQ(FileMode(t / "dst/first"), 0600);

  // The target itself may be a link the user made.
  ASSERT_EQ(symlink((t / "outside").c_str(), (t / "linked").c_str()), 0);
  // The root link is followed, so the file lands in outside.
  ASSERT_TRUE(CopyDir(t / "src/into", t / "linked").ok());
  EXPECT_EQ(testing::ReadFile(t / "outside/file"), "evil");
}

TEST(FsutilTest, RandSuffix) {
  std::string a = randSuffix(), b = randSuffix();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 48 random bits are expected to differ.
  EXPECT_NE(a, b);
}

TEST(FsutilTest, DirnameAndBasename) {
  EXPECT_EQ(Dirname("/a/b/c"), "/a/b");
  EXPECT_EQ(Dirname("/a"), "/");
  EXPECT_EQ(Dirname("a"), ".");
  // The doubled slash before the last name is dropped.
  EXPECT_EQ(Dirname("a//b"), "a");
  EXPECT_EQ(Basename("/a/b/"), "b");
  EXPECT_EQ(Basename("c"), "c");
}

}  // namespace
}  // namespace tn::fsutil
