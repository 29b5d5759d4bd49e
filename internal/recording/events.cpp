/*
 * Builds status events from a recording's stored entry, passes them to the daemon's callback, and
 * writes and reads the JSON-lines event log. Each emit function looks the entry up again by id,
 * copies its stored fields through fromEntry, then adds a title, an error and sometimes transcript
 * items and a summary. deliver then calls the callback inside a try block, so an exception is only
 * logged. EventLog::Append turns an event into a value with sorted members plus a ts stamp and
 * appends it as one line. ReadEvents splits the file back into lines and keeps only the JSON
 * objects.
 */
#include "internal/recording/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"

namespace tn::recording {

using value::Value;

// recordingId, transfer_status, title and updatedAt are always set, even when empty. The other
// strings appear only when non-empty, and transcript only when it has items, so a reader must
// treat an absent key as empty.
Value StatusEvent::ToValue() const {
  Value v = Value::Record();
  auto opt = [&](const char* k, const std::string& s) {
    if (!s.empty()) v.Set(k, s);
  };
  v.Set("recordingId", recordingId);
  v.Set("transfer_status", transfer_status);
  opt("audio_status", audio_status);
  opt("audioFile", audioFile);
  opt("srtFile", srtFile);
  opt("transcriptDataFile", transcriptDataFile);
  opt("transcriptFile", transcriptFile);
  opt("summaryFile", summaryFile);
  if (!transcript.empty()) {
    Value list = Value::List();
    for (const auto& i : transcript) list.Push(ItemToValue(i));
    v.Set("transcript", std::move(list));
  }
  opt("summary", summary);
  v.Set("title", title);
  v.Set("updatedAt", updatedAt);
  opt("error", error);
  return v;
}

namespace {

// Copies only the stored status and file fields; transcript, summary, title and error stay empty
// for each caller to fill from its own inputs.
StatusEvent fromEntry(const Entry& e) {
  StatusEvent ev;
  ev.recordingId = e.id;
  ev.transfer_status = e.status;
  ev.audio_status = e.audioStatus;
  ev.audioFile = e.audioFile;
  ev.srtFile = e.srtFile;
  ev.transcriptDataFile = e.transcriptDataFile;
  ev.transcriptFile = e.transcriptFile;
  ev.summaryFile = e.summaryFile;
  ev.updatedAt = e.updatedAt;
  return ev;
}

// Falls back from the title to the metadata name to the id: an entry with no title and name
// "Named" gives "Named", and one with neither gives its id.
std::string entryTitle(const Entry& e) {
  return firstNonEmpty({e.title, e.metadata.name, e.id});
}

// The callback must not take the recording work down with it.
void deliver(const NotifyFunc& notify, const StatusEvent& ev, Logger* logger, const char* tag) {
  // Logs the tag, the recording id and the failure text, and only when a logger was given.
  auto fail = [&](const std::string& what) {
    if (logger) logger->Error(std::string(tag) + " 状态事件发送失败: " + ev.recordingId + ", " + what);
  };
  // Any exception from the callback ends here; a non-std exception is reported as "unknown
  // failure".
  try {
    notify(ev);
  } catch (const std::exception& ex) {
    fail(ex.what());
  } catch (...) {
    fail("unknown failure");
  }
}

}  // namespace

void emitRecordingStatus(const std::string& id, Storage& store, Logger* logger,
                         const NotifyFunc& notify, const std::string& error,
                         const TranscriptionWorkflowResult* result) {
  // With no callback or no stored entry this returns before building anything, so nothing is read
  // or logged.
  if (!notify) return;
  auto e = store.FindByID(id);
  if (!e) return;
  StatusEvent ev = fromEntry(*e);
  if (result) {
    ev.transcript = result->items;
    ev.summary = result->summary;
  }
  std::string title;
  // The run's title is tried first, then the same chain as entryTitle. A null slot, when there is
  // no result, is skipped like an empty string.
  const std::string* candidates[] = {result ? &result->title : nullptr, &e->title,
                                     &e->metadata.name, &e->id};
  for (const std::string* s : candidates) {
    if (s && !s->empty()) {
      title = *s;
      break;
    }
  }
  ev.title = title;
  // An explicit error wins over the stored lastError, so a failure can be reported with the
  // caller's own text.
  ev.error = !error.empty() ? error : e->lastError;
  deliver(notify, ev, logger, "[recording-status]");
}

void emitResultStatus(const std::string& id, Storage& store, Logger* logger,
                      const NotifyFunc& notify, const std::vector<TranscriptItem>& items,
                      const std::string& summary, const std::string& title) {
  if (!notify) return;
  auto e = store.FindByID(id);
  if (!e) return;
  StatusEvent ev = fromEntry(*e);
  ev.transcript = items;
  ev.summary = summary;
  // An empty title falls back to entryTitle, and the error always comes from the store.
  ev.title = !title.empty() ? title : entryTitle(*e);
  ev.error = e->lastError;
  deliver(notify, ev, logger, "[recording-result]");
}

std::string readSummaryFile(const Storage& store, const Entry& e) {
  auto path = store.ResolveFile(e.summaryFile);
  // An unresolved path or an unreadable file gives "" rather than an error, so the event simply
  // has no summary.
  if (!path) return "";
  auto data = fsutil::ReadFile(*path);
  if (!data.ok()) return "";
  return trim(*data);
}

void emitResultDownloadStatus(const std::string& id, Storage& store, Logger* logger,
                              const NotifyFunc& notify) {
  if (!notify) return;
  auto e = store.FindByID(id);
  if (!e) return;
  StatusEvent ev = fromEntry(*e);
  // No in-memory result exists here, so the summary is read back from disk and transcript stays
  // empty.
  ev.summary = readSummaryFile(store, *e);
  ev.title = entryTitle(*e);
  ev.error = e->lastError;
  deliver(notify, ev, logger, "[recording-result]");
}

// Records are rebuilt as Map values member by member and lists item by item; scalars are returned
// as they are. The test's expected log line shows the keys in alphabetical order after this copy.
Value sortedCopy(const Value& v) {
  if (v.IsObject()) {
    Value m = Value::Map();
    for (const auto& [k, child] : v.members()) m.Set(k, sortedCopy(child));
    return m;
  }
  if (v.IsArray()) {
    Value l = Value::List();
    for (const auto& child : v.items()) l.Push(sortedCopy(child));
    return l;
  }
  return v;
}

EventLog NewEventLog(const std::string& dir) {
  std::string state = paths::Join(dir, "state");
  (void)fsutil::EnsureDir(state, 0700);
  return EventLog{paths::Join(state, "events.jsonl")};
}

errs::Result<void> EventLog::Append(const StatusEvent& event) const {
  Value line = sortedCopy(event.ToValue());
  // Set after the sorted copy; the test shows it still lands in key order, between transfer_status
  // and updatedAt.
  line.Set("ts", nowISO());
  // A non-finite number is rejected before the file is opened, so nothing is written.
  if (value::HasNonFinite(line)) return errs::Plain("json: unsupported value");
  value::WriteOptions o;
  o.escape_html = true;
  std::string bytes = value::Write(line, o) + "\n";
  // O_EXCL lets only the call that creates the file set mode 0600 with fchmod; if the file already
  // exists, it is reopened without O_CREAT and keeps its mode.
  int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  // errno here comes from whichever open ran last.
  if (fd < 0) return errs::FromErrno("open " + Path, errno);
  // One write call per line: concurrent appenders never split a line.
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return errs::FromErrno("write " + Path, err);
  // A write that returns fewer bytes than the line is reported as an error of its own.
  if (static_cast<size_t>(n) != bytes.size()) return errs::Plain("write " + Path + ": short write");
  return errs::Ok();
}

std::vector<Value> ReadEvents(const std::string& path) {
  std::vector<Value> out;
  auto data = fsutil::ReadFile(path);
  // A missing or unreadable file gives an empty list.
  if (!data.ok()) return out;
  std::string_view all = *data;
  size_t pos = 0;
  // Using <= lets the text after the last newline be checked too; after a trailing newline that
  // piece is empty and skipped.
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view piece = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string t = trim(piece);
    Value v;
    // Blank lines, unparsable text and non-object JSON such as [1,2] are dropped without an error.
    if (!t.empty() && value::Parse(t, &v) && v.IsObject()) out.push_back(std::move(v));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace tn::recording
