/*
 * Runs notification summary jobs kept on disk under dir/.summaries/jobs/<id>. meta.json holds the
 * job and its chunk list, chunks/NNNN.json each chunk's notifications, summaries/NNNN.md each
 * chunk's summary, and result.md the combined document. Create queries notifications, splits them
 * into chunks and writes every file. Next hands out one chunk at a time and Commit stores a
 * summary written by the caller, while Run writes extractive summaries itself; Result combines
 * them once every chunk is done. Each operation reads meta.json afresh, changes the Meta in memory
 * and saves it back, so no state is held between calls.
 */
#include "internal/summaryjob/summaryjob.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/text/text.hpp"

namespace tn::summaryjob {

using value::Value;

namespace {

// Chunk statuses are pending, in_progress and done. The job uses pending and in_progress too, plus
// ready once every chunk is done, complete once result.md is written, and cancelled.
constexpr const char* kPending = "pending";
constexpr const char* kInProgress = "in_progress";
constexpr const char* kDone = "done";
constexpr const char* kReady = "ready";
constexpr const char* kComplete = "complete";
constexpr const char* kCancelled = "cancelled";

// Paths of the job layout; chunk and summary file names derive from the chunk id, which is why ids
// are checked before use.
std::string jobsRootDir(const std::string& dir) { return paths::Join(dir, ".summaries/jobs"); }
std::string jobDir(const std::string& dir, const std::string& id) {
  return paths::Join(jobsRootDir(dir), id);
}
std::string metaPath(const std::string& job_dir) { return paths::Join(job_dir, "meta.json"); }
std::string chunkPath(const std::string& job_dir, const std::string& chunk_id) {
  return paths::Join(job_dir, "chunks/" + chunk_id + ".json");
}
// Kept relative to the job folder; buildResultMarkdown accepts a chunk's summary only when it has
// exactly this form.
std::string summaryRel(const std::string& chunk_id) { return "summaries/" + chunk_id + ".md"; }

std::string nowIso() { return stamp::NowUTCMillis(); }

// UTC time to the second, a hyphen, then four random bytes in hex, so ids begin with the creation
// time and pass validJobID. makeJobDir retries on a clash.
std::string createJobID() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[20];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return std::string(buf) + "-" + fsutil::HexEncode(fsutil::RandomBytes(4));
}

// Command lines placed in operation outputs to tell the caller what to run next.
std::string nextCommand(const std::string& id) {
  return "tandrel notification summary-job next " + id;
}
std::string runCommand(const std::string& id) {
  return "tandrel notification summary-job run " + id;
}
std::string resultCommand(const std::string& id) {
  return "tandrel notification summary-job result " + id;
}
std::string commitCommand(const std::string& id, const std::string& chunk_id) {
  return "tandrel notification summary-job commit " + id + " --chunk-id " + chunk_id +
         " --summary-file <path>";
}

// An empty string is written as null in public output.
Value nilStr(const std::string& s) { return s.empty() ? Value() : Value(s); }

Value optStr(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// ---- decoding meta.json; a member of the wrong type makes the file damaged ----

bool getStr(const Value& obj, const char* key, std::string* out) {
  // An absent or null member leaves *out as it was, so the Meta default stands; only a member of
  // the wrong type fails.
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsString()) return false;
  *out = v->AsString();
  return true;
}

bool getInt(const Value& obj, const char* key, int64_t* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsNumber()) return false;
  double d = v->AsDouble();
  // Round-trips the number through int64_t to reject fractions: 2.5 becomes 2, which differs, so
  // the member counts as damaged.
  if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
  *out = v->AsInt();
  return true;
}

bool getBool(const Value& obj, const char* key, bool* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) return true;
  if (!v->IsBool()) return false;
  *out = v->AsBool();
  return true;
}

// Unlike getStr, absence resets the optional, so a null range end stays unset.
bool getOptStr(const Value& obj, const char* key, std::optional<std::string>* out) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull()) {
    out->reset();
    return true;
  }
  if (!v->IsString()) return false;
  *out = v->AsString();
  return true;
}

