#pragma once

#include <memory>

#include "internal/cli/command.hpp"

namespace tn::cli {

// The `notification summary-job` group.
std::unique_ptr<Command> newSummaryJobCmd();

}  // namespace tn::cli
