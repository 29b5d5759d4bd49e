// The day-file reader never fails on hostile bytes, and what the writer
// writes reads back to the same records with no bad line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/notif/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tn::notif;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  DecodedLines d = decodeJSONLines(bytes);
  if (d.bad < 0) std::abort();
  std::string again = encodeJSONLines(d.records);
  DecodedLines back = decodeJSONLines(again);
  if (back.bad != 0 || back.records.size() != d.records.size()) std::abort();
  for (size_t i = 0; i < d.records.size(); ++i)
    if (!(back.records[i] == d.records[i])) std::abort();
  std::vector<StoredNotification> legacy;
  std::string err;
  (void)decodeLegacyArray(bytes, &legacy, &err);
  return 0;
}
