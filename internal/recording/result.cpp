/*
 * Accepts a transcript, a summary or both, produced elsewhere for a recording, and writes them
 * into the store's folders. ResultWriteParamsFromValue and transcriptFromValue decode strictly
 * through Fields, so a wrongly typed member fails the whole decode. HandleRecordingResultWrite
 * then updates or creates the entry's metadata and calls writeTranscript and writeSummary. Next it
 * marks the result written, emits one status event and, when an audio URL is known, starts a
 * detached audio download. The text builders supply Markdown when the sender gave none.
 */
#include "internal/recording/result.hpp"

#include <cmath>
#include <thread>

#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/recording/fields.hpp"
#include "internal/recording/transcript.hpp"

namespace tn::recording {

using value::Value;

// ---- decoding ----

namespace {

bool transcriptFromValue(const Value& v, ResultTranscript* t) {
  // A non-object, a non-object source or segments value, or any wrongly typed member makes the
  // whole transcript invalid.
  if (!v.IsObject()) return false;
  Fields d{v};
  d.str("generatedAt", &t->generatedAt);
  if (const Value* s = d.get("source")) {
    if (!s->IsObject()) return false;
    ResultTranscriptSource src;
    Fields ds{*s};
    ds.str("provider", &src.provider);
    ds.str("taskId", &src.taskId);
    ds.str("requestId", &src.requestId);
    ds.str("status", &src.status);
    // The source is a separate object with its own Fields, so its failures are checked here rather
    // than through d.ok.
    if (!ds.ok) return false;
    t->source = src;
  }
  d.str("title", &t->title);
  d.str("category", &t->category);
  d.str("brief", &t->brief);
  d.str("text", &t->text);
  if (const Value* segs = d.get("segments")) {
    if (!segs->IsArray()) return false;
    for (const Value& item : segs->items()) {
      ResultTranscriptSegment seg;
      // A null item is kept as an empty segment; writeTranscript later drops it because its text
      // is blank.
      if (!item.IsNull()) {
        if (!item.IsObject()) return false;
        Fields di{item};
        di.str("text", &seg.text);
        di.num("startMs", &seg.startMs);
        di.num("endMs", &seg.endMs);
        di.integer("speakerId", &seg.speakerId);
        if (!di.ok) return false;
      }
      t->segments.push_back(std::move(seg));
    }
  }
  d.str("markdown", &t->markdown);
  // d.ok also covers the top-level reads made before and after the segments.
  return d.ok;
}

}  // namespace

// Mirrors the decoded shape with empty strings and empty segments left out. A present source is
// always emitted, even as an empty record. The value becomes the document's raw payload.
Value ResultTranscript::ToValue() const {
  Value v = Value::Record();
  auto opt = [](Value& o, const char* k, const std::string& s) {
    if (!s.empty()) o.Set(k, s);
  };
  opt(v, "generatedAt", generatedAt);
  if (source) {
    Value s = Value::Record();
    opt(s, "provider", source->provider);
    opt(s, "taskId", source->taskId);
    opt(s, "requestId", source->requestId);
    opt(s, "status", source->status);
    v.Set("source", std::move(s));
  }
  opt(v, "title", title);
  opt(v, "category", category);
  opt(v, "brief", brief);
  opt(v, "text", text);
  if (!segments.empty()) {
    Value list = Value::List();
    for (const auto& seg : segments) {
      Value s = Value::Record();
      opt(s, "text", seg.text);
      if (seg.startMs) s.Set("startMs", NumberValue(*seg.startMs));
      if (seg.endMs) s.Set("endMs", NumberValue(*seg.endMs));
      if (seg.speakerId) s.Set("speakerId", static_cast<long long>(*seg.speakerId));
      list.Push(std::move(s));
    }
    v.Set("segments", std::move(list));
  }
  opt(v, "markdown", markdown);
  return v;
}

bool ResultWriteParamsFromValue(const Value& v, ResultWriteParams* out) {
  // A null value is accepted and leaves out untouched, so the handler then fails on missing
  // transcript and summary.
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  Fields d{v};
  d.str("recordingId", &out->recordingId);
  d.str("ossUrl", &out->ossUrl);
  d.num("durationMillis", &out->durationMillis);
  if (const Value* r = d.get("recording")) {
    Metadata m;
    if (!MetadataFromValue(*r, &m)) return false;
    out->recording = std::move(m);
  }
  d.str("createdAt", &out->createdAt);
  d.str("created_at", &out->created_at);
  if (const Value* t = d.get("transcript")) {
    ResultTranscript rt;
    if (!transcriptFromValue(*t, &rt)) return false;
    out->transcript = std::move(rt);
  }
  if (const Value* s = d.get("summary")) {
    if (!s->IsObject()) return false;
    ResultSummary rs;
    Fields ds{*s};
    ds.str("generatedAt", &rs.generatedAt);
    ds.str("format", &rs.format);
    ds.str("markdown", &rs.markdown);
    if (!ds.ok) return false;
    // structured is read with Find rather than get, so any JSON type is kept, including null.
    if (const Value* st = s->Find("structured")) rs.structured = *st;
    out->summary = std::move(rs);
  }
  return d.ok;
}

// ---- text builders ----

std::string normalizeMultiline(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a \r directly before \n is removed: "a\r\nb" becomes "a\nb", but a lone \r stays.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

namespace {

std::string ensureTrailingNewline(std::string s) {
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

std::string compactJSON(const Value& v) {
  value::WriteOptions o;
  o.escape_html = true;
  return value::Write(v, o);
}

// A value's default text form, as a format verb without flags prints it.
std::string defaultText(const Value& v) {
  // Ints and doubles print as numbers, lists as space-separated items in brackets, and records as
  // map[key:value] with sorted keys. For example, {"b":"x","a":[true,null]} gives "map[a:[true
  // <nil>] b:x]".
  switch (v.kind()) {
    case value::Kind::kNull:
      return "<nil>";
    case value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case value::Kind::kInt:
      return std::to_string(v.AsInt());
    case value::Kind::kDouble:
      return value::FormatNumberG(v.AsDouble());
    case value::Kind::kString:
      return v.AsString();
    case value::Kind::kList:
    case value::Kind::kTypedList: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += " ";
        out += defaultText(v.items()[i]);
      }
      return out + "]";
    }
    default: {
      Value sorted = sortedCopy(v);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, child] : sorted.members()) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + defaultText(child);
      }
      return out + "]";
    }
  }
}

