/*
 * Validates and stores page captures. Ingest checks the payload first, then holds one process-wide
 * lock while it reads index.json, writes the page's Markdown document and any HTML archive under
 * files/, replaces or appends the page's entry, and rewrites the index. Only after that write does
 * it remove the files the old entry named. Refusals carry an HTTP status in the error's details,
 * which AsRefusal reads back. The readers (ReadIndex, Status, ProjectFields, SortByCapturedDesc)
 * use the index alone and take no lock.
 */
#include "internal/webpage/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/text/text.hpp"
#include "internal/webpage/url.hpp"

namespace tn::webpage {

using value::Value;

namespace {

// One ingest at a time in the whole process, from the index read to the
// index write. Never destroyed: a request may still hold it at exit.
std::mutex& webPageLock() {
  // A function-local static is initialised once, even when the first calls race, so every thread
  // locks the same mutex.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The "status" detail is the only mark AsRefusal looks for, so errors built here are told apart
// from write failures by it alone.
errs::Error refusal(int status, std::string code, std::string message) {
  return errs::New(std::move(code), std::move(message)).WithDetail("status", status);
}

std::string indexPath(const std::string& folder) { return paths::Join(folder, "index.json"); }

// An index that cannot be read is kept under a name of its own before a new
// one is started, so the pages it lists are not lost.
errs::Result<void> setBrokenIndexAside(const std::string& folder, const std::string& tag,
                                       Logger* logger) {
  // On success *aside holds the name the unreadable file now has, and the warning reports it.
  auto aside = fsutil::SetBrokenAside(indexPath(folder));
  if (!aside.ok()) return errs::Plain("index.json 无法解析，且无法另存：" + aside.error().Text());
  if (logger)
    logger->Warn("web-page[" + tag + "] index.json 无法解析，已另存为 " + *aside + "，重新建立索引");
  return errs::Ok();
}

void removeFile(const std::string& folder, const std::string& relative) {
  // Errors from unlink are ignored, since this runs after the index is written and nothing is left
  // to undo. A path safeRelative rejects is not touched.
  if (auto p = safeRelative(folder, relative)) (void)unlink(p->c_str());
}

// Gives a file a second name and keeps the first, which the index on disk
// still names until the new index is written: a hard link where the file
// system has them (and nothing is in the way), else a copy.
errs::Result<void> addName(const std::string& folder, const std::string& from,
                           const std::string& to) {
  auto a = safeRelative(folder, from);
  auto b = safeRelative(folder, to);
  if (!a || !b) return errs::Plain("非法的存档路径");
  // link fails when the target already exists, when the file system has no hard links, or when the
  // source is gone. Each case falls back to a copy, which overwrites an existing target, and a
  // missing source then fails in ReadFile.
  if (::link(a->c_str(), b->c_str()) == 0) return errs::Ok();
  TN_TRY_ASSIGN(std::string bytes, fsutil::ReadFile(*a));
  return fsutil::WriteAtomic(*b, bytes, 0600);
}

std::string withHTMLSuffix(const std::string& md_path) {
  // Replaces the last three characters with ".html". Ingest passes only doc_path, which always
  // ends in ".md", so "files/abcd1234-t.md" becomes "files/abcd1234-t.html".
  return md_path.substr(0, md_path.size() - 3) + ".html";
}

}  // namespace

bool PayloadFromValue(const Value& v, Payload* out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  // The && chain stops at the first member of the wrong type, so on false the payload may already
  // be partly filled.
  bool ok = value::ReadString(v, "url", &out->url) &&
            value::ReadString(v, "canonicalUrl", &out->canonicalUrl) &&
            value::ReadString(v, "title", &out->title) &&
            value::ReadString(v, "siteName", &out->siteName) &&
            value::ReadString(v, "byline", &out->byline) &&
            value::ReadString(v, "language", &out->language) &&
            value::ReadString(v, "publishedTime", &out->publishedTime) &&
            value::ReadString(v, "capturedAt", &out->capturedAt) &&
            value::ReadString(v, "markdown", &out->markdown) &&
            value::ReadString(v, "contentHash", &out->contentHash) &&
            value::ReadBool(v, "truncated", &out->truncated) &&
            value::ReadBool(v, "lowConfidence", &out->lowConfidence);
  if (!ok) return false;
  const Value* a = v.Find("archive");
  if (!a || a->IsNull()) return true;
  if (!a->IsObject()) return false;
  // Starts from any archive the payload already holds, so members missing here keep their earlier
  // values. An archive object with no members still sets an Archive with empty strings.
  Archive archive = out->archive.value_or(Archive{});
  if (!value::ReadString(*a, "encoding", &archive.encoding) ||
      !value::ReadString(*a, "data", &archive.data) ||
      !value::ReadInt(*a, "bytes", &archive.bytes))
    return false;
  out->archive = std::move(archive);
  return true;
}

Value Entry::ToValue() const {
  Value v = Value::Record();
  v.Set("urlHash", urlHash);
  v.Set("canonicalUrl", canonicalUrl);
  if (!url.empty()) v.Set("url", url);
  v.Set("title", title);
  if (!siteName.empty()) v.Set("siteName", siteName);
  v.Set("relativePath", relativePath);
  v.Set("capturedAt", capturedAt);
  v.Set("firstCapturedAt", firstCapturedAt);
  v.Set("captureCount", captureCount);
  if (!contentHash.empty()) v.Set("contentHash", contentHash);
  v.Set("bytes", bytes);
  if (!clientLabel.empty()) v.Set("clientLabel", clientLabel);
  if (!archivePath.empty()) v.Set("archivePath", archivePath);
  // An entry without an archive always has 0 here from Ingest, so leaving it out loses nothing.
  if (archiveBytes != 0) v.Set("archiveBytes", archiveBytes);
  return v;
}

bool Entry::FromValue(const Value& v, Entry* out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  // A member of the wrong type fails the whole entry, and the test shows the whole index then
  // reading as empty.
  return value::ReadString(v, "urlHash", &out->urlHash) &&
         value::ReadString(v, "canonicalUrl", &out->canonicalUrl) &&
         value::ReadString(v, "url", &out->url) && value::ReadString(v, "title", &out->title) &&
         value::ReadString(v, "siteName", &out->siteName) &&
         value::ReadString(v, "relativePath", &out->relativePath) &&
         value::ReadString(v, "capturedAt", &out->capturedAt) &&
         value::ReadString(v, "firstCapturedAt", &out->firstCapturedAt) &&
         value::ReadInt(v, "captureCount", &out->captureCount) &&
         value::ReadString(v, "contentHash", &out->contentHash) &&
         value::ReadInt(v, "bytes", &out->bytes) &&
         value::ReadString(v, "clientLabel", &out->clientLabel) &&
         value::ReadString(v, "archivePath", &out->archivePath) &&
         value::ReadInt(v, "archiveBytes", &out->archiveBytes);
}

Value IngestResult::ToValue() const {
  Value v = Value::Record();
  // Always true: an IngestResult exists only for a capture that was stored.
  v.Set("ok", true);
  v.Set("urlHash", urlHash);
  v.Set("relativePath", relativePath);
  if (!archivePath.empty()) v.Set("archivePath", archivePath);
  v.Set("replaced", replaced);
  v.Set("captureCount", captureCount);
  return v;
}

std::optional<Error> AsRefusal(const errs::Error& e) {
  // Any structured error with a "status" detail counts as a refusal; refusal() builds exactly
  // those.
  const Value* status = e.IsStructured() ? e.Details().Find("status") : nullptr;
  if (!status) return std::nullopt;
  return Error{static_cast<int>(status->AsInt()), e.Code(), e.Message()};
}

std::optional<std::string> safeRelative(const std::string& folder, const std::string& relative) {
  // Empty and absolute paths are rejected before joining. Join cleans the result, so
  // "files/../../x" lands above base and fails Within, while "." and "files/.." land on base
  // itself, which the equality test rejects. Example: ("/r/web/", "./files//x.md") gives
  // "/r/web/files/x.md".
  if (relative.empty() || relative[0] == '/') return std::nullopt;
  std::string base = paths::Clean(folder);
  std::string joined = paths::Join(base, relative);
  if (joined == base || !paths::Within(base, joined)) return std::nullopt;
  return joined;
}

errs::Result<void> writeIndex(const std::string& folder, const std::vector<Entry>& entries) {
  // Creates the folder first so the very first write in an empty profile succeeds. Entries are
  // written in the order given, so a replaced page keeps its place.
  TN_TRY(fsutil::EnsureDir(folder, 0700));
  Value pages = Value::List();
  for (const auto& e : entries) pages.Push(e.ToValue());
  Value doc = Value::Record();
  doc.Set("pages", std::move(pages));
  return fsutil::WriteJSON(indexPath(folder), doc, 0600);
}

std::vector<Entry> ReadIndex(const std::string& folder) {
  std::vector<Entry> entries;
  (void)fsutil::ReadRecordList(indexPath(folder), "pages", &Entry::FromValue, &entries);
  return entries;
}

void SortByCapturedDesc(std::vector<Entry>& entries) {
  // This is a plain string comparison, so times order correctly only when they share one fixed
  // format. Equal times keep their index order: for "2026-01-01" (a), "2026-02-01" (b),
  // "2026-01-01" (c), the result is b, a, c.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.capturedAt > b.capturedAt; });
}

Value Status(const std::string& folder, const std::vector<std::string>& asked) {
  std::vector<Entry> entries = ReadIndex(folder);
  Value saved = Value::Map();
  for (const auto& raw : asked) {
    std::string want = text::AsciiLower(text::TrimSpace(raw));
    // A text shorter than 8 characters after trimming is skipped. Results are keyed by the raw
    // text, so " 01234567 " keeps its spaces.
    if (want.size() < 8) continue;
    for (const auto& e : entries) {
      // The first entry in index order wins, so "ABCDEF12", shared by two pages, answers with the
      // earlier one.
      if (text::HasPrefix(text::AsciiLower(e.urlHash), want)) {
        Value hit = Value::Map();
        hit.Set("capturedAt", e.capturedAt);
        saved.Set(raw, std::move(hit));
        break;
      }
    }
  }
  return saved;
}

Value ProjectFields(const std::vector<Entry>& entries, const std::vector<std::string>& fields) {
  std::vector<std::string> wanted;
  for (const auto& f : fields) {
    std::string name = text::TrimSpaceCopy(f);
    // Blank names are dropped, so a list of only blanks asks for all members.
    if (!name.empty()) wanted.push_back(name == "hash" ? "urlHash" : name);
  }
  Value out = Value::List();
  for (const auto& e : entries) {
    Value all = Value::Map();
    all.Set("urlHash", e.urlHash);
    all.Set("canonicalUrl", e.canonicalUrl);
    all.Set("url", e.url);
    all.Set("title", e.title);
    all.Set("siteName", e.siteName);
    all.Set("relativePath", e.relativePath);
    all.Set("capturedAt", e.capturedAt);
    all.Set("firstCapturedAt", e.firstCapturedAt);
    all.Set("captureCount", e.captureCount);
    all.Set("contentHash", e.contentHash);
    all.Set("bytes", e.bytes);
    all.Set("clientLabel", e.clientLabel);
    all.Set("archivePath", e.archivePath);
    all.Set("archiveBytes", e.archiveBytes);
    if (wanted.empty()) {
      out.Push(std::move(all));
      continue;
    }
    Value some = Value::Map();
    for (const auto& name : wanted)
      if (const Value* v = all.Find(name)) some.Set(name, *v);
    out.Push(std::move(some));
  }
  return out;
}

errs::Result<IngestResult> Ingest(const std::string& folder, const std::string& label,
                                  Logger* logger, const Payload& p) {
  std::string address = text::TrimSpaceCopy(p.canonicalUrl);
  // canonicalUrl wins when both are set. The message names canonicalUrl even when both are empty.
  if (address.empty()) address = text::TrimSpaceCopy(p.url);
  if (address.empty()) return refusal(400, "INVALID_PARAMS", "canonicalUrl 必填");
  auto canonical = NormalizeURL(address);
  if (!canonical.ok())
    return refusal(400, "INVALID_PARAMS", "canonicalUrl 非法：" + canonical.error().Text());
  // Whitespace-only Markdown counts as missing. This check comes before the size check, so an
  // oversized blank body gets 400 and not 413.
  if (text::TrimSpace(p.markdown).empty()) return refusal(400, "INVALID_PARAMS", "markdown 必填");
  if (p.markdown.size() > kMaxMarkdownBytes)
    return refusal(413, "PAYLOAD_TOO_LARGE",
                   "markdown " + std::to_string(p.markdown.size()) + " 字节超过上限 " +
                       std::to_string(kMaxMarkdownBytes) + "，请在扩展侧按段落截断");
  std::string captured_at = text::TrimSpaceCopy(p.capturedAt);
  // A non-blank capturedAt is kept as sent, not parsed ("yesterday" is stored). Only a blank one
  // takes the local time now.
  if (captured_at.empty()) captured_at = stamp::LocalSeconds(std::time(nullptr));
  // The hash comes from the normalised URL, so URL variants of one page share one entry. Its first
  // 8 characters name the files and tag the log lines.
  const std::string hash = URLHash(*canonical);
  const std::string tag = hash.substr(0, 8);
  // The file name follows the title, so a recapture under a new title writes a new document and
  // the old one becomes superseded below.
  const std::string doc_path = "files/" + tag + "-" + Slug(p.title) + ".md";

  // Nothing before this point writes to disk. The lock spans the index read through the index
  // write, so concurrent captures of one page each see the previous count.
  std::lock_guard<std::mutex> lock(webPageLock());
  std::vector<Entry> entries;
  // The test shows the new index then holding only this capture; a missing index simply yields no
  // entries.
  if (fsutil::ReadRecordList(indexPath(folder), "pages", &Entry::FromValue, &entries) ==
      fsutil::IndexState::kBroken)
    TN_TRY(setBrokenIndexAside(folder, tag, logger));
  const Entry* earlier = nullptr;
  size_t earlier_at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Ingest never adds a second entry for a hash, so the first match is the only one.
    if (entries[i].urlHash == hash) {
      earlier = &entries[i];
      earlier_at = i;
      break;
    }
  }
  TN_TRY(fsutil::EnsureDir(paths::Join(folder, "files"), 0700));

