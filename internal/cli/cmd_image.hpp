/*
 * Declares the factory that builds the image command.
 */
#pragma once

#include <memory>

#include "internal/cli/command.hpp"

namespace tn::cli {

std::unique_ptr<Command> newImageCmd();

}  // namespace tn::cli
