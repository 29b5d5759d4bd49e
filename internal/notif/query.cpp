#include "internal/notif/query.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/notif/jsonl.hpp"
#include "internal/text/text.hpp"

namespace tn::notif {

namespace {

errs::Error invalid(std::string message) {
  return errs::New("TANDREL_INVALID_ARGUMENT", std::move(message));
}

// The app alias groups; a group's index is its position.
const std::vector<std::vector<std::string_view>>& aliasGroups() {
  static const std::vector<std::vector<std::string_view>> kGroups = {
      {"微信", "wechat", "weixin", "com.tencent.mm", "com.tencent.xin"},
      {"企业微信", "wecom", "wxwork", "com.tencent.wework"},
      {"飞书", "feishu", "lark", "com.ss.android.lark", "com.bytedance.ee.lark",
       "com.larksuite.suite"},
      {"钉钉", "dingtalk", "com.alibaba.android.rimet"},
      {"qq", "腾讯qq", "com.tencent.mobileqq"},
  };
  return kGroups;
}

// Group of a text that is already normalised.
int groupOfNormalized(std::string_view norm) {
  if (norm.empty()) return -1;
  const auto& groups = aliasGroups();
  for (size_t g = 0; g < groups.size(); ++g)
    for (std::string_view alias : groups[g])
      if (alias == norm) return static_cast<int>(g);
  return -1;
}

// needle in the non-empty texts joined by line feeds. Without a line feed in
// the needle a match cannot span two texts, so each is searched on its own.
template <size_t N>
bool containsJoined(std::string_view needle, const std::string_view (&texts)[N]) {
  if (needle.find('\n') == std::string_view::npos) {
    for (std::string_view t : texts)
      if (t.find(needle) != std::string_view::npos) return true;
    return false;
  }
  std::vector<std::string_view> parts(std::begin(texts), std::end(texts));
  return joinNonEmpty(parts, "\n").find(needle) != std::string::npos;
}

// A needle whose absence from a line's raw bytes proves that no decoded text of
// the line holds it: this is so when the line has no escape (decoded texts are
// then the raw bytes, invalid UTF-8 aside) and the needle is valid UTF-8
// without a line feed and without U+FFFD.
bool rawCheckable(std::string_view needle) {
  return !needle.empty() && needle.find('\n') == std::string_view::npos &&
         needle.find("\xEF\xBF\xBD") == std::string_view::npos && text::ValidUTF8(needle);
}

// Whether an escape of the line may stand for a character of the needle. When
// none can, a needle held by a decoded text is also in the raw bytes, so a
// line whose bytes lack it need not be decoded. Escapes it cannot read answer
// yes.
bool escapesMayHide(std::string_view line, std::string_view needle) {
  const char* const end = line.data() + line.size();
  const char* p = line.data();
  std::string rune;
  while (const void* b = std::memchr(p, '\\', static_cast<size_t>(end - p))) {
    uint32_t r = 0;
    p = readEscape(static_cast<const char*>(b) + 1, end, &r);
    if (!p) return true;
    // U+FFFD never is in a needle that is checked raw.
    rune.clear();
    text::AppendRune(rune, r);
    if (needle.find(rune) != std::string_view::npos) return true;
  }
  return false;
}

// A query prepared for a scan: the app filter normalised once, and its verdict
// per app name remembered (a store holds few distinct apps).
class Compiled {
 public:
  explicit Compiled(const QueryOptions& q)
      : q_(q),
        any_client_(q.Client.empty() || q.Client == "all"),
        app_norm_(normalizeLookup(q.App)),
        app_group_(groupOfNormalized(app_norm_)),
        raw_keyword_(rawCheckable(q.Keyword)),
        raw_sender_(rawCheckable(q.Sender)) {}

