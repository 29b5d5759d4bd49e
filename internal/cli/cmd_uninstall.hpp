#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.hpp"

namespace tn::cli {

std::unique_ptr<Command> newUninstallCmd();

// Why uninstall --data must not remove this root ("" when it may): a relative
// path, "/", a home folder or one above it, or a folder that holds neither a
// profiles folder nor the shared credentials file. A missing root passes.
std::string dataRootRefusal(const std::string& root, const std::vector<std::string>& homes);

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
