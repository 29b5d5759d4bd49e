/*
 * Runs one tunnel per API-key label, each a client paired with a dispatcher, in a label-keyed map
 * guarded by one mutex. Apply reconciles the map with a credential set. Reconnect and Retarget
 * stop tunnels and rebuild them in place through startLocked, which expects the mutex to be held.
 * StopAll and PushEvent copy what they need under the lock and act only after releasing it.
 */
#include "internal/relay/supervisor.hpp"

#include <set>

#include "internal/relay/url.hpp"

namespace tn::relay {

// A null inner logger turns every level into a no-op, so opts_.Log may be null.
void prefixedLogger::Debug(const std::string& line) {
  if (inner_) inner_->Debug(Prefix + line);
}
void prefixedLogger::Error(const std::string& line) {
  if (inner_) inner_->Error(Prefix + line);
}
void prefixedLogger::Info(const std::string& line) {
  if (inner_) inner_->Info(Prefix + line);
}
void prefixedLogger::Warn(const std::string& line) {
  if (inner_) inner_->Warn(Prefix + line);
}

supervisor::supervisor(SupervisorOptions opts, std::shared_ptr<Loopback> loopback)
    : opts_(std::move(opts)), loopback_(std::move(loopback)) {}

supervisor::~supervisor() = default;

std::shared_ptr<Supervisor> NewSupervisor(const SupervisorOptions& opts,
                                          std::shared_ptr<Loopback> loopback) {
  return std::make_shared<supervisor>(opts, std::move(loopback));
}

// Callers hold mu_. With StateDir "/d" and label "work", the status file is
// "/d/state/tunnels/work.json" and every log line of the tunnel begins with "[tunnel:work] ".
supervisor::managedTunnel supervisor::startLocked(const creds::ApiKeyEntry& entry) {
  std::string prefix = "[tunnel:" + entry.Label + "] ";
  auto log = std::make_shared<prefixedLogger>(opts_.Log, prefix);
  ClientOptions co;
  co.TunnelURL = opts_.TunnelURL;
  std::string key = entry.Key;
  // The closure keeps its own copy of the key rather than a reference into entry.
  co.Credentials = [key]() -> errs::Result<Credential> { return relayCredential(key); };
  co.HeartbeatSec = opts_.HeartbeatSec;
  co.ReconnectBackoffMs = opts_.ReconnectBackoffMs;
  co.StatusFilePath = opts_.StateDir + "/state/tunnels/" + entry.Label + ".json";
  co.Log = log;
  auto client = std::make_shared<Client>(std::move(co));
  auto dispatcher =
      NewDispatcher(client, opts_.HTTPBaseURL, opts_.HTTPToken, entry.Label, log, loopback_);
  dispatcher->Start();
  // The client's callback holds only a weak reference, so it does not keep the dispatcher alive;
  // once the dispatcher is destroyed, the callback only logs.
  std::weak_ptr<Dispatcher> weak = dispatcher;
  client->OnDisconnected([log, weak](const std::string& reason) {
    log->Info("Relay tunnel disconnected; cleaning local WS channels: " + reason);
    if (auto d = weak.lock()) d->Cleanup();
  });
  client->Start();
  if (opts_.Log) opts_.Log->Info(prefix + "Relay tunnel started");
  return managedTunnel{entry, client, dispatcher};
}

void supervisor::stopTunnel(const managedTunnel& t, const std::string& reason) {
  t.client->Stop(reason);
  t.dispatcher->Cleanup();
}

// Matches running tunnels with the set by label. With work and home running, and a set holding
// work with its old key, home with a new key and a new label extra, the result is Unchanged work,
// Restarted home and Started extra.
ApplyResult supervisor::Apply(const creds::CredentialSet& set) {
  std::lock_guard<std::mutex> l(mu_);
  ApplyResult res;
  std::map<std::string, const creds::ApiKeyEntry*> wanted;
  for (const auto& e : set.Entries) wanted[e.Label] = &e;
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second->Key == it->second.entry.Key) {
      it->second.entry = *w->second;
      res.Unchanged.push_back(it->first);
      ++it;
    } else if (w != wanted.end()) {
      stopTunnel(it->second, "key-changed");
      it->second = startLocked(*w->second);
      res.Restarted.push_back(it->first);
      ++it;
    } else {
      stopTunnel(it->second, "removed");
      res.Stopped.push_back(it->first);
      // erase returns the next iterator, so this branch has no increment.
      it = tunnels_.erase(it);
    }
  }
  // Labels still absent from the map are new; they start in set order, and Started keeps that
  // order.
  for (const auto& e : set.Entries) {
    if (tunnels_.count(e.Label)) continue;
    tunnels_.emplace(e.Label, startLocked(e));
    res.Started.push_back(e.Label);
  }
  mode_ = set.Mode;
  // With no default entry the label is empty: Status then flags no tunnel as default, and
  // DefaultStatus uses the first label in the map.
  defaultLabel_ = set.DefaultEntry ? set.DefaultEntry->Label : "";
  return res;
}