void appendSummarySection(std::vector<std::string>& lines, const Value& obj, const char* key,
                          const char* heading) {
  const Value* m = obj.Find(key);
  // A missing, non-list or empty member adds no section at all, heading included.
  if (!m || !m->IsArray() || m->items().empty()) return;
  lines.push_back(std::string("## ") + heading);
  lines.push_back("");
  for (const Value& item : m->items())
    lines.push_back("- " + (item.IsString() ? item.AsString() : compactJSON(item)));
  lines.push_back("");
}

// Adds no trailing newline; the writers add one through ensureTrailingNewline.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string buildStructuredSummaryMarkdown(const std::optional<Value>& structured) {
  // None or null gives "", and writeSummary then writes no file.
  if (!structured || structured->IsNull()) return "";
  const Value& v = *structured;
  if (v.IsString()) return v.AsString();
  if (v.IsObject()) {
    std::vector<std::string> lines = {"# 总结", ""};
    size_t base = lines.size();
    appendSummarySection(lines, v, "decisions", "结论");
    appendSummarySection(lines, v, "todos", "待办");
    appendSummarySection(lines, v, "risks", "风险");
    appendSummarySection(lines, v, "openQuestions", "未决问题");
    // If none of the four keys produced a section, the whole object is shown instead as indented,
    // key-sorted JSON in a code block.
    if (lines.size() == base) {
      value::WriteOptions o;
      o.indent = true;
      o.escape_html = true;
      lines.push_back("```json");
      lines.push_back(value::Write(sortedCopy(v), o));
      lines.push_back("```");
    }
    return joinLines(lines);
  }
  // Numbers, booleans and lists fall back to their default text form.
  return defaultText(v);
}

