#pragma once

// One tunnel: a WebSocket to the cloud relay for one API-key label. It dials,
// keeps the connection alive with a heartbeat, reconnects with back-off until
// it is stopped, hands inbound frames to its handlers and sends frames out.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/relay/frame.hpp"
#include "internal/relay/relay.hpp"
#include "internal/relay/websocket.hpp"
#include "internal/value/value.hpp"

namespace tn::relay {

struct Credential {
  std::map<std::string, std::string> Query;
  std::map<std::string, std::string> Headers;
};
using CredentialProvider = std::function<errs::Result<Credential>()>;

// The key, trimmed and without a leading "Bearer ", as the query parameter apiKey.
Credential relayCredential(const std::string& key);

struct ClientOptions {
  std::string TunnelURL;
  CredentialProvider Credentials;
  long long HeartbeatSec = 0;        // below 1: 10
  long long ReconnectBackoffMs = 0;  // below 1: 2000
  long long WriteDeadlineMs = 0;     // below 1: three heartbeat intervals
  std::string StatusFilePath;        // empty: no status file
  std::shared_ptr<Logger> Log;
};

struct ClientStatus {
  bool Connected = false;
  std::string URL;
  long long ReconnectAttempt = 0;
  std::string LastDisconnectReason;
};

// Where a dispatcher sends its answers and takes its frames from.
class FrameTunnel {
 public:
  virtual ~FrameTunnel() = default;
  virtual void Send(const value::Value& frame) = 0;
  // Sends an event frame later, from the tunnel's own task, so that the
  // caller never waits for the relay.
  virtual void Post(const value::Value& frame) { Send(frame); }
  virtual void OnInbound(std::function<void(const Frame&)> handler) = 0;
};

// The URL to dial for a credential: its query pairs fill parameters the URL
// lacks or holds empty, and the query is then written in standard form.
struct DialTarget {
  std::string url;
  Headers headers;
};
errs::Result<DialTarget> buildURLAndHeaders(const std::string& tunnel_url, const Credential& c);

// The status file's text for a state.
std::string statusFileText(const std::string& state, long long attempt, const std::string& reason,
                           std::chrono::system_clock::time_point now);

class Client final : public FrameTunnel, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions opts);
  ~Client() override;

  void OnInbound(std::function<void(const Frame&)> handler) override;
  void OnConnected(std::function<void()> handler);
  void OnDisconnected(std::function<void(const std::string&)> handler);

  // Starts the run loop on a task of its own; called once.
  void Start();
  void Send(const value::Value& frame) override;
  // Queues the frame for the tunnel's event task; when the queue is full the
  // oldest frame goes, with a warning.
  void Post(const value::Value& frame) override;
  void SendRaw(const std::string& text);
  // Stops for good and returns once the run loop has ended; only after Start.
  void Stop(const std::string& reason);
  ClientStatus Status();
  bool IsConnected();

  const ClientOptions& options() const { return opts_; }

 private:
  struct Attempt;
  void run();
  std::string connectOnce();
  void readLoop(std::shared_ptr<WSConn> c, std::shared_ptr<Attempt> a);
  void heartbeatLoop(std::shared_ptr<WSConn> c, std::shared_ptr<Attempt> a);
  errs::Result<void> sendHeartbeat(const std::shared_ptr<WSConn>& c);
  // The frame's text, or none (logged) when it holds a number JSON cannot
  // write.
  std::optional<std::string> encode(const value::Value& frame);
  void drainEvents();
  // How long one write to the relay may take before the connection is given up.
  std::chrono::milliseconds writeDeadline() const;
  void failAttempt(const std::shared_ptr<Attempt>& a, std::string why);
  std::chrono::milliseconds nextReconnectDelay();
  void markInbound();
  void writeStatus(const std::string& state, const std::string& reason = "");
  bool stopping();

  ClientOptions opts_;
  std::mutex mu_;  // conn_, attempt_
  std::shared_ptr<WSConn> conn_;
  std::shared_ptr<Attempt> attempt_;  // of conn_
  std::mutex writeMu_;
  // The stop signal and the end of the run loop; the one condition also
  // wakes the waits of an attempt.
  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool stop_ = false;
  bool stopped_ = false;
  bool stopActed_ = false;
  std::mutex handlersMu_;
  std::vector<std::function<void(const Frame&)>> inbound_;
  std::vector<std::function<void()>> connected_;
  std::vector<std::function<void(const std::string&)>> disconnected_;
  std::mutex stateMu_;
  bool connected_flag_ = false;
  long long reconnectAttempt_ = 0;
  std::string lastDisconnectReason_;
  std::chrono::steady_clock::time_point lastInboundAt_;
  // Events waiting for the event task, which runs from Start until Stop.
  struct queuedEvent {
    std::string name;
    std::string text;
  };
  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::deque<queuedEvent> events_;
  bool eventsStop_ = false;
  bool eventsRunning_ = false;
  std::mutex statusMu_;  // status file writes never overlap
  bool statusFinal_ = false;
};

}  // namespace tn::relay
