/*
 * Builds, serializes and reads back the stored transcript document, plus small text formatters.
 * BuildTranscriptDocument trims the caller's fields, fills empty text from the segments and stamps
 * the generation time. DocumentToValue nests a source record and a normalized record, leaving out
 * empty optional strings. EncodeDocument writes that value as indented, HTML-escaped text.
 * ExtractSourceTextListFromDocument turns a document back into transcript items, and the
 * formatters render millisecond and second counts as clock text.
 */
#include "internal/recording/transcript.hpp"

#include <cmath>
#include <cstdio>

#include "internal/recording/storage.hpp"

namespace tn::recording {

using value::Value;

// Absent optional fields are left out instead of being written as null, while text is always
// written, even when empty. A start of 0 is still written because only presence is checked.
Value SegmentToValue(const TranscriptSegment& s) {
  Value v = Value::Record();
  v.Set("text", s.text);
  if (s.startMs) v.Set("startMs", NumberValue(*s.startMs));
  if (s.endMs) v.Set("endMs", NumberValue(*s.endMs));
  if (s.speakerId) v.Set("speakerId", static_cast<long long>(*s.speakerId));
  return v;
}

// Same omission rule as SegmentToValue, but under the item's own keys: content, startTime and
// endTime.
Value ItemToValue(const TranscriptItem& i) {
  Value v = Value::Record();
  v.Set("content", i.content);
  if (i.speakerId) v.Set("speakerId", static_cast<long long>(*i.speakerId));
  if (i.startTime) v.Set("startTime", NumberValue(*i.startTime));
  if (i.endTime) v.Set("endTime", NumberValue(*i.endTime));
  return v;
}

Value DocumentToValue(const TranscriptDocument& d) {
  Value src = Value::Record();
  src.Set("provider", d.source.provider);
  // Only provider is always written; the other four source fields follow it in this order and only
  // when non-empty. The test expects {"provider":"app","delivery":"result-write"} when only
  // delivery is set.
  for (auto [k, s] : {std::pair{"taskId", &d.source.taskId}, {"requestId", &d.source.requestId},
                      {"status", &d.source.status}, {"delivery", &d.source.delivery}})
    if (!s->empty()) src.Set(k, *s);
  Value norm = Value::Record();
  // Title and category are dropped when empty, while summary and text are always present.
  if (!d.normalized.title.empty()) norm.Set("title", d.normalized.title);
  if (!d.normalized.category.empty()) norm.Set("category", d.normalized.category);
  norm.Set("summary", d.normalized.summary);
  norm.Set("text", d.normalized.text);
  // Keeps absent and empty segments apart: none is written as null and an empty vector as [].
  if (d.normalized.segments) {
    Value list = Value::List();
    for (const auto& s : *d.normalized.segments) list.Push(SegmentToValue(s));
    norm.Set("segments", std::move(list));
  } else {
    norm.Set("segments", Value());
  }
  Value v = Value::Record();
  v.Set("schemaVersion", d.schemaVersion);
  v.Set("recordingId", d.recordingId);
  v.Set("generatedAt", d.generatedAt);
  v.Set("source", std::move(src));
  v.Set("normalized", std::move(norm));
  // An optional that holds a null value is treated like no raw value at all.
  if (d.raw && !d.raw->IsNull()) v.Set("raw", *d.raw);
  return v;
}

std::string EncodeDocument(const TranscriptDocument& d, bool finalNewline) {
  value::WriteOptions o;
  o.indent = true;
  o.escape_html = true;
  std::string out = value::Write(DocumentToValue(d), o);
  if (finalNewline) out += "\n";
  return out;
}

TranscriptDocument BuildTranscriptDocument(
    const std::string& recordingId, const std::string& provider, const std::string& taskId,
    const std::string& requestId, const std::string& status, const std::string& delivery,
    const std::string& title, const std::string& category, const std::string& summary,
    const std::string& text, const std::optional<std::vector<TranscriptSegment>>& segments,
    const std::optional<Value>& raw) {
  // When text is empty, the body is built from the segments: each one is trimmed, blank ones are
  // skipped and the rest are joined by a blank line. For " a ", "  ", "b" the body is "a\n\nb".
  std::string body = text;
  if (body.empty() && segments) {
    for (const auto& s : *segments) {
      std::string t = trim(s.text);
      if (t.empty()) continue;
      if (!body.empty()) body += "\n\n";
      body += t;
    }
  }
  TranscriptDocument d;
  d.recordingId = recordingId;
  // Taken from the current clock, so two builds from the same inputs differ in this field.
  d.generatedAt = nowISO();
  d.source = {provider, taskId, requestId, status, delivery};
  d.normalized.title = trim(title);
  d.normalized.category = trim(category);
  d.normalized.summary = trim(summary);
  d.normalized.text = trim(body);
  // Segments are stored exactly as given, untrimmed and including blank ones.
  d.normalized.segments = segments;
  d.raw = raw;
  return d;
}

// Each segment whose text is non-blank becomes an item that keeps its untrimmed text, speaker and
// millisecond times. Only when no segment qualifies does the whole normalized text become one item
// without speaker or times. A blank text then yields an empty vector.
std::vector<TranscriptItem> ExtractSourceTextListFromDocument(const TranscriptDocument& d) {
  std::vector<TranscriptItem> out;
  if (d.normalized.segments) {
    for (const auto& s : *d.normalized.segments) {
      if (trim(s.text).empty()) continue;
      out.push_back({s.text, s.speakerId, s.startMs, s.endMs});
    }
  }
  if (out.empty() && !trim(d.normalized.text).empty()) out.push_back({d.normalized.text, {}, {}, {}});
  return out;
}

// Truncates to whole seconds and never wraps minutes into hours: 3725000 ms gives 3725 s, which
// prints as "62:05", and 59999 ms gives "00:59".
std::string formatTimestamp(double ms) {
  long long total = static_cast<long long>(std::trunc(ms / 1000));
  char buf[48];
  snprintf(buf, sizeof buf, "%02lld:%02lld", total / 60, total % 60);
  return buf;
}

// For 3723 s, h=1, m=2 and sec=3, giving "1:02:03". For 5.9 s the value truncates to 5 and prints
// as "0:05".
std::string formatDuration(double seconds) {
  long long s = static_cast<long long>(std::trunc(seconds));
  long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  char buf[64];
  if (h == 0)
    snprintf(buf, sizeof buf, "%lld:%02lld", m, sec);
  else
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
  return buf;
}

// Returns the first entry that is non-empty after trimming, in its trimmed form; blank entries or
// an empty list give "".
std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    std::string s = trim(t);
    if (!s.empty()) return s;
  }
  return "";
}

}  // namespace tn::recording
