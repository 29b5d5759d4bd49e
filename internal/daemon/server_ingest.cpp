// What the phone and the cloud deliver besides notifications: recordings
// (POST /gateway/recordings.<method>, and the notifier that announces every
// recording change) and image syncs (POST /images and POST
// /gateway/images.sync; each accepted sync answers at once and its download
// runs on a task of its own).

#include <optional>
#include <thread>

#include "internal/config/config.hpp"
#include "internal/creds/creds.hpp"
#include "internal/daemon/api.hpp"
#include "internal/daemon/server.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/image/store.hpp"
#include "internal/recording/asr.hpp"
#include "internal/recording/asrconfig.hpp"
#include "internal/recording/result.hpp"
#include "internal/text/text.hpp"

namespace tn::daemon {

using value::Value;

namespace {

// Empty strings become JSON null, so a missing file path or error reaches the client as null
// rather than "".
Value orNull(const std::string& s) { return s.empty() ? Value() : Value(s); }

// The members every body of these routes may carry.
struct recordingBody {
  // Each string stays empty when its key is absent or null, so an empty recordingId later counts
  // as missing.
  std::string recordingId, name, status;
  bool deleteRemote = false;
  // Left empty unless the body carries an asr member; AsrConfigFromValue decides how it is filled.
  std::optional<recording::AsrConfig> asr;
};

// Reads the shared members into b and returns false, so decodeBody answers the request, when one
// has the wrong type. A null body is taken as {}, leaving every member at its default. Example:
// {"recordingId":5} is refused, while {"recordingId":null,"name":"a"} sets only name.
bool fillBody(const Value& v, recordingBody* b) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  // The three string members go through one table of key and destination; an absent or null key is
  // skipped, and a non-string refuses the whole body.
  for (auto [key, dst] : {std::pair{"recordingId", &b->recordingId}, {"name", &b->name},
                          {"status", &b->status}}) {
    const Value* m = v.Find(key);
    if (!m || m->IsNull()) continue;
    if (!m->IsString()) return false;
    *dst = m->AsString();
  }
  if (const Value* d = v.Find("deleteRemote"); d && !d->IsNull()) {
    if (!d->IsBool()) return false;
    b->deleteRemote = d->AsBool();
  }
  // asr is looked up even when null, so AsrConfigFromValue sees nulls too and its result becomes
  // the function's result; it runs last, after the other members are written.
  if (const Value* a = v.Find("asr")) return recording::AsrConfigFromValue(*a, &b->asr);
  return true;
}

}  // namespace

// The summary row for recordings.list. Metadata fields carry snake_case names and entry state
// carries camelCase names. The has_* flags follow from whether each file path is set, and
// marker_count is 0 when markers is absent. An unknown size shows as "--".
Value recordingListItem(const recording::Entry& e) {
  const auto& m = e.metadata;
  Value v = Value::Map();
  v.Set("recordingId", e.id);
  v.Set("name", m.name);
  v.Set("duration_sec", recording::NumberValue(m.duration_sec));
  v.Set("duration_display", recording::FormatDurationDisplay(m.duration_sec));
  v.Set("file_size_display", m.file_size_display.empty() ? "--" : m.file_size_display);
  v.Set("created_at", m.created_at);
  v.Set("transfer_status", e.status);
  v.Set("audio_status", e.audioStatus);
  v.Set("marker_count", static_cast<long long>(m.markers ? m.markers->size() : 0));
  v.Set("has_audio", !e.audioFile.empty());
  v.Set("has_srt", !e.srtFile.empty());
  v.Set("has_transcript", !e.transcriptFile.empty());
  v.Set("audioFile", orNull(e.audioFile));
  v.Set("transcriptDataFile", orNull(e.transcriptDataFile));
  v.Set("transcriptFile", orNull(e.transcriptFile));
  v.Set("updatedAt", e.updatedAt);
  v.Set("error", orNull(e.lastError));
  return v;
}

