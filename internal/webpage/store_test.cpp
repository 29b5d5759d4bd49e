/*
 * Tests the capture store against a real temporary folder. The Store fixture runs Ingest with an
 * in-memory logger and checks file contents, modes, index records and log lines. Helpers build
 * gzip+base64 archives with zlib and a local base64 encoder. ingestUnderFileLimit lowers the
 * process file-size limit, so that a large index write fails while a small document gets through.
 * The DecodeArchive, safeRelative and PayloadFromValue suites call those functions directly
 * without the fixture.
 */
#include "internal/webpage/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>

#include <mutex>
#include <thread>

#include "internal/webpage/url.hpp"
#include "test/support/mem_logger.hpp"
#include "test/support/testsupport.hpp"

namespace tn::webpage {
namespace {

using testing::FileMode;
using testing::ListDir;
using testing::PathExists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using value::Value;

using MemLogger = testing::MemLogger<Logger>;

std::string gzipOf(const std::string& data) {
  z_stream zs{};
  // Window bits of 16 + MAX_WBITS make deflate write a gzip header and trailer rather than a zlib
  // one.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus some slack lets a single Z_FINISH call end the stream, and total_out then
  // trims the buffer.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string base64Of(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each whole 3-byte group becomes 4 characters. A leftover of 1 byte gives 2 characters and
  // "==", and a leftover of 2 bytes gives 3 characters and "=".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += {k[n >> 18], k[n >> 12 & 63], k[n >> 6 & 63], k[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {k[n >> 18], k[n >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += {k[n >> 18], k[n >> 12 & 63], k[n >> 6 & 63], '='};
  }
  return out;
}

Archive archiveOf(const std::string& html, const std::string& encoding = "gzip+base64") {
  // bytes is the uncompressed size, as a sender would declare it.
  return Archive{encoding, base64Of(gzipOf(html)), static_cast<int64_t>(html.size())};
}

Payload page(const std::string& url, const std::string& title = "A Page",
             const std::string& markdown = "Body text.") {
  Payload p;
  p.url = url;
  p.title = title;
  p.markdown = markdown;
  // A fixed time lets the tests compare capturedAt and firstCapturedAt exactly.
  p.capturedAt = "2026-03-05T09:00:00+08:00";
  return p;
}

class Store : public ::testing::Test {
 protected:
  // A subfolder that does not exist yet, so the tests also see Ingest create it, or see it never
  // created after a refusal.
  std::string folder() const { return dir_ / "web-pages"; }
  IngestResult ingest(const Payload& p, const std::string& label = "local") {
    auto r = Ingest(folder(), label, &log_, p);
    // A failure is recorded, but an empty result still comes back so the test can go on.
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : IngestResult{};
  }
  std::string file(const std::string& rel) const { return folder() + "/" + rel; }
  // An ingest whose writes stop at 64 KiB: a document gets through, a large
  // index does not.
  errs::Result<IngestResult> ingestUnderFileLimit(const Payload& p) {
    rlimit old_limit;
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process. Both the limit and the handler are restored before returning.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 64 * 1024;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = Ingest(folder(), "local", &log_, p);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    return r;
  }

