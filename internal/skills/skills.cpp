/*
 * Finds the agent skills compiled into the program and the skill folders of the agents in
 * kAgentAdapters, then copies the skills into one of those folders. List reads the front matter of
 * each carried skill's SKILL.md for its title and description. Targets probes each agent's home
 * folder, skills folder and environment variable. ResolveTarget turns the agent and target flags
 * into one folder. Install clears retired skill folders there and extracts every listed skill
 * through the carried tree.
 */
#include "internal/skills/skills.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/fsutil/fsutil.hpp"
#include "internal/paths/paths.hpp"
#include "internal/skills/carried.hpp"
#include "internal/text/text.hpp"

namespace tn::skills {

namespace {

constexpr const char* kRoot = "skills";

// Folders of skills from earlier releases; an install removes them.
constexpr const char* kRetiredSkillNames[] = {
    "tandrel-notification-query",    "tandrel-recording-entity-extraction",
    "tandrel-recording-interview",   "tandrel-recording-meeting-minutes",
    "tandrel-recording-mindmap",     "tandrel-recording-query",
    "tandrel-recording-translation",
};

// ---- platform ----

// The user's home folder; empty when it cannot be found.
std::string userHomeDir() {
  // Only HOME is consulted.
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? text::TrimSpaceCopy(v) : "";
}

// Whether anything (a file, a folder, a link, even a dangling one) has the path.
bool entryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Whether the path names something once links are followed: a dangling link
// where an agent's folder would be is no agent.
bool resolves(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Removes the path and everything below it; a symbolic link goes as a link,
// never what it points to.
errs::Result<void> removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return errs::FromErrno("remove " + path, ec.value());
  return errs::Ok();
}

errs::Result<void> writeFile(const std::string& path, std::string_view bytes) {
  // The mode given to open is masked by the umask and ignored for an existing file; fchmod sets
  // 0644 in both cases.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errs::FromErrno("open " + path, errno);
  if (fchmod(fd, 0644) != 0 || !fsutil::WriteAll(fd, bytes)) {
    // errno is saved first, because close may overwrite it.
    int e = errno;
    close(fd);
    return errs::FromErrno("write " + path, e);
  }
  if (close(fd) != 0) return errs::FromErrno("close " + path, errno);
  return errs::Ok();
}

// ---- agents ----

std::string claudeHome() { return paths::Join(userHomeDir(), ".claude"); }

std::string codexHome() {
  // The variable wins when it is non-blank after trimming; otherwise the folder under the home is
  // used.
  std::string v = envTrimmed("CODEX_HOME");
  if (!v.empty()) return v;
  return paths::Join(userHomeDir(), ".codex");
}

// env names the variable whose being set counts as detection in Targets. home gives the agent's
// config folder, and its skills subfolder is the default target.
struct AgentAdapter {
  const char* id;
  const char* label;
  const char* env;  // nullptr: none
  std::string (*home)();
};

constexpr AgentAdapter kAgentAdapters[] = {
    {"claude", "Claude Code", nullptr, claudeHome},
    {"codex", "Codex", "CODEX_HOME", codexHome},
};

const AgentAdapter* adapterByID(std::string_view id) {
  for (const auto& a : kAgentAdapters)
    if (id == a.id) return &a;
  return nullptr;
}

// ---- front matter ----

std::string collectBlockScalar(const std::vector<std::string_view>& lines, size_t from,
                               bool folded) {
  // Collects a block scalar starting at line from. Indented lines are taken trimmed and blank
  // lines are kept as empty pieces. The first non-blank line starting in column 0 ends the block.
  // Trailing blank pieces are dropped, and the rest are joined by a space when folded or by a
  // newline otherwise. For example, "  a", "", "  b" folded give "a  b".
  std::vector<std::string> pieces;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty()) {
      pieces.emplace_back();
      continue;
    }
    if (line[0] != ' ' && line[0] != '\t') break;
    pieces.emplace_back(trimmed);
  }
  while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += folded ? " " : "\n";
    out += pieces[i];
  }
  return text::TrimSpaceCopy(out);
}

