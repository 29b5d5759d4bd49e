/*
 * Formats times as RFC 3339 strings: UTC to the second or the millisecond, and local time with its
 * zone offset. Every form goes through secondsOf, so the date and time layout agree and only the
 * suffix differs.
 */
#include "internal/stamp/stamp.hpp"

#include <cstdio>

namespace tn::stamp {

namespace {

std::string secondsOf(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::tm utcOf(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string UTCSeconds(std::time_t t) { return secondsOf(utcOf(t)) + "Z"; }

std::string NowUTCSeconds() { return UTCSeconds(std::time(nullptr)); }

std::string UTCMillis(const std::timespec& t) {
  char frac[8];
  // Nanoseconds are cut, not rounded, to milliseconds: 999999999 gives .999, so the second never
  // carries over.
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(t.tv_nsec / 1000000));
  return secondsOf(utcOf(t.tv_sec)) + frac;
}

std::string NowUTCMillis() {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UTCMillis(ts);
}

std::string LocalSeconds(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC. For example, -34200 gives sign '-', 9 hours, and 1800/60 =
  // 30 minutes, so the suffix is -09:30.
  long off = tm.tm_gmtoff;
  if (off == 0) return secondsOf(tm) + "Z";
  char zone[48];
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, off % 3600 / 60);
  return secondsOf(tm) + zone;
}

}  // namespace tn::stamp
