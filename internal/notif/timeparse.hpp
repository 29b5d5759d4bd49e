#pragma once

// Notification timestamps: the one reader of the texts clients send, and the
// local calendar helpers every reader of the day files uses.

#include <cstdint>
#include <string>
#include <string_view>

namespace tn::notif {

// A point in time with the offset it was written at. Instants compare as points
// in time; the offset plays no part.
struct Instant {
  int64_t sec = 0;     // Unix seconds
  int32_t nsec = 0;    // 0..999999999
  int32_t offset = 0;  // seconds east of UTC, as written

  friend bool operator==(const Instant& a, const Instant& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
  friend bool operator<(const Instant& a, const Instant& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
  }
  friend bool operator>(const Instant& a, const Instant& b) { return b < a; }
  friend bool operator<=(const Instant& a, const Instant& b) { return !(b < a); }
  friend bool operator>=(const Instant& a, const Instant& b) { return !(a < b); }
};

// Reads date "T" time with a zone: seconds with an optional fraction, or hours
// and minutes only. True when one of the accepted forms reads the whole text.
bool ParseTime(std::string_view text, Instant* out);

// Matches YYYY-MM-DDTHH:MM[:SS[.fff]](Z|+HH:MM), ASCII digits, whole text.
bool matchesInstantPattern(std::string_view s);
// Matches YYYY-MM-DD, ASCII digits, whole text.
bool matchesDateKeyPattern(std::string_view s);
// A YYYY-MM-DD text that names a real calendar day.
bool isCalendarDate(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);
std::string formatDate(int64_t y, unsigned m, unsigned d);

// Local calendar date (YYYY-MM-DD) and hour of an instant in the process's zone.
std::string localDateOf(int64_t unix_sec);
int localHourOf(int64_t unix_sec);
// Seconds east of UTC of the local zone at that moment.
int64_t localOffsetAt(int64_t unix_sec);
// The instant of a local wall time (normalised the way mktime does).
int64_t localToUnix(int64_t y, unsigned m, unsigned d, int hh, int mm, int ss);

// The local calendar date and hour of many instants, as localtime_r gives
// them but cheaper: the zone is asked once per quarter hour, and its answer is
// reused inside that quarter when the effective offset is the same at both of
// its ends (zone changes lie months apart, so none can hide in between).
class LocalCalendar {
 public:
  struct Local {
    int64_t year = 1900;  // as localtime_r's tm, also when it fails
    unsigned month = 1;
    unsigned day = 0;
    int hour = 0;
  };
  Local Of(int64_t unix_sec);

 private:
  int64_t quarter_ = INT64_MIN;
  bool steady_ = false;
  int64_t offset_ = 0;  // local wall seconds minus Unix seconds
};

// Today's local date as YYYY-MM-DD.
std::string localToday();
int64_t nowUnix();

}  // namespace tn::notif
