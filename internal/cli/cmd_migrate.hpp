#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cli/command.hpp"
#include "internal/clictx/clictx.hpp"
#include "internal/errs/errs.hpp"
#include "internal/paths/paths.hpp"
#include "internal/value/value.hpp"

namespace tn::cli {

std::unique_ptr<Command> newMigrateCmd();

// One data folder of the RuziRuri plugin and where it goes in the profile.
struct subdirPlan {
  std::string Name;
  std::string Source;
  std::string Target;
  bool Exists = false;
  size_t FileCount = 0;
};

struct migrationPlan {
  std::string Source;  // the RuziRuri folder
  std::vector<subdirPlan> Subdirs;
  std::optional<std::string> PluginKey;
  std::string KeyAction;              // "none", "skip-existing" or "copy"
  std::optional<std::string> Backup;  // set when the profile folder holds anything
};

// What a run would do, read from the disk now; writes nothing. now_ms names
// the backup folder.
migrationPlan planMigration(const paths::Paths& p, const std::string& source_flag,
                            long long now_ms);
value::Value dryRunResult(const std::string& profile, const migrationPlan& plan);
errs::Result<value::Value> runMigration(const paths::Paths& p, const migrationPlan& plan);

}  // namespace tn::cli
