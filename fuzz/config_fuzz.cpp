// The configuration decoder laid over the defaults: any document either fits
// or is refused, and a configuration written out reads back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/value/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  value::Value doc;
  if (!value::Parse(text, &doc)) return 0;
  config::Config cfg = config::Default("/r/profiles/p/credentials.json");
  if (!config::Overlay(doc, &cfg)) return 0;
  std::string written = value::Write(config::ToRecord(cfg));
  value::Value back_doc;
  if (!value::Parse(written, &back_doc)) std::abort();
  config::Config back = config::Default("/r/profiles/p/credentials.json");
  if (!config::Overlay(back_doc, &back)) std::abort();
  if (value::Write(config::ToRecord(back)) != written) std::abort();
  return 0;
}
