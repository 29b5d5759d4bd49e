#pragma once

// The recordings store of one profile: index.json with one entry per recording
// the cloud delivered results for, the artefact folders beside it, and the
// display formatters the daemon routes and the commands share.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/value/value.hpp"

namespace tn::recording {

// The logging interface of the recordings work; the daemon's logger serves it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(const std::string& line) = 0;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

struct Marker {
  int64_t index = 0;
  double timestamp_ms = 0;
};

struct Metadata {
  std::string name;
  double duration_sec = 0;
  std::string duration_display;
  std::string file_size_display;
  std::string created_at;
  std::string transfer_status;
  std::optional<value::Value> location;
  std::string oss_audio_url;
  std::string oss_srt_url;
  std::optional<std::vector<Marker>> markers;  // absent differs from empty while in memory
};

struct Entry {
  std::string id;
  std::string clientLabel;
  Metadata metadata;
  std::string status;
  std::string audioStatus;
  std::string audioSourceUrl;
  std::string audioFile;
  std::string srtFile;
  std::string transcriptDataFile;
  std::string transcriptFile;
  std::string summaryFile;
  std::string title;
  std::string lastError;
  std::string ingestedAt;
  std::string updatedAt;
};

// JSON forms (records in declared order; empty optional members left out).
value::Value MetadataToValue(const Metadata& m);
value::Value MarkersToValue(const std::vector<Marker>& markers);
value::Value EntryToValue(const Entry& e);
// False when a member has the wrong JSON type; null members read as empty.
bool MetadataFromValue(const value::Value& v, Metadata* out);
bool EntryFromValue(const value::Value& v, Entry* out);

// Transfer states.
inline constexpr const char* kReceivingFailed = "receiving_failed";
inline constexpr const char* kReceiving = "receiving";
inline constexpr const char* kPendingOSSUpload = "pending_oss_upload";
inline constexpr const char* kUploadingOSS = "uploading_oss";
inline constexpr const char* kOSSUploaded = "oss_uploaded";
inline constexpr const char* kSynced = "synced";
inline constexpr const char* kTranscribing = "transcribing";
inline constexpr const char* kTranscribed = "transcribed";
inline constexpr const char* kTranscribeFailed = "transcribe_failed";

// Audio states.
inline constexpr const char* kAudioPending = "pending";
inline constexpr const char* kAudioDownloading = "downloading";
inline constexpr const char* kAudioDownloaded = "downloaded";
inline constexpr const char* kAudioFailed = "failed";

bool IsRecordingStatus(std::string_view s);
bool CanStartTranscription(std::string_view s);
// "非法状态转换: from -> to" when the table does not allow the move.
struct TransitionError {
  std::string From;
  std::string To;
  std::string Text() const;
};
std::optional<TransitionError> ValidateTransition(const std::string& from, const std::string& to);

// The platform's not-found failure of the operations that need an entry.
errs::Error NotFoundError();
errs::Error InvalidArgumentError();
bool IsNotFound(const errs::Error& e);

// Current time in UTC, RFC 3339 with up to nine fractional digits and "Z".
std::string nowISO();

class Storage {
 public:
  Storage(std::string dir, Logger* logger);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  errs::Result<void> Init();
  errs::Result<Entry> Ingest(const std::string& id, Metadata metadata, const std::string& label);
  std::optional<Entry> FindByID(const std::string& id) const;
  std::vector<Entry> ListAll() const;
  std::vector<Entry> ListByStatus(const std::string& status) const;
  // The entry after the change, or none when the id is absent.
  errs::Result<std::optional<Entry>> Rename(const std::string& id, const std::string& name);
  // Whether the id was present.
  errs::Result<bool> Delete(const std::string& id, bool keepEntry);
  errs::Result<Entry> UpdateStatus(const std::string& id, const std::string& status);
  errs::Result<Entry> MarkResultWritten(const std::string& id);

