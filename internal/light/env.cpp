/*
 * Builds the light-effect send URL from the normalized host, or the environment's host when that
 * is empty.
 */
#include "internal/envhost/envhost.hpp"
#include "internal/light/light.hpp"

namespace tn::light {

std::string LightAPIURL(const std::string& host) {
  std::string h = envhost::Normalize(host);
  if (h.empty()) h = envhost::Host();
  return "https://" + h + "/api/plugin/notification-intelligence/light-effects/send";
}

}  // namespace tn::light
