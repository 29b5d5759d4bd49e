#pragma once

// The small part of URL handling the tunnels need: splitting a relay or
// loopback URL, the standard query form (sorted, percent-encoded) and the
// masked form of a URL for the log.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.hpp"

namespace tn::relay {

struct URL {
  std::string scheme;     // lower case
  std::string authority;  // as written: [userinfo@]host[:port]
  std::string host;       // without brackets
  std::string port;       // empty when not given
  std::string path;       // as written
  std::string rawQuery;   // without "?"
  bool forceQuery = false;
  std::string fragment;   // as written, without "#"

  std::string String() const;
  // Path and query as an HTTP request target; "/" for an empty path.
  std::string Target() const;
};

// Splits an absolute URL; the failure names the URL and the fault.
errs::Result<URL> ParseURL(const std::string& raw);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The query's pairs in order; pairs with a malformed escape or a ";" are left out.
QueryPairs ParseQuery(std::string_view raw);
// The first value of a key, and whether the key is there at all.
bool QueryFirst(const QueryPairs& q, std::string_view key, std::string* value);
// Replaces every value of a key by one.
void QuerySet(QueryPairs& q, const std::string& key, const std::string& value);
// Keys sorted (values of one key in their order), each part percent-encoded.
std::string EncodeQuery(const QueryPairs& q);

// Percent-encoding of a query part (blank as "+") and of one path segment
// ("/" escaped).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// The URL with a non-empty apiKey cut to its first 8 characters and "..."
// ("..." alone for a key of 8 or fewer); unchanged when it does not parse.
std::string redactURL(const std::string& raw);

}  // namespace tn::relay
