/*
 * Parses and checks date and timestamp text, converts between civil dates and day counts, and maps
 * Unix seconds to local calendar fields. ParseTime reads a date, a time and a required zone
 * marker, and converts them to Unix seconds using daysFromCivil. The local helpers use localtime_r
 * and mktime, so they follow the process's TZ setting. LocalCalendar::Of caches one UTC offset for
 * each 900-second quarter, uses plain arithmetic while that offset holds, and calls localtime_r
 * for quarters where it does not.
 */
#include "internal/notif/timeparse.hpp"

#include <time.h>

#include <cstdio>

namespace tn::notif {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads n ASCII digits at s[*i].
bool digits(std::string_view s, size_t* i, size_t n, int* out) {
  // Reads exactly n digits; on failure the position and out are left unchanged.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must already be within 1 to 12, because it indexes the table directly.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && isLeap(y)) return 29;
  return kDays[m - 1];
}

// YYYY-MM-DD at the start of s, checked against the calendar.
bool readDate(std::string_view s, size_t* i, int* y, int* m, int* d) {
  if (!digits(s, i, 4, y)) return false;
  if (*i >= s.size() || s[*i] != '-') return false;
  ++*i;
  if (!digits(s, i, 2, m) || *m < 1 || *m > 12) return false;
  if (*i >= s.size() || s[*i] != '-') return false;
  ++*i;
  // The day is checked against its month, so February 30 fails and February 29 passes only in leap
  // years.
  if (!digits(s, i, 2, d) || *d < 1 || static_cast<unsigned>(*d) > daysInMonth(*y, *m))
    return false;
  return true;
}

bool tmOf(int64_t unix_sec, struct tm* out) {
  time_t t = static_cast<time_t>(unix_sec);
  return localtime_r(&t, out) != nullptr;
}

}  // namespace

// Returns days since 1970-01-01. Shifting January and February into the previous year puts any
// leap day at the end of the counted year. Worked example for 1970-01-01: y becomes 1969, era 4,
// yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverts daysFromCivil: z = 0 gives 1970, month 1, day 1. The floor division of era also keeps
// days before 1970 correct.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

std::string formatDate(int64_t y, unsigned m, unsigned d) {
  char buf[32];
  // The year is padded to at least four digits, and the month and day to two.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

bool ParseTime(std::string_view s, Instant* out) {
  size_t i = 0;
  int y = 0, mo = 0, d = 0;
  if (!readDate(s, &i, &y, &mo, &d)) return false;
  if (i >= s.size() || s[i] != 'T') return false;
  ++i;
  // Hours take one or two digits.
  if (i >= s.size() || !isDigit(s[i])) return false;
  int hh = s[i++] - '0';
  if (i < s.size() && isDigit(s[i])) hh = hh * 10 + (s[i++] - '0');
  if (hh > 23) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  int mi = 0;
  if (!digits(s, &i, 2, &mi) || mi > 59) return false;
  int ss = 0;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, &i, 2, &ss) || ss > 59) return false;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      size_t start = i;
      // Fraction digits fill nanoseconds from the tenths place; after nine digits the scale
      // reaches 0 and further digits are skipped. For example ".5" gives 500000000.
      int32_t scale = 100000000;
      while (i < s.size() && isDigit(s[i])) {
        if (scale > 0) {
          nsec += (s[i] - '0') * scale;
          scale /= 10;
        }
        ++i;
      }
      if (i == start) return false;
    }
  }
  // A zone marker is required, so text with no Z and no offset is rejected.
  if (i >= s.size()) return false;
  int32_t offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    bool neg = s[i] == '-';
    ++i;
    int oh = 0, om = 0;
    // Offset hours may reach 24 and minutes 60.
    if (!digits(s, &i, 2, &oh) || oh > 24) return false;
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    if (!digits(s, &i, 2, &om) || om > 60) return false;
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return false;
  }
  if (i != s.size()) return false;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted from the wall time, so 09:00 at +08:00 becomes 01:00 UTC.
  out->sec = days * 86400 + hh * 3600 + mi * 60 + ss - offset;
  out->nsec = nsec;
  out->offset = offset;
  return true;
}

// Checks only the shape NNNN-NN-NN, so impossible dates such as month 13 still match.
bool matchesDateKeyPattern(std::string_view s) {
  if (s.size() != 10) return false;
  for (size_t k = 0; k < 10; ++k) {
    if (k == 4 || k == 7) {
      if (s[k] != '-') return false;
    } else if (!isDigit(s[k])) {
      return false;
    }
  }
  return true;
}