std::string buildResultTranscriptMarkdown(const std::string& title, const std::string& text,
                                          const std::vector<TranscriptSegment>& segments,
                                          const Metadata& metadata) {
  std::vector<std::string> lines = {"# " + title, "", "> 录音名称：" + metadata.name,
                                    "> 时长：" + formatDuration(metadata.duration_sec),
                                    "> 创建时间：" + metadata.created_at};
  if (metadata.markers && !metadata.markers->empty())
    lines.push_back(errs::Sprintf("> 关键点数：%d", static_cast<int>(metadata.markers->size())));
  lines.insert(lines.end(), {"", "---", ""});
  if (!segments.empty()) {
    for (const auto& s : segments) {
      std::string line = s.startMs ? "[" + formatTimestamp(*s.startMs) + "] " + s.text : s.text;
      // Trimmed, so a segment is shown as its timestamp and text with no stray outer spaces.
      lines.push_back(trim(line));
      lines.push_back("");
    }
  } else {
    lines.push_back(text);
    lines.push_back("");
  }
  return joinLines(lines);
}

// ---- the write ----

namespace {

struct TranscriptOutcome {
  std::string title;
  std::vector<TranscriptItem> items;
};

errs::Result<TranscriptOutcome> writeTranscript(const std::string& id, const ResultTranscript& t,
                                                const Entry& entry, Storage& store, Logger* log) {
  const Metadata& md = entry.metadata;
  // The title is the transcript's title, else the metadata name, else the id.
  std::string title = firstNonEmpty({t.title, md.name, id});
  std::vector<TranscriptSegment> segments;
  for (const auto& s : t.segments) {
    std::string txt = trim(s.text);
    // Blank segments are dropped before any output, so they appear neither in the document nor in
    // the Markdown.
    if (txt.empty()) continue;
    segments.push_back({txt, s.startMs, s.endMs, s.speakerId});
  }
  std::string joined;
  for (const auto& s : segments) {
    if (!joined.empty()) joined += "\n\n";
    joined += s.text;
  }
  // The body is the transcript's text, else the segment texts joined by blank lines, else the
  // sender's Markdown.
  std::string body = firstNonEmpty({normalizeMultiline(t.text), joined, normalizeMultiline(t.markdown)});
  std::string provider = t.source ? trim(t.source->provider) : "";
  if (provider.empty()) provider = "app";
  TranscriptDocument doc = BuildTranscriptDocument(
      id, provider, t.source ? trim(t.source->taskId) : "", t.source ? trim(t.source->requestId) : "",
      t.source ? trim(t.source->status) : "", "result-write", title, trim(t.category),
      normalizeMultiline(t.brief), body, segments, t.ToValue());
  // A sender's generatedAt replaces the document's own.
  if (std::string g = trim(t.generatedAt); !g.empty()) doc.generatedAt = g;

  std::string data_name = TranscriptDataFilename(id);
  // The data file is written and recorded first. If the Markdown write then fails, the entry still
  // points at the new data file.
  TN_TRY(fsutil::WriteAtomic(paths::Join(store.TranscriptDataDir(), data_name),
                             EncodeDocument(doc, false), 0644));
  (void)store.SetTranscriptDataFile(id, data_name);

  std::string markdown = normalizeMultiline(t.markdown);
  // Markdown is built only when the sender's own is blank.
  if (trim(markdown).empty()) markdown = buildResultTranscriptMarkdown(title, body, segments, md);
  markdown = ensureTrailingNewline(markdown);
  std::string md_name = artifactFilename(id, title, md.created_at);
  TN_TRY(fsutil::WriteAtomic(paths::Join(store.TranscriptsDir(), md_name), markdown, 0644));
  (void)store.SetTranscriptFile(id, md_name);
  (void)store.SetTitle(id, title);
  if (log) log->Info("[recording-result] 转录文本已写入: " + id);
  return TranscriptOutcome{title, ExtractSourceTextListFromDocument(doc)};
}

errs::Result<std::string> writeSummary(const std::string& id, const ResultSummary& s,
                                       Storage& store, Logger* log) {
  std::string markdown = normalizeMultiline(s.markdown);
  if (trim(markdown).empty()) markdown = buildStructuredSummaryMarkdown(s.structured);
  // With neither Markdown nor structured content, nothing is written and "" is returned.
  if (trim(markdown).empty()) return std::string();
  std::string title, created;
  // Reading the entry here picks up a title that writeTranscript just set, so the summary file
  // gets the same name as the transcript.
  if (auto e = store.FindByID(id)) {
    title = firstNonEmpty({e->title, e->metadata.name});
    created = e->metadata.created_at;
  }
  std::string name = artifactFilename(id, title, created);
  TN_TRY(fsutil::WriteAtomic(paths::Join(store.SummariesDir(), name), ensureTrailingNewline(markdown),
                             0644));
  (void)store.SetSummaryFile(id, name);
  if (log) log->Info("[recording-result] 总结已写入: " + id);
  // The trimmed text goes into the status event, while the file keeps the untrimmed text plus a
  // newline.
  return trim(markdown);
}

}  // namespace

