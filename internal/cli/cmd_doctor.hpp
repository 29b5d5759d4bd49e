#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.hpp"
#include "internal/clictx/clictx.hpp"
#include "internal/value/value.hpp"

namespace tn::cli {

std::unique_ptr<Command> newDoctorCmd();

// One line of the self-check report.
struct check {
  std::string Name;
  std::string Status;  // "ok", "warn", "fail" or "skip"
  std::string Detail;
};

// The root directory: missing (created with fix), writable, and private.
check checkDir(const std::string& name, const std::string& dir, bool fix);
std::vector<check> doctorChecks(const clictx::Context& ctx, bool fix);
value::Value doctorReport(const std::string& profile, const std::vector<check>& checks);

}  // namespace tn::cli
