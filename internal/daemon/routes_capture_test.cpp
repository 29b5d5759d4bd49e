// The image and captured-page routes on a server record built in memory,
// with a stand-in for the cloud's object storage on loopback.

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/image/store.hpp"
#include "internal/webpage/store.hpp"
#include "test/support/fake_storage.hpp"
#include "test/support/testsupport.hpp"

namespace tn::daemon {
namespace {

using testing::FakeObjectStorage;
using testing::TempDir;
using testing::WriteFile;
using value::Value;

// Each test gets a fresh server whose state lives in a temporary directory. Image downloads are
// handed to this fixture rather than run inline, so a test chooses when they must have finished by
// calling joinTasks.
class CaptureRoutes : public ::testing::Test {
 protected:
  // Only the members these routes read are filled in: the profile, paths under the temp dir, a
  // debug logger writing daemon.log, a loopback bind and an empty credential set. No token is set,
  // so every call is accepted and labelled local.
  CaptureRoutes() {
    s_ = std::make_shared<server>();
    s_->ctx.Profile = "default";
    s_->ctx.Paths = paths::ForRoot(dir_.path(), "default");
    s_->logger = NewLogger(dir_ / "daemon.log", "debug", false);
    s_->bind = "127.0.0.1";
    s_->credentialSet = std::make_shared<creds::CredentialSet>();
    // Constructing the std::thread from the task starts it at once, so a download runs alongside
    // the route's answer. The lock is needed because more than one route call may schedule work.
    s_->imageTasks = [this](std::function<void()> task) {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.emplace_back(std::move(task));
    };
  }
  // Joining here keeps a download thread from outliving the server and the temp directory it
  // writes into.
  ~CaptureRoutes() override { joinTasks(); }

  // The list is swapped out under the lock and joined outside it, so a running task that takes mu_
  // cannot deadlock the join. Tasks scheduled during the join are left for a later call.
  void joinTasks() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      ts.swap(tasks_);
    }
    for (auto& t : ts) t.join();
  }

  // Requests go through ServeHTTP, so routing and authentication apply as for a real client. The
  // target is split at the first '?' and the raw path is percent-decoded into path; a bad escape
  // fails the test.
  http::Response call(const std::string& method, const std::string& target,
                      const std::string& body = "") {
    http::Request r;
    r.method = method;
    // With no '?', substr(0, npos) keeps the whole target as the path.
    size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    EXPECT_TRUE(http::PercentDecode(r.rawPath, &r.path));
    r.body = body;
    http::Response w;
    s_->ServeHTTP(r, w);
    return w;
  }

  // The markdown is always "text". The arguments are spliced in unescaped, so they must contain no
  // quote or backslash.
  std::string pageBody(const std::string& url, const std::string& title,
                       const std::string& captured) {
    return R"({"url":")" + url + R"(","title":")" + title + R"(","markdown":"text","capturedAt":")" +
           captured + R"("})";
  }

  TempDir dir_;
  std::shared_ptr<server> s_;
  std::mutex mu_;
  std::vector<std::thread> tasks_;
};

// The creation time and mime type are fixed. The id and URL are spliced in unescaped, which lets a
// test send an id such as "a/b".
std::string syncBody(const std::string& id, const std::string& url) {
  return R"({"imageId":")" + id + R"(","image":{"oss_image_url":")" + url +
         R"(","created_at":"2026-03-05T09:00:00+08:00","mime_type":"image/png"}})";
}

