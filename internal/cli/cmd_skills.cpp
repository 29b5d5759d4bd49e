/*
 * Implements the `skills` command group, which lists the bundled skills, lists install targets
 * with their detection results, and installs skills into one target. install resolves the target
 * from --agent and --target, runs skills::Install with --force, and turns each per-skill result
 * into a map. Every result goes into results, and those with status "removed" or "skipped" are
 * also put in their own lists.
 */
#include "internal/cli/cmd_skills.hpp"

#include "internal/cli/handler.hpp"
#include "internal/skills/skills.hpp"

namespace tn::cli {

using value::Value;

namespace {

errs::Result<Value> skillsList(clictx::Context&, Command&, const std::vector<std::string>&) {
  TN_TRY_ASSIGN(auto bundled, skills::List());
  Value list = Value::List();
  for (const auto& b : bundled) {
    Value row = Value::Map();
    row.Set("name", b.Name);
    row.Set("title", b.Title);
    row.Set("description", b.Description);
    list.Push(std::move(row));
  }
  Value out = Value::Map();
  out.Set("ok", true);
  // count is the number of bundled skills, stored as long long for the Value.
  out.Set("count", static_cast<long long>(bundled.size()));
  out.Set("skills", std::move(list));
  out.Set("hint",
          "用 `tandrel skills targets` 查看可安装目标，再用 `tandrel skills install --agent "
          "<agent>` 安装");
  return out;
}

errs::Result<Value> skillsTargets(clictx::Context&, Command&, const std::vector<std::string>&) {
  Value list = Value::List();
  for (const auto& c : skills::Targets()) {
    Value row = Value::Map();
    row.Set("agent", c.Agent);
    row.Set("label", c.Label);
    row.Set("homeDir", c.HomeDir);
    row.Set("target", c.Target);
    row.Set("detected", c.Detected);
    row.Set("reason", c.Reason);
    row.Set("installCommand", c.InstallCommand);
    list.Push(std::move(row));
  }
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("targets", std::move(list));
  out.Set("hint",
          "裸 `tandrel skills install` 只会在检测到唯一 Agent 时自动安装；否则请显式传 `--agent` "
          "或 `--target`");
  return out;
}

// Adds reason only when it is non-empty, so clean results carry only name, status and destination.
Value resultValue(const skills::InstallResult& r) {
  Value v = Value::Map();
  v.Set("name", r.Name);
  v.Set("status", r.Status);
  v.Set("dest", r.Dest);
  if (!r.Reason.empty()) v.Set("reason", r.Reason);
  return v;
}

errs::Result<Value> skillsInstall(clictx::Context&, Command& cmd, const std::vector<std::string>&) {
  TN_TRY_ASSIGN(auto resolved,
                skills::ResolveTarget(flagStr(cmd, "agent"), flagStr(cmd, "target")));
  TN_TRY_ASSIGN(auto outcome, skills::Install(resolved.Target, flagBool(cmd, "force")));
  Value removed = Value::List(), skipped = Value::List(), results = Value::List();
  // A result whose status is removed or skipped appears twice: once in its status list and once in
  // results.
  for (const auto& r : outcome.Results) {
    if (r.Status == "removed") removed.Push(resultValue(r));
    if (r.Status == "skipped") skipped.Push(resultValue(r));
    results.Push(resultValue(r));
  }
  // The run counts as a change when anything was installed or removed; if results were only
  // skipped, the hint suggests --force.
  bool changed = !outcome.Installed.empty() || removed.size() > 0;
  Value out = Value::Map();
  out.Set("ok", true);
  out.Set("agent", resolved.Agent);
  out.Set("agentLabel", resolved.Label);
  out.Set("target", resolved.Target);
  out.Set("targetSource", resolved.Source);
  out.Set("mode", "copy");
  // installed is null when nothing was installed, and otherwise a typed list of names.
  out.Set("installed", outcome.Installed.empty()
                           ? Value()
                           : Value::StringList(outcome.Installed, /*typed=*/true));
  out.Set("removed", std::move(removed));
  out.Set("skipped", std::move(skipped));
  out.Set("results", std::move(results));
  out.Set("hint", changed ? "重启 agent 会话后即可被发现；升级 CLI 后请重跑本命令刷新"
                          : "没有新安装的 Skill（已存在则加 --force 覆盖）");
  return out;
}

}  // namespace

std::unique_ptr<Command> newSkillsCmd() {
  auto g =
      Group("skills",
            "Agent 技能管理：把随包发布的 SKILL.md 装到 agent 可发现目录 🟢");
  g->AddCommand(Leaf("list", "列出随 CLI 发布的内置 Skill 及其触发说明", NoArgs(), skillsList));
  g->AddCommand(
      Leaf("targets", "列出支持的 Agent skills 目录与自动探测结果", NoArgs(), skillsTargets));
  auto install = Leaf("install", "把内置 Skill 安装到 agent skills 目录（默认自动探测）", NoArgs(),
                      skillsInstall);
  // --agent defaults to "auto", and --target, when given, takes priority over detection.
  install->AddFlag("agent", FlagType::kString, "auto", "安装目标 agent：auto|claude|codex|custom");
  install->AddFlag("target", FlagType::kString, "", "安装目标目录；传入后优先于自动探测");
  install->AddFlag("copy", FlagType::kBool, "", "复制（内嵌资源恒为复制，本 flag 仅兼容）");
  install->AddFlag("force", FlagType::kBool, "", "目标已存在同名 Skill 时覆盖");
  g->AddCommand(std::move(install));
  return g;
}

}  // namespace tn::cli
