/*
 * Transcribes an audio file through a remote long-recording service. Only the api mode does work:
 * it submits the file's object-storage URL with an API key, then polls a query URL until the task
 * leaves its in-progress states. Each reply may be a bare task record or an envelope with success,
 * code, message and data, and unwrapStatusResponse turns either into a statusResponse or a failure
 * text. Submission retries transport errors, 429 and 5xx up to three times, while polling retries
 * each query at the poll interval. On success the record's sentence list becomes timed segments
 * and joined text; every failure is a TranscribeResult with only its error set.
 */
#include "internal/recording/asr.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/creds/creds.hpp"
#include "internal/envhost/envhost.hpp"
#include "internal/outbound/outbound.hpp"
#include "internal/recording/fields.hpp"
#include "internal/text/text.hpp"

namespace tn::recording {

using value::Value;

// Waits before the second and third submit attempts, indexed by attempt-1; the array size must
// match the attempt count in doJSONWithRetry.
std::chrono::milliseconds asrSubmitRetryWaits[2] = {std::chrono::milliseconds(2000),
                                                    std::chrono::milliseconds(4000)};

namespace {

// At the default 2000 ms interval, 3600 attempts is about 7200 s of waiting, not counting request
// time.
constexpr int kMaxQueryAttempts = 3600;

bool inProgress(const std::string& s) { return s == "PENDING" || s == "RUNNING" || s == "SUSPENDED"; }
bool failedStatus(const std::string& s) { return s == "FAILED" || s == "CANCELED" || s == "UNKNOWN"; }

// A null value is accepted and leaves *out untouched. A non-object, a field of the wrong type or a
// fractional speakerId rejects the whole record. *out is written only when everything decoded.
bool decodeRecord(const Value& v, statusResponse* out) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  statusResponse r;
  Fields f{v};
  f.str("taskId", &r.taskId);
  f.str("status", &r.status);
  f.str("requestId", &r.requestId);
  f.str("errorMessage", &r.errorMessage);
  if (const Value* rr = v.Find("recordResult"); rr && !rr->IsNull()) {
    if (!rr->IsObject()) return false;
    recordResult res;
    Fields fr{*rr};
    fr.str("sourceText", &res.sourceText);
    fr.str("summaryResult", &res.summaryResult);
    fr.str("category", &res.category);
    fr.str("title", &res.title);
    if (const Value* list = rr->Find("sourceTextList"); list && !list->IsNull()) {
      if (!list->IsArray()) return false;
      for (const Value& item : list->items()) {
        sourceTextItem it;
        // A null list item is kept as an empty entry, so positions in the list are preserved.
        if (!item.IsNull()) {
          if (!item.IsObject()) return false;
          Fields fi{item};
          fi.str("content", &it.content);
          std::optional<double> speaker;
          fi.num("speakerId", &speaker);
          fi.num("startTime", &it.startTime);
          fi.num("endTime", &it.endTime);
          // speakerId must be whole: 2.0 becomes 2, while 2.5 rejects the record.
          if (!fi.ok || (speaker && *speaker != std::trunc(*speaker))) return false;
          if (speaker) it.speakerId = static_cast<int64_t>(*speaker);
        }
        res.sourceTextList.push_back(std::move(it));
      }
    }
    if (!fr.ok) return false;
    r.result = std::move(res);
  }
  if (!f.ok) return false;
  *out = std::move(r);
  return true;
}

std::string first200(const std::string& body) { return body.substr(0, 200); }

std::string buildStatusError(const statusResponse& r, const std::string& status) {
  std::string msg = trim(r.errorMessage);
  if (!msg.empty()) return "Model Proxy ASR " + status + ": " + msg;
  return "Model Proxy ASR " + status;
}

TranscribeResult failure(std::string text) {
  TranscribeResult r;
  r.error = std::move(text);
  return r;
}

std::string orNA(const std::string& s) { return s.empty() ? "n/a" : s; }

// Text comes from the segments first. Failing that, it comes from sourceText, then summaryResult,
// with a warning logged when only the summary supplied it. raw is the decoded record written back
// out, so fields the decoder ignored are absent.
TranscribeResult buildSuccessResult(const std::string& taskId, const std::string& requestId,
                                    const statusResponse& record, Logger* logger, double durationMs) {
  auto [text, segments] = extractTextAndSegments(record.result ? &*record.result : nullptr, durationMs);
  if (text.empty() && record.result) {
    std::string source = trim(record.result->sourceText);
    std::string summary = trim(record.result->summaryResult);
    text = firstNonEmpty({source, summary});
    if (source.empty() && !summary.empty() && logger)
      logger->Warn(
          "[asr] Model Proxy 长录音结果缺少 sourceTextList/sourceText，已回退使用 summaryResult 作为转写文本: "
          "taskId=" +
          taskId);
  }
  if (logger)
    logger->Info(errs::Sprintf("[asr] Model Proxy 长录音转写完成: taskId=%s, requestId=%s, chars=%d",
                               taskId.c_str(), orNA(requestId).c_str(),
                               static_cast<int>(text::RuneCount(text))));
  TranscribeResult out;
  out.ok = true;
  out.text = text;
  out.segments = std::move(segments);
  if (record.result) {
    out.title = trim(record.result->title);
    out.summary = trim(record.result->summaryResult);
    out.category = trim(record.result->category);
  }
  out.source = {"model-proxy", taskId, requestId, "SUCCEEDED", ""};
  out.raw = record.ToValue();
  return out;
}

TranscribeResult pollLongRecordingTask(const std::string& key, const std::string& taskId,
                                       const std::string& submitRequestId, const AsrAPIConfig* api,
                                       Logger* logger, double durationMs) {
  // Trailing slashes are stripped and the task id is escaped as one path segment.
  std::string base = resolveQueryBaseURL(api);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/" + urlPathEscape(taskId);
  auto wait = pollInterval();
  std::string last_status;
  for (int attempt = 1; attempt <= kMaxQueryAttempts; ++attempt) {
    bool last = attempt == kMaxQueryAttempts;
    JSONAnswer a = doJSONGet(url, key);
    // A transport error is retried at the poll interval, and only the last attempt turns it into a
    // failure.
    if (!a.error.empty()) {
      if (logger)
        logger->Warn(errs::Sprintf("[asr-query] 长录音任务查询网络异常: taskId=%s, attempt=%d, error=%s",
                                   taskId.c_str(), attempt, a.error.c_str()));
      if (last) return failure("Model Proxy ASR query network error: " + a.error);
      std::this_thread::sleep_for(wait);
      continue;
    }
    // 429 and 5xx are retried; on the last attempt they fall through to the non-2xx failure below.
    if ((a.status == 429 || a.status >= 500) && !last) {
      if (logger)
        logger->Warn(errs::Sprintf("[asr-query] 长录音任务查询暂时失败: taskId=%s, attempt=%d, status=%d",
                                   taskId.c_str(), attempt, a.status));
      std::this_thread::sleep_for(wait);
      continue;
    }
    if (a.status < 200 || a.status > 299)
      return failure(errs::Sprintf("Model Proxy ASR query error: %d %s", a.status, first200(a.body).c_str()));
    auto [record, fail] = unwrapStatusResponse(a.body);
    if (!fail.empty()) return failure("Model Proxy ASR 查询失败: " + fail);
    std::string status = normalizeTaskStatus(record.status);
    // An empty status becomes UNKNOWN, which failedStatus treats as a failure.
    if (status.empty()) status = "UNKNOWN";
    std::string request_id = trim(record.requestId);
    // The query's request id wins, and the submit's id is used when the query has none.
    if (request_id.empty()) request_id = submitRequestId;
    if (status != last_status && logger)
      logger->Info(errs::Sprintf("[asr] Model Proxy 长录音任务状态: taskId=%s, status=%s, attempt=%d, requestId=%s",
                                 taskId.c_str(), status.c_str(), attempt, orNA(request_id).c_str()));
    last_status = status;
    if (status == "SUCCEEDED") return buildSuccessResult(taskId, request_id, record, logger, durationMs);
    if (failedStatus(status)) return failure(buildStatusError(record, status));
    if (!inProgress(status)) return failure("Model Proxy ASR 返回未知任务状态: " + status);
    // No sleep after the last attempt; the timeout failure follows at once.
    if (!last) std::this_thread::sleep_for(wait);
  }
  return failure("Model Proxy ASR 轮询超时: taskId=" + taskId);
}

}  // namespace

