#pragma once

#include <memory>

#include "internal/cli/command.hpp"

namespace tn::cli {

std::unique_ptr<Command> newRootCmd();

// Runs the command line of the process and returns its exit code.
int Execute(int argc, char** argv);

}  // namespace tn::cli
