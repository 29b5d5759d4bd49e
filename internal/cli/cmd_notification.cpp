/*
 * Implements the notification commands, namely search, summary, stats, storage-path and the
 * +today, +recent and +unread shortcuts, plus shared helpers for query flags, integer parsing and
 * local dates. The search-like commands turn flags into notif::QueryOptions and render results
 * with RecordsValue. summary and stats instead stream matches through ScanMatches with a callback,
 * counting into notif::Tally rankings without keeping every record. The field mask given to
 * ScanMatches names the record fields that the callback reads.
 */
#include "internal/cli/cmd_notification.hpp"
#include "internal/cli/cmd_summary_job.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "internal/cli/handler.hpp"
#include "internal/notif/query.hpp"
#include "internal/notif/timeparse.hpp"
#include "internal/text/text.hpp"

namespace tn::cli {

namespace {

using value::Value;

constexpr const char* kClientUsage = "按 clientLabel 过滤；all 为全部";

errs::Error invalid(std::string message) {
  return errs::New("TANDREL_INVALID_ARGUMENT", std::move(message));
}

// The ranking labels of the statistics, on record views.
std::string_view appLabel(const notif::RecordView& r) {
  // An empty display name falls back to the app name, and an empty sender to the title. summary
  // and stats both use these rules, so their rankings agree.
  return r.appDisplayName.empty() ? r.appName : r.appDisplayName;
}
std::string_view senderLabel(const notif::RecordView& r) {
  return r.senderName.empty() ? r.title : r.senderName;
}

// An empty flag text is reported as null in the output range.
Value textOrNull(const std::string& s) { return s.empty() ? Value() : Value(s); }

Value rangeOf(const Value& from, const Value& to) {
  Value r = Value::Map();
  r.Set("from", from);
  r.Set("to", to);
  return r;
}

errs::Result<Value> notificationSearch(clictx::Context& ctx, Command& cmd,
                                       const std::vector<std::string>&) {
  RawQuery raw = rawQueryFromCmd(cmd);
  // The raw flag texts, --limit included, are validated and converted by BuildQueryOptions.
  TN_TRY_ASSIGN(auto q, notif::BuildQueryOptions(raw.from, raw.to, raw.app, raw.sender,
                                                 raw.conversationType, raw.keyword, raw.client,
                                                 raw.limit, 100));
  return notif::RecordsValue(notif::Query(ctx.Paths.Notifications, q), false);
}

errs::Result<Value> notificationSummary(clictx::Context& ctx, Command& cmd,
                                        const std::vector<std::string>&) {
  // A negative count asks for nothing.
  int64_t sample = std::max<int64_t>(atoiDefault(flagStr(cmd, "sample"), 30), 0);
  // A --top that does not parse falls back to 10; like --sample above, a negative value is raised
  // to 0.
  int64_t top = std::max<int64_t>(atoiDefault(flagStr(cmd, "top"), 10), 0);
  RawQuery raw = rawQueryFromCmd(cmd);
  // The limit text is passed empty so the query starts with every match; --limit is applied below
  // only when the user set it.
  TN_TRY_ASSIGN(auto q, notif::BuildQueryOptions(raw.from, raw.to, raw.app, raw.sender,
                                                 raw.conversationType, raw.keyword, raw.client,
                                                 "", notif::kEveryMatch));
  // The declared default of --limit does not cut a summary; only a given one does.
  if (flagChanged(cmd, "limit")) {
    // An explicitly empty --limit is an error rather than a silent full scan.
    if (raw.limit.empty()) return invalid("--limit 必须是大于 0 的整数");
    TN_TRY_ASSIGN(q.Limit, notif::parseLimit(raw.limit, notif::kEveryMatch));
  }
  // Without a limit the summary covers every match: they are counted as the
  // scan passes and only the sample is kept.
  notif::Tally apps, senders;
  int64_t total = 0;
  std::vector<notif::StoredNotification> shown;
  // Full-scan path: the callback runs once per match to count and rank, and ScanMatches returns at
  // most sample records to show.
  if (q.Limit >= notif::kEveryMatch) {
    namespace f = notif::fields;
    shown = notif::ScanMatches(
        ctx.Paths.Notifications, q, sample,
        [&](const notif::RecordView& r, const notif::Instant&) {
          ++total;
          apps.Add(appLabel(r));
          senders.Add(senderLabel(r));
        },
        f::kAppName | f::kAppDisplayName | f::kSenderName | f::kTitle);
  } else {
    // Limited path: the limited result is counted and ranked, then cut to the sample size, so
    // total equals the number of records the query returned.
    shown = notif::Query(ctx.Paths.Notifications, q);
    total = static_cast<int64_t>(shown.size());
    for (const auto& r : shown) {
      auto v = notif::RecordView::Of(r);
      apps.Add(appLabel(v));
      senders.Add(senderLabel(v));
    }
    if (shown.size() > static_cast<size_t>(sample)) shown.resize(static_cast<size_t>(sample));
  }
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("total", total);
  // range echoes the flag texts as given, not the parsed instants.
  out.Set("range", rangeOf(textOrNull(raw.from), textOrNull(raw.to)));
  out.Set("topApps", notif::CountsValue(apps.Top(top)));
  out.Set("topSenders", notif::CountsValue(senders.Top(top)));
  out.Set("sample", notif::RecordsValue(shown, false));
  return out;
}

errs::Result<Value> notificationStats(clictx::Context& ctx, Command& cmd,
                                      const std::vector<std::string>&) {
  std::string from = flagStr(cmd, "from");
  std::string to = flagStr(cmd, "to");
  // The defaults cover seven days back through today.
  if (from.empty()) from = localDaysAgo(7);
  if (to.empty()) to = localToday();
  TN_TRY_ASSIGN(auto lower, notif::ParseStatsBoundary(from, "--from"));
  TN_TRY_ASSIGN(auto upper, notif::ParseStatsBoundary(to, "--to"));
  if (lower.Start > upper.End) return invalid("--from 不能晚于 --to");
  std::string dim = flagStr(cmd, "dim");
  if (dim.empty()) dim = "all";
  // An unknown --dim is rejected before any scan starts.
  static const char* kDims[] = {"date", "app", "sender", "hour", "client", "all"};
  if (std::find(std::begin(kDims), std::end(kDims), dim) == std::end(kDims))
    return invalid("--dim 只能是 date|app|sender|hour|client|all");

  notif::QueryOptions q;
  q.App = flagStr(cmd, "app");
  q.Sender = flagStr(cmd, "sender");
  q.Client = flagStr(cmd, "client");
  q.From = lower.Instant;
  q.To = upper.Instant;
  q.FromDate = lower.LowDate;
  q.ToDate = upper.HighDate;
  q.Limit = notif::kEveryMatch;
  const bool every = dim == "all";
  const bool want_date = every || dim == "date", want_hour = every || dim == "hour";
  const bool want_app = every || dim == "app", want_sender = every || dim == "sender";
  const bool want_client = every || dim == "client";
  namespace f = notif::fields;
  // Only the fields of the requested dimensions go into the mask; date and hour come from the
  // instant passed to the callback, not from a field.
  uint32_t visited = 0;
  if (want_app) visited |= f::kAppName | f::kAppDisplayName;
  if (want_sender) visited |= f::kSenderName | f::kTitle;
  if (want_client) visited |= f::kClientLabel;
  notif::Tally by_date, by_app, by_sender, by_hour, by_client;
  // Dates and hours are counted as numbers and turned into labels once.
  constexpr int64_t kYearBias = 100000;  // keeps the keys of any year positive
  // dates maps a packed key to a count, where key = ((year + 100000) * 16 + month) * 32 + day,
  // giving the month 4 bits and the day 5. For example, 2024-03-05 gives ((102024 * 16 + 3) * 32)
  // + 5 = 52236389.
  std::unordered_map<int64_t, int64_t> dates;
  int64_t hours[24] = {};
  notif::LocalCalendar calendar;
  int64_t total = 0;
  notif::ScanMatches(
      ctx.Paths.Notifications, q, 0,
      [&](const notif::RecordView& r, const notif::Instant& t) {
        ++total;
        if (want_date || want_hour) {
          // The calendar is built once and reused for every match; it turns seconds into local
          // year, month, day and hour.
          notif::LocalCalendar::Local l = calendar.Of(t.sec);
          if (want_date) ++dates[((l.year + kYearBias) * 16 + l.month) * 32 + l.day];
          if (want_hour) ++hours[l.hour];
        }
        if (want_app) by_app.Add(appLabel(r));
        if (want_sender) by_sender.Add(senderLabel(r));
        if (want_client) by_client.Add(r.clientLabel.empty() ? "legacy" : r.clientLabel);
      },
      visited);
  // Unpacking reverses the key: key / 512 minus the bias gives the year, key / 32 % 16 the month,
  // and key % 32 the day. With 52236389 that is 2024, 3 and 5.
  for (const auto& [key, n] : dates)
    by_date.Add(notif::formatDate(key / 512 - kYearBias, static_cast<unsigned>(key / 32 % 16),
                                  static_cast<unsigned>(key % 32)),
                n);
  for (int h = 0; h < 24; ++h) {
    // Each hour becomes a two-digit label, so 7 gives "07". An hour with no matches is added under
    // an empty label with count 0.
    const char label[] = {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), 0};
    by_hour.Add(hours[h] ? label : "", hours[h]);
  }

  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("total", total);
  out.Set("range", rangeOf(from, to));
  out.Set("dim", dim);
  // Only the requested dimension, or all five for all, is put in the output, each ranked with
  // kEveryMatch as the count.
  const std::pair<const char*, const notif::Tally*> rankings[] = {
      {"date", &by_date}, {"app", &by_app},       {"sender", &by_sender},
      {"hour", &by_hour}, {"client", &by_client},
  };
  for (const auto& [name, tally] : rankings) {
    if (every || dim == name) out.Set(name, notif::CountsValue(tally->Top(notif::kEveryMatch)));
  }
  return out;
}

errs::Result<Value> notificationStoragePath(clictx::Context& ctx, Command&,
                                            const std::vector<std::string>&) {
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("path", ctx.Paths.Notifications);
  return out;
}

errs::Result<Value> notificationToday(clictx::Context& ctx, Command& cmd,
                                      const std::vector<std::string>&) {
  std::string day = localToday();
  std::string zone = localTZOffset();
  // Today spans local midnight to 23:59:59.999, with the current UTC offset appended so that both
  // bounds are read as local times.
  TN_TRY_ASSIGN(auto q, notif::BuildQueryOptions(day + "T00:00:00" + zone,
                                                 day + "T23:59:59.999" + zone, "", "", "", "",
                                                 flagStr(cmd, "client"), "", notif::kEveryMatch));
  return notif::RecordsValue(notif::Query(ctx.Paths.Notifications, q), false);
}

errs::Result<Value> notificationRecent(clictx::Context& ctx, Command& cmd,
                                       const std::vector<std::string>&) {
  // +recent covers the last 3600 seconds of wall-clock time; FromDate is set to the local date of
  // that start, alongside From.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  notif::Instant since;
  since.sec = static_cast<int64_t>(now.tv_sec) - 3600;
  since.nsec = static_cast<int32_t>(now.tv_nsec);
  notif::QueryOptions q;
  q.From = since;
  q.FromDate = notif::localDateOf(since.sec);
  q.Client = flagStr(cmd, "client");
  q.Limit = notif::kEveryMatch;
  return notif::RecordsValue(notif::Query(ctx.Paths.Notifications, q), false);
}

errs::Result<Value> notificationUnread(clictx::Context&, Command&,
                                       const std::vector<std::string>&) {
  // Always fails with TANDREL_NOT_IMPLEMENTED, and no notifications are read.
  return errs::New("TANDREL_NOT_IMPLEMENTED", "+unread 预留：需要先落地通知的已读状态模型");
}

}  // namespace

