#pragma once

// The frames of the relay protocol: decoding what the relay sends, reading
// its members without ever failing, and building the answers.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/value/value.hpp"

namespace tn::relay {

// One inbound frame: a JSON object, numbers as doubles.
using Frame = value::Value;

// The frame in one message; none when the payload is not a JSON object. The
// literal null gives an empty frame.
std::optional<Frame> DecodeFrame(std::string_view payload);

// One compact JSON object per message, "<", ">" and "&" as escapes.
std::string EncodeFrame(const value::Value& frame);

// Members as the handlers read them: a wrong type reads as empty.
std::string stringField(const Frame& f, std::string_view name);
long long intField(const Frame& f, std::string_view name, long long fallback);
// The first value that is not blank, trimmed; empty when all are.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// The frame's headers object, text members only.
std::map<std::string, std::string> headersFromFrame(const Frame& f);

// The message bridge's send path becomes /notifications; an empty path "/";
// a leading "/" is added when missing.
std::string mapPath(const std::string& path);
// No body for GET and HEAD.
bool methodHasBody(const std::string& method);
// A header name with each hyphen-separated word capitalised:
// content-type -> Content-Type. Names with other than token characters stay.
std::string canonicalHeaderKey(std::string_view name);

// The text cut to its first n bytes and "..." when it is longer.
std::string preview(std::string_view s, size_t n);

// The message as the debug log shows it: the values of members whose names
// speak of a key, token, password or secret (any letter case, at any depth),
// and of the Authorization, Proxy-Authorization, Cookie, Set-Cookie and
// password headers, become "***"; http(s) addresses keep scheme, host and
// path only. The payload itself when there is nothing to mask.
std::string loggedPayload(const std::string& payload, const std::optional<Frame>& frame);

// The outcome of one loopback gateway call.
struct GatewayOutcome {
  std::string transportError;  // set when the call or reading its body failed
  int status = 0;
  std::string body;
};
// The "res" frame for a gateway call's outcome.
value::Value resFrame(const std::string& id, const GatewayOutcome& outcome);

value::Value proxyResponseFrame(const std::string& id, int status, const value::Value& headers,
                                const std::string& body);
value::Value streamFrame(const std::string& id, bool end, std::string_view data);
value::Value proxyErrorFrame(const std::string& id, const std::string& message);
value::Value wsOpenedFrame(const std::string& id);
value::Value wsDataFrame(const std::string& id, std::string_view data);
value::Value wsCloseFrame(const std::string& id, long long code, const std::string& reason);
value::Value eventFrame(const std::string& event, const value::Value& payload);

// The back-off before the next attempt: base x 2^min(n, 10), at most 60 s.
std::chrono::milliseconds reconnectDelay(long long base_ms, long long n);
// A duration as the log prints it: 500ms, 2s, 1.5s, 1m0s.
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace tn::relay
