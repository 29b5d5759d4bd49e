// Re-transcription of a recording through the cloud service, and the
// Markdown layout of a transcript obtained that way.

#include <algorithm>

#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/recording/asr.hpp"
#include "internal/text/text.hpp"

namespace tn::recording {

// Blank text gives "" so the caller can skip the segment; otherwise an optional [timestamp] and a
// speaker label come before the trimmed text. The end time is accepted but not used.
std::string formatTranscriptSegmentText(const std::string& text, std::optional<double> startMs,
                                        std::optional<double>, std::optional<int64_t> speakerId) {
  std::string t = trim(text);
  if (t.empty()) return "";
  std::string out;
  if (startMs) out += "[" + formatTimestamp(*startMs) + "] ";
  if (speakerId) out += "说话人" + std::to_string(*speakerId) + "：";
  return out + t;
}

// Returns the first non-blank piece that ends at one of the three listed code points or a newline,
// trimmed and cut to 10 runes. Text with no such piece gives the fixed default title.
std::string extractSummary(const std::string& text) {
  size_t i = 0;
  std::string piece;
  auto take = [](const std::string& p) -> std::optional<std::string> {
    std::string t = trim(p);
    if (t.empty()) return std::nullopt;
    return std::string(text::TruncateRunes(t, 10));
  };
  while (i < text.size()) {
    size_t start = i;
    // DecodeRune moves i past the whole rune, so start..i covers all its bytes and multi-byte
    // characters are never split.
    uint32_t r = text::DecodeRune(text, &i);
    if (r == 0x3002 || r == 0xFF01 || r == 0xFF1F || r == '\n') {
      if (auto got = take(piece)) return *got;
      piece.clear();
      continue;
    }
    piece.append(text, start, i - start);
  }
  // The text after the last break counts too, so "abc" with no terminator gives "abc".
  if (auto got = take(piece)) return *got;
  return "录音转写";
}

std::string BuildTranscriptMarkdown(const std::optional<std::vector<Marker>>& markers,
                                    const std::string& name, const std::string& createdAt,
                                    double durationSec, const TranscribeResult& result) {
  std::string heading = firstNonEmpty({result.title, name});
  if (heading.empty()) heading = "录音转写";
  // The heading is the result's title, else the name, else the fixed default, cut to 10 runes.
  if (text::RuneCount(heading) > 10) heading = std::string(text::TruncateRunes(heading, 10));
  std::vector<std::string> lines = {"# " + heading, "> 录音名称：" + name,
                                    "> 时长：" + formatDuration(durationSec), "> 创建时间：" + createdAt};
  std::vector<Marker> marks = markers ? *markers : std::vector<Marker>{};
  if (!marks.empty()) lines.push_back("> 关键点数：" + std::to_string(marks.size()));
  lines.insert(lines.end(), {"", "---", ""});
  auto markerLine = [](const Marker& m) { return "**[关键点 " + formatTimestamp(m.timestamp_ms) + "]**"; };
  if (!result.segments.empty()) {
    std::vector<Marker> sorted = marks;
    // A stable sort keeps markers with equal timestamps in their input order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Marker& a, const Marker& b) { return a.timestamp_ms < b.timestamp_ms; });
    size_t next = 0;
    for (const auto& s : result.segments) {
      double start = s.startMs.value_or(0);
      // Each marker is placed before the first segment starting at or after it, and a segment with
      // no start counts as 0. For example, markers at 500 and 3000 with segments at 0, 1000 and
      // 2000 put 500 before the 1000 segment, and the final loop places 3000 after all of them.
      while (next < sorted.size() && sorted[next].timestamp_ms <= start) {
        lines.push_back(markerLine(sorted[next++]));
        lines.push_back("");
      }
      std::string line = formatTranscriptSegmentText(s.text, s.startMs, s.endMs, s.speakerId);
      if (!line.empty()) {
        lines.push_back(line);
        lines.push_back("");
      }
    }
    while (next < sorted.size()) {
      lines.push_back(markerLine(sorted[next++]));
      lines.push_back("");
    }
  } else if (!trim(result.text).empty()) {
    if (!marks.empty()) {
      lines.push_back("### 关键点");
      lines.push_back("");
      for (const auto& m : marks) lines.push_back("- " + markerLine(m));
      lines.insert(lines.end(), {"", "---", ""});
    }
    lines.push_back(result.text);
    lines.push_back("");
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  if (out.empty() || out.back() != '\n') out += "\n";
  return out;
}

// Transcribes the audio, then writes the JSON data file, the Markdown and an optional summary, in
// that order. The first failed write returns with ok false and only error set; files already
// written stay on disk. The store is not updated here; the caller does that.
TranscriptionWorkflowResult RunTranscriptionWorkflow(Storage& store, const std::string& mode,
                                                     const AsrAPIConfig* api,
                                                     const value::Value* local, Logger* logger,
                                                     const Entry& entry) {
  TranscriptionWorkflowResult out;
  const Metadata& md = entry.metadata;
  std::string audio = store.AudioFilePath(entry.id, md.oss_audio_url);
  TranscribeResult r = TranscribeAudio(audio, mode, api, local, logger, md.oss_audio_url,
                                       md.duration_sec * 1000);
  if (!r.ok) {
    out.error = r.error;
    return out;
  }
  std::string title = trim(r.title);
  if (title.empty()) title = extractSummary(r.text);
  TranscriptSource src = r.source;
  // An empty provider becomes "model-proxy" in api mode, or otherwise the mode name itself.
  if (src.provider.empty()) src.provider = mode == "api" ? "model-proxy" : mode;
  std::optional<std::vector<TranscriptSegment>> segments;
  // No segments are passed as none rather than as an empty list.
  if (!r.segments.empty()) segments = r.segments;
  TranscriptDocument doc =
      BuildTranscriptDocument(entry.id, src.provider, src.taskId, src.requestId, src.status,
                              src.delivery, title, r.category, r.summary, r.text, segments, r.raw);
  std::string data_name = TranscriptDataFilename(entry.id);
  std::string data_path = paths::Join(store.TranscriptDataDir(), data_name);
  if (auto w = fsutil::WriteAtomic(data_path, EncodeDocument(doc, true), 0644); !w.ok()) {
    out.error = w.error().Text();
    return out;
  }
  if (logger) logger->Info("[asr] 转写 JSON 已写入: " + data_path);
  // The transcript and the summary share this file name, each in its own folder.
  std::string name = artifactFilename(entry.id, title, md.created_at);
  std::string md_path = paths::Join(store.TranscriptsDir(), name);
  std::string markdown = BuildTranscriptMarkdown(md.markers, md.name, md.created_at, md.duration_sec, r);
  if (auto w = fsutil::WriteAtomic(md_path, markdown, 0644); !w.ok()) {
    out.error = w.error().Text();
    return out;
  }
  if (logger) logger->Info("[asr] 转写文本已写入: " + md_path);
  std::string summary = trim(r.summary);
  if (!summary.empty()) {
    std::string sum_path = paths::Join(store.SummariesDir(), name);
    if (auto w = fsutil::WriteAtomic(sum_path, summary, 0644); !w.ok()) {
      out.error = w.error().Text();
      return out;
    }
    if (logger) logger->Info("[asr] 摘要文本已写入: " + sum_path);
    // Set only when a summary was written, so the caller records a summary file only in that case.
    out.summaryFile = name;
  }
  out.ok = true;
  out.transcriptFile = name;
  out.transcriptDataFile = data_name;
  out.items = ExtractSourceTextListFromDocument(doc);
  out.summary = r.summary;
  out.title = title;
  return out;
}

errs::Result<void> TriggerTranscription(const std::string& id, Storage& store,
                                        const std::string& mode,
                                        const std::optional<AsrAPIConfig>& api,
                                        const std::optional<value::Value>& local, Logger* logger,
                                        const SyncOptions& options) {
  // A missing entry or a status that does not allow a run only logs a warning and returns Ok. Only
  // a failed switch to transcribing is returned as an error.
  auto e = store.FindByID(id);
  if (!e) {
    if (logger) logger->Warn("[asr-trigger] 录音不存在: " + id);
    return errs::Ok();
  }
  if (!CanStartTranscription(e->status)) {
    if (logger) logger->Warn("[asr-trigger] 当前状态不允许转写: " + id + " (status=" + e->status + ")");
    return errs::Ok();
  }
  TN_TRY(store.UpdateStatus(id, kTranscribing));
  (void)store.SetLastError(id, "");
  // The transcribing state is stored and announced before the long run starts.
  emitRecordingStatus(id, store, logger, options.NotifyStatus, "", nullptr);
  // Read again so the workflow sees the entry as it is after the status change.
  auto current = store.FindByID(id);
  if (!current) return errs::Ok();
  TranscriptionWorkflowResult r = RunTranscriptionWorkflow(
      store, mode, api ? &*api : nullptr, local ? &*local : nullptr, logger, *current);
  // Store updates after a successful run ignore their errors. The status becomes transcribed
  // before the final event, so the event shows it.
  if (r.ok) {
    (void)store.SetTranscriptDataFile(id, r.transcriptDataFile);
    (void)store.SetTranscriptFile(id, r.transcriptFile);
    if (!r.summaryFile.empty()) (void)store.SetSummaryFile(id, r.summaryFile);
    (void)store.SetTitle(id, r.title);
    (void)store.UpdateStatus(id, kTranscribed);
    (void)store.SetLastError(id, "");
    if (logger)
      logger->Info("[asr-trigger] 转写完成: " + id + ", summary=\"" + text::Clip(r.title) + "\"");
    emitRecordingStatus(id, store, logger, options.NotifyStatus, "", &r);
    return errs::Ok();
  }
  std::string text = "转写失败: " + r.error;
  if (logger) logger->Error("[asr-trigger] " + text + ": " + id);
  (void)store.UpdateStatus(id, kTranscribeFailed);
  (void)store.SetLastError(id, text);
  // The same failure text is both stored as lastError and passed explicitly, so the event carries
  // it.
  emitRecordingStatus(id, store, logger, options.NotifyStatus, text, nullptr);
  return errs::Ok();
}

}  // namespace tn::recording