// Shared by search and summary; each passes its own default for --limit.
void addQueryFlagsWithLimit(Command& cmd, const std::string& limit_default) {
  cmd.AddFlag("from", FlagType::kString, "", "开始时间，如 2026-03-01T09:00:00+08:00");
  cmd.AddFlag("to", FlagType::kString, "", "结束时间");
  cmd.AddFlag("app", FlagType::kString, "", "按应用过滤（支持中英文别名）");
  cmd.AddFlag("sender", FlagType::kString, "", "按发送人/标题过滤");
  cmd.AddFlag("conversation-type", FlagType::kString, "", "会话类型 group|private");
  cmd.AddFlag("keyword", FlagType::kString, "", "在标题/内容/发送人/会话名中搜索");
  cmd.AddFlag("client", FlagType::kString, "", kClientUsage);
  cmd.AddFlag("limit", FlagType::kString, limit_default, "最大返回条数");
}

RawQuery rawQueryFromCmd(const Command& cmd) {
  return RawQuery{flagStr(cmd, "from"),   flagStr(cmd, "to"),
                  flagStr(cmd, "app"),    flagStr(cmd, "sender"),
                  flagStr(cmd, "conversation-type"), flagStr(cmd, "keyword"),
                  flagStr(cmd, "client"), flagStr(cmd, "limit")};
}

