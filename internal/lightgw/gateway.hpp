#pragma once

// The one entry point for light work that arrives as a loosely typed JSON
// parameter object: a send (given segments, a built-in preset or a local rule)
// and the four local rule methods. The daemon's routes and the light commands
// answer through it alike.

#include <optional>
#include <string>

#include "internal/light/light.hpp"
#include "internal/value/value.hpp"

namespace tn::lightgw {

// A refusal of a gateway method; Status 0 means the caller's default.
struct Err {
  std::string Code;
  std::string Message;
  int Status = 0;
};

template <typename T>
struct Outcome {
  std::optional<T> result;
  std::optional<Err> err;
};

// rules_dir is the profile's light-rules folder. A send that reaches the
// cloud is always a result, also when it failed there.
Outcome<light::SendResult> Send(const std::string& rules_dir, const value::Value& params,
                                const std::string& host, const std::string& api_key,
                                light::Logger* logger);
// "lightrules.list", "lightrules.create", "lightrules.update", "lightrules.delete".
Outcome<value::Value> Rules(const std::string& rules_dir, const std::string& method,
                            const value::Value& params);

// The first of name, id, ruleId, ruleName that is non-empty once trimmed and
// without a trailing ".json".
std::string ResolveRuleIdentifier(const value::Value& params);

// {ok: false, error: {code, message}} and {ok: true, data}.
value::Value FailureEnvelope(const Err& e);
value::Value SuccessEnvelope(value::Value data);

}  // namespace tn::lightgw
