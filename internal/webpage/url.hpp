#pragma once

// The canonical form of a captured page's address, its hash, and the readable
// part of the page's file names. Pure computation: no state, no files.

#include <string>
#include <string_view>

#include "internal/errs/errs.hpp"

namespace tn::webpage {

// scheme "://" [userinfo "@"] host [":" port] path ["?" query], lower-case
// scheme and host, no default port, no trailing slashes, no fragment, no
// tracking parameters, query parameters sorted by name. Failures are plain
// errors whose text the store quotes.
errs::Result<std::string> NormalizeURL(std::string_view raw);

// SHA-256 of the canonical URL, 64 lowercase hexadecimal digits.
std::string URLHash(std::string_view canonical);

// A non-empty file-name part of at most 60 characters: letters and digits,
// runs of anything else as one "-".
std::string Slug(std::string_view title);

// The steps of NormalizeURL.
std::string normalizePath(std::string_view path);
std::string normalizeQuery(std::string_view raw_query);
bool isTrackingParam(std::string_view decoded_name);
std::string decodeQueryComponent(std::string_view s);
std::string encodeQueryComponent(std::string_view s);
bool isDefaultPort(std::string_view scheme, std::string_view port);

}  // namespace tn::webpage
