#pragma once

// The read side of the notification store: one query record, the scan of the
// day files newest first, the filters, rankings and the statistics bounds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/notif/record.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/value/value.hpp"

namespace tn::notif {

// The limit that stands for every match.
inline constexpr int64_t kEveryMatch = int64_t{1} << 60;

struct QueryOptions {
  std::string App;
  std::string Sender;
  std::string ConversationType;
  std::string Keyword;
  std::string Client;
  int64_t Limit = kEveryMatch;
  std::optional<notif::Instant> From;
  std::optional<notif::Instant> To;
  std::string FromDate;  // earliest day file read, or empty
  std::string ToDate;    // latest day file read, or empty
};

errs::Result<notif::Instant> parseIso(std::string_view text, const std::string& flag);
errs::Result<int64_t> parseLimit(std::string_view text, int64_t def);

// Builds the query from the flag texts as typed; the first bad flag is a
// TANDREL_INVALID_ARGUMENT error.
errs::Result<QueryOptions> BuildQueryOptions(const std::string& from, const std::string& to,
                                             const std::string& app, const std::string& sender,
                                             const std::string& conversation_type,
                                             const std::string& keyword, const std::string& client,
                                             const std::string& limit, int64_t default_limit);

// Matching records, newest first.
std::vector<StoredNotification> Query(const std::string& dir, const QueryOptions& q);

struct QueryStats {
  std::vector<StoredNotification> records;
  int64_t daysScanned = 0;
  int64_t itemsScanned = 0;
  int64_t matched = 0;
  bool stoppedAfterLimit = false;
};
// As Query, with the figures of the scan; stops as soon as the limit is
// reached, time bounds or not, and then returns the records in scan order.
QueryStats QueryWithStats(const std::string& dir, const QueryOptions& q);

// Every match of the whole date range of q, handed to a visitor with its
// instant (the views live only during the call); returns the `keep` newest
// matches, newest first. The limit of q plays no part. The visitor may read
// the members named in `visited` (a set of fields::); others may be empty.
using MatchVisitor = std::function<void(const RecordView&, const notif::Instant&)>;
std::vector<StoredNotification> ScanMatches(const std::string& dir, const QueryOptions& q,
                                            int64_t keep, const MatchVisitor& each,
                                            uint32_t visited = fields::kAll);

bool MatchesQuery(const StoredNotification& r, const QueryOptions& q);
// Whole-name, case-insensitive app filter with the built-in alias groups.
bool MatchesAppFilter(std::string_view filter, const StoredNotification& r);
std::string normalizeLookup(std::string_view s);
int appAliasGroupIndex(std::string_view s);

std::string joinNonEmpty(const std::vector<std::string_view>& texts, std::string_view sep);
std::vector<std::string_view> nonEmpty(const std::vector<std::string_view>& texts);
std::string_view firstNonEmpty(const std::vector<std::string_view>& texts);
bool dirExists(const std::string& path);

// ---- rankings ----

// Hash for text-keyed maps that are looked up with string views.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Count {
  std::string Key;
  int64_t Count = 0;
  value::Value ToValue() const;  // record {key, count}
};
// Counts per non-empty label; Top ranks them highest first, equal counts by
// label, at most n rows.
class Tally {
 public:
  void Add(std::string_view label, int64_t n = 1);
  std::vector<Count> Top(int64_t n) const;

 private:
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> counts_;
};

using LabelFunc = std::function<std::string(const StoredNotification&)>;
// Counts per non-empty label, highest first, equal counts by label; at most n rows.
std::vector<Count> TopCounts(const std::vector<StoredNotification>& records, const LabelFunc& label,
                             int64_t n);
// A typed list of Count records.
value::Value CountsValue(const std::vector<Count>& counts);

std::string AppLabel(const StoredNotification& r);
std::string SenderLabel(const StoredNotification& r);
std::string ClientLabelOf(const StoredNotification& r);
std::string TsLocalDate(std::string_view timestamp);
std::string TsLocalHour(std::string_view timestamp);

// ---- statistics bounds ----

struct StatsBoundary {
  std::string Raw;
  std::optional<notif::Instant> Instant;  // present for a time, absent for a date
  notif::Instant Start;                   // first instant the bound covers
  notif::Instant End;                     // last instant the bound covers
  std::string LowDate;
  std::string HighDate;
};
errs::Result<StatsBoundary> ParseStatsBoundary(std::string_view text, const std::string& flag);

}  // namespace tn::notif
