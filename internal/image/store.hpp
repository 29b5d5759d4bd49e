#pragma once

// The image store of one profile: index.json over every synced image and the
// downloaded files under files/. A sync is recorded at once as "syncing"; the
// file is fetched by a background task that records "synced" or
// "sync_failed". Only the daemon writes; readers take no lock, since the
// index is replaced whole by a rename.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::image {

inline constexpr int64_t kDefaultMaxBytes = 20971520;

// The image as the phone and the cloud describe it, kept as sent.
struct Metadata {
  std::string oss_image_url;
  std::string created_at;
  std::string mime_type;
  int64_t width = 0;
  int64_t height = 0;
  int64_t size_bytes = 0;
  std::string source_app;
  std::string caption;

  value::Value ToValue() const;
  static bool FromValue(const value::Value& v, Metadata* out);
};

struct SyncPayload {
  std::string imageId;
  Metadata image;

  // False when a member has the wrong JSON type.
  static bool FromValue(const value::Value& v, SyncPayload* out);
};

struct Entry {
  std::string imageId;
  std::string clientLabel;
  Metadata metadata;
  std::optional<std::string> localFile;
  std::optional<std::string> thumbnail;
  std::string status;  // "syncing", "synced" or "sync_failed"
  std::optional<std::string> lastError;
  std::optional<std::string> syncedAt;

  value::Value ToValue() const;
  static bool FromValue(const value::Value& v, Entry* out);
};

struct IngestResult {
  std::string imageId;
  std::string status;
  bool deduped = false;

  // ok, imageId, status, deduped (when true).
  value::Value ToValue() const;
};

// Where the store reports; the daemon's logger serves it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

// Runs one background task; the default gives it a thread of its own that
// nobody waits for.
using TaskRunner = std::function<void(std::function<void()>)>;
void RunDetached(std::function<void()> task);

// Records the sync under the caller's label (empty means "default") and
// starts its download, unless the same URL is already synced. cap <= 0 means
// 20 MiB.
errs::Result<IngestResult> Ingest(const std::string& folder, const std::string& label,
                                  int64_t cap, std::shared_ptr<Logger> logger,
                                  const SyncPayload& p, const TaskRunner& run = RunDetached);

// Replaces the entry of its id, or appends it, under the process-wide index lock.
errs::Result<void> upsert(const std::string& folder, const Entry& e, Logger* logger);
// Downloads one entry's file under its id's download lock and records the
// outcome; an error only when recording it failed.
errs::Result<void> downloadInBackground(const std::string& folder, int64_t cap, Logger* logger,
                                        Entry e);
// GET of the URL into the file, at most cap bytes, within 300 s.
errs::Result<void> downloadImage(const std::string& url, const std::string& target, int64_t cap);
std::string extFromMime(std::string_view mime);

// A stored path as an absolute one: "/..." unchanged, else inside the folder.
std::string ResolveFile(const std::string& folder, const std::string& stored);

// The index; missing, unreadable or unparsable reads as empty.
std::vector<Entry> ReadIndex(const std::string& folder);
errs::Result<void> writeIndex(const std::string& folder, const std::vector<Entry>& entries);
// Greatest created_at text first, stable.
void SortByCreatedDesc(std::vector<Entry>& entries);

}  // namespace tn::image
