/*
 * Reads voice-input history and daily usage from a SQLite database kept in a given directory, and
 * turns the rows into HistoryItem, AppSummary and StatsResult values. Open checks the file, opens
 * it through a read-only URI, sets a busy timeout and query_only, and verifies the history table's
 * columns before returning a Repository that owns the connection. Each read builds fixed SQL text
 * with bound parameters through the Stmt wrapper, reads columns with readInt and readText, and
 * formats stored millisecond times as RFC 3339 text. An audio path from a row is kept only when
 * resolveAudioPath finds a regular file for it under the directory.
 */
#include "internal/voice/voice.hpp"

#include <errno.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <variant>

#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"
#include "internal/value/value.hpp"

namespace tn::voice {

namespace {

constexpr const char* kStorageUnavailable = "TANDREL_STORAGE_UNAVAILABLE";
constexpr const char* kSchemaUnsupported = "TANDREL_VOICE_SCHEMA_UNSUPPORTED";
constexpr int kBusyTimeoutMs = 2000;

const std::vector<std::string>& historyColumns() {
  // ensureColumns requires each of these names on the history table at Open, whether or not
  // kHistorySelect reads it.
  static const std::vector<std::string> cols = {
      "id",       "started_at_ms", "ended_at_ms",   "timezone_offset_min", "duration_ms",
      "platform", "app_id",        "app_name",      "window_title",        "text",
      "language", "char_count",    "result_status", "audio_rel_path"};
  return cols;
}

const std::vector<std::string>& usageColumns() {
  static const std::vector<std::string> cols = {"local_date", "successful_count", "duration_ms",
                                                "char_count", "updated_at_ms"};
  return cols;
}

// The only table names ever written into a statement text.
constexpr const char* kUsageTables[] = {"agent_voice_usage_daily_v1", "usage_daily"};

// The selected column order fixes the indexes used by scanHistory, from 0 for id to 12 for
// audio_rel_path. The trailing space lets callers append a WHERE clause directly.
constexpr const char* kHistorySelect =
    "SELECT id, started_at_ms, ended_at_ms, timezone_offset_min,\n"
    "duration_ms, platform, app_name, window_title, text, language, char_count,\n"
    "result_status, audio_rel_path FROM agent_voice_history_v1 ";

errs::Error storageError(const std::string& path, const std::string& message,
                         const std::string& cause) {
  auto e = errs::New(kStorageUnavailable, message).WithDetail("path", path);
  // The cause detail is added only when a driver message exists.
  if (!cause.empty()) e.WithDetail("cause", cause);
  return e;
}

std::string causeOf(sqlite3* db, int rc) {
  // With a connection handle the connection's last message is more specific; without one, only the
  // generic text for the code is available.
  if (db) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

using Param = std::variant<int64_t, std::string>;

// One prepared statement, finalized on every way out.
class Stmt {
 public:
  explicit Stmt(sqlite3* db) : db_(db) {}
  ~Stmt() {
    if (s_) sqlite3_finalize(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Prepares the text and binds the values in order; false on failure.
  bool Prepare(const std::string& sql, const std::vector<Param>& params = {}) {
    // On success every parameter is bound to its 1-based placeholder in vector order, so params
    // must line up with the ? marks in the SQL.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr) !=
        SQLITE_OK)
      return false;
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      int rc = std::holds_alternative<int64_t>(params[i])
                   ? sqlite3_bind_int64(s_, idx, std::get<int64_t>(params[i]))
                   : sqlite3_bind_text(s_, idx, std::get<std::string>(params[i]).data(),
                                       static_cast<int>(std::get<std::string>(params[i]).size()),
                                       SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return false;
    }
    return true;
  }
  int Step() { return sqlite3_step(s_); }
  // Closes the cursor; false when closing reports a failure.
  bool Finalize() {
    int rc = sqlite3_finalize(s_);
    // Clearing the handle keeps the destructor from finalizing the statement a second time.
    s_ = nullptr;
    return rc == SQLITE_OK;
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Integer columns: NULL or a value that is not a whole number fails the read.
bool readInt(sqlite3_stmt* s, int col, int64_t* out) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      *out = sqlite3_column_int64(s, col);
      return true;
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, col);
      // Only whole values within about ±9.2e18 are accepted. For example, 3.0 reads as 3, while
      // 3.5 fails.
      if (d != static_cast<double>(static_cast<int64_t>(d)) || d < -9.2e18 || d > 9.2e18)
        return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      int n = sqlite3_column_bytes(s, col);
      // Text is accepted only when it is a plain decimal integer, so "42" passes and "4.2" fails.
      return p && parseDecimalInt64(std::string_view(p, static_cast<size_t>(n)), out);
    }
    default:
      return false;
  }
}

// Text columns: NULL reads as absent.
std::optional<std::string> readText(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  int n = sqlite3_column_bytes(s, col);
  // The explicit byte length keeps any embedded NUL bytes in the result.
  return std::string(p ? p : "", p ? static_cast<size_t>(n) : 0);
}

std::optional<std::string> nullableString(const std::optional<std::string>& v) {
  // An empty string is treated like NULL, so optional fields are absent in both cases.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// One history row (the thirteen selected columns) and its raw audio path.
bool scanHistory(sqlite3_stmt* s, HistoryItem* item, std::string* audio_rel) {
  // Every integer column must read cleanly or the whole row fails. *item and *audio_rel are
  // written only after these reads succeed.
  int64_t id = 0, started = 0, ended = 0, offset = 0, duration = 0, chars = 0;
  if (!readInt(s, 0, &id) || !readInt(s, 1, &started) || !readInt(s, 2, &ended) ||
      !readInt(s, 3, &offset) || !readInt(s, 4, &duration) || !readInt(s, 10, &chars))
    return false;
  HistoryItem it;
  it.ID = id;
  it.StartedAt = timeWithRecordedOffset(started, offset);
  it.EndedAt = timeWithRecordedOffset(ended, offset);
  it.TimezoneOffsetMin = offset;
  it.DurationMS = duration;
  it.Platform = readText(s, 5).value_or("");
  it.AppName = readText(s, 6).value_or("");
  it.WindowTitle = nullableString(readText(s, 7));
  it.Text = readText(s, 8).value_or("");
  it.Language = nullableString(readText(s, 9));
  it.CharCount = chars;
  it.ResultStatus = readText(s, 11).value_or("");
  *audio_rel = readText(s, 12).value_or("");
  *item = std::move(it);
  return true;
}

// Sub-millisecond nanoseconds are truncated toward zero.
int64_t unixMillis(const Instant& t) { return t.sec * 1000 + t.nsec / 1000000; }

void appendHistoryFilters(std::string& sql, std::vector<Param>& params, const HistoryQuery& q,
                          bool with_text) {
  if (q.From) {
    // From is inclusive and To is exclusive, both compared with millisecond start times.
    sql += " AND started_at_ms >= ?";
    params.emplace_back(unixMillis(*q.From));
  }
  if (q.To) {
    sql += " AND started_at_ms < ?";
    params.emplace_back(unixMillis(*q.To));
  }
  auto exact = [&](const std::string& v, const char* column) {
    std::string t = text::TrimSpaceCopy(v);
    if (t.empty()) return;
    // Both sides are trimmed and lowercased, so a filter of " Notes " matches a stored "notes ".
    // An empty filter adds no condition.
    sql += std::string(" AND lower(trim(coalesce(") + column + ", ''))) = lower(?)";
    params.emplace_back(std::move(t));
  };
  exact(q.AppName, "app_name");
  exact(q.ResultStatus, "result_status");
  exact(q.Language, "language");
  if (with_text) {
    // A substring match on the lowercased text, added only when the caller asks for it.
    sql += " AND instr(lower(coalesce(text, '')), lower(?)) > 0";
    params.emplace_back(text::TrimSpaceCopy(q.Text));
  }
}

// Rounds toward negative infinity. For example, floorDiv(-1500, 1000) gives -2, where plain
// division gives -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  // On overflow the result clamps toward the sign of b, the side that pushed it past the limit.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

bool digitsAt(std::string_view s, size_t at, size_t n, int* out) {
  // Exactly n ASCII digits must sit at position at. For "12:34", digitsAt(s, 0, 2) gives 12, and
  // any non-digit inside the span fails.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[at + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM), every field in range.
bool parseRFC3339(std::string_view s, Instant* out) {
  // The date part must pass isCalendarDate, so the later digit reads of year, month and day need
  // no checks of their own.
  if (s.size() < 20 || !notif::isCalendarDate(s.substr(0, 10)) || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':')
    return false;
  int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0;
  (void)digitsAt(s, 0, 4, &y);
  (void)digitsAt(s, 5, 2, &mo);
  (void)digitsAt(s, 8, 2, &d);
  if (!digitsAt(s, 11, 2, &hh) || hh > 23 || !digitsAt(s, 14, 2, &mi) || mi > 59 ||
      !digitsAt(s, 17, 2, &ss) || ss > 59)
    return false;
  size_t i = 19;
  int64_t nsec = 0;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    // Each fraction digit is weighted down from 100,000,000, so ".5" gives 500,000,000 ns. Past
    // nine digits the weight is 0 and extra digits are accepted but ignored.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  int64_t offset = 0;
  if (s[i] == 'Z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0, om = 0;
    if (i + 6 != s.size() || !digitsAt(s, i + 1, 2, &oh) || oh > 23 || s[i + 3] != ':' ||
        !digitsAt(s, i + 4, 2, &om) || om > 59)
      return false;
    // "+08:00" gives 28,800 seconds and "-05:30" gives -19,800 seconds.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return false;
  }
  int64_t days = notif::daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Subtracting the offset turns the written wall time into UTC seconds.
  out->sec = days * 86400 + hh * 3600 + mi * 60 + ss - offset;
  out->nsec = static_cast<int32_t>(nsec);
  out->offset = static_cast<int32_t>(offset);
  return true;
}

std::optional<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return paths::Clean(p);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return std::nullopt;
  return paths::Join(buf, p);
}

}  // namespace

bool parseDecimalInt64(std::string_view s, int64_t* out) {
  // Accepts one optional sign and then at least one digit and nothing else, so "+12" gives 12,
  // while "-", "" and "1.0" fail. Values outside int64 fail through ERANGE.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  std::string t(s);
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

// ---- time texts ----

std::string formatRFC3339(int64_t sec, int64_t nsec, int64_t offset_sec, int frac_digits) {
  // The date and time fields come from the wall-clock seconds, UTC plus the offset. The remainder
  // is normalized so negative times still give 0 to 86,399 seconds into the day.
  int64_t wall = saturatingAdd(sec, offset_sec);
  int64_t days = floorDiv(wall, 86400);
  int64_t rem = (wall % 86400 + 86400) % 86400;
  // Far beyond any calendar anyone records in; keeps the date arithmetic defined.
  constexpr int64_t kDayLimit = int64_t{1} << 40;
  if (days > kDayLimit) days = kDayLimit;
  if (days < -kDayLimit) days = -kDayLimit;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  notif::civilFromDays(days, &y, &m, &d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02d:%02d:%02d", y < 0 ? "-" : "",
                static_cast<long long>(y < 0 ? -y : y), m, d, static_cast<int>(rem / 3600),
                static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  std::string out = buf;
  if (frac_digits > 0 && nsec > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nsec));
    // The nanoseconds are padded to nine digits, cut to frac_digits, and stripped of trailing
    // zeros. With three digits, 500,000,000 ns becomes ".5", and 0 ns adds no fraction.
    std::string f(frac, static_cast<size_t>(frac_digits < 9 ? frac_digits : 9));
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (!f.empty()) out += "." + f;
  }
  if (offset_sec == 0) return out + "Z";
  // An offset of 28,800 seconds prints as "+08:00", and an offset of 0 prints as "Z" above.
  int64_t zone = offset_sec / 60;
  out += zone < 0 ? '-' : '+';
  if (zone < 0) zone = -zone;
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(zone / 60),
                static_cast<long long>(zone % 60));
  return out + buf;
}

namespace {
// The millisecond part of an instant as nanoseconds, always 0 to 999,999,999;
// taken with % so the far ends of the range cannot overflow.
int64_t nanosOfMillis(int64_t ms) { return (ms % 1000 + 1000) % 1000 * 1000000; }
}  // namespace

std::string timeWithRecordedOffset(int64_t ms, int64_t offset_min) {
  // Stored minutes become seconds, and each history time prints in the zone it was recorded in.
  // For example, -1500 ms gives second -2 with 500,000,000 ns.
  return formatRFC3339(floorDiv(ms, 1000), nanosOfMillis(ms), saturatingMul(offset_min, 60), 3);
}

std::string timeInLocalZone(int64_t ms) {
  int64_t sec = floorDiv(ms, 1000);
  // Used for usage rows, which carry no offset of their own, so the machine's zone at that instant
  // applies.
  return formatRFC3339(sec, nanosOfMillis(ms), notif::localOffsetAt(sec), 3);
}

// ---- bounds from the command line ----

errs::Result<std::optional<Instant>> ParseBoundary(const std::string& value,
                                                   const std::string& flag) {
  std::string v = text::TrimSpaceCopy(value);
  // Blank input means no bound, not an error.
  if (v.empty()) return std::optional<Instant>();
  Instant t;
  if (notif::isCalendarDate(v)) {
    int y = 0, m = 0, d = 0;
    (void)digitsAt(v, 0, 4, &y);
    (void)digitsAt(v, 5, 2, &m);
    (void)digitsAt(v, 8, 2, &d);
    // A bare date means local midnight of that day, with the local offset at that moment recorded.
    t.sec = notif::localToUnix(y, static_cast<unsigned>(m), static_cast<unsigned>(d), 0, 0, 0);
    t.offset = static_cast<int32_t>(notif::localOffsetAt(t.sec));
    return std::optional<Instant>(t);
  }
  if (parseRFC3339(v, &t)) return std::optional<Instant>(t);
  return errs::New(
      "TANDREL_INVALID_ARGUMENT",
      flag + " 必须是带时区的 ISO 8601 时间或 YYYY-MM-DD（收到 " + text::Quote(value) + "）");
}

errs::Result<std::string> ParseLocalDate(const std::string& value, const std::string& flag) {
  std::string v = text::TrimSpaceCopy(value);
  if (v.empty() || notif::isCalendarDate(v)) return v;
  return errs::New("TANDREL_INVALID_ARGUMENT",
                   flag + " 必须是 YYYY-MM-DD（收到 " + text::Quote(value) + "）");
}

// ---- connection ----

std::string readOnlyDatabaseURI(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  // A relative path is made absolute against the working directory. When that fails, the path is
  // used as given.
  std::string abs = absolutePath(path).value_or(path);
  std::string out = "file://";
  for (unsigned char c : abs) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        plain = true;
        break;
      default:
        break;
    }
    // Letters, digits and the listed punctuation pass through, and every other byte becomes %XX in
    // uppercase hex. A space, for example, becomes %20.
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // mode=ro opens the file read-only. Open still sets the busy timeout and query_only itself.
  return out + "?_pragma=query_only%281%29&_pragma=busy_timeout%282000%29&mode=ro";
}