  // The members Matches reads.
  uint32_t Needed() const {
    uint32_t f = fields::kTimestamp;
    if (!any_client_) f |= fields::kClientLabel;
    if (!app_norm_.empty()) f |= fields::kAppName | fields::kAppDisplayName;
    if (!q_.ConversationType.empty()) f |= fields::kConversationType;
    if (!q_.Sender.empty()) f |= fields::kSenderName | fields::kTitle;
    if (!q_.Keyword.empty())
      f |= fields::kTitle | fields::kContent | fields::kSenderName | fields::kConversationName;
    return f;
  }

  // A text that every line which may match holds in its raw bytes, unless the
  // line has an escape; empty when there is none.
  std::string_view RawNeedle() const {
    if (raw_keyword_) return q_.Keyword;
    if (raw_sender_) return q_.Sender;
    return {};
  }

  // False only when the line provably cannot match. The same holds for the
  // bytes of a whole legacy array: a record's texts come from its own bytes.
  bool MayMatchRaw(std::string_view line) const {
    const bool escaped = std::memchr(line.data(), '\\', line.size()) != nullptr;
    auto may_hold = [&](bool raw, const std::string& needle) {
      return !raw || line.find(needle) != std::string_view::npos ||
             (escaped && escapesMayHide(line, needle));
    };
    return may_hold(raw_keyword_, q_.Keyword) && may_hold(raw_sender_, q_.Sender);
  }

  // The sender and keyword tests alone; safe on any thread.
  template <typename R>
  bool MatchesWords(const R& r) const {
    if (!q_.Sender.empty()) {
      const std::string_view texts[] = {r.senderName, r.title};
      if (!containsJoined(q_.Sender, texts)) return false;
    }
    if (!q_.Keyword.empty()) {
      const std::string_view texts[] = {r.title, r.content, r.senderName, r.conversationName};
      if (!containsJoined(q_.Keyword, texts)) return false;
    }
    return true;
  }

  template <typename R>
  bool Matches(const R& r, bool ts_ok, const Instant& t) {
    if (!any_client_) {
      std::string_view label = r.clientLabel;
      if (label.empty()) label = "legacy";
      if (label != q_.Client) return false;
    }
    if (!app_norm_.empty()) {
      std::string_view a = r.appName, d = r.appDisplayName;
      if (!(( !a.empty() && appName(a)) || (!d.empty() && appName(d)))) return false;
    }
    if (!q_.ConversationType.empty() &&
        std::string_view(r.conversationType) != q_.ConversationType)
      return false;
    if (!MatchesWords(r)) return false;
    if (!ts_ok) return false;
    if (q_.From && t < *q_.From) return false;
    if (q_.To && t > *q_.To) return false;
    return true;
  }

 private:
  bool appName(std::string_view name) {
    auto it = app_cache_.find(name);
    if (it != app_cache_.end()) return it->second;
    std::string norm = normalizeLookup(name);
    bool ok = norm == app_norm_ || (app_group_ >= 0 && groupOfNormalized(norm) == app_group_);
    app_cache_.emplace(std::string(name), ok);
    return ok;
  }