bool isCalendarDate(std::string_view s) {
  if (!matchesDateKeyPattern(s)) return false;
  size_t i = 0;
  int y = 0, m = 0, d = 0;
  return readDate(s, &i, &y, &m, &d);
}

// Stricter in shape than ParseTime, but it checks no value ranges. The hour must have two digits,
// a fraction uses only '.' and has 1 to 3 digits, and an offset must be exactly ±HH:MM.
bool matchesInstantPattern(std::string_view s) {
  auto digitsAt = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t k = 0; k < n; ++k)
      if (!isDigit(s[at + k])) return false;
    return true;
  };
  if (s.size() < 16 || !matchesDateKeyPattern(s.substr(0, 10))) return false;
  if (s[10] != 'T' || !digitsAt(11, 2) || s[13] != ':' || !digitsAt(14, 2)) return false;
  size_t i = 16;
  if (i < s.size() && s[i] == ':') {
    if (!digitsAt(i + 1, 2)) return false;
    i += 3;
    if (i < s.size() && s[i] == '.') {
      size_t n = 0;
      while (i + 1 + n < s.size() && isDigit(s[i + 1 + n])) ++n;
      if (n < 1 || n > 3) return false;
      i += 1 + n;
    }
  }
  if (i >= s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  return i + 6 == s.size() && digitsAt(i + 1, 2) && s[i + 3] == ':' && digitsAt(i + 4, 2);
}

std::string localDateOf(int64_t unix_sec) {
  struct tm tm {};
  // An empty string means localtime_r failed.
  if (!tmOf(unix_sec, &tm)) return "";
  return formatDate(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                    static_cast<unsigned>(tm.tm_mday));
}

int localHourOf(int64_t unix_sec) {
  struct tm tm {};
  if (!tmOf(unix_sec, &tm)) return 0;
  return tm.tm_hour;
}

namespace {

// Rounds toward negative infinity: floorDiv(-1, 900) is -1, whereas C++ division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Wall-clock seconds of a broken-down time, counted like Unix seconds.
int64_t wallSeconds(const struct tm& tm) {
  return daysFromCivil(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                       static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

LocalCalendar::Local LocalCalendar::Of(int64_t unix_sec) {
  constexpr int64_t kQuarter = 900;
  // For example unix_sec 1000 falls in quarter 1, which spans 900 to 1799, and the cache is
  // refreshed only when the quarter changes.
  int64_t quarter = floorDiv(unix_sec, kQuarter);
  if (quarter != quarter_) {
    quarter_ = quarter;
    struct tm first {}, last {};
    int64_t start = quarter * kQuarter, end = start + kQuarter - 1;
    // A leap second shows as :60 and breaks the equality, which is what we want.
    steady_ = tmOf(start, &first) && tmOf(end, &last) &&
              wallSeconds(first) - start == wallSeconds(last) - end && first.tm_sec != 60 &&
              last.tm_sec != 60;
    // A steady quarter has the same offset at its first and last second and no leap second, so
    // every second in it can use one offset.
    offset_ = steady_ ? wallSeconds(first) - start : 0;
  }
  Local l;
  if (steady_) {
    int64_t wall = unix_sec + offset_;
    int64_t days = floorDiv(wall, 86400);
    civilFromDays(days, &l.year, &l.month, &l.day);
    // The hour comes from the seconds into the local day, counted with floor division so times
    // before 1970 stay correct.
    l.hour = static_cast<int>((wall - days * 86400) / 3600);
    return l;
  }
  struct tm tm {};
  // On a failed conversion, the fields keep whatever defaults Local gives them.
  if (tmOf(unix_sec, &tm)) {
    l.year = int64_t{tm.tm_year} + 1900;
    l.month = static_cast<unsigned>(tm.tm_mon + 1);
    l.day = static_cast<unsigned>(tm.tm_mday);
    l.hour = tm.tm_hour;
  }
  return l;
}

int64_t localOffsetAt(int64_t unix_sec) {
  struct tm tm {};
  if (!tmOf(unix_sec, &tm)) return 0;
  // Seconds east of UTC, or 0 if the conversion fails.
  return tm.tm_gmtoff;
}

int64_t localToUnix(int64_t y, unsigned m, unsigned d, int hh, int mm, int ss) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // A tm_isdst of -1 lets mktime decide from the zone rules whether daylight time applies.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

int64_t nowUnix() { return static_cast<int64_t>(time(nullptr)); }

std::string localToday() { return localDateOf(nowUnix()); }

}  // namespace tn::notif
