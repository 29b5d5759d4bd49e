#pragma once

#include <string>

namespace tn::version {

inline constexpr const char* kVersion = "0.8.2";

// Path of the running executable as the platform reports it; empty when unknown.
std::string ExecutablePath();

// "npm" when the executable lives under a node_modules folder, else "native".
std::string Dist();
std::string DistForPath(const std::string& exe);

}  // namespace tn::version