  TempDir dir_;
  MemLogger log_;
};

TEST_F(Store, FirstCaptureWritesDocumentIndexAndModes) {
  // The URL normalises to canonical (host lowercased, trailing slash, utm_source and fragment
  // dropped, query sorted). The title's runs of spaces collapse only in the heading.
  Payload p = page(" https://Example.com/Post/?utm_source=x&b=2&a=1#top ", " Hello,   World ");
  p.siteName = " Site ";
  p.byline = "Ann \"A\" \\ B";
  p.language = "en";
  p.publishedTime = "2026-01-01";
  p.contentHash = " h1 ";
  p.truncated = true;
  p.markdown = "\n\nFirst line\ttab\r\n\n  \t\n";
  // An empty label is stored as "default".
  IngestResult r = ingest(p, "");
  const std::string canonical = "https://example.com/Post?a=1&b=2";
  const std::string hash = URLHash(canonical);
  EXPECT_EQ(r.urlHash, hash);
  EXPECT_EQ(r.relativePath, "files/" + hash.substr(0, 8) + "-hello-world.md");
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(r.captureCount, 1);
  // With no archive, archivePath is left out of the result.
  EXPECT_EQ(value::Write(r.ToValue()),
            R"({"ok":true,"urlHash":")" + hash + R"(","relativePath":")" + r.relativePath +
                R"(","replaced":false,"captureCount":1})");

  const std::string doc = ReadFile(file(r.relativePath));
  // The trailing blank lines and the CR of the Markdown are gone, while its two leading newlines
  // are kept.
  EXPECT_EQ(doc,
            "---\n"
            "url: \"https://Example.com/Post/?utm_source=x&b=2&a=1#top\"\n"
            "canonicalUrl: \"" + canonical + "\"\n"
            "title: \"Hello,   World\"\n"
            "siteName: \"Site\"\n"
            "byline: \"Ann \\\"A\\\" \\\\ B\"\n"
            "language: \"en\"\n"
            "publishedTime: \"2026-01-01\"\n"
            "capturedAt: \"2026-03-05T09:00:00+08:00\"\n"
            "contentHash: \"h1\"\n"
            "clientLabel: \"default\"\n"
            "truncated: true\n"
            "lowConfidence: false\n"
            "---\n"
            "\n"
            "# Hello, World\n"
            "\n"
            "\n\nFirst line\ttab\n");
  EXPECT_EQ(FileMode(file(r.relativePath)), 0600);
  EXPECT_EQ(FileMode(file("index.json")), 0600);
  EXPECT_EQ(FileMode(file("files")), 0700);

  auto entries = ReadIndex(folder());
  ASSERT_EQ(entries.size(), 1u);
  // The index keeps the untrimmed title and leaves out url-less and archive members that are
  // empty; bytes is the document's length.
  EXPECT_EQ(value::Write(entries[0].ToValue()),
            R"({"urlHash":")" + hash + R"(","canonicalUrl":")" + canonical +
                R"(","url":"https://Example.com/Post/?utm_source=x&b=2&a=1#top","title":" Hello,   World ","siteName":"Site","relativePath":")" +
                r.relativePath +
                R"(","capturedAt":"2026-03-05T09:00:00+08:00","firstCapturedAt":"2026-03-05T09:00:00+08:00","captureCount":1,"contentHash":"h1","bytes":)" +
                std::to_string(doc.size()) + R"(,"clientLabel":"default"})");
  // The index on disk escapes markup characters like every stored document.
  EXPECT_NE(ReadFile(file("index.json")).find("\\u0026b=2"), std::string::npos);
  EXPECT_TRUE(log_.has("INFO web-page[" + hash.substr(0, 8) + "] 已落盘：" + r.relativePath +
                       "（第 1 次收藏）"));
}

TEST_F(Store, RecaptureOfTheSamePageReplacesItInPlace) {
  ingest(page("https://a.example/x?b=2&a=1"));
  ingest(page("https://other.example/"));
  // The host case, the default port 443, the trailing slash, fbclid, the fragment and the query
  // order all normalise away, so this matches the first page. It replaces entry 0 rather than
  // appending.
  Payload again = page("https://A.example:443/x/?a=1&b=2&fbclid=z#frag", "A Page", "New body");
  again.capturedAt = "2026-03-06T10:00:00+08:00";
  IngestResult r = ingest(again, "work");
  EXPECT_TRUE(r.replaced);
  EXPECT_EQ(r.captureCount, 2);
  auto entries = ReadIndex(folder());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].urlHash, r.urlHash);
  EXPECT_EQ(entries[0].firstCapturedAt, "2026-03-05T09:00:00+08:00");
  EXPECT_EQ(entries[0].capturedAt, "2026-03-06T10:00:00+08:00");
  EXPECT_EQ(entries[0].clientLabel, "work");
  EXPECT_NE(ReadFile(file(r.relativePath)).find("New body"), std::string::npos);
  // Same title, same file name, so files/ holds only the two pages' documents.
  EXPECT_EQ(ListDir(folder() + "/files").size(), 2u);
}

