#pragma once

// The one sink of outbound events: the relay tunnels, a host's callback URL
// with retries in the background, or nowhere.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/logger.hpp"
#include "internal/errs/errs.hpp"
#include "internal/outbound/outbound.hpp"
#include "internal/relay/relay.hpp"
#include "internal/value/value.hpp"

namespace tn::daemon {

class Egress {
 public:
  virtual ~Egress() = default;
  // Never waits for a peer's answer.
  virtual errs::Result<void> PushEvent(const std::string& event, const value::Value& payload) = 0;
};

class NoopEgress final : public Egress {
 public:
  errs::Result<void> PushEvent(const std::string&, const value::Value&) override {
    return errs::Ok();
  }
};

// Sends every event to every tunnel; the tunnels drop what they cannot send.
class RelayEgress final : public Egress {
 public:
  explicit RelayEgress(std::shared_ptr<relay::Supervisor> sup) : sup_(std::move(sup)) {}
  errs::Result<void> PushEvent(const std::string& event, const value::Value& payload) override;

 private:
  std::shared_ptr<relay::Supervisor> sup_;
};
std::shared_ptr<Egress> NewRelayEgress(std::shared_ptr<relay::Supervisor> sup);

// Posts {event, payload} to the host's callback, each event on its own task,
// retried after 1 s, 3 s and 9 s on a transport failure or a 5xx answer.
class ProxyEgress final : public Egress, public std::enable_shared_from_this<ProxyEgress> {
 public:
  using Poster = std::function<outbound::Response(const outbound::Request&)>;

  ProxyEgress(std::string url, std::string token, std::chrono::milliseconds timeout,
              std::shared_ptr<Logger> logger, Poster poster = outbound::Do);
  errs::Result<void> PushEvent(const std::string& event, const value::Value& payload) override;

  // The attempts of one event, with their log lines; runs on the caller's task.
  void deliver(const std::string& event, const std::string& body) const;
  struct PostResult {
    bool ok = false;
    bool retry = false;
    std::string error;
  };
  PostResult post(const std::string& body) const;

  // Pauses between attempts; tests shorten them.
  std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(1), std::chrono::seconds(3),
                                                std::chrono::seconds(9)};

 private:
  std::string url_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Logger> logger_;
  Poster poster_;
};
std::shared_ptr<ProxyEgress> NewProxyEgress(std::string url, std::string token,
                                            std::shared_ptr<Logger> logger);

// {event, payload} in this order, "<", ">" and "&" escaped; an error for a
// payload that has no JSON form.
errs::Result<std::string> callbackBody(const std::string& event, const value::Value& payload);

// The egress of proxied mode: a callback when a URL is configured, else none.
std::shared_ptr<Egress> resolveProxyEgress(const StartOptions& opts,
                                           const std::shared_ptr<Logger>& logger,
                                           const config::Config& cfg);

// The URL with any user-info and query hidden, for log lines.
std::string maskURL(const std::string& url);

}  // namespace tn::daemon
