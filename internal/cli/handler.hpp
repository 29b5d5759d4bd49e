#pragma once

// The shape of every command handler and the adapter that runs it.

#include <functional>
#include <string>
#include <vector>

#include "internal/cli/command.hpp"
#include "internal/clictx/clictx.hpp"
#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::cli {

using Handler = std::function<errs::Result<value::Value>(
    clictx::Context&, Command&, const std::vector<std::string>&)>;

// Wraps a handler as a leaf command's action: builds the Context, runs the
// handler, renders the result or the error envelope and records the exit code.
Action run(Handler h);

// Flag values as the command sees them (own and inherited flags).
std::string flagStr(const Command& cmd, const std::string& name);
bool flagBool(const Command& cmd, const std::string& name);
long long flagInt(const Command& cmd, const std::string& name);
bool flagChanged(const Command& cmd, const std::string& name);
std::vector<std::string> flagStrs(const Command& cmd, const std::string& name);

errs::Result<clictx::Context> buildContext(const Command& cmd);
int exitCodeOf(const errs::Error& err);

// The process exit code the adapter recorded.
int RecordedExitCode();
void SetRecordedExitCode(int code);

// Convenience for building leaf commands.
std::unique_ptr<Command> Leaf(const std::string& use, const std::string& short_help,
                              ArgsRule args, Handler h);
std::unique_ptr<Command> Group(const std::string& use, const std::string& short_help,
                               const std::string& long_help = "");

}  // namespace tn::cli