  const QueryOptions& q_;
  bool any_client_;
  std::string app_norm_;
  int app_group_;
  bool raw_keyword_;
  bool raw_sender_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> app_cache_;
};

struct Entry {
  Instant t;
  bool ok = false;
  bool matched = false;
  uint32_t seq = 0;
  RecordView v;            // the members the scan decoded
  std::string_view piece;  // its line, when it came from one
};

// Newest first; an unreadable timestamp counts as the earliest; ties keep
// their order.
bool newerFirst(const Entry& a, const Entry& b) {
  if (a.ok != b.ok) return a.ok;
  if (a.ok && !(a.t == b.t)) return a.t > b.t;
  return a.seq < b.seq;
}

// Where a match ranks: newest first, ties in scan order. Sorting these small
// keys and moving each record once is far cheaper than sorting the records.
struct Rank {
  Instant t;
  uint32_t at;
};

bool ranksBefore(const Rank& a, const Rank& b) {
  if (!(a.t == b.t)) return a.t > b.t;
  return a.at < b.at;
}

// Puts the records in rank order, keeping at most limit of them.
void orderMatches(std::vector<StoredNotification>& records, std::vector<Rank>& ranks,
                  size_t limit) {
  bool sorted = std::is_sorted(ranks.begin(), ranks.end(), ranksBefore);
  if (!sorted) std::sort(ranks.begin(), ranks.end(), ranksBefore);
  if (ranks.size() > limit) ranks.resize(limit);
  if (sorted) {
    records.resize(ranks.size());
  } else {
    std::vector<StoredNotification> ordered;
    ordered.reserve(ranks.size());
    for (const auto& r : ranks) ordered.push_back(std::move(records[r.at]));
    records = std::move(ordered);
  }
  for (size_t i = 0; i < ranks.size(); ++i) ranks[i].at = static_cast<uint32_t>(i);
}

// Reads days ahead of a scan for a word on a few threads and keeps, of each
// day file, only the lines that may hold the word. A full scan for a rare
// word is then bound by the page cache rather than by one core. Days are
// handed out in scan order, and the threads stay a few days ahead, so a scan
// that stops early wastes little.
class DayPrefetcher {
 public:
  struct Day {
    DayReader::Source source = DayReader::Source::kNone;
    std::string lines;  // for kLines: the kept lines, each ending in a line feed
    // For kLegacy: the records whose texts hold the words, in file order.
    std::vector<StoredNotification> records;
  };

  // Null when no thread could be started; the scan then reads on its own.
  static std::unique_ptr<DayPrefetcher> Start(const std::string& dir,
                                              const std::vector<std::string>& dates,
                                              const Compiled& c, std::string_view needle) {
    unsigned n = std::thread::hardware_concurrency();
    n = std::clamp(n, 2u, 8u);
    auto p = std::unique_ptr<DayPrefetcher>(new DayPrefetcher(dir, dates, c, needle, 2 * n));
    try {
      for (unsigned i = 0; i < n; ++i) p->threads_.emplace_back([raw = p.get()] { raw->work(); });
    } catch (const std::system_error&) {
      if (p->threads_.empty()) return nullptr;
    }
    return p;
  }

  ~DayPrefetcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Day i of the dates, asked for in increasing order.
  Day Take(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    taken_ = i;
    room_.notify_all();
    ready_.wait(lock, [&] { return days_[i].has_value(); });
    Day d = std::move(*days_[i]);
    days_[i].reset();
    return d;
  }

 private:
  DayPrefetcher(const std::string& dir, const std::vector<std::string>& dates, const Compiled& c,
                std::string_view needle, size_t window)
      : dir_(dir), dates_(dates), c_(c), needle_(needle), window_(window), days_(dates.size()) {}

  void work() {
    DayReader reader;
    std::string chunk(128 * 1024, '\0');
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mu_);
        room_.wait(lock, [&] { return stop_ || next_ >= dates_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= dates_.size()) return;
        i = next_++;
      }
      Day d;
      const bool safe = isSafeDateText(dates_[i]);
      if (safe && keepLines(dayFilePath(dir_, dates_[i]), chunk, d.lines)) {
        d.source = DayReader::Source::kLines;
      } else if (safe && legacyHoldsNoWord(legacyDayFilePath(dir_, dates_[i]), chunk)) {
        d.source = DayReader::Source::kNone;
      } else {
        // The reader's own way through a missing or unreadable file.
        d.lines.clear();
        d.source = reader.LoadBytes(dir_, dates_[i]);
        if (d.source == DayReader::Source::kLines) {
          forEachPieceWith(reader.bytes(), needle_, [&](std::string_view piece) {
            if (c_.MayMatchRaw(piece)) keep(piece, d.lines);
          });
        } else if (d.source == DayReader::Source::kLegacy) {
          // Decoded here, and only when its bytes show that a record may
          // match; the scan gets the records that hold the words.
          if (c_.MayMatchRaw(reader.bytes()) && reader.DecodeLegacy(reader.bytes())) {
            for (const auto& v : reader.legacy())
              if (c_.MatchesWords(v)) d.records.push_back(v.Materialize());
          } else {
            d.source = DayReader::Source::kNone;
          }
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        days_[i] = std::move(d);
      }
      ready_.notify_all();
    }
  }