errs::Result<Value> HandleRecordingResultWrite(ResultWriteParams params,
                                               const std::shared_ptr<Storage>& store,
                                               const std::shared_ptr<Logger>& logger,
                                               const SyncOptions& options) {
  Logger* log = logger.get();
  std::string id = trim(params.recordingId);
  // The id is trimmed and must pass IsSafeName, since it becomes part of file names.
  if (id.empty()) return errs::Plain("recordingId is required");
  if (!fsutil::IsSafeName(id)) return errs::Plain("recordingId is invalid");
  if (!params.transcript && !params.summary) return errs::Plain("transcript or summary is required");

  std::optional<double> duration;
  // durationMillis wins when it is zero or more, floored to seconds: 90500 gives 90. Otherwise a
  // positive recording duration is floored.
  if (params.durationMillis && *params.durationMillis >= 0)
    duration = std::floor(*params.durationMillis / 1000);
  else if (params.recording && params.recording->duration_sec > 0)
    duration = std::floor(params.recording->duration_sec);
  std::string time_value, time_source;
  {
    // The first candidate that is non-blank and parses as a time wins, in the order
    // recording.created_at, createdAt, created_at. Its source name goes into the log.
    std::vector<std::pair<std::string, const char*>> candidates;
    if (params.recording) candidates.emplace_back(params.recording->created_at, "recording.created_at");
    candidates.emplace_back(params.createdAt, "createdAt");
    candidates.emplace_back(params.created_at, "created_at");
    for (const auto& [text, source] : candidates) {
      std::string t = trim(text);
      if (!t.empty() && ParseTime(t)) {
        time_value = t;
        time_source = source;
        break;
      }
    }
  }
  std::string audio_url = trim(params.ossUrl);
  if (audio_url.empty() && params.recording) audio_url = trim(params.recording->oss_audio_url);

  std::optional<Entry> entry = store->FindByID(id);
  if (entry) {
    Metadata md = entry->metadata;
    bool changed = false, time_changed = false;
    if (const auto& r = params.recording) {
      // Only non-blank values that differ replace stored strings; location and markers replace
      // whatever is stored whenever they are present.
      if (std::string n = trim(r->name); !n.empty() && n != md.name) md.name = n, changed = true;
      if (std::string f = trim(r->file_size_display); !f.empty() && f != md.file_size_display)
        md.file_size_display = f, changed = true;
      if (r->location) md.location = r->location, changed = true;
      if (r->markers) md.markers = r->markers, changed = true;
      if (std::string u = trim(r->oss_srt_url); !u.empty() && u != md.oss_srt_url)
        md.oss_srt_url = u, changed = true;
    }
    if (duration && *duration != md.duration_sec) {
      md.duration_sec = *duration;
      changed = true;
      std::string disp = FormatDurationDisplay(md.duration_sec);
      // The display text follows the new seconds value.
      if (disp != md.duration_display) md.duration_display = disp;
    }
    if (!time_value.empty() && time_value != md.created_at) {
      md.created_at = time_value;
      changed = time_changed = true;
    }
    if (!audio_url.empty() && audio_url != md.oss_audio_url) md.oss_audio_url = audio_url, changed = true;
    // All metadata changes are written in one call, then the entry is read again so later steps
    // see them.
    if (changed) {
      TN_TRY(store->SetMetadata(id, md));
      entry = store->FindByID(id);
      if (!entry) return errs::Plain("Recording not found: " + id);
      if (time_changed && log)
        log->Info("[recording-result] 录音时间已更新: " + id + ", created_at=" + time_value +
                  ", source=" + time_source);
    }
  } else {
    // A recording not yet in the store is created from the sent metadata. The name falls back to
    // the id and then to the transcript title, the time to now, and the status is synced.
    Metadata md = params.recording ? *params.recording : Metadata{};
    md.name = trim(md.name);
    if (md.name.empty()) md.name = id;
    if (md.name == id && params.transcript && !trim(params.transcript->title).empty())
      md.name = trim(params.transcript->title);
    if (duration) md.duration_sec = *duration;
    md.created_at = !time_value.empty() ? time_value : nowISO();
    md.oss_audio_url = audio_url;
    md.transfer_status = kSynced;
    TN_TRY(store->Ingest(id, md, ""));
    entry = store->FindByID(id);
    if (!entry) return errs::Plain("Recording not found: " + id);
    if (log) {
      log->Info("[recording-result] 录音不存在，已按结果写入新建: " + id);
      log->Info("[recording-result] 录音时间已入库: " + id + ", created_at=" + entry->metadata.created_at +
                ", source=" + (time_source.empty() ? std::string("ingested_at") : time_source));
    }
  }

  std::string title;
  std::vector<TranscriptItem> items;
  if (params.transcript) {
    TN_TRY_ASSIGN(TranscriptOutcome t, writeTranscript(id, *params.transcript, *entry, *store, log));
    title = t.title;
    items = std::move(t.items);
  } else {
    // With no transcript, the event title falls back to the entry's title, name or id.
    title = firstNonEmpty({entry->title, entry->metadata.name, id});
  }
  std::string summary_text;
  if (params.summary) {
    TN_TRY_ASSIGN(summary_text, writeSummary(id, *params.summary, *store, log));
  }
  // Marked only after every file write succeeded, since any failed write returns before this
  // point.
  TN_TRY_ASSIGN(Entry marked, store->MarkResultWritten(id));
  Entry last = marked;
  if (!audio_url.empty()) {
    TN_TRY(store->SetResultAudioPending(id, audio_url));
    // Read again so the response and the event show the pending audio status.
    if (auto e = store->FindByID(id)) last = *e;
  }
  // When only a transcript was sent, an existing summary file still gives the event its text.
  if (summary_text.empty()) summary_text = readSummaryFile(*store, last);
  emitResultStatus(id, *store, log, options.NotifyStatus, items, summary_text, title);
  if (!audio_url.empty()) {
    // The thread holds its own copies of the id, the URL, the shared store and logger and the
    // options, so it can outlive this call.
    std::thread([id, audio_url, store, logger, options] {
      downloadResultAudio(id, audio_url, store, logger, options);
    }).detach();
  }

  // The response reports the file names the store now holds, not just those written by this call.
  Value stored = Value::Record();
  if (!last.transcriptDataFile.empty()) stored.Set("transcriptDataFile", last.transcriptDataFile);
  if (!last.transcriptFile.empty()) stored.Set("transcriptFile", last.transcriptFile);
  if (!last.summaryFile.empty()) stored.Set("summaryFile", last.summaryFile);
  Value out = Value::Record();
  out.Set("ok", true);
  out.Set("recordingId", id);
  out.Set("transfer_status", last.status);
  if (!last.audioStatus.empty()) out.Set("audio_status", last.audioStatus);
  out.Set("stored", std::move(stored));
  return out;
}

}  // namespace tn::recording
