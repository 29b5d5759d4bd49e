#pragma once

#include <chrono>
#include <functional>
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

std::unique_ptr<Command> newOwnerCmd();

// What one run of another program gave: its standard output and standard
// error together, and the failure when it could not start or ended badly.
struct commandOutput {
  std::string output;
  std::optional<std::string> error;
};
// Runs a program with an argument list, never through a shell.
using commandRunner =
    std::function<commandOutput(const std::string& program, const std::vector<std::string>& args)>;
// The full path of a program on the search path, or empty.
using executableLookup = std::function<std::string(const std::string& name)>;

// The ways out of this process the hand-over takes; tests replace them.
commandRunner& ownerCommandRunner();
executableLookup& ownerExecutableLookup();

// The default runner: posix_spawn with both output streams on one pipe.
commandOutput runCommand(const std::string& program, const std::vector<std::string>& args);

std::string findZudoreExecutable();
std::vector<std::string> zudoreArgs(const std::string& zudore_profile,
                                    std::vector<std::string> args);
std::string compactCommandError(const std::string& output, const std::string& error);

errs::Result<std::vector<std::string>> stopAllProfileDaemons(const std::string& current);
errs::Result<void> waitForOwnerRelease(std::chrono::milliseconds timeout, const paths::Paths& p);
errs::Result<value::Value> activateCLIOwner(const clictx::Context& ctx,
                                            const std::string& zudore_profile, bool start);

}  // namespace tn::cli