// The full record answered by recordings.status and recordings.rename. It adds location, the
// remote URLs, the marker list and the srt and summary files, and drops the has_* flags and the
// marker count.
Value recordingDetail(const recording::Entry& e) {
  const auto& m = e.metadata;
  Value v = Value::Map();
  v.Set("recordingId", e.id);
  v.Set("name", m.name);
  v.Set("duration_sec", recording::NumberValue(m.duration_sec));
  v.Set("duration_display", recording::FormatDurationDisplay(m.duration_sec));
  v.Set("file_size_display", m.file_size_display.empty() ? "--" : m.file_size_display);
  v.Set("created_at", m.created_at);
  v.Set("location", m.location ? *m.location : Value());
  v.Set("oss_audio_url", m.oss_audio_url);
  v.Set("oss_srt_url", orNull(m.oss_srt_url));
  v.Set("markers", m.markers ? recording::MarkersToValue(*m.markers) : Value());
  v.Set("transfer_status", e.status);
  v.Set("audioFile", orNull(e.audioFile));
  v.Set("srtFile", orNull(e.srtFile));
  v.Set("transcriptDataFile", orNull(e.transcriptDataFile));
  v.Set("transcriptFile", orNull(e.transcriptFile));
  v.Set("summaryFile", orNull(e.summaryFile));
  // The title falls back from the entry's own title to the metadata name to the id; e.g. title ""
  // and name "Meeting" give "Meeting".
  std::string title = !e.title.empty() ? e.title : !m.name.empty() ? m.name : e.id;
  v.Set("title", title);
  v.Set("ingestedAt", e.ingestedAt);
  v.Set("updatedAt", e.updatedAt);
  v.Set("error", orNull(e.lastError));
  return v;
}

// The three steps are independent. A failed append to the event log is only warned and the push
// still happens; with no event log or no egress, that step is skipped.
void server::notifyRecordingStatus(const recording::StatusEvent& event) {
  std::string line = "[recording-status] " + event.recordingId + " -> " + event.transfer_status;
  if (!event.error.empty()) line += " err=" + event.error;
  logger->Info(line);
  if (recordingEventLog) {
    if (auto r = recordingEventLog->Append(event); !r.ok())
      logger->Warn("[recording-status] 事件落盘失败: " + r.error().Text());
  }
  // Read through currentEgress rather than the egress member, which shareMu guards once serving
  // has begun. Holding the shared_ptr keeps this egress alive for the push even if a reload
  // replaces it.
  std::shared_ptr<Egress> out = currentEgress();
  if (!out) return;
  if (auto r = out->PushEvent("recording.status", event.ToValue()); !r.ok())
    logger->Warn("[recording-status] 出站事件投递失败: " + r.error().Text());
}

// The callback captures this, so these options must not outlive the server; the retranscribe
// thread carries a copy of them.
recording::SyncOptions server::recordingSyncOptions() {
  recording::SyncOptions o;
  o.NotifyStatus = [this](const recording::StatusEvent& e) { notifyRecordingStatus(e); };
  return o;
}

// Merges the request's asr when given, the local config under the recordings directory, the
// default credential key and the resolved cloud host through ResolveAsrConfig. The key is empty
// when there is no set or no default entry.
std::optional<recording::AsrConfig> server::resolveConfiguredASR(
    const std::optional<recording::AsrConfig>& asr) const {
  std::string key;
  if (auto set = snapshotCreds(); set && set->DefaultEntry) key = set->DefaultEntry->Key;
  auto local = recording::LoadLocalAsrConfig(ctx.Paths.Recordings);
  std::string host = config::resolveCloudHost(cfg).Host;
  return recording::ResolveAsrConfig(asr ? &*asr : nullptr, local ? &*local : nullptr, key, host);
}

