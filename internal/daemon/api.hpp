#pragma once

// Answer helpers shared by every route of the loopback API.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/http.hpp"
#include "internal/value/value.hpp"

namespace tn::daemon {

// Content-Type application/json, the status, compact JSON and one line feed;
// "<", ">" and "&" are written as they are.
void writeJSON(http::Response& w, int status, const value::Value& v);

// {ok: false, error: {code, message}}.
value::Value errBody(std::string_view code, std::string_view message);
// {ok: true, data} and {ok: false, error: {code, message}}, written with 200.
value::Value gatewayOK(value::Value data);
value::Value gatewayErr(std::string_view code, std::string_view message);

// Reads the body into a route's target. fill receives the decoded value and
// returns false when it does not fit the target (a wrong JSON type); an empty
// body leaves the target untouched. On failure the 400 answer is written and
// false returned.
bool decodeBody(http::Response& w, const http::Request& r,
                const std::function<bool(const value::Value&)>& fill);
// The common target: an object (null leaves *target untouched).
bool decodeBody(http::Response& w, const http::Request& r, value::Value* target);

// Every value of a query parameter, in order, and the first one ("" when
// absent); pairs with a malformed escape are skipped, "+" is a blank.
std::vector<std::string> queryValues(std::string_view query, std::string_view key);
std::string queryValue(std::string_view query, std::string_view key);

// Percent-decodes one path segment; a malformed escape gives it unchanged.
std::string decodePathSeg(std::string_view segment);

}  // namespace tn::daemon