  errs::Result<void> SetTranscriptDataFile(const std::string& id, const std::string& name);
  errs::Result<void> SetTranscriptFile(const std::string& id, const std::string& name);
  errs::Result<void> SetSummaryFile(const std::string& id, const std::string& name);
  errs::Result<void> SetTitle(const std::string& id, const std::string& title);
  errs::Result<void> SetLastError(const std::string& id, const std::string& text);
  errs::Result<void> SetAudioFile(const std::string& id, const std::string& name);
  // Replaces the metadata of an entry.
  errs::Result<void> SetMetadata(const std::string& id, const Metadata& metadata);

  // Audio copy states.
  errs::Result<void> SetResultAudioPending(const std::string& id, const std::string& url);
  errs::Result<bool> SetResultAudioDownloading(const std::string& id, const std::string& url);
  errs::Result<bool> SetResultAudioFailed(const std::string& id, const std::string& url,
                                          const std::string& message);
  errs::Result<bool> CommitResultAudioDownloaded(const std::string& id, const std::string& url,
                                                 const std::string& downloaded,
                                                 const std::string& finalName);
  std::vector<Entry> ListMissingAudio() const;
  // Holds the recording's download lock until the returned release runs.
  std::function<void()> lockAudioDownload(const std::string& id);

  const std::string& Dir() const { return dir_; }
  const std::string& AudioDir() const { return audioDir_; }
  const std::string& TranscriptDataDir() const { return transcriptDataDir_; }
  const std::string& TranscriptsDir() const { return transcriptsDir_; }
  const std::string& SummariesDir() const { return summariesDir_; }
  std::string AudioFilePath(const std::string& id, const std::string& url) const;
  // A file name of the index as a path inside the recordings folder, or none
  // when it is empty or leads outside it (logged once per name).
  std::optional<std::string> ResolveFile(const std::string& name) const;
  errs::Result<void> Close() { return errs::Ok(); }

 private:
  using Change = std::function<void(Entry&)>;
  errs::Result<void> updateEntry(const std::string& id, const Change& change);
  errs::Result<void> setArtifact(const std::string& id, std::string Entry::*field,
                                 const std::string& prefix, const std::string& name);
  errs::Result<void> saveIndexLocked();
  Entry* findLocked(const std::string& id);
  const Entry* findLocked(const std::string& id) const;
  // None when the file is missing, a folder, or its name is refused.
  std::optional<int64_t> sizeOf(const std::string& name) const;
  void removeRel(const std::string& name) const;

  std::string dir_, audioDir_, transcriptDataDir_, transcriptsDir_, summariesDir_, indexPath_;
  Logger* logger_;
  mutable std::mutex mu_;
  std::vector<Entry> index_;
  std::map<std::string, std::shared_ptr<std::mutex>> audioLocks_;
  mutable std::mutex warnedMu_;
  mutable std::set<std::string> warned_;
};

// index.json read without the store; anything wrong gives an empty list.
std::vector<Entry> ReadIndex(const std::string& dir);
void SortByCreatedDesc(std::vector<Entry>& entries);
std::optional<notif::Instant> EffectiveTime(const Entry& e);
// Recording times: date and time with a zone, without one (local time), or a
// date alone (local midnight).
std::optional<notif::Instant> ParseTime(std::string_view text);

std::string FormatDurationDisplay(double seconds);
std::string FormatShortFileSize(int64_t n);

// File names.
std::string TranscriptDataFilename(const std::string& id);
std::string AudioFilename(const std::string& id, const std::string& url);
std::string TranscriptFilename(const std::string& id, const std::string& title,
                               const std::string& createdAt);
std::string SummaryFilename(const std::string& id, const std::string& title,
                            const std::string& createdAt);
std::string artifactFilename(const std::string& id, const std::string& title,
                             const std::string& createdAt);
std::string sanitizeFilename(std::string_view title);
std::string extractAudioExt(const std::string& url);

// A number as JSON: whole values as integers, others as they are.
value::Value NumberValue(double d);

// Whole seconds, never negative.
double normalizeDuration(double seconds);
std::string trim(std::string_view s);

}  // namespace tn::recording
