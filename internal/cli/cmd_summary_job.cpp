/*
 * Builds the summary-job command group, whose leaves turn flags into calls on summaryjob functions
 * rooted at the profile's notifications folder. create parses the shared notification query flags
 * into query options and keeps their raw text as job metadata. next hands out a chunk, commit
 * stores its summary under the chunk id that next returned, and result merges what has been
 * committed. run processes a bounded number of chunks itself without a model, while status and
 * cancel only need the job id.
 */
#include "internal/cli/cmd_summary_job.hpp"

#include "internal/cli/cmd_notification.hpp"
#include "internal/cli/handler.hpp"
#include "internal/fsutil/fsutil.hpp"
#include "internal/notif/query.hpp"
#include "internal/summaryjob/summaryjob.hpp"
#include "internal/text/text.hpp"

namespace tn::cli {

namespace {

using value::Value;
using Args = std::vector<std::string>;

// A positive decimal integer written in its plain form ("007", "+5", "1.5" and
// blanks are refused); an empty text gives the default.
errs::Result<int64_t> parsePositiveInt(const Command& cmd, const std::string& name, int64_t def) {
  // Only digits are accepted, and at most 18 of them, so n stays below 10^18 and the loop cannot
  // overflow int64_t; for example "150" gives 150, and "0" fails the first-character check.
  std::string s = flagStr(cmd, name);
  if (s.empty()) return def;
  auto bad = [&] {
    return errs::Newf("TANDREL_INVALID_ARGUMENT", "--%s 必须是大于 0 的整数", name);
  };
  if (s.size() > 18 || s[0] < '1' || s[0] > '9') return bad();
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  return n;
}

errs::Result<Value> summaryJobCreate(clictx::Context& ctx, Command& cmd, const Args&) {
  RawQuery raw = rawQueryFromCmd(cmd);
  // An explicitly empty --limit falls back to the same 1000 that the flag's default text carries.
  if (raw.limit.empty()) raw.limit = "1000";
  TN_TRY_ASSIGN(
      notif::QueryOptions q,
      notif::BuildQueryOptions(raw.from, raw.to, raw.app, raw.sender, raw.conversationType,
                               raw.keyword, raw.client, raw.limit, 1000));
  TN_TRY_ASSIGN(int64_t chunk_size, parsePositiveInt(cmd, "chunk-size", 150));
  TN_TRY_ASSIGN(int64_t max_content, parsePositiveInt(cmd, "max-content", 120));
  summaryjob::CreateOptions opts;
  opts.Query = q;
  // The metadata keeps the flags as typed, except limit, which comes from the parsed options so it
  // records the value actually used.
  opts.QueryMetaRecord.from = raw.from;
  opts.QueryMetaRecord.to = raw.to;
  opts.QueryMetaRecord.app = raw.app;
  opts.QueryMetaRecord.sender = raw.sender;
  opts.QueryMetaRecord.conversationType = raw.conversationType;
  opts.QueryMetaRecord.keyword = raw.keyword;
  opts.QueryMetaRecord.limit = q.Limit;
  opts.ChunkSize = chunk_size;
  opts.MaxContent = max_content;
  return summaryjob::Create(ctx.Paths.Notifications, opts);
}

// Exactly one of --summary and --summary-file must be set. Inline text is returned as given. File
// text is refused when it holds only whitespace but is otherwise returned untrimmed, and any read
// failure is reported as not found.
errs::Result<std::string> resolveSummaryText(const Command& cmd) {
  std::string summary = flagStr(cmd, "summary");
  std::string file = flagStr(cmd, "summary-file");
  if (!summary.empty() && !file.empty())
    return errs::New("TANDREL_INVALID_ARGUMENT", "--summary 和 --summary-file 只能二选一");
  if (!summary.empty()) return summary;
  if (file.empty())
    return errs::New("TANDREL_INVALID_ARGUMENT", "必须提供 --summary 或 --summary-file");
  auto data = fsutil::ReadFile(file);
  if (!data.ok()) return errs::Newf("TANDREL_NOT_FOUND", "无法读取 --summary-file: %s", file);
  if (text::TrimSpace(*data).empty())
    return errs::New("TANDREL_INVALID_ARGUMENT", "分片摘要不能为空");
  return *data;
}

errs::Result<Value> summaryJobCommit(clictx::Context& ctx, Command& cmd, const Args& args) {
  // The chunk id is checked before the summary, so a missing id is reported without reading any
  // file; args[0] is the job id, present because the leaf requires exactly one argument.
  std::string chunk_id = flagStr(cmd, "chunk-id");
  if (chunk_id.empty()) return errs::New("TANDREL_INVALID_ARGUMENT", "--chunk-id 必填");
  TN_TRY_ASSIGN(std::string text, resolveSummaryText(cmd));
  return summaryjob::Commit(ctx.Paths.Notifications, args[0], chunk_id, text);
}

errs::Result<Value> summaryJobRun(clictx::Context& ctx, Command& cmd, const Args& args) {
  // Up to 20 chunks per call by default; --include-result is passed through unchanged.
  TN_TRY_ASSIGN(int64_t max_chunks, parsePositiveInt(cmd, "max-chunks", 20));
  return summaryjob::Run(ctx.Paths.Notifications, args[0], max_chunks,
                         flagBool(cmd, "include-result"));
}

using IdOp = errs::Result<Value> (*)(const std::string&, const std::string&);

// Adapts a function of (notifications folder, job id) into a command handler. The function pointer
// is captured by value, and args[0] is always present because every leaf built with this adapter
// takes exactly one argument.
Handler byId(IdOp op) {
  return [op](clictx::Context& ctx, Command&, const Args& args) {
    return op(ctx.Paths.Notifications, args[0]);
  };
}

}  // namespace

std::unique_ptr<Command> newSummaryJobCmd() {
  auto group =
      Group("summary-job",
            "分片通知总结任务：大批量通知切片→逐片总结→合并结果 🟢");

  auto create = Leaf("create", "创建分片通知总结任务", NoArgs(), summaryJobCreate);
  // chunk-size and max-content are string flags, so their values are validated by parsePositiveInt
  // when the command runs, not by the flag parser.
  addQueryFlagsWithLimit(*create, "1000");
  create->AddFlag("chunk-size", FlagType::kString, "150", "每个分片的通知条数");
  create->AddFlag("max-content", FlagType::kString, "120", "分片中单条通知标题/正文最大字数");
  group->AddCommand(std::move(create));

  group->AddCommand(Leaf("status <id>", "查看任务状态", ExactArgs(1), byId(summaryjob::Status)));
  group->AddCommand(
      Leaf("next <id>", "领取或重试下一个待总结分片", ExactArgs(1), byId(summaryjob::Next)));

  auto commit = Leaf("commit <id>", "提交分片摘要并标记分片完成", ExactArgs(1), summaryJobCommit);
  commit->AddFlag("chunk-id", FlagType::kString, "", "next 返回的分片 id（必填）");
  commit->AddFlag("summary", FlagType::kString, "", "直接传入分片摘要文本");
  commit->AddFlag("summary-file", FlagType::kString, "", "读取文件内容作为分片摘要");
  group->AddCommand(std::move(commit));

  auto run =
      Leaf("run <id>", "用抽取式摘要自动处理待总结分片（无需模型）", ExactArgs(1), summaryJobRun);
  run->AddFlag("max-chunks", FlagType::kString, "20", "本次最多自动处理的分片数");
  run->AddFlag("include-result", FlagType::kBool, "", "完成时在输出中包含 markdown 结果");
  group->AddCommand(std::move(run));

  group->AddCommand(Leaf("result <id>", "合并已提交的分片摘要并返回结果", ExactArgs(1),
                         byId(summaryjob::Result)));
  group->AddCommand(Leaf("cancel <id>", "取消任务（保留已落盘分片与摘要）", ExactArgs(1),
                         byId(summaryjob::Cancel)));
  return group;
}

}  // namespace tn::cli