  void keep(std::string_view piece, std::string& out) const {
    out += piece;
    out += '\n';
  }

  // Reads a day file a cache-sized chunk at a time and keeps the lines that
  // may hold the word. Threads that each copied whole files out of the page
  // cache would contend for memory bandwidth; a chunk stays in the core's
  // cache while it is searched. False when the file cannot be read.
  bool keepLines(const std::string& path, std::string& chunk, std::string& out) const {
    return eachChunk(path, chunk, [&](std::string_view lines) {
      forEachPieceWith(lines, needle_, [&](std::string_view piece) {
        if (c_.MayMatchRaw(piece)) keep(piece, out);
      });
      return true;
    });
  }

  // Whether a legacy array can be passed over: no line of it may hold the
  // word (a text never spans lines). Checked a chunk at a time, as line files
  // are, rather than read whole. False when it may, or cannot be read.
  bool legacyHoldsNoWord(const std::string& path, std::string& chunk) const {
    bool may = false;
    bool read = eachChunk(path, chunk, [&](std::string_view lines) {
      forEachPieceWith(lines, needle_, [&](std::string_view) { may = true; });
      return !may;
    });
    return read && !may;
  }

  // Hands the file's bytes to f a chunk of whole lines at a time (the last
  // one may lack its line feed) until f says stop. False when the file cannot
  // be read.
  template <typename F>
  bool eachChunk(const std::string& path, std::string& chunk, F&& f) const {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t held = 0;  // bytes of an unfinished line at the front of chunk
    for (;;) {
      if (held == chunk.size()) chunk.resize(chunk.size() * 2);  // a very long line
      ssize_t n = read(fd, chunk.data() + held, chunk.size() - held);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        return false;
      }
      std::string_view bytes(chunk.data(), held + static_cast<size_t>(n));
      size_t whole = n == 0 ? bytes.size() : bytes.rfind('\n') + 1;  // 0 when no line ends
      if (!f(bytes.substr(0, whole))) break;
      if (n == 0) break;
      held = bytes.size() - whole;
      std::memmove(chunk.data(), chunk.data() + whole, held);
    }
    close(fd);
    return true;
  }

