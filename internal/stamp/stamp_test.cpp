/*
 * Pins each stamp form to one fixed instant under chosen time zones. The two Now forms are checked
 * only by shape, since their value changes.
 */
#include "internal/stamp/stamp.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test/support/testsupport.hpp"

namespace tn::stamp {
namespace {

using testing::ScopedTZ;

constexpr std::time_t kT = 1772353815;  // 2026-03-01T08:30:15Z

TEST(Stamp, EveryForm) {
  // POSIX TZ offsets count west as positive, so XST-8 is eight hours east of UTC and local time
  // reads 16:30.
  ScopedTZ tz("XST-8");
  EXPECT_EQ(UTCSeconds(kT), "2026-03-01T08:30:15Z");
  EXPECT_EQ(UTCMillis({kT, 42000000}), "2026-03-01T08:30:15.042Z");
  EXPECT_EQ(UTCMillis({kT, 999999999}), "2026-03-01T08:30:15.999Z");
  EXPECT_EQ(LocalSeconds(kT), "2026-03-01T16:30:15+08:00");
  EXPECT_TRUE(std::regex_match(NowUTCSeconds(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(
      std::regex_match(NowUTCMillis(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(Stamp, LocalOffsets) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-03-01T08:30:15Z"},
      {"YST+9:30", "2026-02-28T23:00:15-09:30"},
      {"NPT-5:45", "2026-03-01T14:15:15+05:45"},
  };
  // YST+9:30 is nine and a half hours west, which moves 08:30:15 back to 23:00:15 of the previous
  // day.
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(LocalSeconds(kT), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace tn::stamp