  const std::string html_path = withHTMLSuffix(doc_path);
  std::string archive_path;
  int64_t archive_bytes = 0;
  std::string stayed;  // an earlier archive that could not be given its new name
  // A sent archive is written at once under the new name. If decoding or the write fails, the page
  // is stored without an archive, and any earlier archive is then removed as superseded.
  if (p.archive) {
    auto html = DecodeArchive(p.archive->encoding, p.archive->data, p.archive->bytes);
    if (!html.ok()) {
      if (logger) logger->Warn("web-page[" + tag + "] 存档丢弃：" + html.error().Text());
    } else if (auto w = fsutil::WriteAtomic(paths::Join(folder, html_path), *html, 0600);
               !w.ok()) {
      if (logger) logger->Warn("web-page[" + tag + "] 存档写入失败：" + w.error().Text());
    } else {
      archive_path = html_path;
      archive_bytes = static_cast<int64_t>(html->size());
    }
  } else if (earlier && !earlier->archivePath.empty()) {
    // With no archive sent, the earlier archive is carried to the new name, keeping the old name
    // until the index is written. When addName fails, the entry gets no archive, and stayed keeps
    // the old file from being removed.
    if (earlier->archivePath == html_path ||
        addName(folder, earlier->archivePath, html_path).ok()) {
      archive_path = html_path;
      archive_bytes = earlier->archiveBytes;
    } else {
      stayed = earlier->archivePath;
    }
  }

