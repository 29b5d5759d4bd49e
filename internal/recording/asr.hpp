#pragma once

// The cloud's long-recording transcription service ("model-proxy"): submit a
// task naming the audio in object storage, query it until it ends, and turn
// the answer into one result. Also the transcription run that stores what the
// service returned.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/recording/asrconfig.hpp"
#include "internal/recording/events.hpp"
#include "internal/recording/storage.hpp"
#include "internal/recording/transcript.hpp"
#include "internal/value/value.hpp"

namespace tn::recording {

struct sourceTextItem {
  std::string content;
  std::optional<int64_t> speakerId;
  std::optional<double> startTime, endTime;
};

struct recordResult {
  std::string sourceText;
  std::vector<sourceTextItem> sourceTextList;
  std::string summaryResult, category, title;
};

struct statusResponse {
  std::string taskId, status, requestId, errorMessage;
  std::optional<recordResult> result;  // recordResult
  value::Value ToValue() const;
};

struct TranscribeResult {
  bool ok = false;
  std::string text;
  std::vector<TranscriptSegment> segments;
  std::string title, summary, category;
  TranscriptSource source;
  std::optional<value::Value> raw;
  std::string error;
};

TranscribeResult TranscribeAudio(const std::string& audioPath, const std::string& mode,
                                 const AsrAPIConfig* api, const value::Value* local,
                                 Logger* logger, const std::string& ossURL, double durationMs);
TranscribeResult transcribeWithModelProxy(const std::string& ossURL, const AsrAPIConfig* api,
                                          Logger* logger, double durationMs);

// The pieces, exposed for their tests.
struct JSONAnswer {
  std::string body;
  int status = 0;
  std::string error;  // a transport or read failure
};
JSONAnswer doJSONWithRetry(const std::string& method, const std::string& url, const std::string& key,
                           const value::Value& body, Logger* logger, const std::string& tag);
JSONAnswer doJSONGet(const std::string& url, const std::string& key);
// The task record and a failure text ("" when the answer carries a record).
std::pair<statusResponse, std::string> unwrapStatusResponse(const std::string& body);
std::string normalizeCode(const value::Value* code);
std::string normalizeTaskStatus(const std::string& s);
std::string normalizeAPIKeyHeader(const std::string& key);
std::string resolveQueryBaseURL(const AsrAPIConfig* api);
std::string urlPathEscape(const std::string& s);
std::chrono::milliseconds pollInterval();
std::pair<std::string, std::vector<TranscriptSegment>> extractTextAndSegments(
    const recordResult* r, double durationMs);

// Waits of the submit's retries (2 s and 4 s); tests shorten them.
extern std::chrono::milliseconds asrSubmitRetryWaits[2];

// One transcription of a recording and the files it writes.
TranscriptionWorkflowResult RunTranscriptionWorkflow(Storage& store, const std::string& mode,
                                                     const AsrAPIConfig* api,
                                                     const value::Value* local, Logger* logger,
                                                     const Entry& entry);
// Walks the recording through "transcribing" to "transcribed" or
// "transcribe_failed"; an error only when it never reached "transcribing".
errs::Result<void> TriggerTranscription(const std::string& id, Storage& store,
                                        const std::string& mode,
                                        const std::optional<AsrAPIConfig>& api,
                                        const std::optional<value::Value>& local, Logger* logger,
                                        const SyncOptions& options);

std::string BuildTranscriptMarkdown(const std::optional<std::vector<Marker>>& markers,
                                    const std::string& name, const std::string& createdAt,
                                    double durationSec, const TranscribeResult& result);
std::string formatTranscriptSegmentText(const std::string& text, std::optional<double> startMs,
                                        std::optional<double> endMs,
                                        std::optional<int64_t> speakerId);
std::string extractSummary(const std::string& text);

}  // namespace tn::recording
