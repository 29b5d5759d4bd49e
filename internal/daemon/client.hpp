#pragma once

// The command side's client of the profile's running daemon: one request per
// call over loopback, the gateway token as bearer, a 10 s deadline, and every
// way a call can fail mapped to one structured error.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/paths/paths.hpp"
#include "internal/value/value.hpp"

namespace tn::daemon {

// "http://" and host:port; an empty bind, "0.0.0.0" and "::" mean 127.0.0.1,
// and a host with a colon is put in brackets.
std::string daemonBaseURL(const std::string& bind, long long port);

struct ClientResult {
  int status = 0;                     // 0 when no answer arrived
  std::optional<value::Value> value;  // absent for an empty body
  std::optional<errs::Error> err;
};

class Client {
 public:
  Client(std::string base_url, std::string token,
         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string BaseURL;

  // method is used unchanged; path is appended to BaseURL and must begin with
  // "/" (it may carry a query); body is sent as compact JSON when given.
  // Extra headers follow the client's own; one named like Content-Type
  // replaces it.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  ClientResult Request(const std::string& method, const std::string& path,
                       const value::Value* body = nullptr, const Headers* extra = nullptr) const;

  const std::string& token() const { return token_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string token_;
  std::chrono::milliseconds timeout_;
};

// The client of the profile's daemon: the address from daemon.lock (live or
// stale) or the configuration, the gateway token of auth.tokenRef (none when
// it cannot be resolved). Never fails.
Client NewClient(const paths::Paths& p);
Client newClient(const std::string& token, const paths::Paths& p);

// None when the profile's daemon runs, else TANDREL_DAEMON_NOT_RUNNING with
// "stale" telling whether daemon.lock names a process that is gone.
errs::Result<void> AssertRunning(const paths::Paths& p);

}  // namespace tn::daemon