  const std::string who = label.empty() ? "default" : label;
  const std::string doc = BuildDocument(*canonical, captured_at, who, archive_path, p);
  // The document is written before the index. With an unchanged title this overwrites the earlier
  // document in place.
  TN_TRY(fsutil::WriteAtomic(paths::Join(folder, doc_path), doc, 0600));

  Entry e;
  e.urlHash = hash;
  e.canonicalUrl = *canonical;
  e.url = text::TrimSpaceCopy(p.url);
  // The title is stored as sent, untrimmed, while the other text members are trimmed.
  e.title = p.title;
  e.siteName = text::TrimSpaceCopy(p.siteName);
  e.relativePath = doc_path;
  e.capturedAt = captured_at;
  e.firstCapturedAt = captured_at;
  e.captureCount = 1;
  e.contentHash = text::TrimSpaceCopy(p.contentHash);
  e.bytes = static_cast<int64_t>(doc.size());
  e.clientLabel = who;
  e.archivePath = archive_path;
  e.archiveBytes = archive_bytes;
  // The earlier files go only once the index no longer names them, so a
  // failed index write never leaves an entry pointing at a removed file.
  std::vector<std::string> superseded;
  if (earlier) {
    // firstCapturedAt and the count carry over from the earlier entry. Everything else reflects
    // this capture alone.
    if (!earlier->firstCapturedAt.empty()) e.firstCapturedAt = earlier->firstCapturedAt;
    e.captureCount = earlier->captureCount + 1;
    if (!earlier->relativePath.empty() && earlier->relativePath != doc_path)
      superseded.push_back(earlier->relativePath);
    if (!earlier->archivePath.empty() && earlier->archivePath != archive_path &&
        earlier->archivePath != stayed)
      superseded.push_back(earlier->archivePath);
    // Replacing in place keeps the page's position in the index.
    entries[earlier_at] = e;
  } else {
    entries.push_back(e);
  }
  // If this fails, the error is returned before any removal. The index on disk still names the
  // earlier files, which stay, while the new document and any new archive name are left beside
  // them.
  TN_TRY(writeIndex(folder, entries));
  for (const auto& rel : superseded) removeFile(folder, rel);
  if (logger)
    logger->Info("web-page[" + tag + "] 已落盘：" + doc_path + "（第 " +
                 std::to_string(e.captureCount) + " 次收藏）");
  IngestResult res;
  res.urlHash = hash;
  res.relativePath = doc_path;
  res.archivePath = archive_path;
  res.replaced = earlier != nullptr;
  res.captureCount = e.captureCount;
  return res;
}

}  // namespace tn::webpage