// Empty strings, absent optionals and an empty sentence list are left out, so the Value only has
// fields that carry something.
Value statusResponse::ToValue() const {
  Value v = Value::Record();
  auto opt = [](Value& o, const char* k, const std::string& s) {
    if (!s.empty()) o.Set(k, s);
  };
  opt(v, "taskId", taskId);
  opt(v, "status", status);
  opt(v, "requestId", requestId);
  opt(v, "errorMessage", errorMessage);
  if (result) {
    Value r = Value::Record();
    opt(r, "sourceText", result->sourceText);
    if (!result->sourceTextList.empty()) {
      Value list = Value::List();
      for (const auto& it : result->sourceTextList) {
        Value i = Value::Record();
        opt(i, "content", it.content);
        if (it.speakerId) i.Set("speakerId", static_cast<long long>(*it.speakerId));
        if (it.startTime) i.Set("startTime", NumberValue(*it.startTime));
        if (it.endTime) i.Set("endTime", NumberValue(*it.endTime));
        list.Push(std::move(i));
      }
      r.Set("sourceTextList", std::move(list));
    }
    opt(r, "summaryResult", result->summaryResult);
    opt(r, "category", result->category);
    opt(r, "title", result->title);
    v.Set("recordResult", std::move(r));
  }
  return v;
}