// An absent or null range leaves both ends unset; any other non-object fails.
bool decodeRange(const Value* v, RangeInfo* r) {
  if (!v || v->IsNull()) return true;
  if (!v->IsObject()) return false;
  return getOptStr(*v, "newest", &r->newest) && getOptStr(*v, "oldest", &r->oldest);
}

// Chunk ids name files inside the job folder: only the decimal form is valid.
bool validChunkID(const std::string& id) {
  // A non-empty run of at most 20 ASCII digits, which is what pad4 produces. An id such as 1a, or
  // one holding a slash, is rejected.
  if (id.empty() || id.size() > 20) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Fills m member by member and stops at the first member of the wrong type; missing members keep
// what m held. Chunks are appended as read, so m must start with none.
bool decodeMeta(const Value& v, Meta* m) {
  if (!v.IsObject()) return false;
  if (!getInt(v, "schemaVersion", &m->schemaVersion) || !getStr(v, "id", &m->id) ||
      !getStr(v, "status", &m->status) || !getStr(v, "createdAt", &m->createdAt) ||
      !getStr(v, "updatedAt", &m->updatedAt) || !getInt(v, "chunkSize", &m->chunkSize) ||
      !getInt(v, "maxContent", &m->maxContent) || !getInt(v, "total", &m->total) ||
      !getStr(v, "resultFile", &m->resultFile) || !decodeRange(v.Find("range"), &m->range))
    return false;
  if (const Value* q = v.Find("query"); q && !q->IsNull()) {
    if (!q->IsObject()) return false;
    QueryMeta& qm = m->query;
    if (!getStr(*q, "from", &qm.from) || !getStr(*q, "to", &qm.to) || !getStr(*q, "app", &qm.app) ||
        !getStr(*q, "sender", &qm.sender) ||
        !getStr(*q, "conversationType", &qm.conversationType) ||
        !getStr(*q, "keyword", &qm.keyword) || !getInt(*q, "limit", &qm.limit))
      return false;
  }
  if (const Value* s = v.Find("scan"); s && !s->IsNull()) {
    if (!s->IsObject()) return false;
    ScanInfo& si = m->scan;
    if (!getInt(*s, "daysScanned", &si.daysScanned) ||
        !getInt(*s, "itemsScanned", &si.itemsScanned) || !getInt(*s, "matched", &si.matched) ||
        !getBool(*s, "stoppedAfterLimit", &si.stoppedAfterLimit) ||
        !getInt(*s, "elapsedMs", &si.elapsedMs))
      return false;
  }
  if (const Value* cs = v.Find("chunks"); cs && !cs->IsNull()) {
    if (!cs->IsArray()) return false;
    for (const auto& c : cs->items()) {
      if (!c.IsObject()) return false;
      Chunk ch;
      if (!getStr(c, "id", &ch.id) || !getInt(c, "index", &ch.index) ||
          !getInt(c, "start", &ch.start) || !getInt(c, "end", &ch.end) ||
          !getInt(c, "count", &ch.count) || !getStr(c, "status", &ch.status) ||
          !decodeRange(c.Find("range"), &ch.range) || !getStr(c, "claimedAt", &ch.claimedAt) ||
          !getStr(c, "completedAt", &ch.completedAt) || !getStr(c, "summaryFile", &ch.summaryFile))
        return false;
      // Checked here because the id later becomes part of file paths.
      if (!validChunkID(ch.id)) return false;
      m->chunks.push_back(std::move(ch));
    }
  }
  return true;
}

errs::Error damaged(const std::string& id) {
  return errs::Newf("TANDREL_INVALID_ARGUMENT", "summary job 元数据损坏: %s", id);
}

errs::Result<void> assertJobID(const std::string& id) {
  if (!validJobID(id)) return errs::New("TANDREL_INVALID_ARGUMENT", "summary job id 不合法");
  return errs::Ok();
}

// Not found is reported only when ReadJSON found no file and saw no error. Any error it reports
// counts as damaged, as does a decoded meta without schema version 1 and an id.
errs::Result<Meta> readMeta(const std::string& dir, const std::string& id) {
  // The id is checked before any path is built from it: it cannot contain '/' and must start with
  // a letter or digit.
  TN_TRY(assertJobID(id));
  Meta m;
  bool fits = true;
  auto r = fsutil::ReadJSON(metaPath(jobDir(dir, id)), [&](const Value& v) {
    fits = decodeMeta(v, &m);
    return fits;
  });
  if (!r.found && !r.error) return errs::Newf("TANDREL_NOT_FOUND", "summary job 不存在: %s", id);
  if (r.error) return damaged(id);
  if (m.schemaVersion != 1 || m.id.empty()) return damaged(id);
  return m;
}

// Every save stamps updatedAt, so even Status and Result change the file when they save.
errs::Result<void> saveMeta(const std::string& dir, Meta& m) {
  m.updatedAt = nowIso();
  return fsutil::WriteJSON(metaPath(jobDir(dir, m.id)), m.ToValue(), 0644);
}

errs::Result<std::vector<CompactNotification>> readChunkNotifications(const std::string& job_dir,
                                                                      const std::string& chunk_id) {
  // A missing, unparsable or non-object chunk file is damaged. A file without a notifications
  // array gives an empty list.
  auto data = fsutil::ReadFile(chunkPath(job_dir, chunk_id));
  Value v;
  if (!data.ok() || !value::Parse(*data, &v) || !v.IsObject())
    return errs::Newf("TANDREL_INVALID_ARGUMENT", "summary job 分片损坏: %s", chunk_id);
  std::vector<CompactNotification> out;
  if (const Value* ns = v.Find("notifications"); ns && ns->IsArray())
    for (const auto& n : ns->items()) out.push_back(CompactNotification::FromValue(n));
  return out;
}

// Derives the job status from its chunks unless the job is cancelled or complete, which stay as
// set. All done gives ready, including a job with no chunks. Otherwise any in_progress chunk gives
// in_progress, and anything else gives pending, so done plus pending chunks read as pending.
void refreshStatus(Meta& m) {
  if (m.status == kCancelled || m.status == kComplete) return;
  bool all_done = true, any_in_progress = false;
  for (const auto& c : m.chunks) {
    if (c.status != kDone) all_done = false;
    if (c.status == kInProgress) any_in_progress = true;
  }
  m.status = all_done ? kReady : (any_in_progress ? kInProgress : kPending);
}

// Counts done chunks and the notifications in them; remaining is every chunk not done, whether
// pending or in progress.
Value progressFor(const Meta& m) {
  int64_t done = 0, done_n = 0;
  for (const auto& c : m.chunks) {
    if (c.status == kDone) {
      ++done;
      done_n += c.count;
    }
  }
  int64_t total = static_cast<int64_t>(m.chunks.size());
  Value p = Value::Map();
  p.Set("totalChunks", total);
  p.Set("doneChunks", done);
  p.Set("totalNotifications", m.total);
  p.Set("doneNotifications", done_n);
  p.Set("remainingChunks", total - done);
  return p;
}

// The public view of a job leaves out chunk start, end and timestamps and maxContent. An unset
// resultFile or summaryFile shows as null.
Value toPublicStatus(const Meta& m) {
  Value s = Value::Map();
  s.Set("ok", true);
  s.Set("id", m.id);
  s.Set("status", m.status);
  s.Set("createdAt", m.createdAt);
  s.Set("updatedAt", m.updatedAt);
  s.Set("query", m.query.ToValue());
  s.Set("total", m.total);
  s.Set("chunkSize", m.chunkSize);
  s.Set("range", m.range.ToValue());
  s.Set("scan", m.scan.ToValue());
  s.Set("progress", progressFor(m));
  s.Set("resultFile", nilStr(m.resultFile));
  Value chunks = Value::List();
  for (const auto& c : m.chunks) {
    Value o = Value::Map();
    o.Set("id", c.id);
    o.Set("index", c.index);
    o.Set("count", c.count);
    o.Set("status", c.status);
    o.Set("range", c.range.ToValue());
    o.Set("summaryFile", nilStr(c.summaryFile));
    chunks.Push(std::move(o));
  }
  s.Set("chunks", std::move(chunks));
  return s;
}

// Writes the summary file first and only then marks the chunk done in m. The change reaches
// meta.json only when the caller saves, and pos must index an existing chunk.
errs::Result<void> writeChunkSummary(const std::string& dir, Meta& m, size_t pos,
                                     const std::string& text) {
  Chunk& c = m.chunks[pos];
  std::string rel = summaryRel(c.id);
  TN_TRY(fsutil::WriteAtomic(paths::Join(jobDir(dir, m.id), rel), text, 0644));
  c.status = kDone;
  c.completedAt = nowIso();
  c.summaryFile = rel;
  return errs::Ok();
}

// Returns an empty string while some chunk is not done. Otherwise it rebuilds result.md from the
// current summaries, even for a job already complete, and marks the job complete; the caller saves
// m.
errs::Result<std::string> finalizeResultIfReady(const std::string& dir, Meta& m) {
  refreshStatus(m);
  if (m.status != kReady && m.status != kComplete) return std::string();
  TN_TRY_ASSIGN(std::string md, buildResultMarkdown(dir, m));
  TN_TRY(fsutil::WriteAtomic(paths::Join(jobDir(dir, m.id), "result.md"), md, 0644));
  m.status = kComplete;
  m.resultFile = "result.md";
  return md;
}

errs::Result<void> refuseCancelled(const Meta& m) {
  if (m.status == kCancelled)
    return errs::Newf("TANDREL_INVALID_ARGUMENT", "summary job 已取消: %s", m.id);
  return errs::Ok();
}

// Takes list to be newest first: the newest time is at from and the oldest at to - 1. An empty
// span leaves both ends unset.
RangeInfo rangeOf(const std::vector<notif::StoredNotification>& list, size_t from, size_t to) {
  RangeInfo r;
  if (from < to) {
    r.newest = list[from].timestamp;
    r.oldest = list[to - 1].timestamp;
  }
  return r;
}

// Makes the job folder exclusively, drawing a fresh id on the rare collision.
errs::Result<std::string> makeJobDir(const std::string& dir) {
  // Both folder levels are owner-only.
  TN_TRY(fsutil::EnsureDir(paths::Join(dir, ".summaries"), 0700));
  TN_TRY(fsutil::EnsureDir(jobsRootDir(dir), 0700));
  // Up to seventeen tries. Only EEXIST draws a new id; any other mkdir failure, or a clash on the
  // last try, returns as an errno error.
  for (int attempt = 0;; ++attempt) {
    std::string id = createJobID();
    std::string jd = jobDir(dir, id);
    // On success chmod sets the mode again, since mkdir's mode is reduced by the umask.
    if (mkdir(jd.c_str(), 0700) == 0) {
      (void)chmod(jd.c_str(), 0700);
      return id;
    }
    if (errno != EEXIST || attempt >= 16) return errs::FromErrno("mkdir " + jd, errno);
  }
}

}  // namespace

