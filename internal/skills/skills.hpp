#pragma once

// The agent skills the program carries, the skill folders of the agents it
// knows, and the installation of the skills into one of them.

#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.hpp"

namespace tn::skills {

struct Bundled {
  std::string Name;
  std::string Title;
  std::string Description;
};

struct TargetCandidate {
  std::string Agent;
  std::string Label;
  std::string HomeDir;
  std::string Target;
  bool Detected = false;
  std::string Reason;
  std::string InstallCommand;
};

struct InstallResult {
  std::string Name;
  std::string Status;  // "installed", "skipped" or "removed"
  std::string Reason;
  std::string Dest;
};

struct ResolvedTarget {
  std::string Agent;
  std::string Label;
  std::string Target;
  std::string Source;  // "explicit-target", "auto-detected" or "agent-default"
};

struct InstallOutcome {
  std::vector<InstallResult> Results;
  std::vector<std::string> Installed;
};

// The carried skills, sorted by folder name.
errs::Result<std::vector<Bundled>> List();
// One candidate per supported agent, in table order.
std::vector<TargetCandidate> Targets();
errs::Result<ResolvedTarget> ResolveTarget(const std::string& agent, const std::string& target);
// Copies every carried skill into the target folder; removes the folders of
// retired skills. What was done before a failure stays.
errs::Result<InstallOutcome> Install(const std::string& target, bool force);

// ---- front matter, exposed for tests ----

struct SkillMeta {
  std::string Name;
  std::string Description;
};
SkillMeta parseSkillMeta(std::string_view text);
std::string pickMeta(std::string_view block, std::string_view key);

}  // namespace tn::skills