// A number is printed with no decimals (404 gives "404", 1.6 gives "2"), a string is trimmed, and
// anything else or a missing code gives "".
std::string normalizeCode(const Value* code) {
  if (!code) return "";
  if (code->IsNumber()) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f", code->AsDouble());
    return buf;
  }
  if (code->IsString()) return trim(code->AsString());
  return "";
}

// Upper-cases ASCII letters only: " running " gives "RUNNING".
std::string normalizeTaskStatus(const std::string& s) {
  std::string t = trim(s);
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

std::string normalizeAPIKeyHeader(const std::string& key) {
  std::string k = trim(key);
  // Strips a leading "Bearer " (case-sensitive) so the bare key goes into the header: "Bearer abc"
  // gives "abc".
  if (k.size() > 6 && k.rfind("Bearer ", 0) == 0) return k.substr(7);
  return k;
}

// Only space, "/", "?" and "#" are escaped; "%" and every other byte pass through unchanged.
std::string urlPathEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '/': out += "%2F"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

// With no endpoint set, the default is built from envhost::Host(). An endpoint ending in
// "/lr/submit-task/" becomes ".../lr/query-task-result", and any other endpoint is used as it is.
std::string resolveQueryBaseURL(const AsrAPIConfig* api) {
  if (!api || trim(api->endpoint).empty())
    return "https://" + envhost::Host() + "/api/model-proxy/long-recording/query-task-result";
  std::string e = trim(api->endpoint);
  while (!e.empty() && e.back() == '/') e.pop_back();
  const std::string kSubmit = "/submit-task";
  if (e.size() >= kSubmit.size() && e.compare(e.size() - kSubmit.size(), kSubmit.size(), kSubmit) == 0)
    return e.substr(0, e.size() - kSubmit.size()) + "/query-task-result";
  return e;
}

// Defaults to 2000 ms when the variable is unset, blank, has no digits, or is negative and
// non-zero; "-0" gives 0. Anything after the digits is ignored ("500ms" gives 500). Digits stop
// adding once the value reaches 10^12, so long input cannot overflow.
std::chrono::milliseconds pollInterval() {
  const char* raw = std::getenv("RUZIRURI_ASR_POLL_INTERVAL_MS");
  std::string v = trim(raw ? raw : "");
  if (v.empty()) return std::chrono::milliseconds(2000);
  size_t i = 0;
  bool neg = false;
  if (v[i] == '+' || v[i] == '-') neg = v[i++] == '-';
  long long n = 0;
  size_t start = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    if (n < 1000000000000LL) n = n * 10 + (v[i] - '0');
    ++i;
  }
  if (i == start) return std::chrono::milliseconds(2000);
  if (neg && n != 0) return std::chrono::milliseconds(2000);
  return std::chrono::milliseconds(n);
}

