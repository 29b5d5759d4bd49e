/*
 * Converts relay status types into JSON values for the daemon, and label lists into JSON or a
 * bracketed log string.
 */
#include "internal/relay/relay.hpp"

namespace tn::relay {

value::Value TunnelStatus::ToValue() const {
  value::Value v = value::Value::Record();
  v.Set("label", Label);
  v.Set("default", Default);
  v.Set("connected", Connected);
  v.Set("url", URL);
  v.Set("reconnectAttempt", ReconnectAttempt);
  // An empty reason is left out rather than written as an empty string.
  if (!LastDisconnectReason.empty()) v.Set("lastDisconnectReason", LastDisconnectReason);
  return v;
}

value::Value LabelList(const std::vector<std::string>& labels) {
  // An empty list becomes JSON null, not an empty array.
  if (labels.empty()) return value::Value();
  return value::Value::StringList(labels);
}

std::string LabelsText(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ' ';
    out += labels[i];
  }
  return out + "]";
}

}  // namespace tn::relay
