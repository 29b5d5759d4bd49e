#pragma once

// Test helper: a scope with exactly the given cloud-environment variables set
// and the other host variables cleared.

#include <map>
#include <string>

#include "internal/envhost/envhost.hpp"
#include "test/support/testsupport.hpp"

namespace tn::envhost::testing {

using EnvVars = std::map<std::string, std::string>;

inline tn::testing::ScopedEnv::Vars hostVars(const EnvVars& vars) {
  tn::testing::ScopedEnv::Vars all;
  for (const char* n : {kEnvVar, "RUZIRURI_HOST_DEVELOPMENT", "RUZIRURI_HOST_TEST",
                        "RUZIRURI_HOST_PRODUCTION"})
    all[n] = std::nullopt;
  for (const auto& [k, v] : vars) all[k] = v;
  return all;
}

struct EnvCase : tn::testing::ScopedEnv {
  explicit EnvCase(const EnvVars& vars) : ScopedEnv(hostVars(vars)) {}
};

}  // namespace tn::envhost::testing