TEST_F(Store, ArchivesFollowRenamedPagesAndBadOnesAreDropped) {
  Payload first = page("https://a.example/doc", "Old Title");
  first.archive = archiveOf("<html>old</html>");
  IngestResult r1 = ingest(first);
  // The hash tag every file name of this page starts with.
  const std::string stem = "files/" + r1.urlHash.substr(0, 8);
  EXPECT_EQ(r1.archivePath, stem + "-old-title.html");
  EXPECT_EQ(ReadFile(file(r1.archivePath)), "<html>old</html>");
  EXPECT_EQ(FileMode(file(r1.archivePath)), 0600);
  EXPECT_NE(ReadFile(file(r1.relativePath)).find("archive: \"" + r1.archivePath + "\"\n---\n"),
            std::string::npos);

  // A new title without an archive: the document is renamed, the archive moves with it.
  IngestResult r2 = ingest(page("https://a.example/doc", "New Title"));
  EXPECT_EQ(r2.relativePath, stem + "-new-title.md");
  EXPECT_EQ(r2.archivePath, stem + "-new-title.html");
  EXPECT_FALSE(PathExists(file(r1.relativePath)));
  EXPECT_FALSE(PathExists(file(r1.archivePath)));
  EXPECT_EQ(ReadFile(file(r2.archivePath)), "<html>old</html>");
  // 16 is the length of "<html>old</html>", carried over from the first entry.
  EXPECT_EQ(ReadIndex(folder())[0].archiveBytes, 16);

  // A bad archive: logged, the page stored without one, the earlier one removed.
  Payload third = page("https://a.example/doc", "New Title");
  // Only the case of the encoding differs, and that is enough for DecodeArchive to refuse it.
  third.archive = archiveOf("<html>x</html>", "GZIP+BASE64");
  IngestResult r3 = ingest(third);
  EXPECT_EQ(r3.archivePath, "");
  EXPECT_EQ(value::Write(r3.ToValue()).find("archivePath"), std::string::npos);
  EXPECT_FALSE(PathExists(file(r2.archivePath)));
  EXPECT_TRUE(log_.has("WARN web-page[" + r1.urlHash.substr(0, 8) +
                       "] 存档丢弃：不支持的存档编码 \"GZIP+BASE64\"（只接受 gzip+base64）"));
  auto e = ReadIndex(folder())[0];
  EXPECT_EQ(e.archivePath, "");
  EXPECT_EQ(e.archiveBytes, 0);
  EXPECT_EQ(e.captureCount, 3);
  // substr(6) drops "files/"; only the third document remains.
  EXPECT_EQ(ListDir(folder() + "/files"), std::vector<std::string>{r3.relativePath.substr(6)});
}

