#pragma once

#include <memory>
#include <string>

#include "internal/cli/command.hpp"
#include "internal/clictx/clictx.hpp"
#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::cli {

std::unique_ptr<Command> newConfigCmd();

// The flags of config init, which profile create shares.
void addInitFlags(Command& c);

// The first-run wizard (or the import of a document): writes config.json and
// the gateway token and, unless no_start, starts the profile's daemon.
errs::Result<value::Value> initCore(const clictx::Context& ctx, bool force, bool non_interactive,
                                    const std::string& import_source, bool no_start);

}  // namespace tn::cli
