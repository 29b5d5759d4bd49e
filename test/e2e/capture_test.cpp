// Captured pages and synced images end to end: a real daemon receives them
// from the extension and the phone (gateway token and account key), fetches
// the image files from a stand-in object storage, and the synced-web-page
// and image commands read it all back; then the commands alone over a store
// written by hand.

#include <gtest/gtest.h>

#include "test/support/fake_storage.hpp"
#include "test/support/live_daemon.hpp"
#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {
namespace {

using namespace std::chrono_literals;
using value::Value;

const char* kToken = "gw-tok";

// Both helpers tolerate non-object JSON and missing members by returning an empty string.
std::string codeOf(const Value& v) {
  const Value* e = v.IsObject() ? v.Find("error") : nullptr;
  return e && e->Find("code") ? e->Find("code")->AsString() : "";
}
std::string messageOf(const Value& v) {
  const Value* e = v.IsObject() ? v.Find("error") : nullptr;
  return e && e->Find("message") ? e->Find("message")->AsString() : "";
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127. The tests use it to
// show that hash lookups ignore case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets a fresh Home. run() checks the exit code, adds stdout and stderr to the failure
// text, and returns stdout parsed as JSON.
class CaptureE2E : public ::testing::Test {
 protected:
  Value run(const std::vector<std::string>& args, int want_code = 0) {
    auto r = h.Run(args);
    EXPECT_EQ(r.code, want_code) << r.out << r.err;
    return r.Json();
  }
  HttpAnswer post(int port, const std::string& path, const std::string& body,
                  const std::string& bearer) {
    // Every request carries the given value as a Bearer token, either the gateway token or an
    // account key.
    return HttpCall("127.0.0.1", port, "POST", path, {{"Authorization", "Bearer " + bearer}}, body);
  }
  std::string images() const { return h.Profile() + "/images"; }
  std::string pages() const { return h.Profile() + "/web-pages"; }

  Home h;
};

TEST_F(CaptureE2E, ADaemonStoresWhatTheCommandsReadBack) {
  FakeObjectStorage oss;
  // The huge.jpg body is 2000 bytes, twice the image.maxBytes of 1000 set in the config below, so
  // its sync must fail.
  oss.Put("/photo.png", {200, "PNGBYTES"});
  oss.Put("/huge.jpg", {200, std::string(2000, 'j'), false});
  // Port 0 lets the daemon take a free port, which d.port() reads back. The relay is disabled.
  WriteFile(h.Profile() + "/config.json",
            R"({"daemon":{"port":0},"auth":{"tokenRef":"inline:Z3ctdG9r"},"relay":{"enabled":false},)"
            R"("image":{"maxBytes":1000}})");
  // The account key "tnk-work-key" is stored under label "work", so requests made with it are
  // attributed to that label.
  WriteFile(h.root() + "/credentials.json",
            R"({"apiKeys":[{"label":"work","key":"tnk-work-key","default":true}]})");
  LiveDaemon d(h);
  ASSERT_TRUE(d.Start());

  // The extension's pages: one with the gateway token, one with an account key.
  HttpAnswer a = post(d.port(), "/web-pages",
                      R"({"url":"https://Notes.example/kiwi/?utm_source=feed#top","title":"Kiwi Notes",)"
                      R"("markdown":"Kiwi grows here.\nAnd here.","capturedAt":"2026-03-01T10:00:00+08:00"})",
                      kToken);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string hash_a = a.Json().Find("urlHash")->AsString();
  // This page also carries an archive, and the answer points to where it was stored under files/.
  HttpAnswer b = post(d.port(), "/web-pages",
                      R"({"canonicalUrl":"https://other.example/b","title":"Other","siteName":"Site",)"
                      R"("markdown":"plain","capturedAt":"2026-03-02T10:00:00+08:00",)"
                      R"("archive":{"encoding":"gzip+base64","data":"H4sIAAAAAAAAA7PJKMnNscvPttEHMwAktxqTDwAAAA=="}})",
                      "tnk-work-key");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_NE(b.body.find(R"("archivePath":"files/)"), std::string::npos) << b.body;

  // The phone's images, the same two ways.
  HttpAnswer i1 = post(d.port(), "/images",
                       R"({"imageId":"photo","image":{"oss_image_url":")" + oss.URL("/photo.png") +
                           R"(","created_at":"2026-03-01T08:00:00Z","mime_type":"image/png","source_app":"WeChat"}})",
                       kToken);
  EXPECT_EQ(i1.status, 200);
  EXPECT_EQ(i1.body, R"({"ok":true,"imageId":"photo","status":"syncing"})" "\n");
  HttpAnswer i2 = post(d.port(), "/gateway/images.sync",
                       R"({"imageId":"huge","image":{"oss_image_url":")" + oss.URL("/huge.jpg") +
                           R"(","created_at":"2026-03-02T08:00:00Z"}})",
                       "tnk-work-key");
  EXPECT_EQ(i2.body, R"({"data":{"ok":true,"imageId":"huge","status":"syncing"},"ok":true})" "\n");

  auto statusOf = [&](const std::string& id) {
    Value v = h.Run({"image", "status", id}).Json();
    const Value* img = v.IsObject() ? v.Find("image") : nullptr;
    return img ? img->Find("status")->AsString() : "";
  };
  // Status is polled until each image settles, with up to 20 seconds for each.
  ASSERT_TRUE(WaitFor([&] { return statusOf("photo") == "synced"; }, 20s));
  ASSERT_TRUE(WaitFor([&] { return statusOf("huge") == "sync_failed"; }, 20s));

  // Pages, newest first, under the labels they came with.
  Value list = run({"synced-web-page", "list"});
  // Pages are listed newest first by capture time. A page posted with the gateway token gets the
  // label "local", and one posted with an account key gets that key's label.
  ASSERT_EQ(list.Find("total")->AsInt(), 2);
  const Value& newest = list.Find("pages")->items()[0];
  const Value& oldest = list.Find("pages")->items()[1];
  EXPECT_EQ(newest.Find("clientLabel")->AsString(), "work");
  EXPECT_TRUE(newest.Find("hasArchive")->AsBool());
  EXPECT_EQ(oldest.Find("clientLabel")->AsString(), "local");
  EXPECT_EQ(oldest.Find("canonicalUrl")->AsString(), "https://notes.example/kiwi");
  EXPECT_TRUE(oldest.Find("siteName")->IsNull());

  // An 8-character hash prefix, given in upper case, resolves to the page's Markdown file.
  Value path = run({"synced-web-page", "path", upper(hash_a.substr(0, 8))});
  std::string doc = ReadFile(path.Find("path")->AsString());
  // The document puts the title as a heading before the body, and the front matter records the
  // client label.
  EXPECT_NE(doc.find("\n# Kiwi Notes\n\nKiwi grows here.\nAnd here.\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("clientLabel: \"local\"\n"), std::string::npos) << doc;

  Value found = run({"synced-web-page", "search", "KIWI"});
  ASSERT_EQ(found.Find("total")->AsInt(), 1);
  const Value& hit = found.Find("pages")->items()[0];
  EXPECT_EQ(hit.Find("urlHash")->AsString(), hash_a);
  // Search ignores case. It reports which metadata fields matched and the Markdown lines
  // containing the keyword, and echoes the keyword exactly as given.
  EXPECT_EQ(value::Write(*hit.Find("matchedFields")), R"(["title","canonicalUrl","url"])");
  EXPECT_EQ(value::Write(*hit.Find("matches")), R"(["# Kiwi Notes","Kiwi grows here."])");
  EXPECT_EQ(found.Find("keyword")->AsString(), "KIWI");

  // The extension's questions, with the account key.
  HttpAnswer st = HttpGet(d.port(), "/web-pages/status?h=" + upper(hash_a.substr(0, 10)) + "&h=nope",
                          {{"Authorization", "Bearer tnk-work-key"}});
  EXPECT_EQ(st.body, R"({"saved":{")" + upper(hash_a.substr(0, 10)) +
                         R"(":{"capturedAt":"2026-03-01T10:00:00+08:00"}}})" "\n");
  HttpAnswer idx = HttpGet(d.port(), "/web-pages/index?fields=hash", {{"Authorization", "Bearer gw-tok"}});
  // find equals rfind, so each hash appears exactly once in the index.
  EXPECT_EQ(idx.body.find(hash_a), idx.body.rfind(hash_a));
  // The index refuses a request that carries no Authorization header.
  EXPECT_EQ(HttpGet(d.port(), "/web-pages/index").status, 401);

  // Images: the synced file, the refused one, the labels.
  Value photo = run({"image", "path", "photo"});
  EXPECT_EQ(ReadFile(photo.Find("path")->AsString()), "PNGBYTES");
  Value huge = run({"image", "path", "huge"}, 1);
  EXPECT_EQ(codeOf(huge), "TANDREL_IMAGE_NOT_READY");
  EXPECT_EQ(messageOf(huge), "图片 huge 尚未下载完成");
  EXPECT_EQ(huge.Find("error")->Find("status")->AsString(), "sync_failed");
  // The refused image keeps its failure reason, and no partial file is left behind.
  EXPECT_EQ(huge.Find("error")->Find("lastError")->AsString(), "图片超过上限 1000 字节");
  EXPECT_FALSE(PathExists(images() + "/files/huge.jpg"));
  // Only the image posted with the account key carries the "work" label.
  Value work = run({"image", "list", "--client", "work"});
  ASSERT_EQ(work.Find("total")->AsInt(), 1);
  EXPECT_EQ(work.Find("images")->items()[0].Find("imageId")->AsString(), "huge");
  // The app filter is trimmed and ignores case, and it is combined with the status filter.
  Value wechat = run({"image", "list", "--app", " wechat ", "--status", "synced"});
  EXPECT_EQ(wechat.Find("total")->AsInt(), 1);
  // The latest image is chosen by created_at, even though that image failed to sync.
  EXPECT_EQ(run({"image", "+latest"}).Find("image")->Find("imageId")->AsString(), "huge");

  // A repeat of the synced image is answered from the index.
  HttpAnswer again = post(d.port(), "/images",
                          R"({"imageId":"photo","image":{"oss_image_url":")" + oss.URL("/photo.png") +
                              R"(","created_at":"2026-03-01T08:00:00Z"}})",
                          "tnk-work-key");
  EXPECT_EQ(again.body, R"({"ok":true,"imageId":"photo","status":"synced","deduped":true})" "\n");
  EXPECT_EQ(oss.Hits("/photo.png"), 1);
  EXPECT_NE(ReadFile(h.Profile() + "/logs/daemon.log").find("image[photo] 下载完成"), std::string::npos);
}