// A recapture whose index write fails keeps the earlier document and archive
// under the names the index on disk still gives them: with an archive that is
// dropped (the old one would go), and with none (the old one takes the new
// name).
TEST_F(Store, AFailedIndexWriteKeepsTheEarlierFiles) {
  // Another page with a long title makes the index far larger than a document,
  // so a file-size limit lets the new document through and stops the index.
  ingest(page("https://b.example/", std::string(256 * 1024, 'x')));
  struct Case {
    std::string url;
    decltype(Payload::archive) archive;
  };
  const Case cases[] = {
      {"https://a.example/dropped", archiveOf("<html>x</html>", "GZIP+BASE64")},
      {"https://a.example/none", std::nullopt},
  };
  IngestResult earlier;
  for (const auto& c : cases) {
    Payload first = page(c.url, "Old Title");
    first.archive = archiveOf("<html>old</html>");
    // earlier keeps the last case's first capture for the checks after the loop.
    IngestResult r1 = earlier = ingest(first);
    const std::string index_before = ReadFile(folder() + "/index.json");
    // The index must exceed the 64 KiB limit, or its write would succeed.
    ASSERT_GT(index_before.size(), 256u * 1024);

    Payload second = page(c.url, "New Title");
    second.archive = c.archive;
    // The small new document is written, but the index write fails, so Ingest returns that error.
    ASSERT_FALSE(ingestUnderFileLimit(second).ok()) << c.url;

    // The index on disk is byte for byte unchanged.
    EXPECT_EQ(ReadFile(folder() + "/index.json"), index_before) << c.url;
    auto entries = ReadIndex(folder());
    auto e = std::find_if(entries.begin(), entries.end(),
                          [&](const Entry& x) { return x.urlHash == r1.urlHash; });
    ASSERT_NE(e, entries.end()) << c.url;
    EXPECT_EQ(e->relativePath, r1.relativePath) << c.url;
    EXPECT_EQ(e->archivePath, r1.archivePath) << c.url;
    EXPECT_NE(ReadFile(file(e->relativePath)).find("Body text."), std::string::npos) << c.url;
    EXPECT_EQ(ReadFile(file(e->archivePath)), "<html>old</html>") << c.url;
  }

  // The next recapture that lands moves the archive for good.
  IngestResult again = ingest(page("https://a.example/none", "New Title"));
  // link finds the new-title archive left by the failed try in the way, so addName copies over it,
  // and the old names are then removed as superseded.
  EXPECT_EQ(ReadFile(file(again.archivePath)), "<html>old</html>");
  EXPECT_FALSE(PathExists(file(earlier.archivePath)));
  EXPECT_FALSE(PathExists(file(earlier.relativePath)));
}

TEST_F(Store, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    Payload p;
    int status;
    std::string code;
    std::string message;
  };
  // With url and canonicalUrl both empty, the address is missing.
  Payload no_url = page("");
  Payload bad_canonical = page("https://ok.example/");
  bad_canonical.canonicalUrl = "ftp://x";
  // Blank and oversized at once: the blank check comes first, so the answer is 400.
  Payload blank_md = page("https://ok.example/", "t", std::string(kMaxMarkdownBytes + 5, ' '));
  Payload too_big = page("https://ok.example/", "t", std::string(kMaxMarkdownBytes + 1, 'x'));
  Payload no_host = page("https:///x");
  const Case cases[] = {
      {no_url, 400, "INVALID_PARAMS", "canonicalUrl 必填"},
      {bad_canonical, 400, "INVALID_PARAMS", "canonicalUrl 非法：只接受 http/https，收到 \"ftp\""},
      {no_host, 400, "INVALID_PARAMS", "canonicalUrl 非法：url 缺少 host"},
      {blank_md, 400, "INVALID_PARAMS", "markdown 必填"},
      {too_big, 413, "PAYLOAD_TOO_LARGE", "markdown 524289 字节超过上限 524288，请在扩展侧按段落截断"},
  };
  for (const auto& c : cases) {
    auto r = Ingest(folder(), "local", &log_, c.p);
    ASSERT_FALSE(r.ok()) << c.message;
    auto refused = AsRefusal(r.error());
    ASSERT_TRUE(refused) << c.message;
    EXPECT_EQ(refused->Status, c.status);
    EXPECT_EQ(refused->Code, c.code);
    EXPECT_EQ(refused->Message, c.message);
  }
  // Every refusal comes before the lock and before any directory is made.
  EXPECT_FALSE(PathExists(folder()));
  // The limit itself is accepted.
  ingest(page("https://ok.example/", "t", std::string(kMaxMarkdownBytes, 'x')));
}

