#pragma once

// The light and lightrule groups: effects sent straight to the cloud, the
// hidden in-process light gateway, and the cloud's light rules.

#include <memory>
#include <string>

#include "internal/cli/command.hpp"
#include "internal/clictx/clictx.hpp"
#include "internal/light/light.hpp"
#include "internal/lightrule/lightrule.hpp"

namespace tn::cli {

// Commands write no log lines.
struct noopLightLogger : light::Logger, lightrule::ClientLogger {
  void Info(const std::string&) override {}
  void Warn(const std::string&) override {}
};

// The profile's cloud host (an unreadable configuration counts as empty).
std::string cloudHost(clictx::Context& ctx);

std::unique_ptr<Command> newLightCmd();
std::unique_ptr<Command> newLightruleCmd();

}  // namespace tn::cli
