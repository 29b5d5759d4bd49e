/*
 * Builds the log command, which searches the daemon log through logread::Search and reports a
 * total and the matching lines. Its +errors child runs a fixed search for error-level lines from
 * one day ago through today, with at most 50 lines.
 */
#include "internal/cli/cmd_log.hpp"

#include "internal/cli/cmd_notification.hpp"
#include "internal/cli/handler.hpp"
#include "internal/logread/logread.hpp"

namespace tn::cli {

using value::Value;

namespace {

// total and lines of a search; lines is null when nothing matched.
void putLines(Value& out, const std::vector<logread::Line>& lines) {
  // total counts the lines returned by the search, not every match in the log.
  out.Set("total", static_cast<long long>(lines.size()));
  if (lines.empty()) {
    out.Set("lines", Value());
    return;
  }
  Value list = Value::TypedList();
  for (const auto& l : lines) list.Push(l.ToValue());
  out.Set("lines", std::move(list));
}

errs::Result<Value> logSearch(clictx::Context& ctx, Command& cmd,
                              const std::vector<std::string>& args) {
  // With no keyword the search runs with an empty one, and the output reports keyword as null
  // rather than as an empty string.
  std::string keyword = args.empty() ? "" : args[0];
  std::string from = flagStr(cmd, "from");
  if (from.empty()) from = localDaysAgo(7);
  std::string to = flagStr(cmd, "to");
  if (to.empty()) to = localToday();
  // A --limit that does not start with an integer falls back to 50.
  long long limit = atoiDefault(flagStr(cmd, "limit"), 50);
  auto lines = logread::Search(ctx.Paths.DaemonLog, keyword, flagStr(cmd, "level"), from, to, limit);
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("keyword", args.empty() ? Value() : Value(keyword));
  putLines(out, lines);
  return out;
}

errs::Result<Value> logErrors(clictx::Context& ctx, Command&, const std::vector<std::string>&) {
  auto lines = logread::Search(ctx.Paths.DaemonLog, "", "error", localDaysAgo(1), localToday(), 50);
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("level", "error");
  putLines(out, lines);
  return out;
}

}  // namespace

std::unique_ptr<Command> newLogCmd() {
  auto log = Leaf("log [keyword]", "日志检索 🟢", MaximumNArgs(1), logSearch);
  log->AddFlag("from", FlagType::kString, "", "YYYY-MM-DD，默认 7 天前");
  log->AddFlag("to", FlagType::kString, "", "YYYY-MM-DD，默认今天");
  log->AddFlag("limit", FlagType::kString, "50", "最大返回条数");
  log->AddFlag("level", FlagType::kString, "", "过滤日志级别");
  log->AddCommand(Leaf("+errors", "昨天起的 error 级日志", NoArgs(), logErrors));
  return log;
}

}  // namespace tn::cli
