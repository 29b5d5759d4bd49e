/*
 * Defines the voice group, which reads the local voice input history store under the profile's
 * voice folder. History commands turn flags into a voice::HistoryQuery, open the store, run one
 * query and close it before checking the result. They then shape the rows into an answer with ok,
 * range, total and items, or return just the rows when the output format is ndjson. list applies a
 * default 72-hour window when no selection flag is given, and list and +today read the clock
 * through voiceNow. stats answers from daily totals and storage-path from the folder layout rather
 * than from history rows.
 */
#include "internal/cli/cmd_voice.hpp"

#include <time.h>

#include "internal/cli/handler.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/paths/paths.hpp"
#include "internal/text/text.hpp"
#include "internal/voice/voice.hpp"

namespace tn::cli {

using value::Value;

namespace {

std::timespec systemNow() {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

constexpr const char* kInvalidArgument = "TANDREL_INVALID_ARGUMENT";
// 72 hours in seconds, which is 259200.
constexpr int64_t kDefaultWindowSec = 72 * 3600;

errs::Error invalid(const std::string& message) { return errs::New(kInvalidArgument, message); }

// The offset is the local one at that very second, so two instants on either side of a clock
// change carry different offsets.
voice::Instant localInstant(int64_t sec, int32_t nsec) {
  voice::Instant t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = static_cast<int32_t>(notif::localOffsetAt(sec));
  return t;
}

void addVoiceHistoryFlags(Command& cmd) {
  cmd.AddFlag("from", FlagType::kString, "", "开始时间（含，带时区 ISO 8601 或 YYYY-MM-DD）");
  cmd.AddFlag("to", FlagType::kString, "", "结束时间（不含，带时区 ISO 8601 或 YYYY-MM-DD）");
  cmd.AddFlag("app", FlagType::kString, "", "按 voice apps 返回的标准 app_name 过滤");
  cmd.AddFlag("status", FlagType::kString, "", "按输入结果状态过滤");
  cmd.AddFlag("language", FlagType::kString, "", "按识别语言过滤");
  cmd.AddFlag("has-audio", FlagType::kBool, "", "只返回当前确有本地音频文件的历史");
  cmd.AddFlag("limit", FlagType::kInt, "0", "最多返回条数；省略时不限制");
}

struct Bounds {
  std::optional<voice::Instant> from, to;
};

errs::Result<Bounds> boundsFromFlags(const Command& cmd) {
  Bounds b;
  TN_TRY_ASSIGN(b.from, voice::ParseBoundary(flagStr(cmd, "from"), "--from"));
  TN_TRY_ASSIGN(b.to, voice::ParseBoundary(flagStr(cmd, "to"), "--to"));
  // Equal bounds are refused too, because to is exclusive and the range would be empty.
  if (b.from && b.to && !(*b.from < *b.to)) return invalid("--from 必须早于 --to");
  return b;
}

errs::Result<voice::HistoryQuery> voiceQueryFromFlags(const Command& cmd) {
  TN_TRY_ASSIGN(Bounds b, boundsFromFlags(cmd));
  voice::HistoryQuery q;
  q.From = b.from;
  q.To = b.to;
  // The limit is read only when given, so its default of 0 never reaches the query, while an
  // explicit 0 or negative value is refused.
  if (flagChanged(cmd, "limit")) {
    q.Limit = flagInt(cmd, "limit");
    if (q.Limit < 1) return invalid("--limit 必须是大于 0 的整数");
  }
  // Blank filters trim to empty, and hasVoiceSelectionFilter treats empty as no filter.
  q.AppName = text::TrimSpaceCopy(flagStr(cmd, "app"));
  q.ResultStatus = text::TrimSpaceCopy(flagStr(cmd, "status"));
  q.Language = text::TrimSpaceCopy(flagStr(cmd, "language"));
  q.HasAudio = flagBool(cmd, "has-audio");
  return q;
}

// Limit is not a selection filter, so list --limit 5 alone still gets the default window.
bool hasVoiceSelectionFilter(const voice::HistoryQuery& q) {
  return q.From || q.To || !q.AppName.empty() || !q.ResultStatus.empty() || !q.Language.empty() ||
         q.HasAudio;
}

Value instantText(const std::optional<voice::Instant>& t) {
  if (!t) return Value();
  // Formatted with nine fractional digits; an absent bound becomes null.
  return voice::formatRFC3339(t->sec, t->nsec, t->offset, 9);
}

Value voiceRange(const std::optional<voice::Instant>& from,
                 const std::optional<voice::Instant>& to) {
  Value r = Value::Map();
  r.Set("from", instantText(from));
  r.Set("to", instantText(to));
  return r;
}

Value stringPointerValue(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value voiceHistoryRow(const voice::HistoryItem& it) {
  Value row = Value::Map();
  row.Set("id", it.ID);
  row.Set("started_at", it.StartedAt);
  row.Set("ended_at", it.EndedAt);
  row.Set("timezone_offset_min", it.TimezoneOffsetMin);
  row.Set("duration_ms", it.DurationMS);
  row.Set("platform", it.Platform);
  row.Set("app_name", it.AppName);
  row.Set("window_title", stringPointerValue(it.WindowTitle));
  row.Set("text", it.Text);
  row.Set("language", stringPointerValue(it.Language));
  row.Set("char_count", it.CharCount);
  row.Set("result_status", it.ResultStatus);
  row.Set("has_audio", it.HasAudio);
  row.Set("audio_path", stringPointerValue(it.AudioPath));
  return row;
}

// A generic list of rows: the table shows them and ndjson prints one per line.
Value voiceHistoryRows(const std::vector<voice::HistoryItem>& items) {
  Value rows = Value::List();
  for (const auto& it : items) rows.Push(voiceHistoryRow(it));
  return rows;
}

errs::Result<std::vector<voice::HistoryItem>> queryVoiceHistory(clictx::Context& ctx,
                                                                const voice::HistoryQuery& q) {
  // The store is closed before the result of List is handed back, whether or not List succeeded.
  TN_TRY_ASSIGN(auto repo, voice::Open(ctx.Paths.Voice));
  auto items = repo.List(q);
  repo.Close();
  return items;
}

// The object of a history answer, or its bare rows in ndjson.
Value historyAnswer(const clictx::Context& ctx, Value head, const voice::HistoryQuery& q,
                    const std::vector<voice::HistoryItem>& items) {
  Value rows = voiceHistoryRows(items);
  // ndjson drops head entirely, including list's notice and search's keyword.
  if (ctx.Format == output::kNDJSON) return rows;
  head.Set("ok", true);
  head.Set("range", voiceRange(q.From, q.To));
  head.Set("total", static_cast<long long>(items.size()));
  head.Set("items", std::move(rows));
  return head;
}

errs::Result<Value> voiceList(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  TN_TRY_ASSIGN(auto q, voiceQueryFromFlags(cmd));
  // --all or any selection flag turns the window off; the window is set only after the flags have
  // been parsed and validated.
  bool default_window = !flagBool(cmd, "all") && !hasVoiceSelectionFilter(q);
  if (default_window) {
    std::timespec now = voiceNow();
    q.To = localInstant(now.tv_sec, static_cast<int32_t>(now.tv_nsec));
    // Both ends share the same nanoseconds; for example, with now at 1,700,000,000 s, from is
    // 1,699,740,800 s.
    q.From = localInstant(now.tv_sec - kDefaultWindowSec, static_cast<int32_t>(now.tv_nsec));
  }
  TN_TRY_ASSIGN(auto items, queryVoiceHistory(ctx, q));
  Value head = Value::Map();
  if (default_window) {
    head.Set("default_range_applied", true);
    head.Set(
        "notice",
        "未提供任何筛选条件，已默认返回最近 3 天（72 小时）的语音输入历史；如需全部历史，请使用 "
        "--all。");
  }
  return historyAnswer(ctx, std::move(head), q, items);
}

errs::Result<Value> voiceSearch(clictx::Context& ctx, Command& cmd,
                                const std::vector<std::string>& args) {
  // The keyword is trimmed and checked before any flag is parsed or the store is opened. It is set
  // after the flags so no flag replaces it, and search gets no default window.
  std::string keyword = text::TrimSpaceCopy(args[0]);
  if (keyword.empty()) return invalid("搜索关键词不能为空");
  TN_TRY_ASSIGN(auto q, voiceQueryFromFlags(cmd));
  q.Text = keyword;
  TN_TRY_ASSIGN(auto items, queryVoiceHistory(ctx, q));
  Value head = Value::Map();
  head.Set("keyword", keyword);
  return historyAnswer(ctx, std::move(head), q, items);
}

errs::Result<Value> voiceShow(clictx::Context& ctx, Command&,
                              const std::vector<std::string>& args) {
  int64_t id = 0;
  // Surrounding blanks are allowed; 0 and negative ids are refused before the store is opened.
  if (!voice::parseDecimalInt64(text::TrimSpaceCopy(args[0]), &id) || id <= 0)
    return invalid("语音输入历史 ID 必须是大于 0 的整数");
  TN_TRY_ASSIGN(auto repo, voice::Open(ctx.Paths.Voice));
  auto item = repo.Show(id);
  // The store is closed before TN_TRY, so a failed lookup still closes it; apps and stats follow
  // the same order.
  repo.Close();
  TN_TRY(item);
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("voice", voiceHistoryRow(*item));
  return out;
}

errs::Result<Value> voiceApps(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  TN_TRY_ASSIGN(Bounds b, boundsFromFlags(cmd));
  // Only the time bounds apply here; apps defines no other history flags.
  voice::HistoryQuery q;
  q.From = b.from;
  q.To = b.to;
  TN_TRY_ASSIGN(auto repo, voice::Open(ctx.Paths.Voice));
  auto apps = repo.Apps(q);
  repo.Close();
  TN_TRY(apps);
  Value rows = Value::List();
  for (const auto& a : *apps) {
    Value row = Value::Map();
    row.Set("app_name", a.AppName);
    row.Set("history_count", a.HistoryCount);
    row.Set("latest_at", a.LatestAt);
    rows.Push(std::move(row));
  }
  if (ctx.Format == output::kNDJSON) return rows;
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("range", voiceRange(q.From, q.To));
  out.Set("total", static_cast<long long>(apps->size()));
  out.Set("apps", std::move(rows));
  return out;
}

errs::Result<Value> voiceLatest(clictx::Context& ctx, Command&, const std::vector<std::string>&) {
  voice::HistoryQuery q;
  // There are no bounds or filters, so this is the newest row of the whole history; voice is null
  // when the history is empty.
  q.Limit = 1;
  TN_TRY_ASSIGN(auto items, queryVoiceHistory(ctx, q));
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("voice", items.empty() ? Value() : voiceHistoryRow(items[0]));
  return out;
}

errs::Result<Value> voiceToday(clictx::Context& ctx, Command& cmd,
                               const std::vector<std::string>&) {
  std::timespec now = voiceNow();
  std::time_t t = now.tv_sec;
  std::tm tm{};
  // The date is taken in local time from voiceNow, so a replaced clock moves +today as well.
  localtime_r(&t, &tm);
  int64_t y = int64_t{tm.tm_year} + 1900;
  auto m = static_cast<unsigned>(tm.tm_mon + 1), d = static_cast<unsigned>(tm.tm_mday);
  // Midnight to the next midnight, so a day with a clock change spans 23 or 25 hours.
  voice::HistoryQuery q;
  q.From = localInstant(notif::localToUnix(y, m, d, 0, 0, 0), 0);
  q.To = localInstant(notif::localToUnix(y, m, d + 1, 0, 0, 0), 0);
  q.AppName = text::TrimSpaceCopy(flagStr(cmd, "app"));
  TN_TRY_ASSIGN(auto items, queryVoiceHistory(ctx, q));
  Value head = Value::Map();
  head.Set("date", notif::formatDate(y, m, d));
  return historyAnswer(ctx, std::move(head), q, items);
}

errs::Result<Value> voiceStats(clictx::Context& ctx, Command& cmd,
                               const std::vector<std::string>&) {
  TN_TRY_ASSIGN(std::string from, voice::ParseLocalDate(flagStr(cmd, "from"), "--from"));
  TN_TRY_ASSIGN(std::string to, voice::ParseLocalDate(flagStr(cmd, "to"), "--to"));
  // Dates are compared as text, which orders same-width YYYY-MM-DD strings by date; equal dates
  // are refused because to is exclusive.
  if (!from.empty() && !to.empty() && !(from < to)) return invalid("--from 必须早于 --to");
  TN_TRY_ASSIGN(auto repo, voice::Open(ctx.Paths.Voice));
  auto stats = repo.Stats(from, to);
  repo.Close();
  TN_TRY(stats);
  Value range = Value::Map();
  // An omitted date shows as null in range.
  range.Set("from", from.empty() ? Value() : Value(from));
  range.Set("to", to.empty() ? Value() : Value(to));
  Value total = Value::Record();
  total.Set("successful_count", stats->Total.SuccessfulCount);
  total.Set("duration_ms", stats->Total.DurationMS);
  total.Set("char_count", stats->Total.CharCount);
  Value daily = Value::List();
  for (const auto& day : stats->Days) {
    Value row = Value::Map();
    row.Set("local_date", day.LocalDate);
    row.Set("successful_count", day.SuccessfulCount);
    row.Set("duration_ms", day.DurationMS);
    row.Set("char_count", day.CharCount);
    row.Set("updated_at", day.UpdatedAt);
    daily.Push(std::move(row));
  }
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("scope", "all_successful_voice_inputs");
  out.Set("range", std::move(range));
  out.Set("total", std::move(total));
  out.Set("daily", std::move(daily));
  return out;
}

errs::Result<Value> voiceStoragePath(clictx::Context& ctx, Command&,
                                     const std::vector<std::string>&) {
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("path", ctx.Paths.Voice);
  // Only reports paths; nothing is opened or checked, so this answers even before the database
  // exists.
  out.Set("database", paths::Join(ctx.Paths.Voice, voice::kDatabaseName));
  return out;
}

}  // namespace

// Defined outside the anonymous namespace and assignable, so the clock used by list and +today can
// be replaced; it starts as the system realtime clock.
std::timespec (*voiceNow)() = systemNow;

std::unique_ptr<Command> newVoiceCmd() {
  auto g = Group("voice", "查询本机语音输入历史 🟢");

  auto list = Leaf("list", "按时间倒序列出语音输入历史 🟢", NoArgs(), voiceList);
  addVoiceHistoryFlags(*list);
  // --all exists only on list, since only list has a default window.
  list->AddFlag("all", FlagType::kBool, "", "无其他筛选条件时明确查询全部已保存历史");
  g->AddCommand(std::move(list));

  auto search = Leaf("search <keyword>", "搜索语音输入最终上屏文本 🟢", ExactArgs(1),
                     voiceSearch);
  addVoiceHistoryFlags(*search);
  g->AddCommand(std::move(search));

  g->AddCommand(
      Leaf("show <id>", "查看一条完整语音输入历史 🟢", ExactArgs(1), voiceShow));

  auto apps =
      Leaf("apps", "列出历史中实际出现过的 App 名称 🟢", NoArgs(), voiceApps);
  apps->AddFlag("from", FlagType::kString, "", "开始时间（含，带时区 ISO 8601 或 YYYY-MM-DD）");
  apps->AddFlag("to", FlagType::kString, "", "结束时间（不含，带时区 ISO 8601 或 YYYY-MM-DD）");
  g->AddCommand(std::move(apps));

  g->AddCommand(Leaf("+latest", "查看全历史中最新一条语音输入", NoArgs(), voiceLatest));

  auto today = Leaf("+today", "列出本地自然日内的语音输入", NoArgs(), voiceToday);
  today->AddFlag("app", FlagType::kString, "", "按 voice apps 返回的标准 app_name 过滤");
  g->AddCommand(std::move(today));

  auto stats =
      Leaf("stats", "查询语音输入 App 的权威每日用量 🟢", NoArgs(), voiceStats);
  stats->AddFlag("from", FlagType::kString, "", "开始本地日期（含，YYYY-MM-DD）");
  stats->AddFlag("to", FlagType::kString, "", "结束本地日期（不含，YYYY-MM-DD）");
  g->AddCommand(std::move(stats));

  g->AddCommand(Leaf("storage-path", "打印语音输入历史目录和数据库路径 🟢",
                     NoArgs(), voiceStoragePath));
  return g;
}

}  // namespace tn::cli