// ---------------------------------------------------------------- records

Value CompactNotification::ToValue() const {
  // Empty optional fields are left out; FromValue reads a missing field back as empty, so the pair
  // round-trips.
  Value r = Value::Record();
  r.Set("appName", appName);
  if (!appDisplayName.empty()) r.Set("appDisplayName", appDisplayName);
  r.Set("title", title);
  r.Set("content", content);
  r.Set("timestamp", timestamp);
  if (!senderName.empty()) r.Set("senderName", senderName);
  if (!conversationType.empty()) r.Set("conversationType", conversationType);
  if (!conversationName.empty()) r.Set("conversationName", conversationName);
  return r;
}

// A missing or non-string member becomes an empty string, so one malformed notification never
// fails the chunk read.
CompactNotification CompactNotification::FromValue(const Value& v) {
  CompactNotification n;
  auto s = [&](const char* k) {
    const Value* x = v.Find(k);
    return x && x->IsString() ? x->AsString() : std::string();
  };
  n.appName = s("appName");
  n.appDisplayName = s("appDisplayName");
  n.title = s("title");
  n.content = s("content");
  n.timestamp = s("timestamp");
  n.senderName = s("senderName");
  n.conversationType = s("conversationType");
  n.conversationName = s("conversationName");
  return n;
}