// Empty sentences are skipped. start defaults to 0. end is taken from endTime, else the next
// item's startTime, else durationMs when it is non-negative, else start. Example: starts 0 and
// 1500 with no ends and a duration of 4000 give [0,1500] and [1500,4000]. end is raised to start
// if it falls below it.
std::pair<std::string, std::vector<TranscriptSegment>> extractTextAndSegments(const recordResult* r,
                                                                              double durationMs) {
  std::vector<TranscriptSegment> segs;
  if (!r || r->sourceTextList.empty()) return {"", segs};
  const auto& list = r->sourceTextList;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string content = trim(list[i].content);
    if (content.empty()) continue;
    TranscriptSegment s;
    s.text = content;
    s.speakerId = list[i].speakerId;
    double start = list[i].startTime.value_or(0);
    double end;
    if (list[i].endTime)
      end = *list[i].endTime;
    else if (i + 1 < list.size() && list[i + 1].startTime)
      end = *list[i + 1].startTime;
    else
      end = durationMs >= 0 ? durationMs : start;
    if (start > end) end = start;
    s.startMs = start;
    s.endMs = end;
    segs.push_back(std::move(s));
  }
  std::string text;
  for (const auto& s : segs) {
    // Sentences are joined with a blank line between them.
    if (!text.empty()) text += "\n\n";
    text += s.text;
  }
  return {text, segs};
}

std::pair<statusResponse, std::string> unwrapStatusResponse(const std::string& body) {
  Value v;
  bool parsed = value::Parse(body, &v);
  statusResponse plain;
  // A body that parses but is not a valid record gives an empty record, not an error.
  if (parsed && !decodeRecord(v, &plain)) plain = statusResponse{};
  // The envelope: success (bool), code (any), message (text), data (kept).
  if (!parsed || !v.IsObject()) return {plain, ""};
  const Value* success = v.Find("success");
  const Value* message = v.Find("message");
  if ((success && !success->IsNull() && !success->IsBool()) ||
      (message && !message->IsNull() && !message->IsString()))
    return {plain, ""};
  const Value* data = v.Find("data");
  if (!data) return {plain, ""};
  bool failed = success && success->IsBool() && !success->AsBool();
  std::string msg = message && message->IsString() ? trim(message->AsString()) : "";
  // Data is decoded unless success is false, or a message comes with null data. Example: success
  // false, code 500, message "busy" gives the failure "500 busy".
  if (!failed && (msg.empty() || !data->IsNull())) {
    statusResponse rec;
    if (decodeRecord(*data, &rec)) return {rec, ""};
  }
  std::string code = normalizeCode(v.Find("code"));
  std::string text;
  if (!code.empty() && !msg.empty())
    text = code + " " + msg;
  else if (!code.empty())
    text = code;
  else if (!msg.empty())
    text = msg;
  else
    text = "response envelope indicates failure";
  return {statusResponse{}, text};
}

JSONAnswer doJSONWithRetry(const std::string& method, const std::string& url, const std::string& key,
                           const Value& body, Logger* logger, const std::string& tag) {
  // The body is encoded once and reused on each attempt.
  std::string encoded = value::Write(body, value::WriteOptions{false, true});
  JSONAnswer last;
  std::string transport_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    outbound::Request req;
    req.method = method;
    req.url = url;
    req.body = &encoded;
    req.timeout = std::chrono::seconds(60);
    req.headers = {{"Content-Type", "application/json"}, {"X-Api-Key-Id", key}};
    outbound::Response resp = outbound::Do(req);
    // A request refused before sending is returned at once and not retried.
    if (resp.failure == outbound::Response::Failure::kBadRequest) return {"", 0, resp.error};
    if (resp.ok()) {
      last.body = resp.body;
      last.status = resp.status;
      // Any status other than 429 or 5xx, 4xx included, is returned at once for the caller to
      // judge.
      if (resp.status != 429 && resp.status < 500) return {resp.body, resp.status, ""};
    } else {
      transport_error = resp.error;
    }
    if (attempt < 3) {
      if (logger) logger->Warn(errs::Sprintf("[%s] request retry %d/%d", tag.c_str(), attempt, 3));
      std::this_thread::sleep_for(asrSubmitRetryWaits[attempt - 1]);
    }
  }
  // After three attempts the last HTTP reply is returned, with error set to the latest transport
  // failure if there was one; callers check error first.
  last.error = transport_error;
  return last;
}

