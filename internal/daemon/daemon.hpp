#pragma once

// The profile's daemon as commands see it: running it in this process,
// starting it detached, stopping it, and the checks run before a start.

#include <chrono>
#include <string>
#include <vector>

#include "internal/clictx/clictx.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/http.hpp"
#include "internal/daemon/logger.hpp"
#include "internal/daemon/lock.hpp"
#include "internal/errs/errs.hpp"
#include "internal/paths/paths.hpp"
#include "internal/value/value.hpp"

namespace tn::daemon {

// What the lifecycle commands read from their flags; an empty text or a port
// of 0 means the configuration's value.
struct StartOptions {
  std::string Bind;
  long long Port = 0;
  std::string LogLevel;
  std::string Owner;
  std::string Generation;
  std::string Ingress;
  std::string EgressCallbackURL;
  std::string EgressCallbackToken;
};

struct StopOptions {
  std::string Owner;       // empty: any
  std::string Generation;  // empty: any
  bool Wait = true;        // wait until gone, forcing it after 10 s
};

// Turns this process into the profile's daemon. Returns only with an error (a
// refusal at start-up or a failure while serving); once a shutdown has begun
// the process ends inside it with exit code 0.
errs::Result<void> RunForeground(const clictx::Context& ctx, const StartOptions& opts);

// The checks a command runs before it launches a daemon; nothing is started.
errs::Result<void> PrecheckStartFor(const paths::Paths& p, const StartOptions& opts);
errs::Result<void> PrecheckStart(const clictx::Context& ctx, const StartOptions& opts);

// "standalone", "proxied" or "direct": the option, else TANDREL_INGRESS, else
// ingress.mode.
std::string resolveIngressMode(const StartOptions& opts, const config::Config& cfg);
bool needsRelayConsumerLock(const std::string& mode, const config::Config& cfg);

// Listens on port or, while it is taken, on the next ones: 64 ports in all.
struct Listening {
  http::Listener listener;
  int port = 0;
};
errs::Result<Listening> listenWithFallback(const std::string& bind, long long port, Logger& logger);

// Starts the profile's daemon as a detached child and returns its record once
// it answers its health probe.
errs::Result<Lock> Spawn(const clictx::Context& ctx, const StartOptions& opts);
errs::Result<value::Value> StopWithOptions(const StopOptions& opts, const paths::Paths& p);
errs::Result<value::Value> Stop(const paths::Paths& p);

// Steps of the detached start, exposed for tests.
std::vector<std::string> daemonArgs(const std::string& profile, const StartOptions& opts);
std::vector<std::string> childEnv(const std::vector<std::string>& parent,
                                  const StartOptions& opts);
errs::Result<Lock> spawn(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const paths::Paths& p,
                         std::chrono::milliseconds limit = std::chrono::seconds(15));
errs::Result<void> probeDaemonHealth(const Lock& l, std::chrono::milliseconds limit);
errs::Result<void> checkLifecycleTarget(const Lock& l, const std::string& owner,
                                        const std::string& generation);

// How long a stop waits; tests shorten it.
struct StopTiming {
  std::chrono::milliseconds interval{100};
  int termChecks = 100;  // about 10 s after SIGTERM
  int killChecks = 20;   // about 2 s after SIGKILL
};
errs::Result<value::Value> stopWithTiming(const StopOptions& opts, const paths::Paths& p,
                                          const StopTiming& timing);

}  // namespace tn::daemon
