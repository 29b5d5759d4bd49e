#pragma once

#include <memory>
#include <string>

#include "internal/cli/command.hpp"

namespace tn::cli {

std::unique_ptr<Command> newUpdateCmd();

inline constexpr const char* kPackageName = "@tandrel/cli";

struct semver {
  long long major = 0, minor = 0, patch = 0;
};
semver semverParts(const std::string& version);
// 1 when a is newer than b, -1 when older, 0 when equal.
int compareSemver(const std::string& a, const std::string& b);

std::string upgradeCommand(const std::string& channel, const std::string& version);
std::string upgradeCommandFor(const std::string& dist, const std::string& channel,
                              const std::string& version);
// One shell word: as it is when it holds only letters, digits, ".", "+" and
// "-", else in single quotes.
std::string shellWord(const std::string& s);

// The registry's base address: TANDREL_NPM_REGISTRY when set, else the build's.
std::string npmRegistryURL();

}  // namespace tn::cli