// The direct image route answers a missing field with HTTP 400. The gateway alias sends the same
// error body with HTTP 200.
TEST_F(CaptureRoutes, ImageRoutesAnswerAndRefuse) {
  const std::string required =
      R"({"error":{"code":"INVALID_PARAMS","message":"imageId / image.oss_image_url / image.created_at 必填"},"ok":false})"
      "\n";
  http::Response w = call("POST", "/images");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, required);
  w = call("POST", "/gateway/images.sync");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, required);
  // An id holding a path separator is refused with 400 before any download is scheduled.
  w = call("POST", "/images", syncBody("a/b", "http://127.0.0.1:1/x"));
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("imageId 含非法字符（不允许路径分隔符等）"), std::string::npos);

  const std::string not_json =
      R"({"error":{"code":"INVALID_PARAMS","message":"请求体不是合法 JSON"},"ok":false})" "\n";
  // Each capture route gives the same not-JSON message for truncated text, a top-level array and
  // objects whose members have the wrong types. A wrongly typed member is reported as malformed
  // JSON, not as a missing field.
  for (const char* path : {"/images", "/gateway/images.sync", "/web-pages"}) {
    for (const char* bad : {"{", "[1]", R"({"imageId":5,"url":5})", R"({"image":"x","archive":1})"}) {
      w = call("POST", path, bad);
      EXPECT_EQ(w.status, 400) << path << " " << bad;
      EXPECT_EQ(w.body, not_json) << path << " " << bad;
    }
    // bodyTooLarge is set directly with no body to read, and each route must report a failed body
    // read with 400.
    http::Request big;
    big.method = "POST";
    big.path = big.rawPath = path;
    big.bodyTooLarge = true;
    http::Response bw;
    s_->ServeHTTP(big, bw);
    EXPECT_EQ(bw.status, 400);
    EXPECT_NE(bw.body.find("读取请求体失败"), std::string::npos);
  }

  for (const char* other : {"/images", "/web-pages/index", "/web-pages/status"}) {
    // /images only takes POST and the two page queries only take GET, so each is called with the
    // other method and must fall through to 404 with the path echoed back.
    const char* method = std::string(other) == "/images" ? "GET" : "POST";
    w = call(method, other);
    EXPECT_EQ(w.status, 404) << other;
    EXPECT_EQ(w.body, R"({"error":{"code":"TANDREL_NOT_FOUND","message":"未知路径：)" +
                          std::string(other) + R"("},"ok":false})" "\n");
  }
}

TEST_F(CaptureRoutes, SyncDownloadThenDeduplicate) {
  FakeObjectStorage oss;
  oss.Put("/i.png", {200, "PNG"});
  oss.Put("/big.png", {200, "12345"});
  // With a limit of 4 bytes, "PNG" (3 bytes) fits and "12345" (5 bytes) does not, so i1 syncs and
  // big ends as sync_failed.
  s_->cfg.Image.MaxBytes = 4;
  // The answer says "syncing" at once; the download finishes later on its task thread.
  http::Response w = call("POST", "/images", syncBody("i1", oss.URL("/i.png")));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"ok":true,"imageId":"i1","status":"syncing"})" "\n");
  w = call("POST", "/gateway/images.sync", syncBody("big", oss.URL("/big.png")));
  EXPECT_EQ(w.body, R"({"data":{"ok":true,"imageId":"big","status":"syncing"},"ok":true})" "\n");
  // Both downloads must finish before the repeats, so that i1 is already recorded as synced.
  joinTasks();

  // Repeating a synced id answers "synced" with deduped true on both routes. Hits staying at 1
  // after the second join shows the repeats fetched nothing.
  w = call("POST", "/images", syncBody("i1", oss.URL("/i.png")));
  EXPECT_EQ(w.body, R"({"ok":true,"imageId":"i1","status":"synced","deduped":true})" "\n");
  w = call("POST", "/gateway/images.sync", syncBody("i1", oss.URL("/i.png")));
  EXPECT_EQ(w.body,
            R"({"data":{"ok":true,"imageId":"i1","status":"synced","deduped":true},"ok":true})" "\n");
  joinTasks();
  EXPECT_EQ(oss.Hits("/i.png"), 1);

  // The index holds one entry per id in arrival order. The failed download is kept, with its
  // status and error.
  auto entries = image::ReadIndex(s_->ctx.Paths.Images);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].clientLabel, "local");
  EXPECT_EQ(entries[1].status, "sync_failed");
  EXPECT_EQ(entries[1].lastError.value_or(""), "图片超过上限 4 字节");
  EXPECT_NE(testing::ReadFile(dir_ / "daemon.log").find("image[i1] 下载完成"), std::string::npos);
}

