#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.hpp"
#include "internal/clictx/clictx.hpp"
#include "internal/daemon/client.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/errs/errs.hpp"

namespace tn::cli {

std::unique_ptr<Command> newDaemonCmd();

// Flags shared by the commands that start a daemon.
void addDaemonLifecycleFlags(Command& cmd);
void addIngressFlags(Command& cmd);
daemon::StartOptions startOptsFromCmd(const Command& cmd);
daemon::StopOptions stopOptsFromCmd(const Command& cmd);

// The client of the running daemon of the command's profile; the
// not-running error when none runs.
errs::Result<daemon::Client> daemonProxy(const clictx::Context& ctx);

// The last n non-empty lines of a file, in file order; empty when unreadable.
std::vector<std::string> tailLines(const std::string& path, long long n);

}  // namespace tn::cli
