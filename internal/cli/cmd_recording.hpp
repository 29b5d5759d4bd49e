/*
 * Declares the builder for the recording command group and the ASR settings builder that setup-asr
 * uses.
 */
#pragma once

#include <memory>
#include <string>

#include "internal/cli/command.hpp"
#include "internal/value/value.hpp"

namespace tn::cli {

// Builds the whole recording command tree with its subcommands and flags.
std::unique_ptr<Command> newRecordingCmd();

// The settings setup-asr writes.
value::Value buildAsrConfig(const std::string& mode, const std::string& key,
                            const std::string& endpoint, const std::string& language,
                            const std::string& model);

}  // namespace tn::cli
