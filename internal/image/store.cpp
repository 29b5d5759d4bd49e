/*
 * Keeps an index document of image entries in a profile folder and downloads each image's file
 * under files/. Ingest validates and deduplicates a sync payload, records the entry as "syncing"
 * through upsert, and hands downloadInBackground to the caller's task runner. That task fetches
 * the URL with downloadImage and upserts the entry again as "synced" or "sync_failed". upsert does
 * its read-modify-write of index.json under one process-wide lock and sets a broken index aside
 * before starting a new one. Downloads of the same id are serialized by a per-id lock.
 */
#include "internal/image/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "internal/fsutil/fsutil.hpp"
#include "internal/outbound/outbound.hpp"
#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"

namespace tn::image {

using value::Value;

namespace {

// Both locks live as long as the process: background downloads may still
// run while it exits.
std::mutex& indexLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// One lock per image id, made on first use and kept.
std::mutex& downloadLock(const std::string& id) {
  // guard serializes lookups in the map; the per-id mutex is returned unlocked for the caller to
  // take.
  static std::mutex* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> l(*guard);
  auto& slot = (*locks)[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string indexPath(const std::string& folder) { return paths::Join(folder, "index.json"); }

// A missing or null member leaves *out unchanged and succeeds; a member of any other non-string
// type fails.
bool readOptional(const Value& obj, std::string_view key, std::optional<std::string>* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  *out = v->AsString();
  return true;
}

// Formats the time as UTC with seconds and up to nine fraction digits, trailing zeros removed,
// then "Z". A fraction of 500000000 ns gives ".5", and a zero fraction gives no dot at all.
std::string utcNanos(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t sec = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  gmtime_r(&sec, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09ld", frac);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string tooBig(int64_t cap) { return "图片超过上限 " + std::to_string(cap) + " 字节"; }

}  // namespace

Value Metadata::ToValue() const {
  Value v = Value::Record();
  v.Set("oss_image_url", oss_image_url);
  v.Set("created_at", created_at);
  // Empty strings and zero numbers are left out of the document.
  if (!mime_type.empty()) v.Set("mime_type", mime_type);
  if (width != 0) v.Set("width", width);
  if (height != 0) v.Set("height", height);
  if (size_bytes != 0) v.Set("size_bytes", size_bytes);
  if (!source_app.empty()) v.Set("source_app", source_app);
  if (!caption.empty()) v.Set("caption", caption);
  return v;
}

bool Metadata::FromValue(const Value& v, Metadata* out) {
  // null leaves *out unchanged; the && chain stops at the first member of the wrong type.
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  return value::ReadString(v, "oss_image_url", &out->oss_image_url) &&
         value::ReadString(v, "created_at", &out->created_at) &&
         value::ReadString(v, "mime_type", &out->mime_type) &&
         value::ReadInt(v, "width", &out->width) && value::ReadInt(v, "height", &out->height) &&
         value::ReadInt(v, "size_bytes", &out->size_bytes) &&
         value::ReadString(v, "source_app", &out->source_app) &&
         value::ReadString(v, "caption", &out->caption);
}

bool SyncPayload::FromValue(const Value& v, SyncPayload* out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  const Value* image = v.Find("image");
  // A missing image member leaves the defaults, whose empty URL and time Ingest then refuses.
  return value::ReadString(v, "imageId", &out->imageId) &&
         (!image || Metadata::FromValue(*image, &out->image));
}

Value Entry::ToValue() const {
  Value v = Value::Record();
  v.Set("imageId", imageId);
  if (!clientLabel.empty()) v.Set("clientLabel", clientLabel);
  v.Set("metadata", metadata.ToValue());
  // Optional members appear only when set.
  if (localFile) v.Set("localFile", *localFile);
  if (thumbnail) v.Set("thumbnail", *thumbnail);
  v.Set("status", status);
  if (lastError) v.Set("lastError", *lastError);
  if (syncedAt) v.Set("syncedAt", *syncedAt);
  return v;
}

bool Entry::FromValue(const Value& v, Entry* out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  const Value* meta = v.Find("metadata");
  return value::ReadString(v, "imageId", &out->imageId) &&
         value::ReadString(v, "clientLabel", &out->clientLabel) &&
         (!meta || Metadata::FromValue(*meta, &out->metadata)) &&
         readOptional(v, "localFile", &out->localFile) &&
         readOptional(v, "thumbnail", &out->thumbnail) &&
         value::ReadString(v, "status", &out->status) &&
         readOptional(v, "lastError", &out->lastError) &&
         readOptional(v, "syncedAt", &out->syncedAt);
}

Value IngestResult::ToValue() const {
  Value v = Value::Record();
  v.Set("ok", true);
  v.Set("imageId", imageId);
  v.Set("status", status);
  if (deduped) v.Set("deduped", true);
  return v;
}

// The thread is detached, so nothing waits for it or sees its result.
void RunDetached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// Matches substrings of the lowercased type: "image/PNG" gives png. Anything unmatched, such as
// "image/heic" or an empty type, gives jpg.
std::string extFromMime(std::string_view mime) {
  std::string m = text::AsciiLower(mime);
  if (m.find("png") != std::string::npos) return "png";
  if (m.find("webp") != std::string::npos) return "webp";
  if (m.find("gif") != std::string::npos) return "gif";
  return "jpg";
}

std::string ResolveFile(const std::string& folder, const std::string& stored) {
  // Absolute stored paths are used as they are; relative ones such as "files/x.png" are joined to
  // the folder.
  if (!stored.empty() && stored[0] == '/') return stored;
  return paths::Abs(paths::Join(folder, stored));
}

std::vector<Entry> ReadIndex(const std::string& folder) {
  std::vector<Entry> entries;
  (void)fsutil::ReadRecordList(indexPath(folder), "images", &Entry::FromValue, &entries);
  return entries;
}

errs::Result<void> writeIndex(const std::string& folder, const std::vector<Entry>& entries) {
  Value list = Value::List();
  for (const auto& e : entries) list.Push(e.ToValue());
  Value doc = Value::Record();
  doc.Set("images", std::move(list));
  // Goes through WriteAtomic, so lock-free readers see either the old or the new index whole.
  return fsutil::WriteJSON(indexPath(folder), doc, 0644);
}

void SortByCreatedDesc(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Uses a plain text comparison; same-format UTC timestamps compare in time order, and ties
    // keep their index order.
    return a.metadata.created_at > b.metadata.created_at;
  });
}

errs::Result<void> upsert(const std::string& folder, const Entry& e, Logger* logger) {
  // The lock covers the whole read, change and write, so two concurrent upserts cannot drop each
  // other's entry.
  std::lock_guard<std::mutex> l(indexLock());
  std::vector<Entry> entries;
  // A missing index leaves entries empty. A broken one also leaves it empty, so the new index
  // starts with e alone.
  if (fsutil::ReadRecordList(indexPath(folder), "images", &Entry::FromValue, &entries) ==
      fsutil::IndexState::kBroken) {
    // Kept under a name of its own, so the images it lists are not lost.
    auto aside = fsutil::SetBrokenAside(indexPath(folder));
    if (!aside.ok()) return errs::Plain("index.json 无法解析，且无法另存：" + aside.error().Text());
    if (logger)
      logger->Warn("image[" + e.imageId + "] index.json 无法解析，已另存为 " + *aside +
                   "，重新建立索引");
  }
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry& x) { return x.imageId == e.imageId; });
  // Keeps at most one entry per id: an existing one is replaced where it stands.
  if (it != entries.end())
    *it = e;
  else
    entries.push_back(e);
  TN_TRY(fsutil::EnsureDir(folder, 0700));
  return writeIndex(folder, entries);
}

errs::Result<void> downloadImage(const std::string& url, const std::string& target, int64_t cap) {
  int fd = -1;
  int64_t written = 0;
  std::optional<std::string> why;
  outbound::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(300);
  // Runs when the response head arrives. A non-2xx status or a declared length over cap stops the
  // transfer before the file is opened.
  req.onHead = [&](int status, int64_t declared) {
    if (status < 200 || status > 299) {
      why = "OSS 返回 " + std::to_string(status);
      return false;
    }
    if (declared > cap) {
      why = tooBig(cap);
      return false;
    }
    // The target is opened only once the head is accepted, owner-only, and an older file there is
    // truncated.
    fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      why = errs::FromErrno("open " + target, errno).Text();
      return false;
    }
    return true;
  };
  req.onBody = [&](std::string_view piece) {
    if (fd < 0) return false;
    // Room extends one byte past cap so that oversize is detected. With cap 10 and 8 bytes
    // written, a 5-byte piece is cut to 3, written becomes 11, and the download stops as too big.
    size_t room = static_cast<size_t>(cap + 1 - written);
    if (piece.size() > room) piece = piece.substr(0, room);
    if (!fsutil::WriteAll(fd, piece)) {
      why = errs::FromErrno("write " + target, errno).Text();
      return false;
    }
    written += static_cast<int64_t>(piece.size());
    if (written > cap) {
      why = tooBig(cap);
      return false;
    }
    return true;
  };
  outbound::Response resp = outbound::Do(req);
  bool opened = fd >= 0;
  // A close error counts only when nothing else went wrong.
  if (opened && close(fd) != 0 && !why && resp.ok())
    why = errs::FromErrno("close " + target, errno).Text();
  if (!why && !resp.ok()) why = resp.error;
  // A successful response whose head never opened the file leaves nothing written, so its status
  // becomes the reason.
  if (!why && !opened) why = "OSS 返回 " + std::to_string(resp.status);
  if (why) {
    // Any failure removes the partly written file.
    if (opened) (void)unlink(target.c_str());
    return errs::Plain(*why);
  }
  return errs::Ok();
}

