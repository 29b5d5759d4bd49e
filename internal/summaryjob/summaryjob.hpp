/*
 * Declares the summary-job records and the operations on them. A job's Meta holds the query that
 * picked the notifications, the scan statistics, the overall range and one Chunk per slice of the
 * set. Create takes the notifications folder and options; Status, Next, Commit, Run, Result and
 * Cancel take that folder and a job id. Each of these answers with a value::Value or an errs
 * error. The record types turn themselves into a value::Value through ToValue, and
 * CompactNotification can also be read back with FromValue. The free helpers after the operations
 * format ids, labels and Markdown.
 */
#pragma once

// Summary jobs: a large notification set cut into numbered chunks that an
// agent (or the built-in extractive summariser) works through one at a time.
// Each job lives in its own folder under <notifications>/.summaries/jobs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/notif/query.hpp"
#include "internal/value/value.hpp"

namespace tn::summaryjob {

// A stored notification with title and content shortened; no client label.
struct CompactNotification {
  std::string appName;
  std::string appDisplayName;
  std::string title;
  std::string content;
  std::string timestamp;
  std::string senderName;
  std::string conversationType;
  std::string conversationName;

  value::Value ToValue() const;
  static CompactNotification FromValue(const value::Value& v);
};

// Unset ends are printed as "-" by the Markdown builders.
struct RangeInfo {
  std::optional<std::string> newest;
  std::optional<std::string> oldest;
  value::Value ToValue() const;
};

struct QueryMeta {
  std::string from, to, app, sender, conversationType, keyword;
  int64_t limit = 0;
  value::Value ToValue() const;
};

struct ScanInfo {
  int64_t daysScanned = 0;
  int64_t itemsScanned = 0;
  int64_t matched = 0;
  bool stoppedAfterLimit = false;
  int64_t elapsedMs = 0;
  value::Value ToValue() const;
};

struct Chunk {
  std::string id;
  int64_t index = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t count = 0;
  std::string status;
  RangeInfo range;
  std::string claimedAt;
  std::string completedAt;
  // When set, read relative to the job folder, as summaries/0001.md under .summaries/jobs/<id>/.
  std::string summaryFile;
};

struct Meta {
  int64_t schemaVersion = 1;
  std::string id;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
  QueryMeta query;
  int64_t chunkSize = 0;
  int64_t maxContent = 0;
  int64_t total = 0;
  RangeInfo range;
  ScanInfo scan;
  std::vector<Chunk> chunks;
  std::string resultFile;

  value::Value ToValue() const;
};

// Defaults for the chunk size and for the content limit handed to compact.
struct CreateOptions {
  notif::QueryOptions Query;
  QueryMeta QueryMetaRecord;
  int64_t ChunkSize = 150;
  int64_t MaxContent = 120;
};

errs::Result<value::Value> Create(const std::string& dir, const CreateOptions& opts);
errs::Result<value::Value> Status(const std::string& dir, const std::string& id);
errs::Result<value::Value> Next(const std::string& dir, const std::string& id);
errs::Result<value::Value> Commit(const std::string& dir, const std::string& id,
                                  const std::string& chunk_id, const std::string& text);
errs::Result<value::Value> Run(const std::string& dir, const std::string& id, int64_t max_chunks,
                               bool include_result);
errs::Result<value::Value> Result(const std::string& dir, const std::string& id);
errs::Result<value::Value> Cancel(const std::string& dir, const std::string& id);

// Pieces shared with the Markdown builders (and their tests).
std::string pad4(int64_t n);
// Keeps at most max code points; a longer text keeps max-1 and ends in the three-byte "…", so 121
// code points become 119 plus the mark.
std::string truncate(const std::string& s, int64_t max);
CompactNotification compact(int64_t max_content, const notif::StoredNotification& n);
std::string notificationApp(const CompactNotification& n);
std::string notificationSender(const CompactNotification& n);
// Rejects empty ids, ids over 101 characters, ids starting with '.' or '-', and ids holding '/' or
// spaces; ids such as "a.b_c-d" pass.
bool validJobID(const std::string& id);
errs::Result<std::string> readFileTrim(const std::string& path);

// Markdown.
std::string compactLine(const CompactNotification& n);
bool isAttentionCandidate(const CompactNotification& n);
// Orders by count descending, then label ascending, and keeps the first n as "label count" joined
// by "；"; an empty list gives "无".
std::string formatTopCounts(const std::vector<std::pair<std::string, int64_t>>& counts, size_t n);
std::string buildExtractiveChunkSummary(const Chunk& chunk,
                                        const std::vector<CompactNotification>& notifications);
// Embeds each chunk's summaryFile with blank lines trimmed; a chunk without one gets a
// placeholder, and a named file that cannot be read fails with TANDREL_NOT_FOUND.
errs::Result<std::string> buildResultMarkdown(const std::string& dir, const Meta& meta);

}  // namespace tn::summaryjob
