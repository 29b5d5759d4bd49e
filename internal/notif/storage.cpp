#include "internal/notif/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
// The direct digest calls, not the one-shot SHA256(): in OpenSSL 3 that one
// goes through the provider machinery, which pulls most of libcrypto into the
// static binary and slows every command's start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/fsutil/fsutil.hpp"
#include "internal/notif/jsonl.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"

namespace tn::notif {

namespace {

// Retention periods beyond this reach before any representable date.
constexpr int64_t kMaxRetentionDays = 100000000;

std::string labelOrLegacy(const std::string& label) { return label.empty() ? "legacy" : label; }

// A record from the "default" client also matches one stored without a label.
std::vector<std::string> contentKeyLabels(const std::string& label) {
  if (label == "default") return {"default", "legacy"};
  return {label};
}

bool usesLegacyIDKey(const std::string& label) { return label == "legacy" || label == "default"; }

std::string errnoText(const std::string& what, int e) { return errs::FromErrno(what, e).Text(); }


// Opens a file for appending; a file it creates gets exactly mode 0600.
int openAppend(const std::string& path, int access) {
  int fd = open(path.c_str(), access | O_APPEND | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = open(path.c_str(), access | O_APPEND | O_CLOEXEC | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    (void)fchmod(fd, 0600);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return open(path.c_str(), access | O_APPEND | O_CLOEXEC);
}

std::string stampNow(int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Just past the last line feed of a file of the given size: a last line
// without its line feed is one a crash cut short. The size itself when the
// file ends with a whole line or cannot be read.
off_t wholeLinesEnd(int fd, off_t size) {
  char last = 0;
  if (size == 0 || pread(fd, &last, 1, size - 1) != 1 || last == '\n') return size;
  char buf[4096];
  for (off_t end = size; end > 0;) {
    off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    if (pread(fd, buf, static_cast<size_t>(end - start), start) != end - start) return size;
    for (off_t i = end - start; i > 0; --i)
      if (buf[i - 1] == '\n') return start + i;
    end = start;
  }
  return 0;
}

bool olderThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::string idKey(const std::string& label, const std::string& id) {
  if (usesLegacyIDKey(label)) return id;
  return label + "\x1f" + id;
}

std::string contentKey(const StoredNotification& r, const std::string& label) {
  std::string text;
  text.reserve(label.size() + r.appName.size() + r.title.size() + r.content.size() +
               r.timestamp.size() + 4);
  text += label;
  text += '\x1f';
  text += r.appName;
  text += '\x1f';
  text += r.title;
  text += '\x1f';
  text += r.content;
  text += '\x1f';
  text += r.timestamp;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, text.data(), text.size());
  SHA256_Final(md, &ctx);
  return fsutil::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string escapeLogText(std::string_view s) {
  // The control characters are the log's own escaping; only the line and
  // paragraph separators are added here.
  std::string out = text::EscapeControls(s);
  for (size_t at = out.find("\xE2\x80"); at != std::string::npos; at = out.find("\xE2\x80", at)) {
    if (at + 2 < out.size() && (out[at + 2] == '\xA8' || out[at + 2] == '\xA9')) {
      out.replace(at, 3, out[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      at += 6;
    } else {
      at += 2;
    }
  }
  return out;
}

value::Value IngestResult::Counts() const {
  value::Value v = value::Value::Map();
  v.Set("received", Received);
  v.Set("ingested", Ingested);
  v.Set("dedupedById", DedupedByID);
  v.Set("dedupedByContent", DedupedByContent);
  v.Set("invalid", Invalid);
  v.Set("failed", Failed);
  return v;
}

Storage::Storage(std::string dir, std::optional<int64_t> retention_days,
                 std::vector<std::string> ignored_apps, Logger* logger)
    : dir_(std::move(dir)),
      idIndexDir_(paths::Join(dir_, ".ids")),
      contentKeyDir_(paths::Join(dir_, ".keys")),
      logger_(logger),
      now_(nowUnix) {
  cfg_.RetentionDays = retention_days;
  cfg_.IgnoredApps = std::move(ignored_apps);
}

std::unique_ptr<Storage> NewStorage(std::string dir, std::optional<int64_t> retention_days,
                                    std::vector<std::string> ignored_apps, Logger* logger) {
  return std::make_unique<Storage>(std::move(dir), retention_days, std::move(ignored_apps),
                                   logger);
}

errs::Result<void> Storage::Init() {
  TN_TRY(fsutil::EnsureDir(dir_, 0700));
  TN_TRY(fsutil::EnsureDir(idIndexDir_, 0700));
  std::error_code ec;
  std::filesystem::remove_all(contentKeyDir_, ec);
  TN_TRY(fsutil::EnsureDir(contentKeyDir_, 0700));
  return errs::Ok();
}

void Storage::warn(const std::string& line) {
  if (logger_) logger_->Warn(line);
}

std::string Storage::today() const { return localDateOf(now_()); }

IngestResult Storage::Ingest(const std::vector<RawNotification>& items,
                             const std::string& client_label) {
  const std::string label = client_label.empty() ? "default" : client_label;
  std::lock_guard<std::mutex> lock(mu_);
  IngestResult res;
  res.Received = static_cast<int64_t>(items.size());

  std::vector<Staged> staged;
  std::unordered_map<std::string, size_t> staged_at;
  struct Placed {
    size_t day;
    size_t entry;
  };
  std::vector<Placed> placed;
  // Every day this batch looked at stays cached, also when all its items
  // were repeats: a client resending a batch must not force a reload.
  std::vector<std::string> touched;

  for (const auto& item : items) {
    Instant t;
    if (!ParseTime(item.timestamp, &t)) {
      warn("忽略非法 timestamp 的通知: " + escapeLogText(text::Clip(item.id)));
      ++res.Invalid;
      continue;
    }
    const std::string date = localDateOf(t.sec);
    KeySet& keys = loadDay(date);
    if (std::find(touched.begin(), touched.end(), date) == touched.end()) touched.push_back(date);
    StoredNotification rec = buildStored(item, label);
    if (rec.appDisplayName.empty()) rec.appDisplayName = rec.appName;

    const std::string id_label = labelOrLegacy(rec.clientLabel);
    const std::string id(text::TrimSpace(item.id));
    std::string id_key;
    uint64_t id_fp = 0;
    if (!id.empty()) {
      id_key = idKey(id_label, id);
      id_fp = FingerprintOf(KeyKind::ID, id_key);
      if (keys.contains(id_fp)) {
        ++res.DedupedByID;
        continue;
      }
    }
    // The key under the record's own label is the one stored.
    const std::string own_label = labelOrLegacy(rec.clientLabel);
    std::string ck;
    uint64_t ck_fp = 0;
    bool dup = false;
    for (const auto& l : contentKeyLabels(rec.clientLabel)) {
      std::string k = contentKey(rec, l);
      uint64_t f = FingerprintOf(KeyKind::Content, k);
      if (ck.empty() && l == own_label) {
        ck = std::move(k);
        ck_fp = f;
      }
      if (keys.contains(f)) {
        dup = true;
        break;
      }
    }
    if (dup) {
      ++res.DedupedByContent;
      continue;
    }

    auto [it, fresh] = staged_at.try_emplace(date, staged.size());
    if (fresh) staged.push_back(Staged{date, {}, {}, {}});
    Staged& day = staged[it->second];
    if (!id_key.empty()) {
      keys.insert(id_fp);
      day.idKeys.push_back(id_key);
    }
    if (ck.empty()) {
      ck = contentKey(rec, own_label);
      ck_fp = FingerprintOf(KeyKind::Content, ck);
    }
    keys.insert(ck_fp);
    day.contentKeys.push_back(std::move(ck));
    day.entries.push_back(std::move(rec));
    placed.push_back(Placed{it->second, day.entries.size() - 1});
  }

  std::vector<bool> failed(staged.size(), false);
  for (size_t i = 0; i < staged.size(); ++i) {
    auto r = flushDay(staged[i]);
    if (!r.ok()) {
      failed[i] = true;
      warn("当天通知落盘失败，本批不计入库存: " + staged[i].date + ", " + r.error().Text());
    }
  }
  for (const auto& p : placed) {
    if (failed[p.day]) {
      ++res.Failed;
    } else {
      ++res.Ingested;
      res.Inserted.push_back(staged[p.day].entries[p.entry]);
    }
  }
  prune();
  evictColdDays(touched);
  return res;
}

// ---------------------------------------------------------------- reading days

KeySet& Storage::loadDay(const std::string& date) {
  auto it = dayCache_.find(date);
  if (it != dayCache_.end()) return it->second;
  // The records first: an unreadable legacy day is quarantined, with its
  // index files, before the id index is read.
  KeySet keys;
  addContentKeySet(date, loadDayFromDisk(date), keys);
  addIDSet(date, keys);
  return dayCache_.emplace(date, std::move(keys)).first->second;
}

std::vector<StoredNotification> Storage::loadDayFromDisk(const std::string& date) {
  std::string path = dayFilePath(dir_, date);
  std::string buf;
  int e = readFileInto(path, buf);
  if (e == 0) {
    DecodedLines d = decodeJSONLines(buf);
    if (d.bad > 0)
      warn("当天通知文件有 " + std::to_string(d.bad) + " 个坏行已跳过: " + date);
    return std::move(d.records);
  }
  if (e != ENOENT) {
    warn("读取当天通知文件失败，按空处理: " + date + ", " + errnoText("open " + path, e));
    return {};
  }
  std::string legacy = legacyDayFilePath(dir_, date);
  auto records = readStoredFile(legacy);
  if (!records.ok()) {
    quarantineDay(date, legacy, records.error().Text());
    return {};
  }
  return std::move(*records);
}

errs::Result<std::vector<StoredNotification>> Storage::readStoredFile(const std::string& path) {
  std::string buf;
  int e = readFileInto(path, buf);
  if (e == ENOENT) return std::vector<StoredNotification>{};
  if (e != 0) return errs::Plain(errnoText("open " + path, e));
  if (trimPiece(buf).empty()) return std::vector<StoredNotification>{};
  std::vector<StoredNotification> out;
  std::string why;
  if (!decodeLegacyArray(buf, &out, &why)) return errs::Plain(why);
  return out;
}

void Storage::quarantineDay(const std::string& date, const std::string& path,
                            const std::string& cause) {
  std::string target = path + ".corrupt-" + stampNow(now_());
  if (rename(path.c_str(), target.c_str()) != 0) {
    warn("当天通知文件损坏且隔离失败: " + date + ", " +
         errnoText("rename " + path + " " + target, errno));
  } else {
    warn("当天通知文件损坏，已隔离为 " + fsutil::Basename(target) + "（" + cause + "）");
  }
  (void)unlink(paths::Join(idIndexDir_, date + ".ids").c_str());
  (void)unlink(paths::Join(contentKeyDir_, date + ".keys").c_str());
  dayCache_.erase(date);
}

// The id keys come only from the index file, never from the day's records.
void Storage::addIDSet(const std::string& date, KeySet& keys) {
  std::string buf;
  if (readFileInto(paths::Join(idIndexDir_, date + ".ids"), buf) == 0) {
    // A cut last line holds the start of an id, which could pass for another
    // client id and drop that notification as a repeat.
    if (!buf.empty() && buf.back() != '\n') {
      size_t nl = buf.rfind('\n');
      buf.resize(nl == std::string::npos ? 0 : nl + 1);
    }
    forEachPiece(buf, [&](std::string_view line) { keys.insert(KeyKind::ID, line); });
  }
}

void Storage::addContentKeySet(const std::string& date,
                               const std::vector<StoredNotification>& records, KeySet& keys) {
  std::string lines;
  for (const auto& r : records) {
    std::string key = contentKey(r, labelOrLegacy(r.clientLabel));
    if (keys.insert(KeyKind::Content, key)) {
      lines += key;
      lines += '\n';
    }
  }
  std::string path = paths::Join(contentKeyDir_, date + ".keys");
  if (lines.empty()) {
    (void)unlink(path.c_str());
  } else {
    (void)fsutil::WriteAtomic(path, lines, 0600);
  }
}

// ---------------------------------------------------------------- writing days

errs::Result<void> Storage::flushDay(Staged& staged) {
  if (staged.entries.empty()) return errs::Ok();
  auto r = writeDayLines(staged.date, staged.entries);
  if (!r.ok()) {
    invalidateDay(staged.date);
    return r;
  }
  appendLines(paths::Join(idIndexDir_, staged.date + ".ids"), staged.idKeys);
  appendLines(paths::Join(contentKeyDir_, staged.date + ".keys"), staged.contentKeys);
  return errs::Ok();
}

errs::Result<void> Storage::writeDayLines(const std::string& date,
                                          const std::vector<StoredNotification>& fresh) {
  std::string bytes = encodeJSONLines(fresh);
  std::string path = dayFilePath(dir_, date);
  std::string legacy = legacyDayFilePath(dir_, date);
  struct stat st;
  bool has_lines = lstat(path.c_str(), &st) == 0;
  if (!has_lines && lstat(legacy.c_str(), &st) == 0) {
    // Converting keeps every old record at its position: old lines come first.
    // The legacy file read when the day was loaded is read again; when it
    // has become unreadable since, the batch fails rather than dropping it.
    TN_TRY_ASSIGN(auto existing, readStoredFile(legacy));
    TN_TRY(fsutil::WriteAtomic(path, encodeJSONLines(existing) + bytes, 0600));
  } else {
    TN_TRY(appendDayLines(path, bytes));
  }
  if (lstat(legacy.c_str(), &st) == 0) (void)unlink(legacy.c_str());
  return errs::Ok();
}

errs::Result<void> Storage::appendDayLines(const std::string& path, const std::string& bytes) {
  int fd = openAppend(path, O_RDWR);
  if (fd < 0) return errs::FromErrno("open " + path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return errs::FromErrno("stat " + path, e);
  }
  std::string out;
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n = pread(fd, &last, 1, st.st_size - 1);
    if (n != 1) {
      int e = n < 0 ? errno : EIO;
      close(fd);
      return errs::FromErrno("read " + path, e);
    }
    // A line cut short by a crash stays one bad line instead of swallowing
    // the first new record.
    if (last != '\n') out += '\n';
  }
  out += bytes;
  if (!fsutil::WriteAll(fd, out)) {
    int e = errno;
    close(fd);
    return errs::FromErrno("write " + path, e);
  }
  if (close(fd) != 0) return errs::FromErrno("close " + path, errno);
  return errs::Ok();
}

// Index lines only help de-duplication: failures are ignored.
void Storage::appendLines(const std::string& path, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  int fd = openAppend(path, O_RDWR);
  if (fd < 0) return;
  // A line a crash cut short goes first, so it cannot join the next key into
  // one that was never sent.
  struct stat st;
  if (fstat(fd, &st) == 0) {
    off_t keep = wholeLinesEnd(fd, st.st_size);
    if (keep < st.st_size && ftruncate(fd, keep) != 0) {
      close(fd);
      return;
    }
  }
  (void)fsutil::WriteAll(fd, out);
  close(fd);
}

void Storage::invalidateDay(const std::string& date) { dayCache_.erase(date); }

// ---------------------------------------------------------------- retention

void Storage::prune() {
  if (!cfg_.RetentionDays || *cfg_.RetentionDays < 0 || *cfg_.RetentionDays > kMaxRetentionDays)
    return;
  std::string cutoff = localDateOf(now_() - *cfg_.RetentionDays * 86400);
  if (cutoff.empty()) return;
  pruneByDate(dir_, cutoff, {".jsonl", ".json", ".md"}, true, dayMark_,
              [&](const std::string& stem) { invalidateDay(stem); });
  pruneByDate(idIndexDir_, cutoff, {".ids"}, false, idMark_,
              [&](const std::string& stem) { invalidateDay(stem); });
  pruneByDate(contentKeyDir_, cutoff, {".keys"}, false, keyMark_,
              [&](const std::string& stem) { invalidateDay(stem); });
}

void Storage::pruneByDate(const std::string& folder, const std::string& cutoff,
                          const std::vector<std::string>& suffixes, bool folders,
                          PruneMark& mark,
                          const std::function<void(const std::string&)>& removed) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    mark.valid = false;
    return;
  }
  // A folder whose entries have not changed since it was last cleared for the
  // same cutoff holds nothing to remove, so a batch costs the same whatever
  // the number of days kept.
  if (mark.valid && mark.cutoff == cutoff && st.st_mtim.tv_sec == mark.mtime.tv_sec &&
      st.st_mtim.tv_nsec == mark.mtime.tv_nsec)
    return;
  struct timespec started {};
  clock_gettime(CLOCK_REALTIME, &started);
  DIR* d = opendir(folder.c_str());
  if (!d) {
    mark.valid = false;
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat est;
      is_dir = lstat(paths::Join(folder, name).c_str(), &est) == 0 && S_ISDIR(est.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
  }
  closedir(d);
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      if (folders && name.size() == 10 && name < cutoff && matchesDateKeyPattern(name)) {
        std::error_code ec;
        std::filesystem::remove_all(paths::Join(folder, name), ec);
      }
      continue;
    }
    for (const auto& suffix : suffixes) {
      if (!text::HasSuffix(name, suffix)) continue;
      std::string stem = name.substr(0, name.size() - suffix.size());
      if (stem.size() == 10 && stem < cutoff) {
        (void)unlink(paths::Join(folder, name).c_str());
        removed(stem);
      }
      break;
    }
  }
  // The folder's time only proves that nothing changed when it lies clearly
  // before this listing: file systems stamp changes with a coarse clock.
  mark.valid = false;
  if (stat(folder.c_str(), &st) == 0) {
    struct timespec margin = started;
    margin.tv_sec -= 2;
    if (olderThan(st.st_mtim, margin)) {
      mark.valid = true;
      mark.cutoff = cutoff;
      mark.mtime = st.st_mtim;
    }
  }
}

void Storage::evictColdDays(const std::vector<std::string>& touched) {
  const std::string now = today();
  auto keep = [&](const std::string& date) {
    return date == now || std::find(touched.begin(), touched.end(), date) != touched.end();
  };
  for (auto it = dayCache_.begin(); it != dayCache_.end();)
    it = keep(it->first) ? std::next(it) : dayCache_.erase(it);
}

}  // namespace tn::notif