void server::handleRecordingGateway(const http::Request& r, http::Response& w,
                                    const std::string& path) {
  // path is taken to start with "/gateway/"; e.g. "/gateway/recordings.rename" gives
  // "recordings.rename".
  std::string method = path.substr(std::string("/gateway/").size());
  // Both outcomes answer HTTP 200 and carry success or failure in the gateway envelope, unlike the
  // 404 below for an unknown method.
  auto ok = [&](Value data) { writeJSON(w, 200, gatewayOK(std::move(data))); };
  auto fail = [&](std::string_view code, const std::string& message) {
    writeJSON(w, 200, gatewayErr(code, message));
  };
  static const char* const kMethods[] = {"recordings.list",        "recordings.status",
                                         "recordings.rename",      "recordings.delete",
                                         "recordings.asr.init",    "recordings.result.write",
                                         "recordings.retranscribe"};
  // An unknown method, or a daemon without a recordings store, answers 404 with the plain error
  // body rather than an envelope.
  bool known = false;
  for (const char* m : kMethods) known = known || method == m;
  if (!known || !recordingStorage) {
    writeJSON(w, 404, errBody("TANDREL_NOT_FOUND", "未知路径：" + path));
    return;
  }
  recording::Storage& store = *recordingStorage;
  // The daemon logger serves as the recording logger, both here and in the transcription thread.
  std::shared_ptr<recording::Logger> log = logger;

  // result.write has its own body shape, so it is decoded here and never goes through fillBody.
  if (method == "recordings.result.write") {
    recording::ResultWriteParams params;
    if (!decodeBody(w, r, [&](const Value& v) { return recording::ResultWriteParamsFromValue(v, &params); }))
      return;
    std::string id = recording::trim(params.recordingId);
    if (id.empty()) return fail("INVALID_PARAMS", "recordingId is required");
    // IsSafeName refuses ids with path separators and similar characters before any storage call.
    if (!fsutil::IsSafeName(id)) return fail("INVALID_PARAMS", "recordingId 含非法字符（不允许路径分隔符等）");
    if (!params.transcript && !params.summary)
      return fail("INVALID_PARAMS", "transcript or summary is required");
    // The trimmed id is written back, so the handler works on the same id that was checked.
    params.recordingId = id;
    auto res = recording::HandleRecordingResultWrite(std::move(params), recordingStorage, log,
                                                     recordingSyncOptions());
    if (res.ok()) return ok(std::move(*res));
    // The code is chosen from the error text: a "Recording not found:" prefix gives NOT_FOUND, the
    // two parameter messages give INVALID_PARAMS, and anything else gives RESULT_WRITE_FAILED.
    // Rewording those messages changes the codes.
    const std::string& text = res.error().Text();
    std::string code = "RESULT_WRITE_FAILED";
    if (text.rfind("Recording not found:", 0) == 0)
      code = "NOT_FOUND";
    else if (text == "recordingId is required" || text == "transcript or summary is required")
      code = "INVALID_PARAMS";
    return fail(code, text);
  }

  recordingBody body;
  if (!decodeBody(w, r, [&](const Value& v) { return fillBody(v, &body); })) return;
  std::string id = recording::trim(body.recordingId);
  // Captures id by reference, so the message shows the trimmed id.
  auto notFound = [&] { fail("NOT_FOUND", "Recording not found: " + id); };

  if (method == "recordings.list") {
    // An empty status lists every recording; any other status must be a known one, or
    // INVALID_PARAMS is answered before the store is read.
    std::string status = recording::trim(body.status);
    if (!status.empty() && !recording::IsRecordingStatus(status))
      return fail("INVALID_PARAMS", "invalid recording status: " + status);
    auto entries = status.empty() ? store.ListAll() : store.ListByStatus(status);
    Value list = Value::List();
    for (const auto& e : entries) list.Push(recordingListItem(e));
    Value data = Value::Map();
    // total is the length of the returned list, after any status filter.
    data.Set("total", static_cast<long long>(entries.size()));
    data.Set("recordings", std::move(list));
    return ok(std::move(data));
  }
  if (method == "recordings.status") {
    if (id.empty()) return fail("INVALID_PARAMS", "recordingId is required");
    auto e = store.FindByID(id);
    if (!e) return notFound();
    return ok(recordingDetail(*e));
  }
  if (method == "recordings.rename") {
    std::string name = recording::trim(body.name);
    if (id.empty() || name.empty()) return fail("INVALID_PARAMS", "recordingId and name are required");
    // Three outcomes: an error (INTERNAL_ERROR), an empty optional for an unknown id (NOT_FOUND),
    // or the renamed entry, which is answered in full.
    auto renamed = store.Rename(id, name);
    if (!renamed.ok()) return fail("INTERNAL_ERROR", renamed.error().Text());
    if (!renamed->has_value()) return notFound();
    return ok(recordingDetail(**renamed));
  }
  if (method == "recordings.delete") {
    if (id.empty()) return fail("INVALID_PARAMS", "recordingId is required");
    // The second argument is the inverse of deleteRemote; the answer echoes deleteRemote as given.
    // A false result means there is no such recording.
    auto deleted = store.Delete(id, !body.deleteRemote);
    if (!deleted.ok()) return fail("INTERNAL_ERROR", deleted.error().Text());
    if (!*deleted) return notFound();
    Value data = Value::Map();
    data.Set("ok", true);
    data.Set("recordingId", id);
    data.Set("deletedRemote", body.deleteRemote);
    return ok(std::move(data));
  }
  if (method == "recordings.asr.init") {
    // Initialises ASR with the merged configuration, or with none when nothing resolves. The
    // result's ok member picks the envelope, and its error text becomes the message.
    auto resolved = resolveConfiguredASR(body.asr);
    Value result = recording::InitializeAsr(resolved ? &*resolved : nullptr);
    if (result.Find("ok")->AsBool()) return ok(std::move(result));
    const Value* err = result.Find("error");
    return fail("ASR_INIT_FAILED", err ? err->AsString() : "");
  }

  // recordings.retranscribe
  if (id.empty()) return fail("INVALID_PARAMS", "recordingId is required");
  if (!fsutil::IsSafeName(id)) return fail("INVALID_PARAMS", "recordingId 含非法字符（不允许路径分隔符等）");
  // A config sent in the body is validated on its own first, so its own problem is reported; the
  // merged result is then validated again.
  if (body.asr) {
    if (std::string m = recording::ValidateAsrConfig(&*body.asr); !m.empty())
      return fail("ASR_NOT_CONFIGURED", m);
  }
  auto resolved = resolveConfiguredASR(body.asr);
  if (std::string m = recording::ValidateAsrConfig(resolved ? &*resolved : nullptr); !m.empty())
    return fail("ASR_NOT_CONFIGURED", m);
  auto e = store.FindByID(id);
  if (!e) return notFound();
  // The entry's current status decides whether a new transcription may start; otherwise
  // INVALID_STATE names that status.
  if (!recording::CanStartTranscription(e->status))
    return fail("INVALID_STATE", "Recording status does not allow retranscribe: " + e->status);
  // Without a body config the local file was used. The log names the mode and, when a key is set,
  // shows only the key prefix followed by ***.
  if (!body.asr) {
    std::string line = "[recording-retranscribe] 使用本地 asr-config.json（mode=" + resolved->mode;
    if (resolved->api && !recording::trim(resolved->api->apiKey).empty())
      line += ", key=" + creds::APIKeyPrefix() + "***";
    logger->Info(line + "）");
  }
  // The thread gets its own shared_ptr to the store and copies of the options, settings and id, so
  // it uses nothing from this request's stack. It is detached and the answer goes out at once,
  // before transcription runs.
  std::shared_ptr<recording::Storage> keep = recordingStorage;
  recording::SyncOptions opts = recordingSyncOptions();
  recording::AsrConfig settings = *resolved;
  std::thread([keep, log, opts, settings, id] {
    auto r = recording::TriggerTranscription(id, *keep, settings.mode, settings.api, settings.local,
                                             log.get(), opts);
    if (!r.ok() && log) log->Error("[recording-retranscribe] 重试转写失败: " + id + ", " + r.error().Text());
  }).detach();
  Value data = Value::Map();
  data.Set("ok", true);
  data.Set("recordingId", id);
  data.Set("message", "转写已重新触发");
  ok(std::move(data));
}

