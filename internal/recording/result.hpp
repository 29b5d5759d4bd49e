#pragma once

// One delivery of a recording's results by the cloud: the index entry created
// or merged, the transcript document, transcript and summary Markdown written,
// the recording marked transcribed, one status event and the audio download.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/recording/events.hpp"
#include "internal/recording/storage.hpp"
#include "internal/value/value.hpp"

namespace tn::recording {

struct ResultTranscriptSource {
  std::string provider, taskId, requestId, status;
};

struct ResultTranscriptSegment {
  std::string text;
  std::optional<double> startMs, endMs;
  std::optional<int64_t> speakerId;
};

struct ResultTranscript {
  std::string generatedAt;
  std::optional<ResultTranscriptSource> source;
  std::string title, category, brief, text;
  std::vector<ResultTranscriptSegment> segments;
  std::string markdown;
  value::Value ToValue() const;
};

struct ResultSummary {
  std::string generatedAt, format, markdown;
  std::optional<value::Value> structured;
};

struct ResultWriteParams {
  std::string recordingId;
  std::string ossUrl;
  std::optional<double> durationMillis;
  std::optional<Metadata> recording;
  std::string createdAt;
  std::string created_at;
  std::optional<ResultTranscript> transcript;
  std::optional<ResultSummary> summary;
};

// False when a member has the wrong JSON type.
bool ResultWriteParamsFromValue(const value::Value& v, ResultWriteParams* out);

// The answer: ok, recordingId, transfer_status, audio_status, stored, in
// this order.
errs::Result<value::Value> HandleRecordingResultWrite(ResultWriteParams params,
                                                      const std::shared_ptr<Storage>& store,
                                                      const std::shared_ptr<Logger>& logger,
                                                      const SyncOptions& options);

std::string buildStructuredSummaryMarkdown(const std::optional<value::Value>& structured);
std::string buildResultTranscriptMarkdown(const std::string& title, const std::string& text,
                                          const std::vector<TranscriptSegment>& segments,
                                          const Metadata& metadata);
std::string normalizeMultiline(std::string s);

}  // namespace tn::recording
