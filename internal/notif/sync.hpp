#pragma once

// Checkpointed hand-over of the stored notifications to an external memory
// system, batch by batch. Progress per day is the position of the last
// committed record among the day's decoded records.

#include <cstdint>
#include <map>
#include <string>

#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::notif {

inline constexpr int64_t kSyncBatch = 100;

struct SyncScope {
  std::string mode;  // "all", "date", "today" or "range"
  std::string fromDate;
  std::string toDate;

  value::Value ToValue() const;  // record; empty dates left out
};

errs::Result<SyncScope> ResolveScanScope(bool all, const std::string& date,
                                         const std::string& from_date, const std::string& to_date);
bool isDateInScope(const std::string& date, const SyncScope& scope);

value::Value ScanSync(const std::string& dir, const SyncScope& scope);
// profile_hint: a profile chosen explicitly, which the commit command then names.
value::Value NextSync(const std::string& dir, const SyncScope& scope,
                      const std::string& profile_hint = "");
errs::Result<value::Value> FetchSync(const std::string& dir, const std::string& date,
                                     const std::string& max_end_index);
errs::Result<value::Value> CommitSync(const std::string& dir, const std::string& date,
                                      const std::string& end_index);

std::string checkpointPath(const std::string& dir);
// Date key to lastIndex; a missing or broken file reads as empty.
std::map<std::string, int64_t> readCheckpoint(const std::string& dir);
errs::Result<void> writeCheckpoint(const std::string& dir, const std::map<std::string, int64_t>& cp);
int64_t lastIndexFor(const std::map<std::string, int64_t>& cp, const std::string& date);

errs::Result<int64_t> parseIndexOption(const std::string& text, const std::string& flag);
errs::Result<void> validateDateKey(const std::string& text, const std::string& flag);

// A word for a POSIX shell: as it is when it holds only safe characters, else
// single-quoted.
std::string shellWord(const std::string& s);

}  // namespace tn::notif