// The image commands over an index written by hand.
TEST_F(CaptureE2E, ImageCommandsOverAHandMadeIndex) {
  // An empty store lists nothing and has no latest image, but asking for the status of an unknown
  // id fails.
  EXPECT_EQ(run({"image", "list"}).Find("total")->AsInt(), 0);
  EXPECT_TRUE(run({"image", "+latest"}).Find("image")->IsNull());
  EXPECT_EQ(codeOf(run({"image", "status", "x"}, 1)), "TANDREL_NOT_FOUND");

  // Four hand-written entries plus 150 older bulk entries, 154 in all. "legacy" has no
  // clientLabel. "late" has an absolute file path and a relative thumbnail.
  std::string index = R"({"images":[)";
  index += R"({"imageId":"legacy","metadata":{"oss_image_url":"u","created_at":"2026-01-01T08:00:00Z","source_app":"微信"},"localFile":"files/legacy.jpg","status":"synced"},)";
  index += R"({"imageId":"late","clientLabel":"Legacy","metadata":{"oss_image_url":"u","created_at":"2026-01-31T10:00:00Z"},"localFile":"/abs/late.png","thumbnail":"thumbs/late.png","status":"synced"},)";
  index += R"({"imageId":"busy","clientLabel":"work","metadata":{"oss_image_url":"u","created_at":"2025-12-31"},"status":"syncing"},)";
  index += R"({"imageId":"bad","clientLabel":"work","metadata":{"oss_image_url":"u","created_at":"2026-01-15"},"status":"sync_failed","lastError":"OSS 返回 403"})";
  for (int i = 0; i < 150; ++i)
    index += R"(,{"imageId":"bulk)" + std::to_string(i) +
             R"(","clientLabel":"bulk","metadata":{"oss_image_url":"u","created_at":"2025-06-01"},"status":"synced"})";
  index += "]}";
  WriteFile(images() + "/index.json", index);

  // Joins the listed ids, each followed by a space, and checks that total equals the number of
  // items returned.
  auto ids = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"image", "list"};
    args.insert(args.end(), flags.begin(), flags.end());
    Value v = run(args);
    std::string out;
    for (const auto& e : v.Find("images")->items()) out += e.Find("imageId")->AsString() + " ";
    EXPECT_EQ(v.Find("total")->AsInt(), static_cast<long long>(v.Find("images")->size()));
    return out;
  };
  // The client label match is case-sensitive, and an entry with no label is listed under "legacy".
  EXPECT_EQ(ids({"--client", "legacy"}), "legacy ");
  EXPECT_EQ(ids({"--client", "Legacy"}), "late ");
  EXPECT_EQ(run({"image", "list", "--client", "all", "--limit", "1000"}).Find("total")->AsInt(), 154);
  // The default limit is 100. An unparsable limit falls back to 100, zero or a negative limit
  // lists nothing, and "2x" is read from its leading digits as 2. Order is newest created_at
  // first.
  EXPECT_EQ(run({"image", "list"}).Find("total")->AsInt(), 100);
  EXPECT_EQ(run({"image", "list", "--limit", "abc"}).Find("total")->AsInt(), 100);
  EXPECT_EQ(ids({"--limit", "0"}), "");
  EXPECT_EQ(ids({"--limit", "-3"}), "");
  EXPECT_EQ(ids({"--limit", "2x"}), "late bad ");
  // A bare date as --to leaves out an image created later on that same day, while a bare --from
  // keeps one created during its day.
  EXPECT_EQ(ids({"--from", "2026-01-01", "--to", "2026-01-31"}), "bad legacy ");
  EXPECT_EQ(ids({"--status", "synced", "--app", "微信"}), "legacy ");
  EXPECT_EQ(ids({"--app", "WeChat"}), "legacy ");  // one alias group
  EXPECT_EQ(ids({"--app", "nothing"}), "");
  EXPECT_EQ(run({"image", "+latest"}).Find("image")->Find("imageId")->AsString(), "late");

  // A relative localFile resolves under images(), while an absolute one is returned unchanged.
  Value p = run({"image", "path", "legacy"});
  EXPECT_EQ(p.Find("path")->AsString(), images() + "/files/legacy.jpg");
  EXPECT_EQ(run({"image", "path", "late"}).Find("path")->AsString(), "/abs/late.png");
  EXPECT_EQ(run({"image", "path", "late", "--thumbnail"}).Find("path")->AsString(),
            images() + "/thumbs/late.png");
  // A synced image with no thumbnail is still NOT_READY for --thumbnail, and the error reports its
  // status.
  Value no_thumb = run({"image", "path", "legacy", "--thumbnail"}, 1);
  EXPECT_EQ(codeOf(no_thumb), "TANDREL_IMAGE_NOT_READY");
  EXPECT_EQ(no_thumb.Find("error")->Find("status")->AsString(), "synced");
  Value busy = run({"image", "path", "busy"}, 1);
  // The envelope always carries lastError, which is null while the image is still syncing.
  EXPECT_EQ(value::Write(busy),
            R"({"error":{"code":"TANDREL_IMAGE_NOT_READY","lastError":null,"message":"图片 busy 尚未下载完成","status":"syncing"},"ok":false})");
  EXPECT_EQ(run({"image", "path", "bad"}, 1).Find("error")->Find("lastError")->AsString(), "OSS 返回 403");
  // The id is not trimmed, unlike the --app value.
  EXPECT_EQ(codeOf(run({"image", "path", " legacy"}, 1)), "TANDREL_NOT_FOUND");
  EXPECT_EQ(run({"image", "storage-path"}).Find("path")->AsString(), images());
  // A missing id is a parser refusal, printed on stderr.
  EXPECT_NE(h.Run({"image", "status"}).err.find("error:"), std::string::npos);

  // A broken index lists nothing and is no error.
  WriteFile(images() + "/index.json", "{broken");
  EXPECT_EQ(run({"image", "list"}).Find("total")->AsInt(), 0);
}

