// Timestamp reading never crashes and gives a normalised instant.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/notif/timeparse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tn::notif::Instant t;
  if (tn::notif::ParseTime(text, &t)) {
    if (t.nsec < 0 || t.nsec > 999999999) std::abort();
    // Offsets of 24 hours or 60 minutes are written by some clients and accepted.
    if (t.offset < -(24 * 3600 + 3600) || t.offset > 24 * 3600 + 3600) std::abort();
  }
  (void)tn::notif::matchesInstantPattern(text);
  (void)tn::notif::matchesDateKeyPattern(text);
  return 0;
}
