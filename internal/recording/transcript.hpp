#pragma once

// The transcript document both transcript paths store, the transcript lines
// that status events carry, and the small text helpers they share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/value/value.hpp"

namespace tn::recording {

struct TranscriptSegment {
  std::string text;
  std::optional<double> startMs;
  std::optional<double> endMs;
  std::optional<int64_t> speakerId;
};

struct TranscriptItem {
  std::string content;
  std::optional<int64_t> speakerId;
  std::optional<double> startTime;
  std::optional<double> endTime;
};

struct TranscriptSource {
  std::string provider;
  std::string taskId;
  std::string requestId;
  std::string status;
  std::string delivery;
};

struct TranscriptNormalized {
  std::string title;
  std::string category;
  std::string summary;
  std::string text;
  std::optional<std::vector<TranscriptSegment>> segments;  // none: written as null
};

struct TranscriptDocument {
  int schemaVersion = 1;
  std::string recordingId;
  std::string generatedAt;
  TranscriptSource source;
  TranscriptNormalized normalized;
  std::optional<value::Value> raw;
};

value::Value SegmentToValue(const TranscriptSegment& s);
value::Value ItemToValue(const TranscriptItem& i);
value::Value DocumentToValue(const TranscriptDocument& d);
// The document's bytes on disk: two-space indentation, "<", ">" and "&"
// escaped, with or without a final newline.
std::string EncodeDocument(const TranscriptDocument& d, bool finalNewline);

TranscriptDocument BuildTranscriptDocument(
    const std::string& recordingId, const std::string& provider, const std::string& taskId,
    const std::string& requestId, const std::string& status, const std::string& delivery,
    const std::string& title, const std::string& category, const std::string& summary,
    const std::string& text, const std::optional<std::vector<TranscriptSegment>>& segments,
    const std::optional<value::Value>& raw);

std::vector<TranscriptItem> ExtractSourceTextListFromDocument(const TranscriptDocument& d);

// "%02d:%02d" of whole minutes and seconds.
std::string formatTimestamp(double ms);
// "m:ss", or "h:mm:ss" from one hour.
std::string formatDuration(double seconds);
std::string firstNonEmpty(const std::vector<std::string>& texts);

}  // namespace tn::recording
