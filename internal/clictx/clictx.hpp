#pragma once

#include <string>

#include "internal/errs/errs.hpp"
#include "internal/output/output.hpp"
#include "internal/paths/paths.hpp"

namespace tn::clictx {

// What every command handler receives.
struct Context {
  std::string Profile;
  paths::Paths Paths;
  output::Format Format;
  bool Quiet = false;
  bool Color = true;
};

// The profile: the flag (trimmed), else TANDREL_PROFILE (trimmed), else the
// active-profile file when that profile exists, else "default".
std::string ResolveActiveProfile(const std::string& flag);

errs::Result<Context> Build(const std::string& profile_flag, const std::string& format_flag,
                            bool quiet, bool color);

}  // namespace tn::clictx