  const std::string& dir_;
  const std::vector<std::string>& dates_;
  const Compiled& c_;
  const std::string_view needle_;
  const size_t window_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::vector<std::optional<Day>> days_;
  size_t next_ = 0;   // the next day a thread reads
  size_t taken_ = 0;  // the day the scan is at
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Below this many days a scan reads on its own: starting threads would cost
// more than they save.
constexpr size_t kPrefetchMinDays = 8;

enum class ScanMode {
  kQuery,  // stops at the limit when the query has no time bound
  kStats,  // stops at the limit, bound or not, and counts its work
  kAll,    // reads the whole date range
};

void scan(const std::string& dir, const QueryOptions& q, ScanMode mode, int64_t keep_n,
          const MatchVisitor* each, uint32_t visited, QueryStats* out) {
  const size_t keep = static_cast<size_t>(std::max<int64_t>(keep_n, 0));
  if (!dirExists(dir) || (keep == 0 && !each)) return;
  Compiled c(q);
  const bool stats = mode == ScanMode::kStats;
  const bool stop_at_limit = stats || (mode == ScanMode::kQuery && !q.From && !q.To);
  // A scan that keeps every match until its final cut compacts them now and
  // then: matches ranked beyond the limit can never come back.
  const bool compact = !stop_at_limit && keep < static_cast<size_t>(kEveryMatch);
  std::optional<Instant> threshold;
  std::vector<StoredNotification>& result = out->records;
  std::vector<Rank> ranks;
  std::vector<Entry> entries;
  DayReader reader;
  // Lines are decoded for what the filters and the visitor read; a record
  // that is kept is decoded again in full.
  const uint32_t wanted = c.Needed() | (each ? visited : 0);
  const std::string_view needle = stats ? std::string_view() : c.RawNeedle();
  auto materialize = [&](const Entry& e) {
    if (e.piece.empty() || wanted == fields::kAll) return e.v.Materialize();
    RecordView v;
    reader.decoder().Decode(e.piece, &v);  // the first pass already accepted the line
    return v.Materialize();
  };
  std::vector<std::string> dates;
  for (auto& date : listDateKeys(dir)) {
    if (!q.FromDate.empty() && date < q.FromDate) continue;
    if (!q.ToDate.empty() && date > q.ToDate) continue;
    dates.push_back(std::move(date));
  }
  std::unique_ptr<DayPrefetcher> ahead;
  if (!needle.empty() && dates.size() >= kPrefetchMinDays)
    ahead = DayPrefetcher::Start(dir, dates, c, needle);
  for (size_t di = 0; di < dates.size(); ++di) {
    const std::string& date = dates[di];
    if (stats) ++out->daysScanned;
    entries.clear();
    uint32_t seq = 0;
    auto consider = [&](const RecordView& v, std::string_view piece) {
      Entry e;
      e.v = v;
      e.piece = piece;
      e.seq = seq++;
      e.ok = ParseTime(v.timestamp, &e.t);
      e.matched = c.Matches(v, e.ok, e.t);
      if (e.matched || stats) entries.push_back(e);
    };
    auto line = [&](std::string_view piece) {
      if (!stats && !c.MayMatchRaw(piece)) return;
      RecordView v;
      if (reader.decoder().Decode(piece, &v, wanted)) consider(v, piece);
    };
    DayPrefetcher::Day prefetched;
    DayReader::Source source;
    if (ahead) {
      prefetched = ahead->Take(di);
      source = prefetched.source;
      reader.decoder().ResetScratch();
    } else {
      source = reader.LoadBytes(dir, date);
      // A legacy array is decoded whole, unless its bytes show that no
      // record of it can match.
      if (source == DayReader::Source::kLegacy &&
          ((!stats && !c.MayMatchRaw(reader.bytes())) || !reader.DecodeLegacy(reader.bytes())))
        source = DayReader::Source::kNone;
    }
    switch (source) {
      case DayReader::Source::kLines:
        if (ahead)
          forEachPiece(prefetched.lines, line);
        else if (needle.empty())
          forEachPiece(reader.bytes(), line);
        else
          forEachPieceWith(reader.bytes(), needle, line);
        break;
      case DayReader::Source::kLegacy:
        if (ahead)
          for (const auto& r : prefetched.records) consider(RecordView::Of(r), {});
        else
          for (const auto& v : reader.legacy()) consider(v, {});
        break;
      case DayReader::Source::kNone:
        break;
    }
    std::sort(entries.begin(), entries.end(), newerFirst);
    for (const auto& e : entries) {
      if (stats) ++out->itemsScanned;
      if (!e.matched) continue;
      if (each) (*each)(e.v, e.t);
      if (keep == 0 || (threshold && e.t <= *threshold)) continue;
      ranks.push_back(Rank{e.t, static_cast<uint32_t>(result.size())});
      result.push_back(materialize(e));
      if (stop_at_limit && result.size() >= keep) {
        if (stats) out->stoppedAfterLimit = true;
        out->matched = static_cast<int64_t>(result.size());
        return;
      }
      if (compact && result.size() >= 2 * keep + 1024) {
        orderMatches(result, ranks, keep);
        threshold = ranks.back().t;
      }
    }
  }
  orderMatches(result, ranks, keep);
  out->matched = static_cast<int64_t>(result.size());
}

}  // namespace

// ---------------------------------------------------------------- options