// Parses a leading signed decimal integer and ignores anything after the digits. For example,
// "12abc" gives 12 and " -7" gives -7, while "abc", "", "+" or a number outside the int64 range
// give def.
int64_t atoiDefault(std::string_view s, int64_t def) {
  size_t i = 0;
  // Blanks before the number are skipped; a line feed ends the search.
  while (i < s.size()) {
    // Reaching a line feed or CRLF while skipping blanks returns def, so "\n5" gives def rather
    // than 5.
    if (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) return def;
    size_t next = i;
    // The text is decoded rune by rune, so multi-byte blanks that text::IsSpace recognizes are
    // skipped whole.
    uint32_t r = text::DecodeRune(s, &next);
    if (!text::IsSpace(r)) break;
    i = next;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return def;
  // Accumulate toward the sign so that the most negative value fits.
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (neg) {
      // Overflow is checked before each step. For example, "-9223372036854775808" is accepted,
      // while "9223372036854775808" or one more digit returns def.
      if (n < (std::numeric_limits<int64_t>::min() + d) / 10) return def;
      n = n * 10 - d;
    } else {
      if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return def;
      n = n * 10 + d;
    }
  }
  return n;
}

std::string localToday() { return notif::localToday(); }

// Works on day numbers so that month and year borders come out right: today 2024-03-01 with n 1
// gives 2024-02-29. The substr positions rely on localToday's YYYY-MM-DD layout.
std::string localDaysAgo(int64_t n) {
  std::string today = notif::localToday();
  int64_t y = std::stoll(today.substr(0, 4));
  unsigned m = static_cast<unsigned>(std::stoul(today.substr(5, 2)));
  unsigned d = static_cast<unsigned>(std::stoul(today.substr(8, 2)));
  int64_t days = notif::daysFromCivil(y, m, d) - n;
  notif::civilFromDays(days, &y, &m, &d);
  return notif::formatDate(y, m, d);
}