errs::Result<void> downloadInBackground(const std::string& folder, int64_t cap, Logger* logger,
                                        Entry e) {
  // Downloads for the same id run one at a time; the index lock is taken separately inside upsert.
  std::lock_guard<std::mutex> l(downloadLock(e.imageId));
  auto warn = [&](const std::string& what) {
    if (logger) logger->Warn("image[" + e.imageId + "] " + what);
  };
  if (auto r = fsutil::EnsureDir(paths::Join(folder, "files"), 0700); !r.ok()) {
    warn("后台下载异常：" + r.error().Text());
    return std::move(r).error();
  }
  // The path is stored relative to the folder, e.g. "files/abc.png", and later resolved by
  // ResolveFile.
  const std::string relative = "files/" + e.imageId + "." + extFromMime(e.metadata.mime_type);
  if (cap <= 0) cap = kDefaultMaxBytes;
  auto got = downloadImage(e.metadata.oss_image_url, paths::Join(folder, relative), cap);
  if (!got.ok()) {
    // The failure is recorded in the index and the function still succeeds; an error from that
    // recording is dropped.
    e.status = "sync_failed";
    e.lastError = got.error().Text();
    e.localFile.reset();
    (void)upsert(folder, e, logger);
    warn("下载失败：" + got.error().Text());
    return errs::Ok();
  }
  e.localFile = relative;
  e.status = "synced";
  e.lastError.reset();
  // syncedAt is the moment the download finished, in utcNanos form.
  e.syncedAt = utcNanos(std::chrono::system_clock::now());
  if (auto r = upsert(folder, e, logger); !r.ok()) {
    warn("后台下载异常：" + r.error().Text());
    return std::move(r).error();
  }
  if (logger) logger->Info("image[" + e.imageId + "] 下载完成");
  return errs::Ok();
}

