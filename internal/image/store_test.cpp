/*
 * Tests the image store end to end: Ingest checks a sync, records it in the folder's index.json
 * and hands the download to a task runner, and the tests read the settled entry back with
 * ReadIndex. A fake object storage serves, holds, releases and counts requests per path, so a test
 * can pin the order in which downloads reach the server. A memory logger captures log lines for
 * exact checks. Tasks runs each background task on its own thread, so joining it is the point
 * after which every download has ended and the index is final.
 */
#include "internal/image/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/fsutil/fsutil.hpp"
#include "test/support/fake_storage.hpp"
#include "test/support/net.hpp"
#include "test/support/mem_logger.hpp"
#include "test/support/testsupport.hpp"

namespace tn::image {
namespace {

using testing::FakeObjectStorage;
using testing::FileMode;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;
using value::Value;
using namespace std::chrono_literals;

using MemLogger = testing::MemLogger<Logger>;

// Runs every background task on a thread the test joins at its end.
class Tasks {
 public:
  // Joining here means no thread is still joinable when the fixture is destroyed; destroying a
  // joinable std::thread would terminate the process.
  ~Tasks() { Join(); }
  // The returned runner captures this, so the Tasks object must outlive every task submitted
  // through it; the fixture declares it last so it is destroyed, and joined, first.
  TaskRunner runner() {
    return [this](std::function<void()> task) {
      // Callers submit from several threads at once in ConcurrentSyncsLoseNoEntry, so the push
      // onto threads_ must not race another push or Join's swap.
      std::lock_guard<std::mutex> l(mu_);
      threads_.emplace_back([this, task = std::move(task)] {
        // The counters are atomic because tests read them from the test thread while tasks are
        // still running; started_ rises before the task body and finished_ after it returns.
        ++started_;
        task();
        ++finished_;
      });
    };
  }
  void Join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The list is swapped out under the lock and joined outside it, so runner() can still be
      // called while threads are joined; threads added after the swap stay for a later Join or the
      // destructor.
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  int started() const { return started_; }
  int finished() const { return finished_; }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
};

// Fills the three fields Ingest requires (id, URL, created_at), so each test sets only what it
// exercises; the default mime gives the .png extension seen in later checks.
SyncPayload sync(const std::string& id, const std::string& url, const std::string& mime = "image/png") {
  SyncPayload p;
  p.imageId = id;
  p.image.oss_image_url = url;
  p.image.created_at = "2026-03-05T09:00:00+08:00";
  p.image.mime_type = mime;
  return p;
}

class ImageStore : public ::testing::Test {
 protected:
  std::string folder() const { return dir_ / "images"; }
  // A failed Ingest records a test failure but returns an empty IngestResult, so the test goes on.
  // A cap of 0 or a negative cap ends up as the default limit, as TheSizeCap shows.
  IngestResult ingest(const SyncPayload& p, const std::string& label = "local", int64_t cap = 0) {
    auto r = Ingest(folder(), label, cap, log_, p, tasks_.runner());
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : IngestResult{};
  }
  // The entry once its download has ended.
  Entry settled(const std::string& id) {
    // Joining every task first makes the index reflect finished downloads; the first entry with
    // the id is returned, else an empty Entry and a failure.
    tasks_.Join();
    for (const auto& e : ReadIndex(folder()))
      if (e.imageId == id) return e;
    ADD_FAILURE() << "no entry " << id;
    return {};
  }