// Formats the current offset as ±HH:MM, taking the minutes from the remainder after whole hours;
// an offset of -16200 seconds gives "-04:30".
std::string localTZOffset() {
  int64_t off = notif::localOffsetAt(notif::nowUnix());
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                static_cast<long long>(off % 3600 / 60));
  return buf;
}

std::unique_ptr<Command> newNotificationCmd() {
  auto group = Group("notification", "通知查询 🟢");

  auto search = Leaf("search", "按筛选条件查询通知，时间倒序", NoArgs(), notificationSearch);
  addQueryFlagsWithLimit(*search, "100");
  group->AddCommand(std::move(search));

  auto summary = Leaf("summary", "聚合统计 + 样例摘要，供 Agent 总结", NoArgs(), notificationSummary);
  addQueryFlagsWithLimit(*summary, "100");
  summary->AddFlag("sample", FlagType::kString, "30", "返回最近样例条数");
  summary->AddFlag("top", FlagType::kString, "10", "聚合榜单条数");
  group->AddCommand(std::move(summary));
  // The summary-job command comes from its own factory and sits between summary and stats.
  group->AddCommand(newSummaryJobCmd());

  auto stats = Leaf("stats", "按维度聚合统计", NoArgs(), notificationStats);
  stats->AddFlag("from", FlagType::kString, "", "YYYY-MM-DD 或 ISO 8601，默认 7 天前");
  stats->AddFlag("to", FlagType::kString, "", "YYYY-MM-DD 或 ISO 8601，默认今天");
  stats->AddFlag("app", FlagType::kString, "", "仅统计指定应用");
  stats->AddFlag("sender", FlagType::kString, "", "仅统计指定发送人/标题");
  stats->AddFlag("client", FlagType::kString, "", kClientUsage);
  stats->AddFlag("dim", FlagType::kString, "all", "date|app|sender|hour|client|all");
  group->AddCommand(std::move(stats));

  group->AddCommand(Leaf("storage-path", "打印 notifications 目录绝对路径", NoArgs(),
                         notificationStoragePath));

  auto today = Leaf("+today", "今日通知摘要", NoArgs(), notificationToday);
  today->AddFlag("client", FlagType::kString, "", kClientUsage);
  group->AddCommand(std::move(today));

  auto recent = Leaf("+recent", "最近 1 小时通知", NoArgs(), notificationRecent);
  recent->AddFlag("client", FlagType::kString, "", kClientUsage);
  group->AddCommand(std::move(recent));

  group->AddCommand(Leaf("+unread", "（预留）未读通知", NoArgs(), notificationUnread));
  return group;
}

}  // namespace tn::cli
