#pragma once

// Read-only access to the history database the voice-input app keeps in the
// profile's voice folder. The app owns the file: we never create, write,
// migrate or repair it, and every statement binds outside values as
// parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/notif/timeparse.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tn::voice {

using Instant = notif::Instant;

inline constexpr const char* kDatabaseName = "voice.sqlite3";
inline constexpr const char* kHistoryTable = "agent_voice_history_v1";

struct HistoryItem {
  int64_t ID = 0;
  std::string StartedAt;
  std::string EndedAt;
  int64_t TimezoneOffsetMin = 0;
  int64_t DurationMS = 0;
  std::string Platform;
  std::string AppName;
  std::optional<std::string> WindowTitle;
  std::string Text;
  std::optional<std::string> Language;
  int64_t CharCount = 0;
  std::string ResultStatus;
  bool HasAudio = false;
  std::optional<std::string> AudioPath;
};

struct AppSummary {
  std::string AppName;
  int64_t HistoryCount = 0;
  std::string LatestAt;
};

struct UsageDay {
  std::string LocalDate;
  int64_t SuccessfulCount = 0;
  int64_t DurationMS = 0;
  int64_t CharCount = 0;
  std::string UpdatedAt;
};

struct UsageTotal {
  int64_t SuccessfulCount = 0;
  int64_t DurationMS = 0;
  int64_t CharCount = 0;
};

struct HistoryQuery {
  std::optional<Instant> From;
  std::optional<Instant> To;
  std::string AppName;
  std::string ResultStatus;
  std::string Language;
  bool HasAudio = false;
  int64_t Limit = 0;  // 0 or less: no limit
  std::string Text;
};

struct StatsResult {
  std::vector<UsageDay> Days;
  UsageTotal Total;
};

class Repository {
 public:
  ~Repository();
  Repository(Repository&& other) noexcept;
  Repository& operator=(Repository&&) = delete;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  errs::Result<std::vector<HistoryItem>> List(const HistoryQuery& q);
  errs::Result<HistoryItem> Show(int64_t id);
  errs::Result<std::vector<AppSummary>> Apps(const HistoryQuery& q);
  errs::Result<StatsResult> Stats(const std::string& from_date, const std::string& to_date);
  void Close();

  const std::string& path() const { return path_; }

 private:
  friend errs::Result<Repository> Open(const std::string& dir);
  Repository(std::string dir, std::string path, sqlite3* db);

  errs::Result<void> ensureColumns(const std::string& table,
                                   const std::vector<std::string>& required);
  errs::Result<std::string> usageSource();

  std::string dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

// Opens voice.sqlite3 in the voice folder read-only and checks the history
// table. Nothing stays open after a failure.
errs::Result<Repository> Open(const std::string& dir);

// An optional instant from a --from/--to value: a local date (its midnight)
// or an RFC 3339 time with a zone.
errs::Result<std::optional<Instant>> ParseBoundary(const std::string& value,
                                                   const std::string& flag);
// A YYYY-MM-DD text (trimmed; empty stays empty).
errs::Result<std::string> ParseLocalDate(const std::string& value, const std::string& flag);

// ---- internals, exposed for tests and the commands ----

// A whole text of decimal digits with an optional sign that fits 64 bits.
bool parseDecimalInt64(std::string_view s, int64_t* out);

// file: URI of a database path, opened read-only in query-only mode.
std::string readOnlyDatabaseURI(const std::string& path);

// RFC 3339 text of an instant in a fixed offset (seconds east of UTC), with a
// fraction of at most frac_digits digits (trailing zeros dropped, no point for
// zero).
std::string formatRFC3339(int64_t sec, int64_t nsec, int64_t offset_sec, int frac_digits);
std::string timeWithRecordedOffset(int64_t ms, int64_t offset_min);
// The same form in the machine's local zone.
std::string timeInLocalZone(int64_t ms);

// The audio file of a row, when it is a regular file inside the voice folder.
std::optional<std::string> resolveAudioPath(const std::string& dir, const std::string& rel);

}  // namespace tn::voice