// ---- images ----

namespace {

// The outcome of one sync; none when the body did not decode (its 400 answer
// is written).
std::optional<errs::Result<image::IngestResult>> syncImage(server& s, const http::Request& r,
                                                           http::Response& w,
                                                           const std::string& label) {
  image::SyncPayload p;
  if (!decodeBody(w, r, [&](const value::Value& v) { return image::SyncPayload::FromValue(v, &p); }))
    return std::nullopt;
  // Images are stored under the images directory with the configured byte limit. When no runner is
  // configured, each download gets RunDetached.
  return image::Ingest(s.ctx.Paths.Images, label, s.cfg.Image.MaxBytes, s.logger, p,
                       s.imageTasks ? s.imageTasks : image::TaskRunner(image::RunDetached));
}

}  // namespace

// The plain HTTP form: a refused sync answers 400 with the plain error body.
void server::handleImageHTTP(const http::Request& r, http::Response& w, const std::string& label) {
  auto res = syncImage(*this, r, w, label);
  // None means decodeBody has already written the 400 answer.
  if (!res) return;
  if (res->ok())
    writeJSON(w, 200, (*res)->ToValue());
  else
    writeJSON(w, 400, errBody("INVALID_PARAMS", res->error().Text()));
}

// The gateway form of the same sync: both outcomes answer 200, and the envelope carries the result
// or INVALID_PARAMS.
void server::handleImageGateway(const http::Request& r, http::Response& w,
                                const std::string& label) {
  auto res = syncImage(*this, r, w, label);
  if (!res) return;
  if (res->ok())
    writeJSON(w, 200, gatewayOK((*res)->ToValue()));
  else
    writeJSON(w, 200, gatewayErr("INVALID_PARAMS", res->error().Text()));
}

}  // namespace tn::daemon