// Unset ends are written as null rather than omitted.
Value RangeInfo::ToValue() const {
  Value r = Value::Record();
  r.Set("newest", optStr(newest));
  r.Set("oldest", optStr(oldest));
  return r;
}

// Empty filters are omitted; limit is always written.
Value QueryMeta::ToValue() const {
  Value r = Value::Record();
  if (!from.empty()) r.Set("from", from);
  if (!to.empty()) r.Set("to", to);
  if (!app.empty()) r.Set("app", app);
  if (!sender.empty()) r.Set("sender", sender);
  if (!conversationType.empty()) r.Set("conversationType", conversationType);
  if (!keyword.empty()) r.Set("keyword", keyword);
  r.Set("limit", limit);
  return r;
}

Value ScanInfo::ToValue() const {
  Value r = Value::Record();
  r.Set("daysScanned", daysScanned);
  r.Set("itemsScanned", itemsScanned);
  r.Set("matched", matched);
  r.Set("stoppedAfterLimit", stoppedAfterLimit);
  r.Set("elapsedMs", elapsedMs);
  return r;
}

// Writes the same members decodeMeta reads, so a saved Meta decodes back. Empty chunk timestamps,
// summaryFile and resultFile are left out and read back as empty.
Value Meta::ToValue() const {
  Value r = Value::Record();
  r.Set("schemaVersion", schemaVersion);
  r.Set("id", id);
  r.Set("status", status);
  r.Set("createdAt", createdAt);
  r.Set("updatedAt", updatedAt);
  r.Set("query", query.ToValue());
  r.Set("chunkSize", chunkSize);
  r.Set("maxContent", maxContent);
  r.Set("total", total);
  r.Set("range", range.ToValue());
  r.Set("scan", scan.ToValue());
  Value cs = Value::TypedList();
  for (const auto& c : chunks) {
    Value o = Value::Record();
    o.Set("id", c.id);
    o.Set("index", c.index);
    o.Set("start", c.start);
    o.Set("end", c.end);
    o.Set("count", c.count);
    o.Set("status", c.status);
    o.Set("range", c.range.ToValue());
    if (!c.claimedAt.empty()) o.Set("claimedAt", c.claimedAt);
    if (!c.completedAt.empty()) o.Set("completedAt", c.completedAt);
    if (!c.summaryFile.empty()) o.Set("summaryFile", c.summaryFile);
    cs.Push(std::move(o));
  }
  r.Set("chunks", std::move(cs));
  if (!resultFile.empty()) r.Set("resultFile", resultFile);
  return r;
}