TEST_F(CaptureRoutes, PageIngestAnswers) {
  http::Response w = call("POST", "/web-pages", pageBody("https://e.example/a", "A", "2026-01-01T00:00:00Z"));
  ASSERT_EQ(w.status, 200);
  Value v;
  ASSERT_TRUE(value::Parse(w.body, &v));
  // The hash is read back from the answer. The relative path is checked against its first 8
  // characters.
  const std::string hash = v.Find("urlHash")->AsString();
  EXPECT_EQ(w.body, R"({"ok":true,"urlHash":")" + hash + R"(","relativePath":"files/)" +
                        hash.substr(0, 8) + R"(-a.md","replaced":false,"captureCount":1})" "\n");
  // A trailing slash and a fragment lead to the same stored page, so the second capture replaces
  // the first and the count rises to 2.
  w = call("POST", "/web-pages", pageBody("https://e.example/a/#x", "A", "2026-01-02T00:00:00Z"));
  EXPECT_NE(w.body.find(R"("replaced":true,"captureCount":2)"), std::string::npos) << w.body;
  EXPECT_EQ(webpage::ReadIndex(s_->ctx.Paths.WebPages)[0].clientLabel, "local");

  // 524289 is one byte over the 524288-byte markdown limit, so this is refused with 413, not 400.
  w = call("POST", "/web-pages",
           R"({"url":"https://e.example/b","markdown":")" + std::string(524289, 'm') + R"("})");
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.body,
            R"({"error":{"code":"PAYLOAD_TOO_LARGE","message":"markdown 524289 字节超过上限 524288，请在扩展侧按段落截断"},"ok":false})"
            "\n");
  // Without a url there is no canonical URL, and that is the field the error names.
  w = call("POST", "/web-pages", R"({"markdown":"x"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, R"({"error":{"code":"INVALID_PARAMS","message":"canonicalUrl 必填"},"ok":false})" "\n");

  // A folder that cannot be made.
  s_->ctx.Paths.WebPages = dir_ / "blocked/web-pages";
  // A plain file sits where the parent folder should be, so the page folder cannot be created and
  // the write fails with 500.
  WriteFile(dir_ / "blocked", "a file");
  w = call("POST", "/web-pages", pageBody("https://e.example/c", "C", ""));
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find(R"({"error":{"code":"WEB_PAGE_WRITE_FAILED","message":")"), std::string::npos)
      << w.body;
}

TEST_F(CaptureRoutes, SavedPageQuestions) {
  std::string hashes[3];
  // The capture times are out of order, so the newest-first order of the index is visible.
  const char* times[3] = {"2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z", "2026-01-01T00:00:00Z"};
  for (int i = 0; i < 3; ++i) {
    http::Response w = call("POST", "/web-pages",
                            pageBody("https://q.example/" + std::to_string(i), "P", times[i]));
    Value v;
    ASSERT_TRUE(value::Parse(w.body, &v));
    hashes[i] = v.Find("urlHash")->AsString();
  }
  // An upper-cased prefix checks that matching ignores case and that the answer keys each hit by
  // the query value as sent.
  std::string upper = hashes[0].substr(0, 8);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Of the four h values, only the uppercase 8-character prefix matches. "zz", a 7-character
  // prefix and two prefixes joined by a comma all find nothing; the comma-joined value is not
  // split into two lookups.
  http::Response w = call("GET", "/web-pages/status?h=" + upper + "&h=zz&h=" + hashes[1].substr(0, 7) +
                                     "&h=" + hashes[2].substr(0, 8) + "," + hashes[1].substr(0, 8));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"saved":{")" + upper + R"(":{"capturedAt":"2026-01-02T00:00:00Z"}}})" "\n");
  // With no h parameter the answer is an empty map, not an error.
  EXPECT_EQ(call("GET", "/web-pages/status").body, R"({"saved":{}})" "\n");

  // The fields list is percent-encoded with spaces around it; they are trimmed, "hash" yields the
  // urlHash member, and pages come newest first.
  w = call("GET", "/web-pages/index?fields=%20hash,capturedAt%20");
  EXPECT_EQ(w.body, R"({"pages":[{"capturedAt":"2026-01-03T00:00:00Z","urlHash":")" + hashes[1] +
                        R"("},{"capturedAt":"2026-01-02T00:00:00Z","urlHash":")" + hashes[0] +
                        R"("},{"capturedAt":"2026-01-01T00:00:00Z","urlHash":")" + hashes[2] +
                        R"("}]})" "\n");
  Value all;
  ASSERT_TRUE(value::Parse(call("GET", "/web-pages/index").body, &all));
  ASSERT_EQ(all.Find("pages")->size(), 3u);
  // Without fields, every page carries all 14 members, and the answer has no ok member.
  for (const auto& p : all.Find("pages")->items()) EXPECT_EQ(p.size(), 14u);
  EXPECT_FALSE(all.Has("ok"));

  // A page folder that does not exist gives an empty list rather than an error.
  s_->ctx.Paths.WebPages = dir_ / "none";
  EXPECT_EQ(call("GET", "/web-pages/index").body, R"({"pages":[]})" "\n");
}

}  // namespace
}  // namespace tn::daemon