errs::Result<IngestResult> Ingest(const std::string& folder, const std::string& label,
                                  int64_t cap, std::shared_ptr<Logger> logger,
                                  const SyncPayload& p, const TaskRunner& run) {
  // The id is trimmed before it is checked and used, while the URL and time are trimmed only for
  // the check and stored as sent.
  const std::string id = text::TrimSpaceCopy(p.imageId);
  if (id.empty() || text::TrimSpace(p.image.oss_image_url).empty() ||
      text::TrimSpace(p.image.created_at).empty())
    return errs::Plain("imageId / image.oss_image_url / image.created_at 必填");
  // The id becomes a file name under files/, so separators and dot names are refused.
  if (!fsutil::IsSafeName(id)) return errs::Plain("imageId 含非法字符（不允许路径分隔符等）");
  // Deduplication needs the same id, the same URL and a finished sync; an entry still syncing or
  // failed is fetched again.
  for (const auto& e : ReadIndex(folder)) {
    if (e.imageId == id && e.metadata.oss_image_url == p.image.oss_image_url &&
        e.status == "synced") {
      IngestResult r;
      r.imageId = id;
      r.status = "synced";
      r.deduped = true;
      return r;
    }
  }
  Entry e;
  e.imageId = id;
  e.clientLabel = label.empty() ? "default" : label;
  e.metadata = p.image;
  e.status = "syncing";
  // The syncing record is written before the task starts, so the task's later upsert replaces it.
  TN_TRY(upsert(folder, e, logger.get()));
  // The task gets copies of its inputs, and the shared_ptr keeps the logger alive while the task
  // runs after Ingest returns.
  run([folder, cap, logger, e]() { (void)downloadInBackground(folder, cap, logger.get(), e); });
  IngestResult r;
  r.imageId = id;
  r.status = "syncing";
  return r;
}

}  // namespace tn::image
