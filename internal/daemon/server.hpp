#pragma once

// The daemon's HTTP handler and shared state. Every route is a method of the
// server record and reads its members.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
#include "internal/daemon/egress.hpp"
#include "internal/daemon/logger.hpp"
#include "internal/image/store.hpp"
#include "internal/notif/storage.hpp"
#include "internal/recording/asrconfig.hpp"
#include "internal/recording/events.hpp"
#include "internal/recording/storage.hpp"
#include "internal/relay/relay.hpp"
#include "internal/value/value.hpp"

namespace tn::daemon {

// Start time and ingest counters, shared by the routes.
struct runtimeState {
  std::string startedAt;  // UTC to the second, set once at start
  mutable std::mutex mu;  // guards the two below
  std::string lastIngest;
  long long ingestCount = 0;
};

struct server {
  clictx::Context ctx;
  config::Config cfg;
  std::shared_ptr<Logger> logger;
  runtimeState st;
  std::unique_ptr<notif::Storage> storage;
  // The recordings store (opened at start, never closed) and its event log.
  std::shared_ptr<recording::Storage> recordingStorage;
  std::shared_ptr<recording::EventLog> recordingEventLog;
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
  // Guards credentialSet, tunnelSupervisor and egress after serving has
  // begun. A published set is never changed, so readers share it.
  mutable std::shared_mutex shareMu;
  std::shared_ptr<const creds::CredentialSet> credentialSet;
  std::shared_ptr<relay::Supervisor> tunnelSupervisor;
  std::shared_ptr<Egress> egress = std::make_shared<NoopEgress>();
  // Builds the tunnel supervisor; without one the daemon serves direct HTTP
  // only, whatever the relay settings say.
  relay::SupervisorFactory newSupervisor;
  // Monitor changes read and rewrite the whole file: one at a time.
  std::mutex monitorMu;
  // Runs image downloads; empty gives each a thread of its own.
  image::TaskRunner imageTasks;
  // Refused cross-site requests are logged a few a second at most.
  LineBudget crossSiteWarnings{5};

  std::shared_ptr<const creds::CredentialSet> snapshotCreds() const;
  std::shared_ptr<relay::Supervisor> supervisor() const;
  std::shared_ptr<Egress> currentEgress() const;

  // The supervisor's settings for this daemon's bind, port and token.
  relay::SupervisorOptions supervisorOptions() const;
  // With the relay in use (standalone mode, relay enabled) and keys present,
  // builds the supervisor, applies the set and makes the relay the egress.
  // Called at start and by a reload, under the write side of shareMu once
  // serving has begun. Gives the Apply result when a supervisor acted.
  std::optional<relay::ApplyResult> applyCredentials(
      std::shared_ptr<const creds::CredentialSet> set);

  // Routes.
  void handleIngest(const http::Request& r, http::Response& w, const std::string& label,
                    const char* primary);
  void recordIngest(const notif::IngestResult& result);
  void handleStatus(http::Response& w);
  void handleStop(http::Response& w);
  void handleReload(http::Response& w);
  void handleGatewayCompat(const http::Request& r, http::Response& w, const std::string& path);
  void handleTunnel(const http::Request& r, http::Response& w, const std::string& path);
  void handleMonitors(const http::Request& r, http::Response& w, const std::string& path);
  void handleLightSend(const http::Request& r, http::Response& w);
  void handleLightrules(const http::Request& r, http::Response& w, const std::string& path);
  void handleImageHTTP(const http::Request& r, http::Response& w, const std::string& label);
  void handleImageGateway(const http::Request& r, http::Response& w, const std::string& label);
  void handleWebPageIngest(const http::Request& r, http::Response& w, const std::string& label);
  void handleWebPageStatus(const http::Request& r, http::Response& w);
  void handleWebPageIndex(const http::Request& r, http::Response& w);

  void handleRecordingGateway(const http::Request& r, http::Response& w, const std::string& path);
  // Logs the event, appends it to the event log and pushes recording.status
  // through the current egress.
  void notifyRecordingStatus(const recording::StatusEvent& event);
  // What background recording work gets: the bound notifier, default downloads.
  recording::SyncOptions recordingSyncOptions();
  std::optional<recording::AsrConfig> resolveConfiguredASR(
      const std::optional<recording::AsrConfig>& asr) const;
  value::Value cloudStatusPayload() const;
  value::Value relayStatusPayload() const;
  value::Value gatewayHealthPayload(const value::Value* echo) const;
  value::Value gatewayChannelsPayload() const;
  bool retargetRelayIfStale();
  struct Reloaded {
    std::shared_ptr<const creds::CredentialSet> set;
    std::optional<relay::ApplyResult> applied;
  };
  Reloaded reloadCredentials();

  void ServeHTTP(const http::Request& r, http::Response& w);
  // The client label and whether the caller is let in.
  std::pair<std::string, bool> authContext(const http::Request& r, const std::string& path) const;
  struct Admission {
    std::string label;
    bool accepted = false;
    bool open = false;  // let in only because the daemon has no gateway token
  };
  Admission admit(const http::Request& r, const std::string& path) const;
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
// http://127.0.0.1, http://localhost or http://[::1], with or without a port.
bool isLoopbackOrigin(std::string_view origin);
// A browser's request made on behalf of another site: a foreign Origin, or a
// Sec-Fetch-Site other than same-origin or none.
bool crossSiteRequest(const http::Request& r);
value::Value daemonCapabilities();
value::Value recordingListItem(const recording::Entry& e);
value::Value recordingDetail(const recording::Entry& e);
value::Value healthAnswer();

}  // namespace tn::daemon
