#pragma once

// The daemon's writer of one profile's notification folder: files each
// notification under the local day of its timestamp, drops what that day
// already holds (same client id, or same content), appends the rest, keeps the
// id and content-key indexes beside the day files and applies retention.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/notif/keyset.hpp"
#include "internal/notif/record.hpp"
#include "internal/value/value.hpp"

namespace tn::notif {

// Where the store reports; the daemon's logger serves it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

struct PluginConfig {
  std::optional<int64_t> RetentionDays;  // absent or negative: keep everything
  std::vector<std::string> IgnoredApps;  // kept for the ingest route, not applied here
};

struct IngestResult {
  int64_t Received = 0;
  int64_t Ingested = 0;
  int64_t DedupedByID = 0;
  int64_t DedupedByContent = 0;
  int64_t Invalid = 0;
  int64_t Failed = 0;
  std::vector<StoredNotification> Inserted;  // never serialised

  // received, ingested, dedupedById, dedupedByContent, invalid, failed.
  value::Value Counts() const;
};

// The id key of a trimmed client id under a client label.
std::string idKey(const std::string& label, const std::string& id);
// SHA-256 (lowercase hex) of label, app name, title, content and timestamp.
std::string contentKey(const StoredNotification& r, const std::string& label);
// Control characters of outside text made visible, so they cannot forge log lines.
std::string escapeLogText(std::string_view s);

class Storage {
 public:
  Storage(std::string dir, std::optional<int64_t> retention_days,
          std::vector<std::string> ignored_apps, Logger* logger);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Ensures the folder and its index folders; the content-key folder starts empty.
  errs::Result<void> Init();
  // One batch from a client label (empty means "default"). Never fails as a
  // whole: every problem is counted and logged.
  IngestResult Ingest(const std::vector<RawNotification>& items, const std::string& client_label);

  const std::string& Dir() const { return dir_; }
  const PluginConfig& Config() const { return cfg_; }

  // The clock, in Unix seconds (tests pin it).
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

 private:
  struct Staged {
    std::string date;
    std::vector<StoredNotification> entries;
    std::vector<std::string> idKeys;
    std::vector<std::string> contentKeys;
  };
  // What a folder held when retention last listed it.
  struct PruneMark {
    bool valid = false;
    std::string cutoff;
    struct timespec mtime {};
  };
  // A day is cached as its id and content keys. The records themselves are
  // read only to build the content keys and to convert a legacy day, never
  // kept: a busy day would otherwise hold every record in memory.
  KeySet& loadDay(const std::string& date);
  std::vector<StoredNotification> loadDayFromDisk(const std::string& date);
  // The legacy array; a missing or blank file is an empty day.
  errs::Result<std::vector<StoredNotification>> readStoredFile(const std::string& path);
  void quarantineDay(const std::string& date, const std::string& path, const std::string& cause);
  void addIDSet(const std::string& date, KeySet& keys);
  void addContentKeySet(const std::string& date, const std::vector<StoredNotification>& records,
                        KeySet& keys);
  errs::Result<void> flushDay(Staged& staged);
  errs::Result<void> writeDayLines(const std::string& date,
                                   const std::vector<StoredNotification>& fresh);
  errs::Result<void> appendDayLines(const std::string& path, const std::string& bytes);
  void appendLines(const std::string& path, const std::vector<std::string>& lines);
  void invalidateDay(const std::string& date);
  void prune();
  void pruneByDate(const std::string& folder, const std::string& cutoff,
                   const std::vector<std::string>& suffixes, bool folders, PruneMark& mark,
                   const std::function<void(const std::string&)>& removed);
  void evictColdDays(const std::vector<std::string>& touched);
  void warn(const std::string& line);
  std::string today() const;

  std::string dir_;
  std::string idIndexDir_;
  std::string contentKeyDir_;
  PluginConfig cfg_;
  Logger* logger_;
  std::mutex mu_;
  std::unordered_map<std::string, KeySet> dayCache_;
  PruneMark dayMark_, idMark_, keyMark_;
  std::function<int64_t()> now_;
};

std::unique_ptr<Storage> NewStorage(std::string dir, std::optional<int64_t> retention_days,
                                    std::vector<std::string> ignored_apps, Logger* logger);

}  // namespace tn::notif