// ---------------------------------------------------------------- helpers

std::string pad4(int64_t n) {
  // Left-pads to four digits: 1 gives 0001, while 12345 stays 12345.
  std::string s = std::to_string(n);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return s;
}

// Caps s at max runes, counting the ellipsis: max 5 turns abcdefg into abcd…. A max of zero or
// less means no limit.
std::string truncate(const std::string& s, int64_t max) {
  if (max <= 0) return s;
  if (text::RuneCount(s) <= static_cast<size_t>(max)) return s;
  return std::string(text::TruncateRunes(s, static_cast<size_t>(max - 1))) + "…";
}

// Only title and content are cut to max_content; the other fields are copied whole.
CompactNotification compact(int64_t max_content, const notif::StoredNotification& n) {
  CompactNotification c;
  c.appName = n.appName;
  c.appDisplayName = n.appDisplayName;
  c.title = truncate(n.title, max_content);
  c.content = truncate(n.content, max_content);
  c.timestamp = n.timestamp;
  c.senderName = n.senderName;
  c.conversationType = n.conversationType;
  c.conversationName = n.conversationName;
  return c;
}

// Prefers the display name over the app name, each trimmed. If both are blank, the fixed text
// (unknown) is used.
std::string notificationApp(const CompactNotification& n) {
  for (const std::string* s : {&n.appDisplayName, &n.appName}) {
    std::string t = text::TrimSpaceCopy(*s);
    if (!t.empty()) return t;
  }
  return "(unknown)";
}

