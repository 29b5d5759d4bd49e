#pragma once

// Status events: one per visible change of a recording, built from the stored
// entry after the change was saved, handed to the daemon's callback, and the
// append-only event log the commands read back.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/recording/download.hpp"
#include "internal/recording/storage.hpp"
#include "internal/recording/transcript.hpp"
#include "internal/value/value.hpp"

namespace tn::recording {

struct StatusEvent {
  std::string recordingId;
  std::string transfer_status;
  std::string audio_status;
  std::string audioFile;
  std::string srtFile;
  std::string transcriptDataFile;
  std::string transcriptFile;
  std::string summaryFile;
  std::vector<TranscriptItem> transcript;
  std::string summary;
  std::string title;
  std::string updatedAt;
  std::string error;

  // Members in declared order, empty optional ones left out.
  value::Value ToValue() const;
};

using NotifyFunc = std::function<void(const StatusEvent&)>;

struct SyncOptions {
  NotifyFunc NotifyStatus;
  DownloadOptions Download;
};

// The outcome of one transcription run; its items, summary and title go
// into the status event that ends the run.
struct TranscriptionWorkflowResult {
  bool ok = false;
  std::string transcriptFile;
  std::string transcriptDataFile;
  std::string summaryFile;
  std::vector<TranscriptItem> items;
  std::string summary;
  std::string title;
  std::string error;
};

void emitRecordingStatus(const std::string& id, Storage& store, Logger* logger,
                         const NotifyFunc& notify, const std::string& error,
                         const TranscriptionWorkflowResult* result);
void emitResultStatus(const std::string& id, Storage& store, Logger* logger,
                      const NotifyFunc& notify, const std::vector<TranscriptItem>& items,
                      const std::string& summary, const std::string& title);
void emitResultDownloadStatus(const std::string& id, Storage& store, Logger* logger,
                              const NotifyFunc& notify);

// The trimmed content of the entry's summary file, or "".
std::string readSummaryFile(const Storage& store, const Entry& e);

struct EventLog {
  std::string Path;
  errs::Result<void> Append(const StatusEvent& event) const;
};

// state/events.jsonl under the recordings folder; the state folder is made
// here, the file at the first append.
EventLog NewEventLog(const std::string& dir);

// Every line of the log that is a JSON object, in file order.
std::vector<value::Value> ReadEvents(const std::string& path);

// A record turned into a key-value map, recursively (log lines sort members).
value::Value sortedCopy(const value::Value& v);

}  // namespace tn::recording