errs::Result<Instant> parseIso(std::string_view text, const std::string& flag) {
  if (!matchesInstantPattern(text))
    return invalid(flag + " 必须是 ISO 8601 时间，例如 2026-03-01T09:00:00+08:00");
  Instant t;
  if (!ParseTime(text, &t)) return invalid(flag + " 不是合法时间");
  return t;
}

errs::Result<int64_t> parseLimit(std::string_view text, int64_t def) {
  if (text.empty()) return def;
  std::string_view digits = text;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    // Read with the sign so that the whole signed range parses.
    std::string signed_text = (neg ? "-" : "") + std::string(digits);
    auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), n);
    ok = r.ec == std::errc() && r.ptr == signed_text.data() + signed_text.size();
  }
  if (!ok || n <= 0) return invalid("--limit 必须是大于 0 的整数");
  return n;
}

errs::Result<QueryOptions> BuildQueryOptions(const std::string& from, const std::string& to,
                                             const std::string& app, const std::string& sender,
                                             const std::string& conversation_type,
                                             const std::string& keyword, const std::string& client,
                                             const std::string& limit, int64_t default_limit) {
  if (!conversation_type.empty() && conversation_type != "group" &&
      conversation_type != "private")
    return invalid("--conversation-type 只能是 group 或 private");
  QueryOptions q;
  q.App = app;
  q.Sender = sender;
  q.ConversationType = conversation_type;
  q.Keyword = keyword;
  q.Client = client;
  if (!from.empty()) {
    TN_TRY_ASSIGN(q.From, parseIso(from, "--from"));
    q.FromDate = std::min(from.substr(0, 10), localDateOf(q.From->sec));
  }
  if (!to.empty()) {
    TN_TRY_ASSIGN(q.To, parseIso(to, "--to"));
    q.ToDate = std::max(to.substr(0, 10), localDateOf(q.To->sec));
  }
  if (q.From && q.To && *q.From > *q.To) return invalid("--from 不能晚于 --to");
  TN_TRY_ASSIGN(q.Limit, parseLimit(limit, default_limit));
  return q;
}

// ---------------------------------------------------------------- scans

std::vector<StoredNotification> Query(const std::string& dir, const QueryOptions& q) {
  QueryStats s;
  scan(dir, q, ScanMode::kQuery, q.Limit, nullptr, 0, &s);
  return std::move(s.records);
}

QueryStats QueryWithStats(const std::string& dir, const QueryOptions& q) {
  QueryStats s;
  scan(dir, q, ScanMode::kStats, q.Limit, nullptr, 0, &s);
  return s;
}

std::vector<StoredNotification> ScanMatches(const std::string& dir, const QueryOptions& q,
                                            int64_t keep, const MatchVisitor& each,
                                            uint32_t visited) {
  QueryStats s;
  scan(dir, q, ScanMode::kAll, keep, each ? &each : nullptr, visited, &s);
  return std::move(s.records);
}

bool MatchesQuery(const StoredNotification& r, const QueryOptions& q) {
  Compiled c(q);
  Instant t;
  bool ok = ParseTime(r.timestamp, &t);
  return c.Matches(r, ok, t);
}

bool MatchesAppFilter(std::string_view filter, const StoredNotification& r) {
  std::string want = normalizeLookup(filter);
  if (want.empty()) return true;
  int group = groupOfNormalized(want);
  for (const std::string* name : {&r.appName, &r.appDisplayName}) {
    if (name->empty()) continue;
    std::string norm = normalizeLookup(*name);
    if (norm == want || (group >= 0 && groupOfNormalized(norm) == group)) return true;
  }
  return false;
}

