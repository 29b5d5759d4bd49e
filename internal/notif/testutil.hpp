#pragma once

// Helpers shared by the tests of this package.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace tn::notif::testutil {

// Sets the process's time zone for the life of the object. POSIX zone texts
// ("XST-8" is eight hours east) need no zone database.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tn::notif::testutil