TEST_F(Store, DocumentHeadingAndTitleRules) {
  struct Case {
    std::string title;
    std::string markdown;
    bool heading;
  };
  // The title heading is left out when the first non-blank line is a "# " heading or when the
  // title is empty; "## " and "#NoSpace" do not count. An empty title gives the slug "untitled"
  // and no title: line.
  const Case cases[] = {
      {"T", "\n  \n# Own heading\ntext", false},
      {"T", "## Second level", true},
      {"T", "#NoSpace", true},
      {"T", "   \n\n  text", true},
      {"", "text", false},
  };
  // n gives each case its own URL, so no case replaces another.
  int n = 0;
  for (const auto& c : cases) {
    IngestResult r = ingest(page("https://h.example/" + std::to_string(++n), c.title, c.markdown));
    std::string doc = ReadFile(file(r.relativePath));
    EXPECT_EQ(doc.find("# T\n\n") != std::string::npos, c.heading) << c.markdown;
    if (c.title.empty()) {
      EXPECT_EQ(r.relativePath, "files/" + r.urlHash.substr(0, 8) + "-untitled.md");
      EXPECT_EQ(doc.find("title:"), std::string::npos);
      EXPECT_EQ(ReadIndex(folder()).back().title, "");
    }
  }
  // Control characters are escaped, and the invalid byte 0xff becomes the replacement character
  // U+FFFD in UTF-8.
  EXPECT_EQ(quoteYAML("a\tb\nc\rd\x01\x7f\xff"), "\"a\\tb\\nc\\rd\\u0001\\u007F\xEF\xBF\xBD\"");
}

TEST_F(Store, CaptureTimeAsSentOrNow) {
  Payload p = page("https://t.example/");
  // Trimmed and stored as sent; the blank time below takes the current local time.
  p.capturedAt = " yesterday ";
  ingest(p);
  EXPECT_EQ(ReadIndex(folder())[0].capturedAt, "yesterday");
  p = page("https://t2.example/");
  p.capturedAt = "  ";
  ingest(p);
  std::string now = ReadIndex(folder())[1].capturedAt;
  ASSERT_GE(now.size(), 20u);
  // Checks only the shape: a 'T' after the date and a Z or a ±hh:mm offset at the end.
  EXPECT_EQ(now[10], 'T');
  EXPECT_TRUE(now.back() == 'Z' || now[now.size() - 6] == '+' || now[now.size() - 6] == '-') << now;
}

