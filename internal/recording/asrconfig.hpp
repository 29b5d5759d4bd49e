#pragma once

// Transcription settings: what a daemon request carries or asr-config.json in
// the recordings folder holds, their check, the submit endpoint and the
// filling of a missing key and endpoint.

#include <optional>
#include <string>

#include "internal/value/value.hpp"

namespace tn::recording {

struct AsrAPIConfig {
  std::string provider, apiKey, endpoint, model, language;
  std::optional<bool> enableNormalization;
  std::string userId, deviceId, appId, requestId, traceParent;
};

struct AsrConfig {
  std::string mode;
  std::optional<AsrAPIConfig> api;
  std::optional<value::Value> local;

  // A copy of the api settings, or empty ones.
  AsrAPIConfig APIValue() const { return api ? *api : AsrAPIConfig{}; }
};

value::Value AsrConfigToValue(const AsrConfig& c);
// False when a member has the wrong JSON type; null leaves *out none.
bool AsrConfigFromValue(const value::Value& v, std::optional<AsrConfig>* out);

// The refusal message, "" when the settings can be used.
std::string ValidateAsrConfig(const AsrConfig* c);
std::optional<AsrConfig> LoadLocalAsrConfig(const std::string& dir);
std::optional<AsrConfig> ResolveAsrConfig(const AsrConfig* request, const AsrConfig* local,
                                          const std::string& defaultKey,
                                          const std::string& cloudHost);
// The initialisation report: ok, mode, provider, endpoint, language,
// keyConfigured, error, in this order.
value::Value InitializeAsr(const AsrConfig* c);

std::string submitEndpointForHost(const std::string& host);
std::string resolveSubmitEndpoint(const AsrAPIConfig* api);

}  // namespace tn::recording
