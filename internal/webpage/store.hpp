#pragma once

// The captured-page store of one profile: one Markdown document with a front
// matter per page, its optional HTML archive, and index.json over all pages.
// Only the daemon writes it (Ingest); readers take no lock, since every file
// is replaced whole by a rename.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::webpage {

inline constexpr size_t kMaxMarkdownBytes = 524288;
inline constexpr size_t kMaxArchiveBytes = 8388608;

struct Archive {
  std::string encoding;
  std::string data;
  int64_t bytes = 0;  // declared by the sender, never consulted
};

// One capture as the browser extension sends it.
struct Payload {
  std::string url;
  std::string canonicalUrl;
  std::string title;
  std::string siteName;
  std::string byline;
  std::string language;
  std::string publishedTime;
  std::string capturedAt;
  std::string markdown;
  std::string contentHash;
  bool truncated = false;
  bool lowConfidence = false;
  std::optional<Archive> archive;
};
// Fills the payload from a decoded JSON object; false when a member has the
// wrong JSON type. Absent and null members stay as they are.
bool PayloadFromValue(const value::Value& v, Payload* out);

// One page of the index.
struct Entry {
  std::string urlHash;
  std::string canonicalUrl;
  std::string url;
  std::string title;
  std::string siteName;
  std::string relativePath;
  std::string capturedAt;
  std::string firstCapturedAt;
  int64_t captureCount = 0;
  std::string contentHash;
  int64_t bytes = 0;
  std::string clientLabel;
  std::string archivePath;
  int64_t archiveBytes = 0;

  // The record in member order, optional members left out when empty.
  value::Value ToValue() const;
  static bool FromValue(const value::Value& v, Entry* out);
};

struct IngestResult {
  std::string urlHash;
  std::string relativePath;
  std::string archivePath;
  bool replaced = false;
  int64_t captureCount = 0;

  // ok, urlHash, relativePath, archivePath (when present), replaced, captureCount.
  value::Value ToValue() const;
};

// A refused capture carries the HTTP status to answer with; Ingest returns it
// as a structured error with that code and message.
struct Error {
  int Status = 0;
  std::string Code;
  std::string Message;
};
// The refusal inside an error Ingest returned, when it is one; any other
// error is a failed write.
std::optional<Error> AsRefusal(const errs::Error& e);

// Where the store reports; the daemon's logger serves it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

// Stores one capture under the caller's label (empty means "default").
errs::Result<IngestResult> Ingest(const std::string& folder, const std::string& label,
                                  Logger* logger, const Payload& p);

// The HTML of an archive: base64 of a gzip stream, at most 8 MiB of UTF-8
// text that starts with "<" after blanks and byte-order marks.
errs::Result<std::string> DecodeArchive(std::string_view encoding, std::string_view data,
                                        int64_t declared_bytes);

// The page's document: front matter, an optional heading, the Markdown.
std::string BuildDocument(const std::string& canonical_url, const std::string& captured_at,
                          const std::string& label, const std::string& archive_path,
                          const Payload& p);
std::string quoteYAML(std::string_view s);
bool startsWithH1(std::string_view markdown);
std::string collapseWhitespace(std::string_view s);

// Each asked text (at least 8 hash digits, any case) that names a page, as
// asked, to {capturedAt}.
value::Value Status(const std::string& folder, const std::vector<std::string>& asked);

// The index; missing, unreadable or unparsable reads as empty.
std::vector<Entry> ReadIndex(const std::string& folder);
// One key-value object per entry with the wanted members ("hash" names
// urlHash); no wanted names means all 14.
value::Value ProjectFields(const std::vector<Entry>& entries,
                           const std::vector<std::string>& fields);
// Greatest capturedAt text first, stable.
void SortByCapturedDesc(std::vector<Entry>& entries);

// Paths inside the folder, or nothing for one that would leave it.
std::optional<std::string> safeRelative(const std::string& folder, const std::string& relative);
errs::Result<void> writeIndex(const std::string& folder, const std::vector<Entry>& entries);

}  // namespace tn::webpage