std::string normalizeLookup(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

int appAliasGroupIndex(std::string_view s) { return groupOfNormalized(normalizeLookup(s)); }

std::vector<std::string_view> nonEmpty(const std::vector<std::string_view>& texts) {
  std::vector<std::string_view> out;
  for (std::string_view t : texts)
    if (!t.empty()) out.push_back(t);
  return out;
}

std::string joinNonEmpty(const std::vector<std::string_view>& texts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (std::string_view t : nonEmpty(texts)) {
    if (!first) out += sep;
    first = false;
    out += t;
  }
  return out;
}

std::string_view firstNonEmpty(const std::vector<std::string_view>& texts) {
  for (std::string_view t : texts)
    if (!t.empty()) return t;
  return {};
}

bool dirExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------- rankings

value::Value Count::ToValue() const {
  value::Value v = value::Value::Record();
  v.Set("key", Key);
  v.Set("count", Count);
  return v;
}

void Tally::Add(std::string_view label, int64_t n) {
  if (label.empty()) return;
  auto it = counts_.find(label);
  if (it == counts_.end()) {
    counts_.emplace(std::string(label), n);
  } else {
    it->second += n;
  }
}

std::vector<Count> Tally::Top(int64_t n) const {
  std::vector<Count> rows;
  rows.reserve(counts_.size());
  for (const auto& [k, c] : counts_) rows.push_back(Count{k, c});
  std::sort(rows.begin(), rows.end(), [](const Count& a, const Count& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  });
  size_t keep = static_cast<size_t>(std::max<int64_t>(n, 0));
  if (rows.size() > keep) rows.resize(keep);
  return rows;
}

std::vector<Count> TopCounts(const std::vector<StoredNotification>& records, const LabelFunc& label,
                             int64_t n) {
  Tally t;
  for (const auto& r : records) t.Add(label(r));
  return t.Top(n);
}

value::Value CountsValue(const std::vector<Count>& counts) {
  value::Value list = value::Value::TypedList();
  for (const auto& c : counts) list.Push(c.ToValue());
  return list;
}

std::string AppLabel(const StoredNotification& r) {
  return r.appDisplayName.empty() ? r.appName : r.appDisplayName;
}

std::string SenderLabel(const StoredNotification& r) {
  return r.senderName.empty() ? r.title : r.senderName;
}

std::string ClientLabelOf(const StoredNotification& r) {
  return r.clientLabel.empty() ? "legacy" : r.clientLabel;
}

std::string TsLocalDate(std::string_view timestamp) {
  Instant t;
  if (!ParseTime(timestamp, &t)) return "";
  return localDateOf(t.sec);
}

std::string TsLocalHour(std::string_view timestamp) {
  Instant t;
  if (!ParseTime(timestamp, &t)) return "";
  int h = localHourOf(t.sec);
  return std::string{static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10)};
}

// ---------------------------------------------------------------- stats bounds

errs::Result<StatsBoundary> ParseStatsBoundary(std::string_view text, const std::string& flag) {
  StatsBoundary b;
  b.Raw = std::string(text);
  if (matchesDateKeyPattern(text)) {
    if (!isCalendarDate(text)) return invalid(flag + " 必须是合法日期 YYYY-MM-DD");
    int64_t y = 0;
    unsigned m = 0, d = 0;
    std::from_chars(text.data(), text.data() + 4, y);
    std::from_chars(text.data() + 5, text.data() + 7, m);
    std::from_chars(text.data() + 8, text.data() + 10, d);
    b.Start.sec = localToUnix(y, m, d, 0, 0, 0);
    b.End.sec = localToUnix(y, m, d, 23, 59, 59);
    b.End.nsec = 999000000;
    b.LowDate = b.Raw;
    b.HighDate = b.Raw;
    return b;
  }
  if (matchesInstantPattern(text)) {
    Instant t;
    if (!ParseTime(text, &t)) return invalid(flag + " 不是合法时间");
    b.Instant = t;
    b.Start = t;
    b.End = t;
    std::string written(text.substr(0, 10));
    std::string local = localDateOf(t.sec);
    b.LowDate = std::min(written, local);
    b.HighDate = std::max(written, local);
    return b;
  }
  return invalid(flag +
                 " 必须是 YYYY-MM-DD 或 ISO 8601 时间，例如 2026-06-02 或 "
                 "2026-06-02T09:00:00+08:00");
}

}  // namespace tn::notif
