// Credential references: parsing and resolving never crash, and a resolved
// reference names its scheme as the source. The keychain is a stand-in, and
// file references are only parsed (resolving one reads the file it names).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/creds/creds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tn::creds;
  static bool init = [] {
    auto& kc = Keychain();
    kc.Available = [] { return true; };
    kc.Get = [](const std::string& s, const std::string& a) {
      return tn::keychain::Item{true, s + "/" + a};
    };
    kc.Set = [](const std::string&, const std::string&, const std::string&) { return true; };
    return true;
  }();
  (void)init;
  std::string_view ref(reinterpret_cast<const char*>(data), size);
  if (ref.substr(0, 5) == "file:") {
    (void)parseFileRef(ref.substr(5));
    return 0;
  }
  if (ref.substr(0, 9) == "keychain:") (void)parseKeychainRef(ref.substr(9));
  auto r = ResolveRef(ref);
  if (r.ok()) {
    const std::string& src = r->Source;
    if (ref.substr(0, src.size() + 1) != src + ":") std::abort();
  }
  (void)MaskSecret(ref);
  return 0;
}
