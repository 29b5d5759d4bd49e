// Whatever the relay sends, reading a frame's members never fails, and every
// answer built from it is one JSON object that reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/relay/frame.hpp"
#include "internal/relay/url.hpp"

namespace {

void mustBeObject(const tn::value::Value& frame) {
  tn::value::Value back;
  if (!tn::value::Parse(tn::relay::EncodeFrame(frame), &back) || !back.IsObject()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tn::relay;
  std::string payload(reinterpret_cast<const char*>(data), size);
  auto f = DecodeFrame(payload);
  if (f) {
    std::string id = stringField(*f, "id");
    (void)intField(*f, "code", 1000);
    (void)headersFromFrame(*f);
    std::string path = mapPath(stringField(*f, "path"));
    if (path.empty() || path[0] != '/') std::abort();
    (void)firstNonEmpty({stringField(*f, "method"), "GET"});
    mustBeObject(wsCloseFrame(id, intField(*f, "code", 1000), stringField(*f, "reason")));
    mustBeObject(streamFrame(id, false, payload));
  }
  // The same bytes as a gateway answer of every kind of status.
  for (int status : {0, 200, 500}) {
    GatewayOutcome o;
    o.status = status;
    o.body = payload;
    if (status == 0) o.transportError = payload.empty() ? "x" : payload;
    mustBeObject(resFrame(payload, o));
  }
  // And as a relay URL.
  (void)redactURL(payload);
  (void)ParseQuery(payload);
  return 0;
}
