/*
 * Implements the `recording` command group over the recordings index, the JSONL event log and the
 * ASR settings under the profile's Recordings path. list and +today both go through
 * recordingListRange. It sorts entries newest-created first and filters them by status, client
 * label and a window that includes its start and excludes its end. events filters log records by
 * recording id and by a --since window, then keeps only the last --limit of them. setup-asr can
 * prompt for its values, checks the mode, and writes asr-config.json with mode 0600.
 */
#include "internal/cli/cmd_recording.hpp"

#include <cstdio>
#include <ctime>
#include <optional>

#include "internal/cli/cmd_notification.hpp"
#include "internal/cli/handler.hpp"
#include "internal/creds/creds.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/recording/events.hpp"
#include "internal/recording/storage.hpp"
#include "internal/stamp/stamp.hpp"
#include "internal/text/text.hpp"

namespace tn::cli {

using notif::Instant;
using recording::Entry;
using value::Value;

namespace {

// An empty string becomes null, so absent fields show as null rather than "".
Value orNull(const std::string& s) { return s.empty() ? Value() : Value(s); }

// Entries without a client label are shown and filtered as "legacy", so --client legacy matches
// them.
std::string labelOf(const Entry& e) { return e.clientLabel.empty() ? "legacy" : e.clientLabel; }

// Builds the compact row used by list and +today; a missing size shows as "--".
Value recToListItem(const Entry& e) {
  const auto& m = e.metadata;
  Value v = Value::Map();
  v.Set("id", e.id);
  v.Set("clientLabel", labelOf(e));
  v.Set("name", m.name);
  v.Set("duration_sec", recording::NumberValue(m.duration_sec));
  v.Set("duration_display", recording::FormatDurationDisplay(m.duration_sec));
  v.Set("status", e.status);
  v.Set("file_size_display", m.file_size_display.empty() ? "--" : m.file_size_display);
  v.Set("audio_status", e.audioStatus);
  v.Set("has_audio", !e.audioFile.empty());
  v.Set("has_transcript", !e.transcriptFile.empty());
  v.Set("created_at", m.created_at);
  v.Set("updated_at", e.updatedAt);
  v.Set("error", orNull(e.lastError));
  return v;
}

// Builds the full record used by status and +latest; a missing location or marker list becomes
// null.
Value recordingDetail(const Entry& e) {
  const auto& m = e.metadata;
  Value v = Value::Map();
  v.Set("id", e.id);
  v.Set("clientLabel", labelOf(e));
  v.Set("name", m.name);
  v.Set("duration_sec", recording::NumberValue(m.duration_sec));
  v.Set("duration_display", recording::FormatDurationDisplay(m.duration_sec));
  v.Set("file_size_display", m.file_size_display.empty() ? "--" : m.file_size_display);
  v.Set("status", e.status);
  v.Set("created_at", m.created_at);
  v.Set("location", m.location ? *m.location : Value());
  v.Set("audio_status", e.audioStatus);
  v.Set("markers", m.markers ? recording::MarkersToValue(*m.markers) : Value());
  v.Set("audioFile", orNull(e.audioFile));
  v.Set("srtFile", orNull(e.srtFile));
  v.Set("transcriptDataFile", orNull(e.transcriptDataFile));
  v.Set("transcriptFile", orNull(e.transcriptFile));
  v.Set("summaryFile", orNull(e.summaryFile));
  v.Set("title", orNull(e.title));
  v.Set("error", orNull(e.lastError));
  v.Set("ingestedAt", e.ingestedAt);
  v.Set("updatedAt", e.updatedAt);
  return v;
}

// A text in double quotes with escapes, as the %q verb prints it.
std::string quoted(std::string_view s) {
  // Decodes one rune at a time. A replacement rune counts as invalid unless the input literally
  // held that rune's own three-byte encoding; only then is it copied as text.
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    uint32_t r = text::DecodeRune(s, &i);
    bool invalid = r == text::kReplacementRune && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD");
    // For invalid input, only the first offending byte is printed as \xNN, and decoding resumes
    // where DecodeRune stopped; for example, byte 0xff becomes \xff.
    if (invalid) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", r);
      out += buf;
    } else if (r >= 0x80 && r < 0xa0) {
      char buf[12];
      snprintf(buf, sizeof buf, "\\u%04x", r);
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out + "\"";
}

errs::Result<std::optional<Instant>> parseRecordingBoundary(const std::string& value,
                                                            const std::string& label) {
  // An empty or all-space value means no bound, not an error.
  if (text::TrimSpace(value).empty()) return std::optional<Instant>();
  auto t = recording::ParseTime(value);
  if (!t)
    return errs::New("TANDREL_INVALID_ARGUMENT",
                     label + " 必须是 ISO 8601 时间或 YYYY-MM-DD（收到 " + quoted(value) + "）");
  return t;
}

Value recordingListRange(clictx::Context& ctx, const std::string& status, const std::string& client,
                         const std::optional<Instant>& from, const std::optional<Instant>& to) {
  std::vector<Entry> entries = recording::ReadIndex(ctx.Paths.Recordings);
  recording::SortByCreatedDesc(entries);
  Value list = Value::TypedList();
  long long total = 0;
  for (const Entry& e : entries) {
    // An empty status means no status filter; an empty client or "all" means no client filter.
    if (!status.empty() && e.status != status) continue;
    if (!client.empty() && client != "all" && labelOf(e) != client) continue;
    // When either bound is set, entries without an effective time are dropped. from is inclusive
    // and to is exclusive, so an entry exactly at to is left out.
    if (from || to) {
      auto t = recording::EffectiveTime(e);
      if (!t) continue;
      if (from && *t < *from) continue;
      if (to && !(*t < *to)) continue;
    }
    list.Push(recToListItem(e));
    ++total;
  }
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("total", total);
  out.Set("recordings", std::move(list));
  return out;
}

errs::Result<Value> recordingList(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  TN_TRY_ASSIGN(auto from, parseRecordingBoundary(flagStr(cmd, "from"), "--from"));
  TN_TRY_ASSIGN(auto to, parseRecordingBoundary(flagStr(cmd, "to"), "--to"));
  // Equal bounds are rejected too, since they would give an empty window.
  if (from && to && !(*from < *to)) return errs::New("TANDREL_INVALID_ARGUMENT", "--from 必须早于 --to");
  return recordingListRange(ctx, flagStr(cmd, "status"), flagStr(cmd, "client"), from, to);
}

errs::Result<Value> recordingToday(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  time_t now = time(nullptr);
  tm lt;
  localtime_r(&now, &lt);
  // The window runs from today's local midnight to the next day's midnight, using the local date
  // taken from localtime_r.
  int64_t start = notif::localToUnix(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, 0, 0, 0);
  int64_t end = notif::localToUnix(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday + 1, 0, 0, 0);
  Instant from, to;
  from.sec = start;
  to.sec = end;
  Value out = recordingListRange(ctx, flagStr(cmd, "status"), flagStr(cmd, "client"), from, to);
  char date[32];
  snprintf(date, sizeof date, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  out.Set("date", std::string(date));
  // The window bounds are echoed back as local-time strings, alongside the date.
  out.Set("from", stamp::LocalSeconds(static_cast<time_t>(start)));
  out.Set("to", stamp::LocalSeconds(static_cast<time_t>(end)));
  return out;
}

errs::Result<Value> recordingStatusCmd(clictx::Context& ctx, Command&,
                                       const std::vector<std::string>& args) {
  // Scans the index in stored order and returns the first entry whose id matches.
  for (const Entry& e : recording::ReadIndex(ctx.Paths.Recordings)) {
    if (e.id != args[0]) continue;
    Value out = Value::Map();
    out.Set("ok", true);
    out.Set("recording", recordingDetail(e));
    return out;
  }
  return errs::New("TANDREL_NOT_FOUND", "录音不存在：" + args[0]);
}

errs::Result<Value> recordingLatest(clictx::Context& ctx, Command&, const std::vector<std::string>&) {
  std::vector<Entry> entries = recording::ReadIndex(ctx.Paths.Recordings);
  Value out = Value::Map();
  out.Set("ok", true);
  // An empty index is not an error: ok is true and recording is null.
  if (entries.empty()) {
    out.Set("recording", Value());
    return out;
  }
  recording::SortByCreatedDesc(entries);
  out.Set("recording", recordingDetail(entries[0]));
  return out;
}

errs::Result<Value> recordingStoragePath(clictx::Context& ctx, Command&,
                                         const std::vector<std::string>&) {
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("path", ctx.Paths.Recordings);
  return out;
}

// "<number><unit>" back from now; none for an empty value.
errs::Result<std::optional<Instant>> parseSince(const std::string& value) {
  // Example: "10m" gives n = 10 and per = 60, so the window starts 600 seconds before now. The
  // unit must be exactly one of s, m, h or d, preceded only by digits; "m" or "-5m" is refused.
  if (value.empty()) return std::optional<Instant>();
  std::string t = text::TrimSpaceCopy(value);
  auto refuse = [&] {
    return errs::New("TANDREL_INVALID_ARGUMENT",
                     "--since 格式应为 <数字><单位>，单位 s/m/h/d（收到 \"" + value + "\"）");
  };
  if (t.size() < 2) return refuse();
  char unit = t.back();
  int64_t per = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
  if (per == 0) return refuse();
  int64_t n = 0;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return refuse();
    // Far enough back is everything; the number only has to stay in range.
    n = n > INT64_MAX / 1000000 ? n : n * 10 + (t[i] - '0');
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  Instant since;
  // Multiplying n by per is capped at INT64_MAX / 2, so subtracting the result from the current
  // time cannot overflow.
  int64_t back = n > INT64_MAX / per ? INT64_MAX / 2 : n * per;
  since.sec = now.tv_sec - std::min<int64_t>(back, INT64_MAX / 2);
  since.nsec = static_cast<int32_t>(now.tv_nsec);
  return std::optional<Instant>(since);
}

// RFC 3339 with or without fractional seconds.
std::optional<Instant> parseEventTime(const std::string& s) {
  // Needs at least 20 characters, a 'T' at index 10, and a trailing Z or ±hh:mm offset. Stamps
  // without a zone give no time and are therefore dropped when --since is set.
  if (s.size() < 20 || s[10] != 'T') return std::nullopt;
  bool zone = s.back() == 'Z' ||
              ((s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':');
  if (!zone) return std::nullopt;
  return recording::ParseTime(s);
}

errs::Result<Value> recordingEvents(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  std::string path = paths::Join(ctx.Paths.Recordings, "state", "events.jsonl");
  // The limit falls back to 200 when the flag is not given as a number.
  int64_t limit = atoiDefault(flagStr(cmd, "limit"), 200);
  TN_TRY_ASSIGN(auto since, parseSince(flagStr(cmd, "since")));
  std::string id = flagStr(cmd, "id");
  std::vector<Value> kept;
  for (Value& ev : recording::ReadEvents(path)) {
    if (!id.empty()) {
      const Value* rid = ev.Find("recordingId");
      if (!rid || !rid->IsString() || rid->AsString() != id) continue;
    }
    if (since) {
      const Value* ts = ev.Find("ts");
      // With --since set, events lacking a string ts, or whose ts does not parse, are excluded.
      if (!ts || !ts->IsString()) continue;
      auto t = parseEventTime(ts->AsString());
      if (!t || *t < *since) continue;
    }
    kept.push_back(std::move(ev));
  }
  // Keeps the newest entries from the end of the filtered list. For example, 250 matches with
  // limit 200 return indexes 50 to 249, and a limit of 0 or less returns none. total counts the
  // events returned, not the events matched.
  size_t keep = limit <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(kept.size())));
  Value list = Value::List();
  for (size_t i = kept.size() - keep; i < kept.size(); ++i) list.Push(std::move(kept[i]));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("path", path);
  out.Set("total", static_cast<long long>(keep));
  out.Set("events", std::move(list));
  return out;
}

errs::Result<Value> recordingSetupAsr(clictx::Context& ctx, Command& cmd,
                                      const std::vector<std::string>&) {
  std::string mode = flagStr(cmd, "mode");
  // The mode defaults to api and is compared in lower case.
  if (mode.empty()) mode = "api";
  mode = text::ToLower(mode);
  std::string key = flagStr(cmd, "api-key"), endpoint = flagStr(cmd, "endpoint");
  std::string language = flagStr(cmd, "language"), model = flagStr(cmd, "model");
  // Prompts only on an interactive terminal without --non-interactive, and answers replace the
  // flag values. An unknown mode answer is caught by the check below.
  if (!flagBool(cmd, "non-interactive") && prompt::IsInteractive()) {
    TN_TRY_ASSIGN(std::string answer, prompt::Ask("ASR mode（api / local）", mode));
    mode = text::ToLower(answer);
    if (mode == "api") {
      // The key's default is shown masked; an empty answer keeps it.
      std::string question = "API key（留空则使用 account " + creds::APIKeyPrefix() + " key）";
      if (!key.empty()) question += " [" + creds::MaskSecret(key) + "]";
      TN_TRY_ASSIGN(std::string k, prompt::Ask(question, ""));
      // An empty answer keeps the key given by flag. The endpoint and language prompts offer the
      // current values as defaults, with "auto" shown when no language is set.
      if (!k.empty()) key = k;
      TN_TRY_ASSIGN(endpoint, prompt::Ask("model-proxy endpoint（留空走默认）", endpoint));
      TN_TRY_ASSIGN(language, prompt::Ask("语言提示（auto / zh / zh-CN / zh-TW / zh-Hant / en）",
                                          language.empty() ? "auto" : language));
    } else if (mode == "local") {
      TN_TRY_ASSIGN(model, prompt::Ask("Whisper 模型（留空走推荐值）", model));
    }
  }
  // The mode is checked after prompting, so a bad flag and a bad answer are both refused before
  // anything is written.
  if (mode != "api" && mode != "local")
    return errs::New("TANDREL_INVALID_ARGUMENT", "--mode 必须是 api 或 local（收到 \"" + mode + "\"）");
  Value cfg = buildAsrConfig(mode, key, endpoint, language, model);
  // The folder is created with 0700 and the file with 0600, since the file can hold an API key.
  TN_TRY(fsutil::EnsureDir(ctx.Paths.Recordings, 0700));
  std::string path = paths::Join(ctx.Paths.Recordings, "asr-config.json");
  TN_TRY(fsutil::WriteJSON(path, cfg, 0600));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("path", path);
  out.Set("mode", mode);
  // Reports "n/a" for local mode, true when a key was given, and "fallback-to-account" otherwise.
  if (mode == "local")
    out.Set("keyConfigured", "n/a");
  else if (!key.empty())
    out.Set("keyConfigured", true);
  else
    out.Set("keyConfigured", "fallback-to-account");
  return out;
}

}  // namespace

// Sets only non-empty fields, and the api map is left out when it would be empty. Example: api
// mode with only language "zh" gives {"mode":"api","api":{"language":"zh"}}. local mode gets a
// local map only when a model is named.
Value buildAsrConfig(const std::string& mode, const std::string& key, const std::string& endpoint,
                     const std::string& language, const std::string& model) {
  Value cfg = Value::Map();
  cfg.Set("mode", mode);
  if (mode == "api") {
    Value api = Value::Map();
    if (!key.empty()) api.Set("apiKey", key);
    if (!endpoint.empty()) api.Set("endpoint", endpoint);
    if (!language.empty()) api.Set("language", language);
    if (api.size() > 0) cfg.Set("api", std::move(api));
  } else if (mode == "local" && !model.empty()) {
    Value local = Value::Map();
    local.Set("model", model);
    cfg.Set("local", std::move(local));
  }
  return cfg;
}

std::unique_ptr<Command> newRecordingCmd() {
  auto g = Group("recording", "录音查询与 ASR 配置 🟢");
  auto list = Leaf("list", "列出所有录音 🟢", NoArgs(), recordingList);
  list->AddFlag("status", FlagType::kString, "", "按传输状态过滤");
  list->AddFlag("client", FlagType::kString, "", "按 clientLabel 过滤；all 为全部");
  list->AddFlag("from", FlagType::kString, "", "录音时间起点（含，ISO 8601 或 YYYY-MM-DD）");
  list->AddFlag("to", FlagType::kString, "", "录音时间终点（不含，ISO 8601 或 YYYY-MM-DD）");
  g->AddCommand(std::move(list));
  g->AddCommand(Leaf("status <id>", "查看单条录音详情 🟢", ExactArgs(1), recordingStatusCmd));
  g->AddCommand(Leaf("storage-path", "打印录音存储目录绝对路径 🟢", NoArgs(), recordingStoragePath));
  auto setup = Leaf("setup-asr", "交互式配置 ASR 转写参数 🟢", NoArgs(), recordingSetupAsr);
  setup->AddFlag("mode", FlagType::kString, "", "api | local（默认 api）");
  setup->AddFlag("api-key", FlagType::kString, "",
                 "api 模式：可选；留空则用 account " + creds::APIKeyPrefix() + " key");
  setup->AddFlag("endpoint", FlagType::kString, "", "api 模式：自定义 model-proxy 端点");
  setup->AddFlag("language", FlagType::kString, "",
                 "api 模式：语言提示，如 auto / zh / zh-CN / zh-TW / zh-Hant / en");
  setup->AddFlag("model", FlagType::kString, "", "local 模式：Whisper 模型名");
  setup->AddFlag("non-interactive", FlagType::kBool, "", "跳过向导，从参数构造配置");
  g->AddCommand(std::move(setup));
  auto events = Leaf("events", "查询录音状态事件流（JSONL）🟢", NoArgs(), recordingEvents);
  events->AddFlag("id", FlagType::kString, "", "只看某条录音的事件");
  events->AddFlag("since", FlagType::kString, "", "回看时间窗，如 10m / 1h / 24h");
  events->AddFlag("watch", FlagType::kBool, "", "持续跟随新事件（本 build 暂返回快照）");
  // The limit is a string flag with default "200", which recordingEvents parses itself.
  events->AddFlag("limit", FlagType::kString, "200", "返回条数上限");
  g->AddCommand(std::move(events));
  // The leading "+" in the command name marks these two shortcuts, which show one entry or today's
  // list.
  auto latest = Leaf("+latest", "展示最新一条录音详情", NoArgs(), recordingLatest);
  g->AddCommand(std::move(latest));
  auto today = Leaf("+today", "列出本地自然日内的今日录音", NoArgs(), recordingToday);
  today->AddFlag("status", FlagType::kString, "", "按传输状态过滤");
  today->AddFlag("client", FlagType::kString, "", "按 clientLabel 过滤；all 为全部");
  g->AddCommand(std::move(today));
  return g;
}

}  // namespace tn::cli
