#pragma once

// The cloud environment (development, test or production) and its host, as the
// process environment chooses them.

#include <string>
#include <string_view>

namespace tn::envhost {

inline constexpr const char* kEnvVar = "ZUZOD_ADORUVEREVURE_ENV";

// Trimmed, one leading http/https/ws/wss scheme and every trailing "/" removed.
std::string Normalize(std::string_view text);

// "development", "test" or "production" (the fallback for anything else).
std::string Name();

// The built-in host of an environment name; empty for an unknown name.
std::string DefaultHost(std::string_view env);

// The normalised override variable of the current environment.
std::string hostOverride();

// Whether the environment was chosen explicitly (by name or by an override host).
bool Explicit();

// The host of the current environment: its override, else its built-in host.
std::string Host();

// Whether the normalised host is one of the built-in hosts of any environment.
bool IsDefaultHost(std::string_view host);

}  // namespace tn::envhost
