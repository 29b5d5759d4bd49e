#pragma once

// Serves the frames of one tunnel: "req" and "request" become calls to the
// daemon's own HTTP API on the loopback address, marked with the tunnel's
// label; "ws_open", "ws_data" and "ws_close" bridge WebSockets dialled to the
// same address; answers and events go back as frames.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/relay/client.hpp"
#include "internal/relay/frame.hpp"
#include "internal/relay/relay.hpp"
#include "internal/relay/websocket.hpp"

namespace tn::relay {

class Dispatcher final : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(std::shared_ptr<FrameTunnel> client, std::string httpBaseURL, std::string httpToken,
             std::string clientLabel, std::shared_ptr<Logger> logger,
             std::shared_ptr<Loopback> loopback);

  // Registers handleFrame with the client.
  void Start();
  // Called on the tunnel's read task for every inbound frame.
  void handleFrame(const Frame& frame);
  // Closes every bridged local socket.
  void Cleanup();
  void PushEvent(const std::string& event, const value::Value& payload);

  // The three internal headers set into a header map, replacing entries of
  // the same name in any letter case.
  void addInternalHeaders(std::map<std::string, std::string>& headers) const;

 private:
  void handleReq(const Frame& f);
  void handleRequest(const Frame& f);
  void handleWSOpen(const Frame& f);
  void handleWSData(const Frame& f);
  void handleWSClose(const Frame& f);
  void readLocalWS(const std::string& id, std::shared_ptr<WSConn> c);
  void sendProxyError(const std::string& id, const std::string& message);
  Logger& log();

  std::shared_ptr<FrameTunnel> client_;
  std::string httpBaseURL_;
  std::string httpToken_;
  std::string clientLabel_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Loopback> loopback_;
  std::mutex wsMu_;
  std::map<std::string, std::shared_ptr<WSConn>> ws_;
};

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<FrameTunnel> client,
                                          std::string httpBaseURL, std::string httpToken,
                                          std::string clientLabel, std::shared_ptr<Logger> logger,
                                          std::shared_ptr<Loopback> loopback);

// A header list as one object: lower-case names, values joined by ", ".
value::Value flattenHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
// Whether a method is an HTTP token.
bool validMethod(const std::string& method);
// The request target of a URL's path and query, with the bytes a request
// line cannot carry percent-encoded.
std::string requestTarget(const std::string& path_and_query);

}  // namespace tn::relay
