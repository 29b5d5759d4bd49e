// What the JSON writer writes reads back to the same value, in every form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/value/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tn::value::Value;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Value v;
  if (!tn::value::Parse(text, &v)) return 0;
  for (int form = 0; form < 4; ++form) {
    tn::value::WriteOptions o;
    o.indent = form & 1;
    o.escape_html = form & 2;
    std::string out = tn::value::Write(v, o);
    Value back;
    if (!tn::value::Parse(out, &back) || !(back == v)) std::abort();
    // A second write of the read-back value is byte for byte the same.
    if (tn::value::Write(back, o) != out) std::abort();
  }
  return 0;
}
