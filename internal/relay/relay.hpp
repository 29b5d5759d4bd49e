#pragma once

// The relay tunnels as the daemon reaches them: the supervisor's operations
// and the types they trade in. The daemon holds at most one supervisor and
// calls nothing else of the relay.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/creds/creds.hpp"
#include "internal/value/value.hpp"

namespace tn::relay {

// Where the relay reports; the daemon's logger serves it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const std::string& line) = 0;
  virtual void Error(const std::string& line) = 0;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
};

struct SupervisorOptions {
  std::string TunnelURL;    // the relay WebSocket URL
  std::string HTTPBaseURL;  // the daemon's own base URL for relayed calls
  std::string HTTPToken;    // bearer of relayed calls; empty when none
  long long HeartbeatSec = 0;        // below 1: 10 s
  long long ReconnectBackoffMs = 0;  // below 1: 2000 ms
  std::string StateDir;              // the profile directory
  std::shared_ptr<Logger> Log;
};

struct ApplyResult {
  std::vector<std::string> Started;
  std::vector<std::string> Stopped;
  std::vector<std::string> Restarted;
  std::vector<std::string> Unchanged;
};

struct TunnelStatus {
  std::string Label;
  bool Default = false;
  bool Connected = false;
  std::string URL;  // without the API key
  long long ReconnectAttempt = 0;
  std::string LastDisconnectReason;

  // label, default, connected, url, reconnectAttempt and, when set,
  // lastDisconnectReason.
  value::Value ToValue() const;
};

struct SupervisorStatus {
  std::string Mode;
  std::string DefaultLabel;
  std::vector<TunnelStatus> Tunnels;
};

struct ReconnectResult {
  std::vector<std::string> Restarted;
  std::string Missing;  // the first label without a tunnel; empty when all were found
};

struct RetargetResult {
  bool Acted = false;
  std::vector<std::string> Restarted;
};

// One tunnel per API-key label, under the supervisor's own lock.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  virtual ApplyResult Apply(const creds::CredentialSet& set) = 0;
  virtual void StopAll(const std::string& reason) = 0;
  // An empty label means every tunnel.
  virtual ReconnectResult Reconnect(const std::string& label) = 0;
  virtual RetargetResult Retarget(const std::string& relay_url) = 0;
  virtual void PushEvent(const std::string& event, const value::Value& payload) = 0;
  virtual SupervisorStatus Status() = 0;
};

// Builds a supervisor that holds the options and starts nothing.
using SupervisorFactory = std::function<std::shared_ptr<Supervisor>(const SupervisorOptions&)>;

// The daemon's own HTTP client for relayed calls to its loopback address;
// it never goes through a proxy.
struct LoopbackRequest {
  std::string host;
  int port = 0;
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  // none: no body
  std::chrono::milliseconds timeout{0};        // the whole exchange; 0: none
  std::chrono::milliseconds headerTimeout{0};  // until the answer's headers; 0: none
};
struct LoopbackAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};
class Loopback {
 public:
  virtual ~Loopback() = default;
  // Sends the request. False with *error when no answer headers came. Else
  // onHeaders sees the answer, onBody every piece of the body as it is read
  // (at most 32768 bytes each), and *bodyError is set when reading the body
  // failed part-way.
  virtual bool Exchange(const LoopbackRequest& req,
                        const std::function<void(const LoopbackAnswer&)>& onHeaders,
                        const std::function<void(std::string_view)>& onBody, std::string* error,
                        std::string* bodyError) = 0;
};

// The real supervisor: one tunnel client and dispatcher per label, relayed
// calls through the given loopback client.
std::shared_ptr<Supervisor> NewSupervisor(const SupervisorOptions& opts,
                                          std::shared_ptr<Loopback> loopback);

// A label list as JSON: null when empty.
value::Value LabelList(const std::vector<std::string>& labels);
// A label list as log lines print it: [default work].
std::string LabelsText(const std::vector<std::string>& labels);

}  // namespace tn::relay