// The page commands over an index written by hand.
TEST_F(CaptureE2E, PageCommandsOverAHandMadeIndex) {
  // "a" and "b" share the same 8-character prefix. "c" points to a file that is never written, and
  // "d" has a relative path that leads out of the page store.
  const std::string a = "abcdef12" + std::string(56, '0');
  const std::string b = "abcdef12" + std::string(56, '1');
  const std::string c = "0a1b2c3d" + std::string(56, '2');
  const std::string d = "99999999" + std::string(56, '3');
  auto entry = [](const std::string& hash, const std::string& captured, const std::string& rel) {
    return R"({"urlHash":")" + hash + R"(","canonicalUrl":"https://x.example/)" + hash.substr(0, 4) +
           R"(","title":"T )" + hash.substr(0, 4) + R"(","relativePath":")" + rel +
           R"(","capturedAt":")" + captured + R"(","firstCapturedAt":")" + captured +
           R"(","captureCount":1,"bytes":10})";
  };
  WriteFile(pages() + "/index.json",
            R"({"pages":[)" + entry(a, "2026-07-28T12:00:00+08:00", "files/a.md") + "," +
                entry(b, "yesterday", "files/b.md") + "," +
                entry(c, "2026-07-29T08:00:00Z", "files/gone.md") + "," +
                entry(d, "2026-07-27T00:00:00Z", "../outside.md") + "]}");
  WriteFile(pages() + "/files/a.md", "---\ntitle: \"T abcd\"\n---\n\n# T abcd\n\nneedle here\n");
  WriteFile(pages() + "/files/b.md", "---\nbyline: \"needle\"\n---\n\nno match\n");
  WriteFile(h.Profile() + "/outside.md", "needle");

  auto hashes = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"synced-web-page", "list"};
    args.insert(args.end(), flags.begin(), flags.end());
    Value v = run(args);
    std::string out;
    for (const auto& e : v.Find("pages")->items()) out += e.Find("urlHash")->AsString().substr(0, 2) + " ";
    return out;
  };
  EXPECT_EQ(hashes({}), "ab 0a ab 99 ");  // by text: "yesterday" sorts first
  Value all = run({"synced-web-page", "list"});
  // Entries are ordered by text, so the page whose capture time is not a timestamp lists first.
  EXPECT_EQ(all.Find("pages")->items()[0].Find("urlHash")->AsString(), b);
  // Once a bound is set, the entry with the unparsable capture time is left out.
  EXPECT_EQ(hashes({"--from", "2026-07-28T00:00:00Z"}), "0a ab ");
  // --to is exclusive: "c", captured exactly at the bound, is dropped.
  EXPECT_EQ(hashes({"--to", "2026-07-29T08:00:00Z"}), "ab 99 ");
  // "a" (+08:00) is the same instant as these bounds, yet the result is empty, because --to is
  // exclusive.
  EXPECT_EQ(hashes({"--from", "2026-07-28T04:00:00Z", "--to", "2026-07-28T04:00:00Z"}), "");
  // A time without a zone offset is refused.
  Value bad = run({"synced-web-page", "list", "--from", "2026-07-29"}, 1);
  EXPECT_EQ(messageOf(bad), "--from 必须是带时区的 ISO 8601 时间，例如 2026-07-29T00:00:00+08:00");
  // Bounds are compared as instants: this --from, in +08:00, is still sixteen hours after --to.
  Value order = run({"synced-web-page", "list", "--from", "2026-07-29T00:00:00+08:00", "--to",
                     "2026-07-28T00:00:00Z"},
                    1);
  EXPECT_EQ(codeOf(order), "TANDREL_INVALID_ARGUMENT");
  EXPECT_EQ(messageOf(order), "--from 不能晚于 --to");

  EXPECT_EQ(run({"synced-web-page", "path", upper(a)}).Find("path")->AsString(), pages() + "/files/a.md");
  // The path is returned even though the file does not exist.
  EXPECT_EQ(run({"synced-web-page", "path", "0A1B2C3D"}).Find("path")->AsString(),
            pages() + "/files/gone.md");
  // The shared prefix matches two pages, a 7-character prefix finds nothing, and an unknown prefix
  // finds nothing either.
  for (const char* missing : {"abcdef12", "abcdef1", "ffffffff"}) {
    Value v = run({"synced-web-page", "path", missing}, 1);
    EXPECT_EQ(codeOf(v), "TANDREL_NOT_FOUND");
    EXPECT_EQ(messageOf(v), std::string("网页不存在：") + missing);
  }
  // A path that leads out of the store is refused with a storage error rather than returned.
  Value outside = run({"synced-web-page", "path", "99999999"}, 1);
  EXPECT_EQ(codeOf(outside), "TANDREL_STORAGE_UNAVAILABLE");
  EXPECT_EQ(messageOf(outside), "网页 Markdown 文件路径不可用：99999999");

  // Only "a" matches: "b" has the keyword only in its front matter, and the file reached by "d" is
  // never read.
  Value found = run({"synced-web-page", "search", "needle"});
  ASSERT_EQ(found.Find("total")->AsInt(), 1);
  EXPECT_EQ(found.Find("pages")->items()[0].Find("urlHash")->AsString(), a);
  // Unlike image list, search refuses a bad limit instead of falling back to a default.
  for (const char* limit : {"0", "-1", "abc"}) {
    Value v = run({"synced-web-page", "search", "needle", "--limit", limit}, 1);
    EXPECT_EQ(messageOf(v), "--limit 必须是正整数") << limit;
  }
  EXPECT_EQ(run({"synced-web-page", "search", "T", "--limit", "1"}).Find("total")->AsInt(), 1);
  EXPECT_EQ(run({"synced-web-page", "storage-path"}).Find("path")->AsString(), pages());
}

}  // namespace
}  // namespace tn::testing
