// The status answer, the stop request and the credential reload, with the
// cloud and relay blocks that several answers embed.

#include <unistd.h>

#include <thread>

#include "internal/daemon/api.hpp"
#include "internal/daemon/client.hpp"
#include "internal/daemon/server.hpp"
#include "internal/envhost/envhost.hpp"
#include "internal/light/light.hpp"
#include "internal/lightrule/lightrule.hpp"
#include "internal/relay/url.hpp"
#include "internal/version/version.hpp"

namespace tn::daemon {

using value::Value;

namespace {

// An empty string is shown as null.
Value textOrNull(const std::string& s) { return s.empty() ? Value() : Value(s); }

// A missing default entry and a default entry with an empty label both give null.
Value defaultLabelOf(const creds::CredentialSet& set) {
  return set.DefaultEntry ? textOrNull(set.DefaultEntry->Label) : Value();
}

Value warningsOf(const creds::CredentialSet& set) {
  return set.Warnings.empty() ? Value() : Value::StringList(set.Warnings);
}

}  // namespace

// The shared_ptr is copied under a shared lock. The caller keeps the supervisor alive even if a
// reload replaces it in the meantime.
std::shared_ptr<relay::Supervisor> server::supervisor() const {
  std::shared_lock<std::shared_mutex> l(shareMu);
  return tunnelSupervisor;
}

std::shared_ptr<Egress> server::currentEgress() const {
  std::shared_lock<std::shared_mutex> l(shareMu);
  return egress;
}

relay::SupervisorOptions server::supervisorOptions() const {
  relay::SupervisorOptions o;
  o.TunnelURL = config::ResolveRelayURL(cfg);
  o.HTTPBaseURL = daemonBaseURL(bind, port);
  o.HTTPToken = token;
  o.HeartbeatSec = cfg.Relay.HeartbeatSec;
  o.ReconnectBackoffMs = cfg.Relay.ReconnectBackoffMs;
  o.StateDir = ctx.Paths.Dir;
  o.Log = logger;
  return o;
}

// Writes tunnelSupervisor and egress, so the caller must hold shareMu exclusively, as
// reloadCredentials does. Tunnels run only in standalone mode with the relay enabled. The
// supervisor is built at most once, from the first set that has an entry; later sets, even empty
// ones, are applied to it.
std::optional<relay::ApplyResult> server::applyCredentials(
    std::shared_ptr<const creds::CredentialSet> set) {
  if (ingressMode != "standalone" || !cfg.Relay.Enabled) return std::nullopt;
  if (!tunnelSupervisor && !set->Entries.empty() && newSupervisor) {
    tunnelSupervisor = newSupervisor(supervisorOptions());
    // Egress switches to the tunnels only if the factory returned a supervisor.
    if (tunnelSupervisor) egress = NewRelayEgress(tunnelSupervisor);
  }
  if (!tunnelSupervisor) return std::nullopt;
  return tunnelSupervisor->Apply(*set);
}

Value server::cloudStatusPayload() const {
  config::CloudHost host = config::resolveCloudHost(cfg);
  Value v = Value::Map();
  v.Set("env", envhost::Name());
  v.Set("host", host.Host);
  v.Set("source", host.Source);
  v.Set("lightApiUrl", light::LightAPIURL(host.Host));
  v.Set("lightRuleApi", lightrule::APIURL(host.Host));
  return v;
}

Value server::relayStatusPayload() const {
  // A key written into relay.url is dialled as it is but shown masked.
  std::string expected = config::ResolveRelayURL(cfg);
  Value v = Value::Map();
  v.Set("env", envhost::Name());
  v.Set("url", relay::redactURL(expected));
  v.Set("expectedUrl", relay::redactURL(expected));
  v.Set("enabled", cfg.Relay.Enabled);
  auto sup = supervisor();
  if (!sup) {
    std::string note;
    // Ingress mode is checked before the relay flag, so direct mode with the relay enabled still
    // gets the direct note.
    if (ingressMode == "direct") {
      note = "ingress=direct：隧道关闭，仅接受直接 POST";
    } else if (ingressMode == "proxied") {
      note = "ingress=proxied：隧道由宿主代理，daemon 仅收 ingest";
    } else if (cfg.Relay.Enabled) {
      note = "Relay 已启用但当前 CredentialSet 没有可用 api-key";
    } else {
      note = "Relay 未启用，走直连 HTTP";
    }
    v.Set("mode", "standalone-http");
    v.Set("connected", false);
    v.Set("currentUrl", Value());
    v.Set("reconnectAttempt", 0);
    v.Set("note", note);
    v.Set("tunnels", Value::List());
    v.Set("stale", false);
    return v;
  }
  relay::SupervisorStatus st = sup->Status();
  relay::TunnelStatus picked;
  // The tunnel flagged as default is chosen; with no default label the first tunnel is chosen. If
  // none is chosen, picked stays default-constructed: not connected, with an empty URL.
  for (const auto& t : st.Tunnels) {
    if (t.Default || st.DefaultLabel.empty()) {
      picked = t;
      break;
    }
  }
  // With no tunnels reported the member is null. This differs from the empty list in the shape
  // without a supervisor.
  Value tunnels;
  if (!st.Tunnels.empty()) {
    tunnels = Value::List();
    for (const auto& t : st.Tunnels) {
      Value one = t.ToValue();
      one.Set("url", relay::redactURL(t.URL));
      tunnels.Push(std::move(one));
    }
  }
  v.Set("mode", "relay");
  v.Set("connected", picked.Connected);
  v.Set("reconnectAttempt", picked.ReconnectAttempt);
  v.Set("lastDisconnectReason", textOrNull(picked.LastDisconnectReason));
  // Stale means the chosen tunnel dials a URL other than the configured one. The URLs are compared
  // before masking; an empty URL is never stale.
  v.Set("stale", !picked.URL.empty() && picked.URL != expected);
  v.Set("currentUrl", textOrNull(relay::redactURL(picked.URL)));
  v.Set("note", picked.Connected ? Value() : Value("Relay 重连中"));
  v.Set("tunnels", std::move(tunnels));
  return v;
}

// The configured URL is read under the shared lock, and Retarget is called after it is released. A
// log line is written only when the supervisor reports that it re-pointed tunnels.
bool server::retargetRelayIfStale() {
  auto sup = supervisor();
  if (!sup) return false;
  std::string url;
  {
    std::shared_lock<std::shared_mutex> l(shareMu);
    url = config::ResolveRelayURL(cfg);
  }
  relay::RetargetResult r = sup->Retarget(url);
  if (r.Acted)
    logger->Info("health 探针发现 relay 地址过期，已重指并重连隧道：" +
                 relay::LabelsText(r.Restarted));
  return r.Acted;
}

// The ingest time and count are read together under st.mu. The relay block's tunnel list is also
// copied to the top level. credentialMode is "" when there is no credential set.
void server::handleStatus(http::Response& w) {
  std::string last;
  long long count;
  {
    std::lock_guard<std::mutex> l(st.mu);
    last = st.lastIngest;
    count = st.ingestCount;
  }
  auto set = snapshotCreds();
  Value relay_block = relayStatusPayload();
  Value lifecycle = Value::Map();
  lifecycle.Set("owner", textOrNull(owner));
  lifecycle.Set("generation", textOrNull(generation));
  lifecycle.Set("startedAt", st.startedAt);

  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("server", "tandrel");
  v.Set("version", version::kVersion);
  v.Set("pid", static_cast<long long>(getpid()));
  v.Set("executable", textOrNull(executable));
  v.Set("profile", ctx.Profile);
  v.Set("bind", bind);
  v.Set("port", port);
  v.Set("startedAt", st.startedAt);
  v.Set("lifecycle", std::move(lifecycle));
  v.Set("lastIngestAt", textOrNull(last));
  v.Set("ingestCount", count);
  v.Set("ingressMode", ingressMode);
  v.Set("cloud", cloudStatusPayload());
  const Value* tunnels = relay_block.Find("tunnels");
  v.Set("tunnels", tunnels ? *tunnels : Value());
  v.Set("relay", std::move(relay_block));
  v.Set("credentialMode", set ? Value(set->Mode) : Value(""));
  v.Set("defaultLabel", set ? defaultLabelOf(*set) : Value());
  v.Set("credentialWarnings", set ? warningsOf(*set) : Value());
  writeJSON(w, 200, v);
}

// The answer is written before shutdown begins. The handler is copied into a detached thread that
// waits 50 ms so the reply can go out first. An empty handler makes the stop do nothing.
void server::handleStop(http::Response& w) {
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("stopping", true);
  writeJSON(w, 200, v);
  logger->Info("收到 /daemon/stop，准备优雅退出");
  auto stop = shutdown;
  std::thread([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stop) stop("stop-endpoint");
  }).detach();
}