JSONAnswer doJSONGet(const std::string& url, const std::string& key) {
  outbound::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = std::chrono::seconds(60);
  req.headers = {{"X-Api-Key-Id", key}};
  // A single attempt; retrying is left to the poll loop.
  outbound::Response resp = outbound::Do(req);
  if (!resp.ok()) return {"", 0, resp.error};
  return {resp.body, resp.status, ""};
}

TranscribeResult transcribeWithModelProxy(const std::string& ossURL, const AsrAPIConfig* api,
                                          Logger* logger, double durationMs) {
  std::string url = trim(ossURL);
  if (url.empty()) return failure("API 模式缺少 audioOssUrl，无法调用 model-proxy");
  // The key comes from the config, or else from the credential store, with "Bearer " stripped
  // either way.
  std::string key = normalizeAPIKeyHeader(api ? api->apiKey : "");
  if (key.empty()) key = normalizeAPIKeyHeader(creds::ResolveAPIKey().Key);
  if (key.empty()) return failure("API Key 未设置，无法调用 model-proxy");
  std::string endpoint = resolveSubmitEndpoint(api);
  Value body = Value::Record();
  body.Set("audioOssUrl", url);
  if (api && !trim(api->language).empty()) body.Set("language", trim(api->language));
  // enableNormalization is sent only when it is set, whether true or false.
  if (api && api->enableNormalization) body.Set("enableNormalization", *api->enableNormalization);
  if (logger) logger->Info("[asr-submit] 提交长录音任务: endpoint=" + endpoint);
  JSONAnswer a = doJSONWithRetry("POST", endpoint, key, body, logger, "asr-submit");
  if (!a.error.empty()) return failure("Model Proxy ASR submit network error: " + a.error);
  if (a.status < 200 || a.status > 299)
    return failure(errs::Sprintf("Model Proxy ASR error: %d %s", a.status, first200(a.body).c_str()));
  auto [record, fail] = unwrapStatusResponse(a.body);
  if (!fail.empty()) return failure("Model Proxy ASR 提交失败: " + fail);
  std::string task_id = trim(record.taskId), request_id = trim(record.requestId);
  std::string status = normalizeTaskStatus(record.status);
  if (task_id.empty()) return failure("Model Proxy ASR 响应缺少 taskId");
  if (logger)
    logger->Info(errs::Sprintf("[asr] Model Proxy 长录音任务已提交: taskId=%s, status=%s, requestId=%s",
                               task_id.c_str(), status.empty() ? "UNKNOWN" : status.c_str(),
                               orNA(request_id).c_str()));
  // A failed status at submit ends here; any other status, even SUCCEEDED, goes on to polling.
  if (failedStatus(status)) return failure(buildStatusError(record, status));
  return pollLongRecordingTask(key, task_id, request_id, api, logger, durationMs);
}

TranscribeResult TranscribeAudio(const std::string& audioPath, const std::string& mode,
                                 const AsrAPIConfig* api, const Value*, Logger* logger,
                                 const std::string& ossURL, double durationMs) {
  struct stat st;
  // The file must exist before any mode is chosen, even though api mode sends only the URL.
  if (::stat(audioPath.c_str(), &st) != 0) return failure("音频文件不存在: " + audioPath);
  if (logger) logger->Info("[asr] 开始转写: mode=" + mode + ", file=" + audioPath);
  if (mode == "api") return transcribeWithModelProxy(ossURL, api, logger, durationMs);
  if (mode == "tandrel") return failure("Tandrel ASR 尚未实现（P2）");
  if (mode != "local") return failure("未知的 ASR mode: " + mode);
  return failure("本地 Whisper 模式已停用，请改用 asr.mode = \"api\"");
}

}  // namespace tn::recording