// Stopping the tunnels after the lock is released keeps client shutdown outside mu_, while other
// callers already see an empty map.
void supervisor::StopAll(const std::string& reason) {
  std::map<std::string, managedTunnel> taken;
  {
    std::lock_guard<std::mutex> l(mu_);
    taken.swap(tunnels_);
  }
  for (const auto& [label, t] : taken) stopTunnel(t, reason);
}

// An empty label means every tunnel. The loop returns at the first unknown label with the restarts
// done so far. Labels read from the map always exist, so only a named label can set Missing.
ReconnectResult supervisor::Reconnect(const std::string& label) {
  std::lock_guard<std::mutex> l(mu_);
  ReconnectResult res;
  std::vector<std::string> labels;
  if (label.empty()) {
    for (const auto& [k, t] : tunnels_) labels.push_back(k);
  } else {
    labels.push_back(label);
  }
  for (const auto& k : labels) {
    auto it = tunnels_.find(k);
    if (it == tunnels_.end()) {
      res.Missing = k;
      return res;
    }
    creds::ApiKeyEntry entry = it->second.entry;
    stopTunnel(it->second, "manual-reconnect");
    it->second = startLocked(entry);
    res.Restarted.push_back(k);
  }
  return res;
}

RetargetResult supervisor::Retarget(const std::string& relay_url) {
  std::lock_guard<std::mutex> l(mu_);
  RetargetResult res;
  if (relay_url.empty() || relay_url == opts_.TunnelURL) return res;
  if (opts_.Log)
    opts_.Log->Info("Relay retarget: " + redactURL(opts_.TunnelURL) + " -> " +
                    redactURL(relay_url));
  // This must be set before the loop, since startLocked reads opts_.TunnelURL for each new client.
  opts_.TunnelURL = relay_url;
  for (auto& [k, t] : tunnels_) {
    creds::ApiKeyEntry entry = t.entry;
    stopTunnel(t, "relay-retarget");
    t = startLocked(entry);
    res.Restarted.push_back(k);
  }
  res.Acted = true;
  return res;
}

// The events are pushed after the lock is released; the copied shared pointers keep each
// dispatcher alive even if Apply replaces its tunnel meanwhile.
void supervisor::PushEvent(const std::string& event, const value::Value& payload) {
  std::vector<std::shared_ptr<Dispatcher>> targets;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, t] : tunnels_) targets.push_back(t.dispatcher);
  }
  for (const auto& d : targets) d->PushEvent(event, payload);
}

SupervisorStatus supervisor::Status() {
  std::lock_guard<std::mutex> l(mu_);
  SupervisorStatus st;
  st.Mode = mode_;
  st.DefaultLabel = defaultLabel_;
  // std::map yields tunnels sorted by label, and Default is true only for the label equal to
  // defaultLabel_.
  for (const auto& [k, t] : tunnels_) {
    ClientStatus cs = t.client->Status();
    st.Tunnels.push_back(TunnelStatus{k, k == defaultLabel_, cs.Connected, cs.URL,
                                      cs.ReconnectAttempt, cs.LastDisconnectReason});
  }
  return st;
}

std::optional<ClientStatus> supervisor::DefaultStatus() {
  std::lock_guard<std::mutex> l(mu_);
  if (tunnels_.empty()) return std::nullopt;
  auto it = tunnels_.find(defaultLabel_);
  if (it == tunnels_.end()) it = tunnels_.begin();
  return it->second.client->Status();
}

}  // namespace tn::relay
