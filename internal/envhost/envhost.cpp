/*
 * Picks the cloud environment and its host from process variables on each call, with nothing
 * cached. The name comes from kEnvVar, trimmed, and must match one of three names exactly;
 * anything else means production. The host is the current environment's override variable,
 * normalised, and falls back to the built-in TN_HOST_ value of that environment.
 */
#include "internal/envhost/envhost.hpp"

#include <cstdlib>

#include "internal/text/text.hpp"

namespace tn::envhost {

namespace {

constexpr const char* kDevelopment = "development";
constexpr const char* kTest = "test";
constexpr const char* kProduction = "production";

std::string getenvStr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The trimmed variable when it names an environment, else empty.
std::string explicitName() {
  // The match is case-sensitive after trimming, so " test " selects test but "Test" is treated as
  // unset.
  std::string v = text::TrimSpaceCopy(getenvStr(kEnvVar));
  if (v == kDevelopment || v == kTest || v == kProduction) return v;
  return "";
}

}  // namespace

std::string Normalize(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  if (s.empty()) return "";
  for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
    if (text::HasPrefix(s, scheme)) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string Name() {
  std::string n = explicitName();
  return n.empty() ? kProduction : n;
}

std::string DefaultHost(std::string_view env) {
  if (env == kDevelopment) return TN_HOST_DEVELOPMENT;
  if (env == kTest) return TN_HOST_TEST;
  if (env == kProduction) return TN_HOST_PRODUCTION;
  return "";
}

// An unset or unknown name falls through to the production override, matching Name's fallback.
std::string hostOverride() {
  std::string n = Name();
  if (n == kTest) return Normalize(getenvStr("RUZIRURI_HOST_TEST"));
  if (n == kDevelopment) return Normalize(getenvStr("RUZIRURI_HOST_DEVELOPMENT"));
  return Normalize(getenvStr("RUZIRURI_HOST_PRODUCTION"));
}

// An unknown name with no override gives false, even though Name then reports production.
bool Explicit() { return !explicitName().empty() || !hostOverride().empty(); }

std::string Host() {
  std::string o = hostOverride();
  if (!o.empty()) return o;
  return DefaultHost(Name());
}

bool IsDefaultHost(std::string_view host) {
  std::string h = Normalize(host);
  if (h.empty()) return false;
  for (const char* env : {kDevelopment, kTest, kProduction})
    if (h == DefaultHost(env)) return true;
  return false;
}

}  // namespace tn::envhost