Repository::Repository(std::string dir, std::string path, sqlite3* db)
    : dir_(std::move(dir)), path_(std::move(path)), db_(db) {}

Repository::Repository(Repository&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)), db_(other.db_) {
  // The moved-from object gives up the handle, so only one destructor closes the connection.
  other.db_ = nullptr;
}

Repository::~Repository() { Close(); }

void Repository::Close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

errs::Result<Repository> Open(const std::string& dir) {
  std::string path = paths::Join(dir, kDatabaseName);
  struct stat st {};
  // A missing file gets its own not-found code, and any other stat failure is reported as
  // unavailable storage.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return errs::New("TANDREL_VOICE_STORAGE_NOT_FOUND", "未找到语音输入历史数据库")
          .WithDetail("path", path);
    return errs::New(kStorageUnavailable, "语音输入历史数据库不可用").WithDetail("path", path);
  }
  if (!S_ISREG(st.st_mode))
    return errs::New(kStorageUnavailable, "语音输入历史数据库不可用").WithDetail("path", path);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(readOnlyDatabaseURI(path).c_str(), &db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before the handle is closed, because sqlite3_open_v2 can hand back a
    // connection even on failure.
    std::string cause = causeOf(db, rc);
    sqlite3_close_v2(db);
    return storageError(path, "无法打开语音输入历史数据库", cause);
  }
  // Wait for the app's write locks up to two seconds, and refuse any write.
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string cause = causeOf(db, rc);
    sqlite3_close_v2(db);
    return storageError(path, "无法读取语音输入历史数据库", cause);
  }
  Repository repo(dir, path, db);
  // If the columns are missing, repo is destroyed on return and its destructor closes the
  // connection.
  TN_TRY(repo.ensureColumns(kHistoryTable, historyColumns()));
  return repo;
}