// Splits on "\n" only. The result always has at least one element, and a trailing newline adds an
// empty last line.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// ---- installing ----

errs::Result<void> extractSkill(const std::string& name, const std::string& dest) {
  // Walk order puts each folder before its files. The root entry, with rel "", maps to dest
  // itself. Folders get mode 0700 and files 0644.
  std::string root = std::string(kRoot) + "/" + name;
  auto entries = WalkCarried(root);
  if (!entries) return errs::Plain("open " + root + ": file does not exist");
  for (const auto& e : *entries) {
    std::string out = e.rel.empty() ? dest : paths::Join(dest, e.rel);
    if (e.dir) {
      TN_TRY(fsutil::EnsureDir(out, 0700));
      continue;
    }
    auto data = ReadCarriedFile(root + "/" + e.rel);
    if (!data) return errs::Plain("open " + root + "/" + e.rel + ": file does not exist");
    TN_TRY(fsutil::EnsureDir(fsutil::Dirname(out), 0700));
    TN_TRY(writeFile(out, *data));
  }
  return errs::Ok();
}

}  // namespace

// The first line that begins with "key:" in column 0 gives the value, trimmed. Indented lines
// never match. A value starting with "|" or ">" takes the indented lines below it as a block
// scalar. A missing key gives "".
std::string pickMeta(std::string_view block, std::string_view key) {
  auto lines = splitLines(block);
  std::string prefix = std::string(key) + ":";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!text::HasPrefix(lines[i], prefix)) continue;
    std::string value = text::TrimSpaceCopy(lines[i].substr(prefix.size()));
    if (!value.empty() && (value[0] == '|' || value[0] == '>'))
      return collectBlockScalar(lines, i + 1, value[0] == '>');
    return value;
  }
  return "";
}

SkillMeta parseSkillMeta(std::string_view text) {
  // The pattern is compiled once and kept for the program's life. With (?s), the lazy group spans
  // lines up to the first "---" after the opening one, and CRLF endings are allowed.
  static const RE2* front = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2("(?s)^---\r?\n(.*?)\r?\n---", opts);
  }();
  std::string_view block = text;
  re2::StringPiece match;
  // Without front matter, the whole text is searched for the keys.
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *front, &match))
    block = std::string_view(match.data(), match.size());
  return {pickMeta(block, "name"), pickMeta(block, "description")};
}

errs::Result<std::vector<Bundled>> List() {
  auto entries = ReadCarriedDir(kRoot);
  if (!entries) return errs::New("TANDREL_NOT_FOUND", "找不到内嵌的 skills 资源");
  std::vector<Bundled> out;
  for (const auto& e : *entries) {
    // Plain files at the top of the skills folder, and folders without SKILL.md, are not listed.
    if (!e.dir) continue;
    auto doc = ReadCarriedFile(std::string(kRoot) + "/" + e.name + "/SKILL.md");
    if (!doc) continue;
    SkillMeta meta = parseSkillMeta(*doc);
    // The title falls back to the folder name when the front matter has no name.
    out.push_back({e.name, meta.Name.empty() ? e.name : meta.Name, meta.Description});
  }
  std::sort(out.begin(), out.end(),
            [](const Bundled& a, const Bundled& b) { return a.Name < b.Name; });
  return out;
}

std::vector<TargetCandidate> Targets() {
  std::vector<TargetCandidate> out;
  for (const auto& a : kAgentAdapters) {
    TargetCandidate c;
    c.Agent = a.id;
    c.Label = a.label;
    c.HomeDir = a.home();
    c.Target = paths::Join(c.HomeDir, "skills");
    // These checks follow links, so a dangling link counts as absent. The reason names the first
    // of skills folder, home folder or variable that holds; when none does, it says how to name
    // the agent explicitly.
    bool target_present = resolves(c.Target);
    bool home_present = resolves(c.HomeDir);
    bool env_set = a.env && !envTrimmed(a.env).empty();
    c.Detected = target_present || home_present || env_set;
    std::string id = a.id;
    if (target_present)
      c.Reason = "skills 目录已存在";
    else if (home_present)
      c.Reason = "agent 配置目录已存在";
    else if (env_set)
      c.Reason = std::string(a.env) + " 已设置";
    else if (a.env)
      c.Reason = "未发现配置目录；可设置 " + std::string(a.env) + " 或显式传 --agent " + id;
    else
      c.Reason = "未发现配置目录；可显式传 --agent " + id;
    c.InstallCommand = "tandrel skills install --agent " + id;
    out.push_back(std::move(c));
  }
  return out;
}