// Falls back from sender name to conversation name to title, taking the first that is not blank
// after trimming.
std::string notificationSender(const CompactNotification& n) {
  for (const std::string* s : {&n.senderName, &n.conversationName, &n.title}) {
    std::string t = text::TrimSpaceCopy(*s);
    if (!t.empty()) return t;
  }
  return "(unknown)";
}

// One to 101 characters. The first is an ASCII letter or digit, and the rest are letters, digits,
// '.', '_' or '-'. The id names the job folder, and '/' is never allowed.
bool validJobID(const std::string& id) {
  if (id.empty() || id.size() > 101) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (size_t i = 1; i < id.size(); ++i)
    if (!alnum(id[i]) && id[i] != '.' && id[i] != '_' && id[i] != '-') return false;
  return true;
}

// Any read failure is a not-found error naming the path; content is trimmed of surrounding space.
errs::Result<std::string> readFileTrim(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return errs::Newf("TANDREL_NOT_FOUND", "无法读取分片摘要: %s", path);
  return text::TrimSpaceCopy(*data);
}

// ---------------------------------------------------------------- operations

errs::Result<Value> Create(const std::string& dir, const CreateOptions& opts) {
  // Only the query is timed, with the steady clock, so elapsedMs ignores wall-clock changes and
  // the file writes that follow.
  auto started = std::chrono::steady_clock::now();
  notif::QueryStats found = notif::QueryWithStats(dir, opts.Query);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  const auto& list = found.records;

  // The folder is made after the query, and also when nothing matched.
  TN_TRY_ASSIGN(std::string id, makeJobDir(dir));
  std::string jd = jobDir(dir, id);
  TN_TRY(fsutil::EnsureDir(paths::Join(jd, "chunks"), 0700));
  TN_TRY(fsutil::EnsureDir(paths::Join(jd, "summaries"), 0700));

  Meta m;
  m.id = id;
  m.query = opts.QueryMetaRecord;
  m.chunkSize = opts.ChunkSize;
  m.maxContent = opts.MaxContent;
  m.total = static_cast<int64_t>(list.size());
  m.range = rangeOf(list, 0, list.size());
  m.scan.daysScanned = found.daysScanned;
  m.scan.itemsScanned = found.itemsScanned;
  m.scan.matched = found.matched;
  m.scan.stoppedAfterLimit = found.stoppedAfterLimit;
  m.scan.elapsedMs = elapsed;

  // Splits the list into consecutive chunks of ChunkSize with an inclusive end. For example, 120
  // records at size 50 give 0001 covering 0 to 49, 0002 covering 50 to 99, and 0003 covering 100
  // to 119 with count 20.
  size_t size = static_cast<size_t>(opts.ChunkSize);
  for (size_t start = 0, i = 0; start < list.size(); start += size, ++i) {
    size_t end = std::min(start + size, list.size());
    Chunk c;
    // The id is one-based and padded, while index stays zero-based.
    c.id = pad4(static_cast<int64_t>(i) + 1);
    c.index = static_cast<int64_t>(i);
    c.start = static_cast<int64_t>(start);
    c.end = static_cast<int64_t>(end) - 1;
    c.count = static_cast<int64_t>(end - start);
    c.status = kPending;
    c.range = rangeOf(list, start, end);
    Value file = Value::Record();
    file.Set("id", c.id);
    file.Set("index", c.index);
    file.Set("start", c.start);
    file.Set("end", c.end);
    Value ns = Value::TypedList();
    for (size_t k = start; k < end; ++k) ns.Push(compact(opts.MaxContent, list[k]).ToValue());
    file.Set("notifications", std::move(ns));
    // Chunk files are written before meta.json, so if one fails no meta.json is written for the
    // job.
    TN_TRY(fsutil::WriteJSON(chunkPath(jd, c.id), file, 0644));
    m.chunks.push_back(std::move(c));
  }
  // With no records there are no chunks, and the job is ready at once.
  m.status = m.chunks.empty() ? kReady : kPending;
  m.createdAt = m.updatedAt = nowIso();
  TN_TRY(fsutil::WriteJSON(metaPath(jd), m.ToValue(), 0644));

  Value out = toPublicStatus(m);
  out.Set("nextCommand", nextCommand(id));
  out.Set("resultCommand", resultCommand(id));
  return out;
}