errs::Result<void> Repository::ensureColumns(const std::string& table,
                                             const std::vector<std::string>& required) {
  auto fail = [&] {
    return storageError(path_, "无法检查语音输入数据库结构", sqlite3_errmsg(db_));
  };
  Stmt st(db_);
  // The table name is one of our fixed names, quoted as an identifier.
  if (!st.Prepare("PRAGMA table_info(" + text::Quote(table) + ")")) return fail();
  std::vector<std::string> names;
  for (;;) {
    int rc = st.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail();
    names.push_back(readText(st.get(), 1).value_or(""));
  }
  if (!st.Finalize()) return fail();
  std::vector<std::string> missing;
  for (const auto& want : required) {
    bool found = false;
    for (const auto& n : names) found = found || n == want;
    if (!found) missing.push_back(want);
  }
  if (missing.empty()) return errs::Ok();
  return errs::New(kSchemaUnsupported, "语音输入数据库版本不受支持")
      .WithDetail("object", table)
      .WithDetail("missing_columns", value::Value::StringList(missing, true))
      .WithDetail("path", path_);
}

// ---- reads ----

errs::Result<std::vector<HistoryItem>> Repository::List(const HistoryQuery& q) {
  std::string sql = std::string(kHistorySelect) + "WHERE 1 = 1";
  std::vector<Param> params;
  appendHistoryFilters(sql, params, q, !text::TrimSpace(q.Text).empty());
  sql += " ORDER BY started_at_ms DESC, id DESC";

  // One snapshot for every row of the list.
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
    return storageError(path_, "无法开始语音输入历史只读查询", sqlite3_errmsg(db_));
  auto fail = [&](const char* message) {
    auto e = storageError(path_, message, sqlite3_errmsg(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  };

  std::vector<HistoryItem> items;
  {
    Stmt st(db_);
    if (!st.Prepare(sql, params)) return fail("无法查询语音输入历史");
    for (;;) {
      int rc = st.Step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail("无法读取语音输入历史");
      HistoryItem item;
      std::string rel;
      if (!scanHistory(st.get(), &item, &rel)) return fail("无法读取语音输入历史");
      if (auto audio = resolveAudioPath(dir_, rel)) {
        item.HasAudio = true;
        item.AudioPath = std::move(audio);
      }
      // The audio filter runs here, after the file on disk has been checked, so Limit counts only
      // rows that are kept. A Limit of 0 or below means no limit.
      if (q.HasAudio && !item.HasAudio) continue;
      items.push_back(std::move(item));
      if (q.Limit > 0 && static_cast<int64_t>(items.size()) >= q.Limit) break;
    }
    if (!st.Finalize()) return fail("无法结束语音输入历史查询");
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("无法完成语音输入历史查询");
  return items;
}

errs::Result<HistoryItem> Repository::Show(int64_t id) {
  auto fail = [&] { return storageError(path_, "无法读取语音输入历史", sqlite3_errmsg(db_)); };
  Stmt st(db_);
  if (!st.Prepare(std::string(kHistorySelect) + "WHERE id = ?", {id})) return fail();
  int rc = st.Step();
  // No row for the id is reported as not-found rather than as a storage fault.
  if (rc == SQLITE_DONE)
    return errs::New("TANDREL_NOT_FOUND", "语音输入历史不存在：" + std::to_string(id));
  if (rc != SQLITE_ROW) return fail();
  HistoryItem item;
  std::string rel;
  if (!scanHistory(st.get(), &item, &rel)) return fail();
  if (auto audio = resolveAudioPath(dir_, rel)) {
    item.HasAudio = true;
    item.AudioPath = std::move(audio);
  }
  return item;
}

errs::Result<std::vector<AppSummary>> Repository::Apps(const HistoryQuery& q) {
  // Rows are grouped by trimmed, lowercased app name, so names differing only in case or outer
  // spaces merge. history_count counts the group's rows in the window, and row_rank 1 marks each
  // group's latest row, whose trimmed name is the one reported.
  std::string sql =
      "WITH ranked AS (\n"
      "SELECT trim(app_name) AS app_name, started_at_ms, timezone_offset_min,\n"
      "COUNT(*) OVER (PARTITION BY lower(trim(app_name))) AS history_count,\n"
      "ROW_NUMBER() OVER (\n"
      "  PARTITION BY lower(trim(app_name)) ORDER BY started_at_ms DESC, id DESC\n"
      ") AS row_rank\n"
      "FROM agent_voice_history_v1 WHERE trim(coalesce(app_name, '')) <> ''";
  std::vector<Param> params;
  // Only the time window of q reaches the filters, appended inside the CTE's WHERE clause so the
  // counts respect it.
  HistoryQuery window;
  window.From = q.From;
  window.To = q.To;
  appendHistoryFilters(sql, params, window, false);
  sql +=
      "\n)\n"
      "SELECT app_name, history_count, started_at_ms, timezone_offset_min\n"
      "FROM ranked WHERE row_rank = 1 ORDER BY started_at_ms DESC, app_name COLLATE NOCASE";

  Stmt st(db_);
  if (!st.Prepare(sql, params))
    return storageError(path_, "无法查询语音输入 App 列表", sqlite3_errmsg(db_));
  auto fail = [&] { return storageError(path_, "无法读取语音输入 App 列表", sqlite3_errmsg(db_)); };
  std::vector<AppSummary> apps;
  for (;;) {
    int rc = st.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail();
    auto name = readText(st.get(), 0);
    int64_t count = 0, started = 0, offset = 0;
    if (!name || !readInt(st.get(), 1, &count) || !readInt(st.get(), 2, &started) ||
        !readInt(st.get(), 3, &offset))
      return fail();
    apps.push_back({*name, count, timeWithRecordedOffset(started, offset)});
  }
  if (!st.Finalize()) return fail();
  return apps;
}

errs::Result<std::string> Repository::usageSource() {
  // Names are tried in the order of kUsageTables, and the first existing table or view wins. A
  // name with no match is skipped; its statement is finalized when st goes out of scope.
  for (const char* name : kUsageTables) {
    Stmt st(db_);
    auto fail = [&] { return storageError(path_, "无法检查语音输入用量表", sqlite3_errmsg(db_)); };
    if (!st.Prepare(
            "SELECT name FROM sqlite_master WHERE (type = 'table' OR type = 'view') AND name = ?",
            {std::string(name)}))
      return fail();
    int rc = st.Step();
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return fail();
    if (!st.Finalize()) return fail();
    TN_TRY(ensureColumns(name, usageColumns()));
    return std::string(name);
  }
  return errs::New(kSchemaUnsupported, "语音输入数据库缺少用量统计表")
      .WithDetail("object", "agent_voice_usage_daily_v1 or usage_daily")
      .WithDetail("path", path_);
}

errs::Result<StatsResult> Repository::Stats(const std::string& from_date,
                                            const std::string& to_date) {
  TN_TRY_ASSIGN(std::string table, usageSource());
  std::string sql =
      "SELECT local_date, successful_count, duration_ms, char_count, updated_at_ms\n"
      "FROM " +
      table + " WHERE 1 = 1";
  std::vector<Param> params;
  if (!from_date.empty()) {
    // local_date is compared as text, which orders YYYY-MM-DD correctly. from_date is inclusive
    // and to_date is exclusive, and an empty string means no bound.
    sql += " AND local_date >= ?";
    params.emplace_back(from_date);
  }
  if (!to_date.empty()) {
    sql += " AND local_date < ?";
    params.emplace_back(to_date);
  }
  sql += " ORDER BY local_date DESC";

  Stmt st(db_);
  if (!st.Prepare(sql, params))
    return storageError(path_, "无法查询语音输入用量", sqlite3_errmsg(db_));
  auto fail = [&] { return storageError(path_, "无法读取语音输入用量", sqlite3_errmsg(db_)); };
  StatsResult out;
  for (;;) {
    int rc = st.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail();
    UsageDay day;
    auto date = readText(st.get(), 0);
    int64_t updated = 0;
    if (!date || !readInt(st.get(), 1, &day.SuccessfulCount) ||
        !readInt(st.get(), 2, &day.DurationMS) || !readInt(st.get(), 3, &day.CharCount) ||
        !readInt(st.get(), 4, &updated))
      return fail();
    day.LocalDate = *date;
    day.UpdatedAt = timeInLocalZone(updated);
    // The totals add up every returned day.
    out.Total.SuccessfulCount += day.SuccessfulCount;
    out.Total.DurationMS += day.DurationMS;
    out.Total.CharCount += day.CharCount;
    out.Days.push_back(std::move(day));
  }
  if (!st.Finalize()) return fail();
  return out;
}

// ---- audio files ----

std::optional<std::string> resolveAudioPath(const std::string& dir, const std::string& rel) {
  std::string r = text::TrimSpaceCopy(rel);
  auto base = absolutePath(dir);
  if (!base) return std::nullopt;
  std::string real_candidate;
  // The trimmed relative path is used only when paths::Inside accepts it under the absolute base.
  // The path that Inside reports is then checked.
  if (!paths::Inside(*base, r, &real_candidate)) return std::nullopt;
  struct stat st {};
  // Only an existing regular file counts as audio. A missing file or a directory gives no path.
  if (stat(real_candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return real_candidate;
}

}  // namespace tn::voice