errs::Result<ResolvedTarget> ResolveTarget(const std::string& agent_flag,
                                           const std::string& target_flag) {
  std::string agent = text::TrimSpaceCopy(agent_flag);
  // A blank or missing agent flag means auto.
  if (agent.empty()) agent = "auto";
  if (agent != "auto" && agent != "custom" && !adapterByID(agent))
    return errs::New("TANDREL_INVALID_ARGUMENT", "不支持的 agent：" + agent)
        .WithHint("可选值：auto | custom | claude | codex");

  std::string target = text::TrimSpaceCopy(target_flag);
  // An explicit target always wins. A known agent keeps its id and label, while auto or custom is
  // reported as custom.
  if (!target.empty()) {
    if (const AgentAdapter* a = adapterByID(agent))
      return ResolvedTarget{a->id, a->label, target, "explicit-target"};
    return ResolvedTarget{"custom", "Custom", target, "explicit-target"};
  }
  if (agent == "custom")
    return errs::New("TANDREL_INVALID_ARGUMENT", "`--agent custom` 需要同时传 `--target <dir>`")
        .WithHint("例如：tandrel skills install --agent custom --target ~/.config/agent/skills");
  // Auto succeeds only when exactly one adapter is detected; none or several gives an error that
  // asks for an explicit choice.
  if (agent == "auto") {
    std::vector<TargetCandidate> found;
    for (auto& c : Targets())
      if (c.Detected) found.push_back(std::move(c));
    const char* hint = "请显式指定 `--agent claude` / `--agent codex`，或使用 `--target <dir>`";
    if (found.size() > 1)
      return errs::New("TANDREL_CONFIRMATION_REQUIRED",
                       "检测到多个 Agent，无法自动判断 Skill 应安装到哪里")
          .WithHint(hint);
    if (found.empty())
      return errs::New("TANDREL_NOT_FOUND", "未检测到可安装 Skill 的 Agent").WithHint(hint);
    return ResolvedTarget{found[0].Agent, found[0].Label, found[0].Target, "auto-detected"};
  }
  // agent is a known adapter id here, since auto and custom have returned and other values were
  // rejected at the start, so a is non-null.
  const AgentAdapter* a = adapterByID(agent);
  return ResolvedTarget{a->id, a->label, paths::Join(a->home(), "skills"), "agent-default"};
}

errs::Result<InstallOutcome> Install(const std::string& target, bool force) {
  // The carried list is read first, so missing skills fail before the target folder is created.
  TN_TRY_ASSIGN(auto bundled, List());
  TN_TRY(fsutil::EnsureDir(target, 0700));
  InstallOutcome out;
  // Retired folders are removed whether or not force is set; an absent one is passed over without
  // a result entry.
  for (const char* name : kRetiredSkillNames) {
    std::string path = paths::Join(target, name);
    if (!entryExists(path)) continue;
    TN_TRY(removeTree(path));
    out.Results.push_back({name, "removed", "已并入统一 Skill", path});
  }
  for (const auto& b : bundled) {
    std::string dest = paths::Join(target, b.Name);
    // Even a dangling link at dest counts as present. Without force it is left alone. With force
    // it is removed first, so no stale file from an older copy remains.
    if (entryExists(dest)) {
      if (!force) {
        out.Results.push_back({b.Name, "skipped", "目标已存在，加 --force 覆盖", dest});
        continue;
      }
      TN_TRY(removeTree(dest));
    }
    TN_TRY(extractSkill(b.Name, dest));
    out.Results.push_back({b.Name, "installed", "", dest});
    out.Installed.push_back(b.Name);
  }
  return out;
}

}  // namespace tn::skills
