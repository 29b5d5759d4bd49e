#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.hpp"

namespace tn::cli {

std::unique_ptr<Command> newUninstallCmd();

struct dataRootCheck {
  std::string folder;   // the root with every link, "." and ".." resolved
  std::string refusal;  // why it must not be removed; "" when it may
};
// What uninstall --data removes for this root, or why it must not: a relative
// path, one that cannot be resolved, "/", a home folder or one above it, or a
// folder that holds neither a profiles folder nor the shared credentials
// file, each judged on the resolved folder. A missing root passes.
dataRootCheck checkDataRoot(const std::string& root, const std::vector<std::string>& homes);

std::vector<long long> stopAllDaemons();
std::vector<std::string> removeConfigKeepData();

struct binaryRemoval {
  std::vector<std::string> removed;
  std::string hint;
};
// exe is the running executable's path (empty when unknown), dist its
// distribution kind.
binaryRemoval removeSelfBinary(const std::string& exe, const std::string& dist);

}  // namespace tn::cli
