/*
 * Turns a profile's day files into a resumable feed for an outside consumer, using a checkpoint
 * file that records for each date the index of its last committed record (-1 when none).
 * ResolveScanScope turns command flags into a SyncScope. ScanSync and NextSync compare each date's
 * record count with the checkpoint to report pending work. NextSync and FetchSync hand out at most
 * kSyncBatch records starting after the checkpoint, and CommitSync moves it forward. The intended
 * order is fetch or next, then a commit with the reported end index, which CommitSync bounds so
 * that progress can neither go back nor skip records.
 */
#include "internal/notif/sync.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/fsutil/fsutil.hpp"
#include "internal/notif/record.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"

namespace tn::notif {

namespace {

// All argument errors share this code; the message names the flag.
errs::Error invalid(std::string message) {
  return errs::New("TANDREL_INVALID_ARGUMENT", std::move(message));
}

errs::Error noRecords(const std::string& date) {
  return errs::New("TANDREL_NOT_FOUND", "日期 " + date + " 无通知数据");
}

// Pending records of a day: those after its last committed position.
int64_t pendingOf(int64_t n, int64_t last) { return n - last - 1; }

// The lastIndex of one checkpoint entry; false when the entry does not decode.
bool entryIndex(const value::Value& v, int64_t* out) {
  *out = 0;
  // A null entry, like an entry with no lastIndex, decodes as 0.
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  // The exact key wins; otherwise any case variant is taken, and when there are several the last
  // one in member order is used.
  const value::Value* idx = v.Find("lastIndex");
  if (!idx) {
    for (const auto& m : v.members())
      if (text::AsciiLower(m.first) == "lastindex") idx = &m.second;
  }
  if (!idx || idx->IsNull()) return true;
  if (!idx->IsNumber()) return false;
  // Only whole numbers inside int64 pass, since 9.2233720368547758e18 is 2^63; a value such as 1.5
  // or 1e19 makes the entry undecodable.
  double d = idx->AsDouble();
  if (d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
    return false;
  *out = idx->AsInt();
  return true;
}

}  // namespace

// fromDate and toDate appear only when set, so an "all" scope serialises as its mode alone.
value::Value SyncScope::ToValue() const {
  value::Value v = value::Value::Record();
  v.Set("mode", mode);
  if (!fromDate.empty()) v.Set("fromDate", fromDate);
  if (!toDate.empty()) v.Set("toDate", toDate);
  return v;
}

errs::Result<void> validateDateKey(const std::string& text, const std::string& flag) {
  // The shape is checked before the calendar, so each kind of failure gets its own message.
  if (!matchesDateKeyPattern(text)) return invalid(flag + " 必须是 YYYY-MM-DD 格式");
  if (!isCalendarDate(text)) return invalid(flag + " 不是合法日期");
  return errs::Ok();
}

errs::Result<int64_t> parseIndexOption(const std::string& text, const std::string& flag) {
  int64_t n = 0;
  // Only plain digits pass, with no sign, blank or leading zero except in "0" itself, so "007",
  // "+1" and "-1" are all rejected.
  bool canonical = !text.empty() && (text == "0" || text[0] != '0') &&
                   std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (canonical) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars still rejects values beyond int64, such as 9223372036854775808.
    canonical = r.ec == std::errc() && r.ptr == text.data() + text.size();
  }
  if (!canonical) return invalid(flag + " 必须是非负整数");
  return n;
}

errs::Result<SyncScope> ResolveScanScope(bool all, const std::string& date,
                                         const std::string& from_date,
                                         const std::string& to_date) {
  // --all takes no dates and --date takes no range; with no flag at all the scope is today's local
  // date.
  bool range = !from_date.empty() || !to_date.empty();
  if (all && (!date.empty() || range)) return invalid("--all 不能与日期范围参数同时使用");
  if (!date.empty() && range) return invalid("--date 不能与日期范围参数同时使用");
  SyncScope s;
  if (all) {
    s.mode = "all";
    return s;
  }
  if (!date.empty()) {
    TN_TRY(validateDateKey(date, "--date"));
    s.mode = "date";
    s.fromDate = date;
    s.toDate = date;
    return s;
  }
  if (!range) {
    s.mode = "today";
    s.fromDate = localToday();
    s.toDate = s.fromDate;
    return s;
  }
  // Either end of a range may be left out, which leaves that side open.
  if (!from_date.empty()) TN_TRY(validateDateKey(from_date, "--from-date"));
  if (!to_date.empty()) TN_TRY(validateDateKey(to_date, "--to-date"));
  // Validated YYYY-MM-DD strings sort as text in date order, e.g. "2026-02-28" < "2026-03-01".
  if (!from_date.empty() && !to_date.empty() && from_date > to_date)
    return invalid("--from-date 不能晚于 --to-date");
  s.mode = "range";
  s.fromDate = from_date;
  s.toDate = to_date;
  return s;
}

bool isDateInScope(const std::string& date, const SyncScope& scope) {
  if (scope.mode == "all") return true;
  // An empty bound is open, and both bounds are inclusive.
  if (!scope.fromDate.empty() && date < scope.fromDate) return false;
  if (!scope.toDate.empty() && date > scope.toDate) return false;
  return true;
}

// ---------------------------------------------------------------- checkpoint

std::string checkpointPath(const std::string& dir) { return paths::Join(dir, ".checkpoint.json"); }

std::map<std::string, int64_t> readCheckpoint(const std::string& dir) {
  std::map<std::string, int64_t> cp;
  // A missing file, invalid JSON or a document that is not an object gives an empty checkpoint,
  // meaning nothing is committed.
  auto data = fsutil::ReadFile(checkpointPath(dir));
  if (!data.ok()) return cp;
  value::Value v;
  if (!value::Parse(*data, &v) || !v.IsObject()) return cp;
  for (const auto& m : v.members()) {
    int64_t idx = 0;
    // One undecodable entry discards the whole checkpoint, not only that date.
    if (!entryIndex(m.second, &idx)) return {};
    cp[m.first] = idx;
  }
  return cp;
}

errs::Result<void> writeCheckpoint(const std::string& dir,
                                   const std::map<std::string, int64_t>& cp) {
  // Each entry is written under the exact key lastIndex, so case variants read earlier are
  // normalised, and std::map keeps the dates sorted.
  value::Value doc = value::Value::Map();
  for (const auto& [date, idx] : cp) {
    value::Value entry = value::Value::Map();
    entry.Set("lastIndex", idx);
    doc.Set(date, std::move(entry));
  }
  return fsutil::WriteJSON(checkpointPath(dir), doc, 0644);
}

int64_t lastIndexFor(const std::map<std::string, int64_t>& cp, const std::string& date) {
  auto it = cp.find(date);
  // A date with no entry has nothing committed.
  if (it == cp.end()) return -1;
  // A position before the first record means nothing is committed; one far
  // beyond any day is capped so that the window arithmetic cannot overflow.
  return std::clamp<int64_t>(it->second, -1, int64_t{1} << 62);
}

// ---------------------------------------------------------------- commands

value::Value ScanSync(const std::string& dir, const SyncScope& scope) {
  // Pending is the count minus last minus one, so 10 records with last 3 leave 6 pending from
  // index 4. A checkpoint at or past the count gives zero or less and the date is skipped; pending
  // work outside the scope is only summed.
  auto cp = readCheckpoint(dir);
  value::Value pending = value::Value::TypedList();
  int64_t total = 0, outside = 0;
  for (const auto& date : listDateKeys(dir)) {
    int64_t last = lastIndexFor(cp, date);
    int64_t n = pendingOf(countDateRecords(dir, date), last);
    if (n <= 0) continue;
    if (!isDateInScope(date, scope)) {
      outside += n;
      continue;
    }
    value::Value p = value::Value::Record();
    p.Set("date", date);
    p.Set("count", n);
    p.Set("startIndex", last + 1);
    pending.Push(std::move(p));
    total += n;
  }
  value::Value out = value::Value::Map();
  out.Set("ok", true);
  out.Set("scope", scope.ToValue());
  out.Set("pending", std::move(pending));
  out.Set("totalPending", total);
  out.Set("outsideScopePending", outside);
  out.Set("allDatesTotalPending", total + outside);
  return out;
}

value::Value NextSync(const std::string& dir, const SyncScope& scope,
                      const std::string& profile_hint) {
  auto cp = readCheckpoint(dir);
  int64_t in_scope = 0, outside = 0;
  std::string chosen;
  // The first date listDateKeys yields with pending work in scope is chosen, but every in-scope
  // date adds to in_scope.
  for (const auto& date : listDateKeys(dir)) {
    int64_t n = pendingOf(countDateRecords(dir, date), lastIndexFor(cp, date));
    if (n <= 0) continue;
    if (isDateInScope(date, scope)) {
      in_scope += n;
      if (chosen.empty()) chosen = date;
    } else {
      outside += n;
    }
  }
  value::Value out = value::Value::Map();
  out.Set("ok", true);
  out.Set("scope", scope.ToValue());
  out.Set("outsideScopePending", outside);
  if (chosen.empty()) {
    out.Set("done", true);
    out.Set("totalPending", 0);
    out.Set("allDatesTotalPending", outside);
    return out;
  }
  // The chosen day is read in full to slice the batch.
  auto records = readDateFile(dir, chosen);
  int64_t n = static_cast<int64_t>(records.size());
  int64_t start = lastIndexFor(cp, chosen) + 1;
  // Clamping keeps the slice inside the records, so a start past a shortened file gives an empty
  // batch and hi never falls below lo. For example, with 10 records and last 3, lo is 4 and hi is
  // min(10, 4 + kSyncBatch).
  int64_t lo = std::clamp<int64_t>(start, 0, n);
  int64_t hi = std::clamp<int64_t>(std::min(n, start + kSyncBatch), lo, n);
  int64_t returned = hi - lo;
  value::Value batch = value::Value::TypedList();
  for (int64_t i = lo; i < hi; ++i) batch.Push(records[static_cast<size_t>(i)].ToValue());
  // end is last plus returned, the largest --end-index CommitSync accepts for this batch; with
  // nothing returned it equals last, which commit also allows.
  int64_t end = start + returned - 1;
  std::string commit = "tandrel sync commit --date " + chosen + " --end-index " +
                       std::to_string(end);
  // The profile is quoted so that the command can be pasted into a shell.
  if (!profile_hint.empty()) commit += " --profile " + shellWord(profile_hint);
  out.Set("done", false);
  out.Set("date", chosen);
  out.Set("startIndex", start);
  out.Set("endIndex", end);
  out.Set("returned", returned);
  // Compared with what the day still holds from start on.
  out.Set("hasMoreInDate", returned < n - start);
  out.Set("remainingInScope", in_scope - returned);
  out.Set("commitCommand", commit);
  out.Set("notifications", std::move(batch));
  return out;
}

errs::Result<value::Value> FetchSync(const std::string& dir, const std::string& date,
                                     const std::string& max_end_index) {
  auto records = readDateFile(dir, date);
  int64_t n = static_cast<int64_t>(records.size());
  // A day with no records is an error, not an empty batch.
  if (n == 0) return noRecords(date);
  int64_t last = lastIndexFor(readCheckpoint(dir), date);
  int64_t start = last + 1;
  int64_t max_end = n - 1;
  if (!max_end_index.empty()) {
    TN_TRY_ASSIGN(int64_t m, parseIndexOption(max_end_index, "--max-end-index"));
    // The requested end is capped at the last record.
    max_end = std::min(m, n - 1);
  }
  int64_t lo = std::clamp<int64_t>(start, 0, n);
  // hi is one past the requested end, never below start nor past the day. With 10 records, last 3
  // and --max-end-index 6, start is 4, hi is 7 and 3 are unprocessed; an end before start gives
  // none.
  int64_t hi = std::min(std::max(start, max_end + 1), n);
  int64_t total = std::max<int64_t>(hi - lo, 0);
  // At most kSyncBatch records are returned; the rest is reported through hasMore and
  // nextStartIndex.
  int64_t returned = std::min(total, kSyncBatch);
  value::Value batch = value::Value::TypedList();
  for (int64_t i = lo; i < lo + returned; ++i) batch.Push(records[static_cast<size_t>(i)].ToValue());
  bool more = returned < total;
  value::Value out = value::Value::Map();
  out.Set("ok", true);
  out.Set("date", date);
  out.Set("startIndex", start);
  out.Set("endIndex", last + returned);
  out.Set("nextStartIndex", more ? value::Value(last + returned + 1) : value::Value());
  out.Set("limit", kSyncBatch);
  out.Set("maxEndIndex", max_end);
  out.Set("returned", returned);
  out.Set("totalUnprocessed", total);
  out.Set("hasMore", more);
  out.Set("notifications", std::move(batch));
  return out;
}

errs::Result<value::Value> CommitSync(const std::string& dir, const std::string& date,
                                      const std::string& end_index) {
  int64_t n = countDateRecords(dir, date);
  if (n == 0) return noRecords(date);
  auto cp = readCheckpoint(dir);
  int64_t last = lastIndexFor(cp, date);
  int64_t committed = 0;
  std::string mode;
  if (!end_index.empty()) {
    TN_TRY_ASSIGN(int64_t e, parseIndexOption(end_index, "--end-index"));
    // The end may equal the checkpoint, which commits it again unchanged, but it may not go back,
    // pass the last record or move ahead more than one batch.
    if (e >= n) return invalid("--end-index 超出当前日期通知文件范围");
    if (e < last) return invalid("--end-index 早于当前 checkpoint，不能回退消费进度");
    if (e > last + kSyncBatch) return invalid("--end-index 超出单批 fetch 上限，不能跳过未处理通知");
    committed = e;
    mode = "exact-end-index";
  } else {
    // With no end index, a whole batch is committed, capped at the last record: with 10 records
    // and nothing committed that is min(9, kSyncBatch - 1).
    committed = std::min(n - 1, last + kSyncBatch);
    mode = "legacy-batch-limit";
  }
  cp[date] = committed;
  // A checkpoint write error returns before any output is built.
  TN_TRY(writeCheckpoint(dir, cp));
  bool more = committed < n - 1;
  value::Value out = value::Value::Map();
  out.Set("ok", true);
  out.Set("date", date);
  out.Set("committedIndex", committed);
  out.Set("commitMode", mode);
  out.Set("limit", kSyncBatch);
  out.Set("hasMore", more);
  out.Set("nextStartIndex", more ? value::Value(committed + 1) : value::Value());
  return out;
}

std::string shellWord(const std::string& s) {
  // Words made only of these characters need no quoting.
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '@' || c == '+' || c == '=' || c == ',';
  });
  if (plain) return s;
  // Anything else is single-quoted with each quote written as '\'', so it's becomes 'it'\''s' and
  // an empty string becomes ''.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace tn::notif