// Saves the refreshed status, so a status read also rewrites meta.json.
errs::Result<Value> Status(const std::string& dir, const std::string& id) {
  TN_TRY_ASSIGN(Meta m, readMeta(dir, id));
  refreshStatus(m);
  TN_TRY(saveMeta(dir, m));
  return toPublicStatus(m);
}

// Hands out a chunk already in progress before claiming a new one, so a chunk claimed and never
// committed is offered again. Otherwise the first pending chunk is claimed.
errs::Result<Value> Next(const std::string& dir, const std::string& id) {
  TN_TRY_ASSIGN(Meta m, readMeta(dir, id));
  TN_TRY(refuseCancelled(m));
  std::optional<size_t> pos;
  for (size_t i = 0; i < m.chunks.size() && !pos; ++i)
    if (m.chunks[i].status == kInProgress) pos = i;
  if (!pos) {
    for (size_t i = 0; i < m.chunks.size() && !pos; ++i) {
      if (m.chunks[i].status == kPending) {
        pos = i;
        m.chunks[i].status = kInProgress;
        m.chunks[i].claimedAt = nowIso();
      }
    }
  }
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("id", m.id);
  // Every chunk is done: the reply carries the status and the result command instead of a chunk.
  if (!pos) {
    refreshStatus(m);
    TN_TRY(saveMeta(dir, m));
    out.Set("done", true);
    out.Set("status", m.status);
    out.Set("progress", progressFor(m));
    out.Set("resultCommand", resultCommand(m.id));
    return out;
  }
  const Chunk& c = m.chunks[*pos];
  // The chunk file is read before the claim is saved, so a damaged chunk file leaves meta.json as
  // it was.
  TN_TRY_ASSIGN(auto notifications, readChunkNotifications(jobDir(dir, m.id), c.id));
  refreshStatus(m);
  TN_TRY(saveMeta(dir, m));
  Value chunk = Value::Map();
  chunk.Set("id", c.id);
  chunk.Set("index", c.index);
  chunk.Set("start", c.start);
  chunk.Set("end", c.end);
  chunk.Set("count", c.count);
  chunk.Set("range", c.range.ToValue());
  Value ns = Value::TypedList();
  for (const auto& n : notifications) ns.Push(n.ToValue());
  out.Set("done", false);
  out.Set("status", m.status);
  out.Set("chunk", std::move(chunk));
  out.Set("progress", progressFor(m));
  out.Set("commitCommand", commitCommand(m.id, c.id));
  out.Set("notifications", std::move(ns));
  return out;
}

// Accepts a chunk in any status, including one already done, whose summary is then written again.
errs::Result<Value> Commit(const std::string& dir, const std::string& id,
                           const std::string& chunk_id, const std::string& text_in) {
  TN_TRY_ASSIGN(Meta m, readMeta(dir, id));
  TN_TRY(refuseCancelled(m));
  std::optional<size_t> pos;
  for (size_t i = 0; i < m.chunks.size() && !pos; ++i)
    if (m.chunks[i].id == chunk_id) pos = i;
  if (!pos) return errs::Newf("TANDREL_NOT_FOUND", "summary job 分片不存在: %s", chunk_id);
  // Trailing newlines are dropped and exactly one is put back, so text followed by three newlines
  // is stored with one. Text that is blank apart from space is refused.
  std::string body = text_in;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  if (text::TrimSpace(body).empty())
    return errs::New("TANDREL_INVALID_ARGUMENT", "分片摘要不能为空");
  body += '\n';
  TN_TRY(writeChunkSummary(dir, m, *pos, body));
  refreshStatus(m);
  TN_TRY(saveMeta(dir, m));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("id", m.id);
  out.Set("chunkId", chunk_id);
  out.Set("status", m.status);
  out.Set("progress", progressFor(m));
  // Commit never builds result.md; once the job is ready, it points at the result command instead
  // of the next one.
  bool ready = m.status == kReady;
  out.Set("nextCommand", ready ? Value() : Value(nextCommand(m.id)));
  out.Set("resultCommand", ready ? Value(resultCommand(m.id)) : Value());
  return out;
}

