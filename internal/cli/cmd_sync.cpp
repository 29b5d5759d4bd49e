/*
 * Defines the sync group, which hands unprocessed notifications to the memory system. scan and
 * next work over a scope built from the all, date, from-date and to-date flags. fetch and commit
 * each work on one required date and are used in turn, with commit taking the endIndex that fetch
 * returned. Each handler only reads flags and delegates to a notif sync function with the
 * profile's notifications folder.
 */
#include "internal/cli/cmd_sync.hpp"

#include "internal/cli/handler.hpp"
#include "internal/notif/sync.hpp"
#include "internal/text/text.hpp"

namespace tn::cli {

namespace {

using value::Value;

constexpr const char* kDateUsage = "目标日期（必填，YYYY-MM-DD）";

// scan and next share this flag set so both resolve their scope the same way; which flag
// combinations are valid is decided by notif::ResolveScanScope.
void addScopeFlags(Command& cmd) {
  cmd.AddFlag("all", FlagType::kBool, "", "处理 checkpoint 之后所有日期的未处理通知");
  cmd.AddFlag("date", FlagType::kString, "", "只处理指定日期 YYYY-MM-DD");
  cmd.AddFlag("from-date", FlagType::kString, "", "只处理该日期及之后的数据 YYYY-MM-DD");
  cmd.AddFlag("to-date", FlagType::kString, "", "只处理该日期及之前的数据 YYYY-MM-DD");
}

errs::Result<notif::SyncScope> resolveScope(const Command& cmd) {
  return notif::ResolveScanScope(flagBool(cmd, "all"), flagStr(cmd, "date"),
                                 flagStr(cmd, "from-date"), flagStr(cmd, "to-date"));
}

// Only emptiness is checked here; the date's format is left to the notif sync call.
errs::Result<std::string> requiredDate(const Command& cmd) {
  std::string date = flagStr(cmd, "date");
  if (date.empty()) return errs::New("TANDREL_INVALID_ARGUMENT", "--date 必填（YYYY-MM-DD）");
  return date;
}

errs::Result<Value> syncScan(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  TN_TRY_ASSIGN(auto scope, resolveScope(cmd));
  return notif::ScanSync(ctx.Paths.Notifications, scope);
}

errs::Result<Value> syncNext(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  TN_TRY_ASSIGN(auto scope, resolveScope(cmd));
  // A profile chosen on the command line is carried into the commit hint, so
  // running the hint commits the profile that was read.
  std::string hint;
  // Without an explicit, non-blank --profile the hint stays empty.
  if (flagChanged(cmd, "profile") && !text::TrimSpace(flagStr(cmd, "profile")).empty())
    hint = ctx.Profile;
  return notif::NextSync(ctx.Paths.Notifications, scope, hint);
}

errs::Result<Value> syncFetch(clictx::Context& ctx, Command& cmd, const std::vector<std::string>&) {
  TN_TRY_ASSIGN(auto date, requiredDate(cmd));
  // --max-end-index is passed as raw text and is empty when not given.
  return notif::FetchSync(ctx.Paths.Notifications, date, flagStr(cmd, "max-end-index"));
}

errs::Result<Value> syncCommit(clictx::Context& ctx, Command& cmd,
                               const std::vector<std::string>&) {
  TN_TRY_ASSIGN(auto date, requiredDate(cmd));
  // --end-index is passed as raw text as well.
  return notif::CommitSync(ctx.Paths.Notifications, date, flagStr(cmd, "end-index"));
}

}  // namespace

std::unique_ptr<Command> newSyncCmd() {
  auto group = Group("sync", "通知同步给记忆系统 🟢");

  auto scan = Leaf("scan", "扫描未处理通知，默认只返回本地当天待同步摘要", NoArgs(), syncScan);
  addScopeFlags(*scan);
  group->AddCommand(std::move(scan));

  auto next = Leaf("next",
                   "通用批次迭代器：返回范围内下一批未处理通知（≤100 条）及 commitCommand；处理完返回 "
                   "done=true",
                   NoArgs(), syncNext);
  addScopeFlags(*next);
  group->AddCommand(std::move(next));

  auto fetch = Leaf("fetch", "获取指定日期未处理通知详情", NoArgs(), syncFetch);
  fetch->AddFlag("date", FlagType::kString, "", kDateUsage);
  fetch->AddFlag("max-end-index", FlagType::kString, "", "本次快照允许读取的最大 endIndex");
  group->AddCommand(std::move(fetch));

  auto commit = Leaf("commit", "标记指定日期当前批次处理完成", NoArgs(), syncCommit);
  commit->AddFlag("date", FlagType::kString, "", kDateUsage);
  commit->AddFlag("end-index", FlagType::kString, "", "本批次 fetch 返回的 endIndex");
  group->AddCommand(std::move(commit));
  return group;
}

}  // namespace tn::cli
