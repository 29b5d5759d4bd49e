#pragma once

// The time stamps the program writes, one form per store, all RFC 3339.

#include <ctime>
#include <string>

namespace tn::stamp {

// UTC to the second: 2026-03-01T08:30:15Z.
std::string UTCSeconds(std::time_t t);
std::string NowUTCSeconds();

// UTC with exactly three fractional digits: 2026-03-01T08:30:15.042Z.
std::string UTCMillis(const std::timespec& t);
std::string NowUTCMillis();

// Local time to the second with the zone's offset, "Z" where it is zero:
// 2026-03-01T16:30:15+08:00.
std::string LocalSeconds(std::time_t t);

}  // namespace tn::stamp
