#pragma once

#include <ctime>
#include <memory>

#include "internal/cli/command.hpp"

namespace tn::cli {

std::unique_ptr<Command> newVoiceCmd();

// The clock of the voice commands (the default window and today's range);
// tests point it elsewhere.
extern std::timespec (*voiceNow)();

}  // namespace tn::cli
