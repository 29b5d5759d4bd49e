#pragma once

// The daemon's HTTP handler and shared state. Every route is a method of the
// server record and reads its members.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/clictx/clictx.hpp"
#include "internal/config/config.hpp"
#include "internal/creds/creds.hpp"
#include "internal/daemon/http.hpp"
#include "internal/daemon/logger.hpp"
#include "internal/value/value.hpp"

namespace tn::daemon {

// Start time and ingest counters, shared by the routes.
struct runtimeState {
  std::string startedAt;  // UTC to the second, set once at start
  std::mutex mu;          // guards the two below
  std::string lastIngest;
  long long ingestCount = 0;
};

struct server {
  clictx::Context ctx;
  config::Config cfg;
  std::shared_ptr<Logger> logger;
  runtimeState st;
  std::unique_ptr<notif::Storage> storage;
  // The recordings store and its event log join the record with their
  // subsystem.
  std::string ingressMode;
  std::string token;
  std::set<std::string> ignored;
  std::string bind;
  int port = 0;
  std::string owner;
  std::string generation;
  std::string executable;
  std::function<void(const std::string&)> shutdown;
  std::once_flag shutdownOnce;
  // Guards credentialSet (and, once they exist, the tunnel supervisor and
  // the egress) after serving has begun. A published set is never changed,
  // so readers share it.
  mutable std::shared_mutex shareMu;
  std::shared_ptr<const creds::CredentialSet> credentialSet;

  std::shared_ptr<const creds::CredentialSet> snapshotCreds() const;

  void ServeHTTP(const http::Request& r, http::Response& w);
  // The client label and whether the caller is let in.
  std::pair<std::string, bool> authContext(const http::Request& r, const std::string& path) const;
  std::string labelForAPIKey(std::string_view bearer) const;
  // On a loopback bind, whether the Host header names this machine.
  bool hostAllowed(const http::Request& r) const;

 private:
  void route(const http::Request& r, http::Response& w, const std::string& label);
};

// Runs a handler; an exception escaping it is logged with the stack and
// answered 500 INTERNAL_ERROR, and the daemon goes on serving.
void serveWithRecovery(Logger* logger, http::Response& w, const std::function<void()>& fn);

std::string bearerValue(const http::Request& r);
bool isIngestPath(std::string_view path);
bool secretEqual(std::string_view a, std::string_view b);
bool isLoopbackHost(std::string_view host);
value::Value daemonCapabilities();
value::Value healthAnswer();

}  // namespace tn::daemon
