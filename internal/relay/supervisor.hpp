#pragma once

// The daemon's set of tunnels: one client and dispatcher per API-key label,
// reconciled with the account's key set.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/relay/client.hpp"
#include "internal/relay/dispatcher.hpp"
#include "internal/relay/relay.hpp"

namespace tn::relay {

// Passes every line to the wrapped logger behind a fixed prefix.
class prefixedLogger final : public Logger {
 public:
  prefixedLogger(std::shared_ptr<Logger> inner, std::string prefix)
      : inner_(std::move(inner)), Prefix(std::move(prefix)) {}
  void Debug(const std::string& line) override;
  void Error(const std::string& line) override;
  void Info(const std::string& line) override;
  void Warn(const std::string& line) override;

 private:
  std::shared_ptr<Logger> inner_;

 public:
  std::string Prefix;
};

class supervisor final : public Supervisor {
 public:
  supervisor(SupervisorOptions opts, std::shared_ptr<Loopback> loopback);
  ~supervisor() override;

  ApplyResult Apply(const creds::CredentialSet& set) override;
  void StopAll(const std::string& reason) override;
  ReconnectResult Reconnect(const std::string& label) override;
  RetargetResult Retarget(const std::string& relay_url) override;
  void PushEvent(const std::string& event, const value::Value& payload) override;
  SupervisorStatus Status() override;
  // The default label's tunnel, else any one; none without tunnels.
  std::optional<ClientStatus> DefaultStatus();

 private:
  struct managedTunnel {
    creds::ApiKeyEntry entry;
    std::shared_ptr<Client> client;
    std::shared_ptr<Dispatcher> dispatcher;
  };
  managedTunnel startLocked(const creds::ApiKeyEntry& entry);
  static void stopTunnel(const managedTunnel& t, const std::string& reason);

  SupervisorOptions opts_;
  std::shared_ptr<Loopback> loopback_;
  std::mutex mu_;
  std::map<std::string, managedTunnel> tunnels_;
  std::string defaultLabel_;
  std::string mode_;
};

}  // namespace tn::relay