  TempDir dir_;
  std::shared_ptr<MemLogger> log_ = std::make_shared<MemLogger>();
  FakeObjectStorage oss_;
  Tasks tasks_;
};

TEST_F(ImageStore, ASyncIsRecordedThenDownloaded) {
  oss_.Put("/a.png", {200, "PNGDATA"});
  // The padded id is trimmed to "abc", and the upper-case mime is kept as given in metadata while
  // the file still gets the lower-case png extension.
  SyncPayload p = sync(" abc ", oss_.URL("/a.png"), "image/PNG");
  p.image.width = 640;
  p.image.source_app = "微信";
  IngestResult r = ingest(p, "work");
  // Ingest answers before the download runs, so the immediate status is syncing; the download's
  // outcome is only seen in the index after settled.
  EXPECT_EQ(value::Write(r.ToValue()), R"({"ok":true,"imageId":"abc","status":"syncing"})");
  Entry e = settled("abc");
  EXPECT_EQ(e.status, "synced");
  EXPECT_EQ(e.clientLabel, "work");
  EXPECT_EQ(e.localFile.value_or(""), "files/abc.png");
  EXPECT_FALSE(e.lastError);
  ASSERT_TRUE(e.syncedAt);
  // syncedAt is checked for the ISO-8601 UTC form: the date takes ten characters, then 'T', and
  // the string ends in 'Z'.
  EXPECT_EQ(e.syncedAt->back(), 'Z');
  EXPECT_EQ((*e.syncedAt)[10], 'T');
  EXPECT_EQ(e.metadata.mime_type, "image/PNG");
  EXPECT_EQ(ReadFile(folder() + "/files/abc.png"), "PNGDATA");
  // Downloaded files and their directory are private to the owner (0600, 0700), while the index is
  // readable by others (0644).
  EXPECT_EQ(FileMode(folder() + "/files/abc.png"), 0600);
  EXPECT_EQ(FileMode(folder() + "/files"), 0700);
  EXPECT_EQ(FileMode(folder() + "/index.json"), 0644);
  EXPECT_TRUE(log_->has("INFO image[abc] 下载完成"));
  std::string index = ReadFile(folder() + "/index.json");
  // The index is pretty-printed with the metadata as a nested object; metadata fields never set,
  // such as height, are left out rather than written as null.
  EXPECT_NE(index.find(R"("metadata": {
        "oss_image_url": ")"),
            std::string::npos)
      << index;
  EXPECT_NE(index.find(R"("width": 640,)"), std::string::npos) << index;
  EXPECT_EQ(index.find("height"), std::string::npos) << index;
}

TEST_F(ImageStore, RefusedSyncs) {
  const std::string required = "imageId / image.oss_image_url / image.created_at 必填";
  const std::string unsafe = "imageId 含非法字符（不允许路径分隔符等）";
  SyncPayload no_created = sync("x", "http://127.0.0.1:1/x");
  // A created_at of only spaces counts as missing, like the blank URL case, so values are judged
  // after trimming.
  no_created.image.created_at = " ";
  struct Case {
    SyncPayload p;
    std::string want;
  };
  // Ids with a slash, "..", a colon, a backslash, or more than 200 characters are refused as
  // unsafe, since the id becomes part of a file name.
  const Case cases[] = {
      {sync("", "http://127.0.0.1:1/x"), required},
      {sync("x", "  "), required},
      {no_created, required},
      {sync("a/b", "http://127.0.0.1:1/x"), unsafe},
      {sync("..", "http://127.0.0.1:1/x"), unsafe},
      {sync("x:y", "http://127.0.0.1:1/x"), unsafe},
      {sync("a\\b", "http://127.0.0.1:1/x"), unsafe},
      {sync(std::string(201, 'i'), "http://127.0.0.1:1/x"), unsafe},
  };
  for (const auto& c : cases) {
    auto r = Ingest(folder(), "local", 0, log_, c.p, tasks_.runner());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want) << c.p.imageId;
  }
  // Every refusal happens before the folder is created and before any task is submitted.
  EXPECT_FALSE(PathExists(folder()));
  EXPECT_EQ(tasks_.started(), 0);
}

TEST_F(ImageStore, FailedDownloadsLeaveNoFile) {
  oss_.Put("/denied", {403, "no"});
  ingest(sync("d", oss_.URL("/denied")));
  Entry e = settled("d");
  EXPECT_EQ(e.status, "sync_failed");
  // A non-2xx answer fails the entry with the status in lastError, and no file is left under
  // files/.
  EXPECT_EQ(e.lastError.value_or(""), "OSS 返回 403");
  EXPECT_FALSE(e.localFile);
  EXPECT_FALSE(PathExists(folder() + "/files/d.png"));
  EXPECT_TRUE(log_->has("WARN image[d] 下载失败：OSS 返回 403"));

  // Nobody listens on port 1: the client's own error text.
  ingest(sync("t", "http://127.0.0.1:1/x"));
  e = settled("t");
  EXPECT_EQ(e.status, "sync_failed");
  EXPECT_FALSE(e.lastError.value_or("").empty());

  // A URL with a file scheme also ends as sync_failed.
  ingest(sync("f", "file:///etc/passwd"));
  EXPECT_EQ(settled("f").status, "sync_failed");
}

TEST_F(ImageStore, TheSizeCap) {
  const int64_t kCap = kDefaultMaxBytes;
  const std::string exact(static_cast<size_t>(kCap), 'x');
  // The declared length is over the cap, so the download is refused even though the body is only
  // "tiny".
  oss_.Put("/declared-over", {200, "tiny", true, kCap + 1});
  // With no declared length the body is counted as it arrives: exactly kCap bytes passes and kCap
  // + 1 fails, so the cap is inclusive.
  oss_.Put("/exact-undeclared", {200, exact, false});
  oss_.Put("/over-undeclared", {200, exact + "y", false});
  oss_.Put("/small-over", {200, "123456", true});
  for (const char* id : {"declared-over", "exact-undeclared", "over-undeclared"})
    ingest(sync(id, oss_.URL(std::string("/") + id), "image/jpeg"), "local", id[0] == 'e' ? 0 : -5);
  // A declared length of 6 bytes against a cap of 5 is refused, and the message carries the cap
  // actually used.
  ingest(sync("small-over", oss_.URL("/small-over"), "image/jpeg"), "local", 5);
  tasks_.Join();

  Entry e = settled("declared-over");
  EXPECT_EQ(e.status, "sync_failed");
  EXPECT_EQ(e.lastError.value_or(""), "图片超过上限 20971520 字节");
  EXPECT_FALSE(PathExists(folder() + "/files/declared-over.jpg"));

  e = settled("exact-undeclared");
  EXPECT_EQ(e.status, "synced");
  EXPECT_EQ(ReadFile(folder() + "/files/exact-undeclared.jpg").size(), exact.size());

  e = settled("over-undeclared");
  EXPECT_EQ(e.status, "sync_failed");
  EXPECT_EQ(e.lastError.value_or(""), "图片超过上限 20971520 字节");
  EXPECT_FALSE(PathExists(folder() + "/files/over-undeclared.jpg"));

  e = settled("small-over");
  EXPECT_EQ(e.lastError.value_or(""), "图片超过上限 5 字节");
  EXPECT_FALSE(PathExists(folder() + "/files/small-over.jpg"));
}

TEST_F(ImageStore, RepeatedSyncs) {
  oss_.Put("/one", {200, "one"});
  oss_.Put("/two", {200, "two"});
  ingest(sync("r", oss_.URL("/one"), "image/webp"), "first");
  ASSERT_EQ(settled("r").status, "synced");

  // The same URL once synced: nothing is written, nothing fetched.
  std::string before = ReadFile(folder() + "/index.json");
  // The same id and URL after a success is deduped: no fetch, the index stays byte for byte the
  // same, and the earlier label "first" is kept.
  IngestResult again = ingest(sync("r", oss_.URL("/one")), "second");
  EXPECT_EQ(value::Write(again.ToValue()),
            R"({"ok":true,"imageId":"r","status":"synced","deduped":true})");
  tasks_.Join();
  EXPECT_EQ(oss_.Hits("/one"), 1);
  EXPECT_EQ(ReadFile(folder() + "/index.json"), before);
  EXPECT_EQ(settled("r").clientLabel, "first");

  // Another URL replaces the record at once and downloads again.
  oss_.Hold("/two");
  ingest(sync("r", oss_.URL("/two"), "image/gif"), "second");
  Entry now;
  for (const auto& e : ReadIndex(folder()))
    if (e.imageId == "r") now = e;
  EXPECT_EQ(now.status, "syncing");
  EXPECT_FALSE(now.localFile);
  EXPECT_FALSE(now.syncedAt);
  EXPECT_EQ(now.clientLabel, "second");
  oss_.Release("/two");
  Entry e = settled("r");
  EXPECT_EQ(e.localFile.value_or(""), "files/r.gif");
  EXPECT_EQ(ReadFile(folder() + "/files/r.gif"), "two");
  // Replacing the record does not remove the earlier file with a different extension.
  EXPECT_TRUE(PathExists(folder() + "/files/r.webp"));  // another extension's file stays

  // The same URL after a failure downloads again.
  oss_.Put("/flaky", {500, ""});
  ingest(sync("k", oss_.URL("/flaky")));
  ASSERT_EQ(settled("k").status, "sync_failed");
  oss_.Put("/flaky", {200, "ok"});
  // After a failure the same URL is not deduped: Ingest reports syncing and fetches again, and the
  // success clears lastError.
  EXPECT_EQ(ingest(sync("k", oss_.URL("/flaky"))).status, "syncing");
  e = settled("k");
  EXPECT_EQ(e.status, "synced");
  EXPECT_FALSE(e.lastError);
}

// A second sync of an id whose download still runs waits for it, and the
// entry ends as the later download recorded it.
TEST_F(ImageStore, DownloadsOfOneIdNeverOverlap) {
  oss_.Put("/first", {200, "first"});
  oss_.Put("/second", {200, "second"});
  oss_.Hold("/first");
  oss_.Hold("/second");
  ingest(sync("same", oss_.URL("/first")));
  // The first download is held at the server, so it keeps the id's lock while the second sync
  // arrives.
  ASSERT_TRUE(WaitFor([&] { return oss_.Hits("/first") == 1; }, 10s));
  SyncPayload later = sync("same", oss_.URL("/second"));
  later.image.caption = "later";
  ingest(later);
  ASSERT_TRUE(WaitFor([&] { return tasks_.started() == 2; }, 10s));
  // The second task waits for the first one's lock, not for the server.
  EXPECT_FALSE(WaitFor([&] { return oss_.Hits("/second") > 0; }, 300ms));
  oss_.Release("/first");
  ASSERT_TRUE(WaitFor([&] { return oss_.Hits("/second") == 1; }, 10s));
  // One finished task when the second request reaches the server shows that the second download
  // waited for the first to end.
  EXPECT_EQ(tasks_.finished(), 1);
  oss_.Release("/second");
  Entry e = settled("same");
  EXPECT_EQ(e.status, "synced");
  // The caption comes from the later payload, so the later download's record is the one that
  // stays.
  EXPECT_EQ(e.metadata.caption, "later");
  EXPECT_EQ(ReadFile(folder() + "/files/same.png"), "second");
}

// Twelve callers ingest at once, each updating the shared index; every entry must survive, so
// index updates must not overwrite one another.
TEST_F(ImageStore, ConcurrentSyncsLoseNoEntry) {
  constexpr int kImages = 12;
  for (int i = 0; i < kImages; ++i) oss_.Put("/" + std::to_string(i), {200, std::to_string(i)});
  std::vector<std::thread> callers;
  for (int i = 0; i < kImages; ++i)
    callers.emplace_back([&, i] { ingest(sync("img" + std::to_string(i), oss_.URL("/" + std::to_string(i)))); });
  for (auto& t : callers) t.join();
  tasks_.Join();
  auto entries = ReadIndex(folder());
  ASSERT_EQ(entries.size(), static_cast<size_t>(kImages));
  for (const auto& e : entries) EXPECT_EQ(e.status, "synced") << e.imageId;
}

TEST_F(ImageStore, ABrokenIndexIsSetAside) {
  ASSERT_TRUE(fsutil::EnsureDir(folder()).ok());
  // Valid JSON of the wrong shape counts as a broken index, and ReadIndex gives an empty list
  // rather than an error.
  WriteFile(folder() + "/index.json", "{\"images\": 7}");
  EXPECT_TRUE(ReadIndex(folder()).empty());
  oss_.Put("/n", {200, "n"});
  ingest(sync("n", oss_.URL("/n")));
  tasks_.Join();
  auto entries = ReadIndex(folder());
  ASSERT_EQ(entries.size(), 1u);
  bool kept = false;
  // The broken file is kept byte for byte under a name starting with index.json.broken-, and the
  // new index holds only the new entry.
  for (const auto& f : testing::ListDir(folder()))
    if (f.rfind("index.json.broken-", 0) == 0) kept = ReadFile(folder() + "/" + f) == "{\"images\": 7}";
  EXPECT_TRUE(kept);
  EXPECT_TRUE(log_->has("WARN image[n] index.json 无法解析，已另存为 index.json.broken-"));
}

TEST(Image, Helpers) {
  struct Case {
    const char* mime;
    const char* ext;
  };
  // The mime match ignores case for png, and unknown or empty mimes such as heic fall back to jpg.
  const Case cases[] = {{"image/PNG", "png"}, {"image/webp", "webp"}, {"image/gif", "gif"},
                        {"image/jpeg", "jpg"}, {"image/heic", "jpg"}, {"", "jpg"}};
  for (const auto& c : cases) EXPECT_EQ(extFromMime(c.mime), c.ext) << c.mime;

  // ResolveFile joins a relative file to the folder, keeps an absolute one, removes "./" and
  // doubled slashes, and makes a relative folder absolute.
  EXPECT_EQ(ResolveFile("/r/images", "files/a.png"), "/r/images/files/a.png");
  EXPECT_EQ(ResolveFile("/r/images", "/abs/t.jpg"), "/abs/t.jpg");
  EXPECT_EQ(ResolveFile("/r/images/", "./files//a.png"), "/r/images/files/a.png");
  EXPECT_EQ(ResolveFile("rel/images", "files/a.png")[0], '/');

  std::vector<Entry> entries(3);
  entries[0].imageId = "a";
  entries[0].metadata.created_at = "2026-01-01";
  entries[1].imageId = "b";
  entries[1].metadata.created_at = "2026-01-01T08:00:00Z";
  entries[2].imageId = "c";
  entries[2].metadata.created_at = "2026-01-01";
  // The full timestamp sorts before the two date-only values, which are equal, and "a" stays
  // before "c" as in the input.
  SortByCreatedDesc(entries);
  EXPECT_EQ(entries[0].imageId + entries[1].imageId + entries[2].imageId, "bac");

  Value v;
  ASSERT_TRUE(value::Parse(R"({"imageId":"x","image":{"width":1.5}})", &v));
  SyncPayload p;
  EXPECT_FALSE(SyncPayload::FromValue(v, &p));
  ASSERT_TRUE(value::Parse(R"({"imageId":"x","image":{"oss_image_url":"u","width":2,"extra":true}})", &v));
  ASSERT_TRUE(SyncPayload::FromValue(v, &p));
  EXPECT_EQ(p.image.width, 2);
}

}  // namespace
}  // namespace tn::image