// Summarises up to max_chunks chunks that are not done, in chunk order, including any in progress
// from Next. A value of zero or less processes none but still finalises a ready job.
errs::Result<Value> Run(const std::string& dir, const std::string& id, int64_t max_chunks,
                        bool include_result) {
  TN_TRY_ASSIGN(Meta m, readMeta(dir, id));
  TN_TRY(refuseCancelled(m));
  Value processed = Value::List();
  int64_t n = 0;
  std::string jd = jobDir(dir, m.id);
  for (size_t i = 0; i < m.chunks.size() && n < max_chunks; ++i) {
    Chunk& c = m.chunks[i];
    if (c.status == kDone) continue;
    c.status = kInProgress;
    c.claimedAt = nowIso();
    TN_TRY_ASSIGN(auto notifications, readChunkNotifications(jd, c.id));
    std::string md = buildExtractiveChunkSummary(c, notifications);
    TN_TRY(writeChunkSummary(dir, m, i, md));
    Value p = Value::Map();
    p.Set("chunkId", c.id);
    p.Set("count", c.count);
    processed.Push(std::move(p));
    ++n;
  }
  // Finalising happens after all chunk writes, and meta.json is saved once at the end with both.
  TN_TRY_ASSIGN(std::string md, finalizeResultIfReady(dir, m));
  TN_TRY(saveMeta(dir, m));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("id", m.id);
  out.Set("status", m.status);
  out.Set("processed", std::move(processed));
  out.Set("progress", progressFor(m));
  out.Set("resultFile", nilStr(m.resultFile));
  bool complete = m.status == kComplete;
  out.Set("nextCommand", complete ? Value() : Value(runCommand(m.id)));
  out.Set("resultCommand", complete ? Value(resultCommand(m.id)) : Value());
  // The Markdown is included only when asked for and when the result was built in this call.
  if (include_result && !md.empty()) out.Set("markdown", md);
  return out;
}

// Builds or rebuilds result.md once every chunk is done; otherwise it reports progress. A
// cancelled job is not refused and reports not done.
errs::Result<Value> Result(const std::string& dir, const std::string& id) {
  TN_TRY_ASSIGN(Meta m, readMeta(dir, id));
  refreshStatus(m);
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("id", m.id);
  if (m.status == kReady || m.status == kComplete) {
    TN_TRY_ASSIGN(std::string md, finalizeResultIfReady(dir, m));
    TN_TRY(saveMeta(dir, m));
    out.Set("done", true);
    out.Set("status", m.status);
    out.Set("resultFile", "result.md");
    out.Set("markdown", md);
    return out;
  }
  TN_TRY(saveMeta(dir, m));
  out.Set("done", false);
  out.Set("status", m.status);
  out.Set("progress", progressFor(m));
  out.Set("nextCommand", nextCommand(m.id));
  return out;
}

// Marks any job cancelled, whatever its status, including complete. refreshStatus leaves cancelled
// alone, so from then on Next, Commit and Run refuse the job.
errs::Result<Value> Cancel(const std::string& dir, const std::string& id) {
  TN_TRY_ASSIGN(Meta m, readMeta(dir, id));
  m.status = kCancelled;
  TN_TRY(saveMeta(dir, m));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("id", m.id);
  out.Set("status", m.status);
  out.Set("progress", progressFor(m));
  return out;
}

}  // namespace tn::summaryjob