TEST(DecodeArchive, Cases) {
  // Exactly kMaxArchiveBytes long, the largest size accepted; the case after it adds one byte.
  const std::string exact = "<" + std::string(kMaxArchiveBytes - 1, 'a');
  const std::string two_members = base64Of(gzipOf("<p>one") + gzipOf(" two</p>"));
  std::string bad_crc = gzipOf("<html></html>");
  // The gzip trailer is a 4-byte CRC then a 4-byte size, so size-6 falls inside the CRC.
  bad_crc[bad_crc.size() - 6] ^= 1;
  struct Case {
    std::string encoding;
    std::string data;
    std::string want;  // the HTML, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"gzip+base64", base64Of(gzipOf(exact)), exact, true},
      {"gzip+base64", base64Of(gzipOf(exact + "a")), "存档解压后超过上限 8388608 字节", false},
      {"gzip+base64", base64Of(gzipOf("\xEF\xBB\xBF\n\n \t<html>")), "\xEF\xBB\xBF\n\n \t<html>", true},
      {"gzip+base64", " \n" + two_members.substr(0, 8) + "\r\n" + two_members.substr(8) + "\n",
       "<p>one two</p>", true},
      {"gzip+base64 ", base64Of(gzipOf("<p>")), "不支持的存档编码 \"gzip+base64 \"（只接受 gzip+base64）", false},
      {std::string(300, 'e'), "",
       "不支持的存档编码 \"" + std::string(200, 'e') + "…（已截断，共 300 字节）\"（只接受 gzip+base64）", false},
      {"gzip+base64", base64Of(gzipOf("plain text")), "存档不像 HTML（未以 < 开头）", false},
      {"gzip+base64", base64Of(gzipOf("")), "存档不像 HTML（未以 < 开头）", false},
      {"gzip+base64", base64Of(gzipOf("<p>\xff</p>")), "存档不是合法的 UTF-8 文本", false},
      {"gzip+base64", "not*base64", "base64 解码失败：illegal base64 data at input byte 3", false},
      {"gzip+base64", base64Of(gzipOf("<p>")).substr(0, 6), "base64 解码失败：", false},
      {"gzip+base64", base64Of("<html>not gzip</html>"), "gzip 解压失败：gzip: invalid header", false},
      {"gzip+base64", "", "gzip 解压失败：EOF", false},
      {"gzip+base64", base64Of(gzipOf("<html></html>").substr(0, 15)), "gzip 解压失败：unexpected EOF", false},
      {"gzip+base64", base64Of(bad_crc), "gzip 解压失败：gzip: invalid checksum", false},
  };
  for (const auto& c : cases) {
    auto got = DecodeArchive(c.encoding, c.data, 0);
    const std::string what = c.want.substr(0, 40);
    ASSERT_EQ(got.ok(), c.ok) << what << (got.ok() ? "" : " -> " + got.error().Text());
    if (c.ok) {
      EXPECT_TRUE(*got == c.want) << what;
    } else if (c.want.back() == ':' || c.want.substr(c.want.size() - 3) == "：") {
      EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// An index with hand-made hashes, for the lookups.
void writeEntries(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& hashes_and_times) {
  std::vector<Entry> entries;
  for (const auto& [h, t] : hashes_and_times) {
    Entry e;
    e.urlHash = h;
    e.canonicalUrl = "https://x.example/" + h.substr(0, 4);
    e.relativePath = "files/" + h.substr(0, 8) + "-x.md";
    e.capturedAt = t;
    e.firstCapturedAt = t;
    e.captureCount = 1;
    entries.push_back(e);
  }
  ASSERT_TRUE(writeIndex(folder, entries).ok());
}

TEST_F(Store, StatusLooksUpPrefixesOfEightDigitsInAnyCase) {
  // a and b share the prefix abcdef12 and differ after it.
  const std::string a = "abcdef12" + std::string(56, '0');
  const std::string b = "abcdef12" + std::string(56, '1');
  const std::string c = "0123456789" + std::string(54, 'f');
  writeEntries(folder(), {{a, "t-a"}, {b, "t-b"}, {c, "t-c"}});
  // "ABCDEF12" hits a first in index order. " abcdef1" trims to 7 characters and "zz" is too
  // short, so both are skipped. "ABCDEF1211" and the full b hash name b.
  Value got = Status(folder(), {"ABCDEF12", " abcdef1", "zz", " 01234567 ", b, "ABCDEF1211"});
  EXPECT_EQ(value::Write(got), R"({" 01234567 ":{"capturedAt":"t-c"},"ABCDEF12":{"capturedAt":"t-a"},)"
                               R"("ABCDEF1211":{"capturedAt":"t-b"},")" + b + R"(":{"capturedAt":"t-b"}})");
  // A missing folder reads as an empty index.
  EXPECT_EQ(value::Write(Status(dir_ / "missing", {"ABCDEF12"})), "{}");
}

TEST_F(Store, ProjectFieldsAndSorting) {
  writeEntries(folder(), {{std::string(64, 'a'), "2026-01-01"}, {std::string(64, 'b'), "2026-02-01"},
                          {std::string(64, 'c'), "2026-01-01"}});
  auto entries = ReadIndex(folder());
  SortByCapturedDesc(entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].urlHash[0], 'b');
  EXPECT_EQ(entries[1].urlHash[0], 'a');  // stable among equal times
  EXPECT_EQ(entries[2].urlHash[0], 'c');

  // "hash" names urlHash, " title " is trimmed, "nope" is dropped and "" is ignored, leaving two
  // members.
  Value some = ProjectFields(entries, {"hash", " title ", "nope", ""});
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(value::Write(some.items()[0]), R"({"title":"","urlHash":")" + std::string(64, 'b') + "\"}");
  Value none = ProjectFields(entries, {"nope"});
  EXPECT_EQ(value::Write(none.items()[0]), "{}");
  // Names that are all blank ask for all 14 members, empty and zero values included.
  Value all = ProjectFields(entries, {" ", ""});
  EXPECT_EQ(all.items()[0].size(), 14u);
  EXPECT_EQ(all.items()[0].Find("archiveBytes")->AsInt(), 0);
  EXPECT_EQ(all.items()[0].Find("siteName")->AsString(), "");
}

TEST_F(Store, ABrokenIndexIsSetAsideNotOverwritten) {
  ingest(page("https://one.example/"));
  // Leaves a document on disk that the new index will not list.
  WriteFile(file("index.json"), "{\"pages\": [ broken");
  EXPECT_TRUE(ReadIndex(folder()).empty());
  // This ingest moves the broken file aside and starts an index holding only itself.
  IngestResult r = ingest(page("https://two.example/"));
  auto entries = ReadIndex(folder());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].urlHash, r.urlHash);
  std::string aside;
  for (const auto& f : ListDir(folder()))
    if (f.rfind("index.json.broken-", 0) == 0) aside = f;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(ReadFile(file(aside)), "{\"pages\": [ broken");
  EXPECT_TRUE(log_.has("WARN web-page[" + r.urlHash.substr(0, 8) + "] index.json 无法解析，已另存为 " + aside));
  // The earlier page's document stays on disk.
  EXPECT_EQ(ListDir(folder() + "/files").size(), 2u);

  // A member of the wrong type makes the index unreadable as well.
  WriteFile(file("index.json"), R"({"pages":[{"urlHash":5}]})");
  EXPECT_TRUE(ReadIndex(folder()).empty());
}

