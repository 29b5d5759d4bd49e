#pragma once

// The commands that work on the running daemon through its HTTP API: daemon
// reload and status, tunnel, monitor, gateway test and the raw api command.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cli/command.hpp"
#include "internal/clictx/clictx.hpp"
#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::cli {

std::unique_ptr<Command> newTunnelCmd();
std::unique_ptr<Command> newMonitorCmd();
std::unique_ptr<Command> newGatewayCmd();
std::unique_ptr<Command> newAPICmd();

// Handlers of daemon reload and daemon status, in the daemon group.
errs::Result<value::Value> daemonReload(clictx::Context& ctx, Command& cmd,
                                        const std::vector<std::string>& args);
errs::Result<value::Value> daemonStatus(clictx::Context& ctx, Command& cmd,
                                        const std::vector<std::string>& args);

// A flag's JSON text: empty or "null" gives no value, valid JSON its value,
// anything else "<flag> 不是合法 JSON".
errs::Result<std::optional<value::Value>> parseJSONArg(const std::string& text,
                                                        const std::string& flag_name);

// URL encodings: a query component (blank as "+") and a path segment (blank
// as "%20", "/" as "%2F").
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

// One --header value, "Name: value".
errs::Result<std::pair<std::string, std::string>> parseHeaderArg(const std::string& text);

}  // namespace tn::cli
