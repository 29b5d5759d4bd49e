#pragma once

// Light effects: the segment format and its checks, the repeat-count rules,
// the built-in presets and the one send to the cloud light-effect service.
// Segments stay loosely typed JSON objects from end to end: a list that
// passes the checks is sent, stored and returned exactly as it came.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::light {

// ---- segments ----

struct ValidationError {
  std::string field;
  std::string message;
};

// The error as a record {field, message}.
value::Value ToValue(const ValidationError& e);

struct Validation {
  bool ok = false;
  value::Value segments;               // on ok: the same list, unchanged
  std::vector<ValidationError> errors;  // on refusal: never empty
};

// Checks a decoded value as a segment list of 1 to 12 segments; every fault of
// every segment is reported, in the order the checks find them.
Validation ValidateSegments(const value::Value& v);

// ---- repeat rules ----

struct RepeatInput {
  std::optional<bool> repeat;         // only when `repeat` is a JSON boolean
  std::optional<double> repeatTimes;  // only when `repeat_times` is a JSON number
};
// Either argument may be null (absent).
RepeatInput RepeatInputFromAny(const value::Value* repeat, const value::Value* repeat_times);

// A given repeat count wins (a whole number >= 0); else repeat true loops (0);
// else the effect plays once (1).
errs::Result<long long> NormalizeRepeatTimes(std::optional<bool> repeat,
                                             std::optional<double> repeat_times);
// The notification path plays an effect once or loops it: 2 or more is refused.
errs::Result<void> AssertAncsRepeatTimes(long long count);

// ---- presets ----

struct Preset {
  std::string PresetID;
  std::string DisplayName;
  std::string Description;
  long long RepeatTimes = 1;
  value::Value Segments;  // generic list of segment objects
  std::string Base64;
};

// The first built-in preset with exactly this id, or null. The carried
// document is decoded on the first lookup.
const Preset* LookupPreset(const std::string& preset_id);
// Every built-in preset in document order.
const std::vector<Preset>& Presets();

// ---- sender ----

// The endpoint of the light-effect service for a host (never empty).
std::string LightAPIURL(const std::string& host);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

struct SendResult {
  bool ok = false;
  std::string bizUniqueId;
  std::optional<value::Value> response;
  int status = 0;
  std::string error;
};

// The result as a record: ok, bizUniqueId, response, status, error, each left
// out when empty.
value::Value ToValue(const SendResult& r);

// Sends one effect; every outcome is a result, never an error. The whole
// exchange is limited to 15 seconds.
SendResult SendLightEffect(const std::string& host, const std::string& api_key,
                           const value::Value& segments, std::optional<bool> repeat,
                           std::optional<double> repeat_times, const std::string& reason,
                           const std::string& title, Logger* logger);

// The same with another limit for the exchange.
SendResult sendLightEffect(const std::string& host, const std::string& api_key,
                           const value::Value& segments, std::optional<bool> repeat,
                           std::optional<double> repeat_times, const std::string& reason,
                           const std::string& title, Logger* logger,
                           std::chrono::milliseconds limit);

std::string resolveLightTitle(const std::string& title, const std::string& reason,
                              const value::Value& segments);
std::string newUUID();
std::string decorateSendError(const std::string& body, const std::string& api_key);
std::string truncate(const std::string& s, size_t n);

}  // namespace tn::light