// Eight threads capture one URL with titles alternating between two, so the document name keeps
// flipping. Each capture supersedes the last one's file, leaving exactly one. A count of 8 shows
// no update was lost under the lock.
TEST_F(Store, ConcurrentCapturesOfOnePageCountEveryCapture) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = Ingest(folder(), "local", &log_, page("https://c.example/?n=1", "Title " + std::to_string(i % 2)));
      EXPECT_TRUE(r.ok());
    });
  for (auto& t : threads) t.join();
  auto entries = ReadIndex(folder());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].captureCount, kThreads);
  EXPECT_EQ(ListDir(folder() + "/files").size(), 1u);
}

TEST(SafeRelative, StaysInsideTheFolder) {
  // Join cleans "./" and "//" from the path; a relative folder stays relative.
  EXPECT_EQ(safeRelative("a/web", "files/x.md").value_or("-"), "a/web/files/x.md");
  EXPECT_EQ(safeRelative("/r/web/", "./files//x.md").value_or("-"), "/r/web/files/x.md");
  // Empty, absolute, escaping and folder-itself paths are all refused.
  for (const char* bad : {"", "/etc/passwd", "../x", "files/../../x", ".", "files/.."})
    EXPECT_FALSE(safeRelative("/r/web", bad)) << bad;
}

TEST(PayloadFromValue, WrongTypesAreRefused) {
  // "[1]" is not an object, and 1.5 is not an integer for bytes.
  for (const char* bad : {R"({"url":5})", R"({"truncated":"yes"})", R"({"archive":"x"})",
                          R"({"archive":{"bytes":1.5}})", "[1]"}) {
    Value v;
    ASSERT_TRUE(value::Parse(bad, &v));
    Payload p;
    EXPECT_FALSE(PayloadFromValue(v, &p)) << bad;
  }
  Value v;
  // A null member, extra members, and an archive without data are all accepted; only the members
  // present are read.
  ASSERT_TRUE(value::Parse(R"({"url":"u","title":null,"extra":[1],"archive":{"encoding":"e","bytes":3}})", &v));
  Payload p;
  ASSERT_TRUE(PayloadFromValue(v, &p));
  EXPECT_EQ(p.url, "u");
  ASSERT_TRUE(p.archive);
  EXPECT_EQ(p.archive->bytes, 3);
}

}  // namespace
}  // namespace tn::webpage