// The keys are read before the lock is taken, so readers are not blocked during the read. The set
// is swapped and applied under the exclusive lock that applyCredentials needs.
server::Reloaded server::reloadCredentials() {
  auto set = std::make_shared<const creds::CredentialSet>(creds::ResolveAPIKeyEntries());
  std::unique_lock<std::shared_mutex> l(shareMu);
  credentialSet = set;
  return {set, applyCredentials(set)};
}

// When nothing was applied, an empty ApplyResult is used, and each label list is written as null.
void server::handleReload(http::Response& w) {
  Reloaded r = reloadCredentials();
  Value v = Value::Map();
  v.Set("ok", true);
  v.Set("running", true);
  v.Set("reloaded", true);
  v.Set("mode", r.set->Mode);
  v.Set("defaultLabel", defaultLabelOf(*r.set));
  v.Set("warnings", warningsOf(*r.set));
  // value_or keeps the answer's shape the same whether or not a supervisor exists.
  relay::ApplyResult a = r.applied.value_or(relay::ApplyResult{});
  v.Set("started", relay::LabelList(a.Started));
  v.Set("stopped", relay::LabelList(a.Stopped));
  v.Set("restarted", relay::LabelList(a.Restarted));
  v.Set("unchanged", relay::LabelList(a.Unchanged));
  writeJSON(w, 200, v);
}

}  // namespace tn::daemon
