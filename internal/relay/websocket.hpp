#pragma once

// A WebSocket client connection (ws and wss), behind an interface that keeps
// the WebSocket library out of every other file. One task reads; data
// messages are written by one task at a time; pings, close frames and
// closing may come from any task meanwhile.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/errs/errs.hpp"

namespace tn::relay {

class WSConn {
 public:
  virtual ~WSConn() = default;
  // Blocks for the next text or binary message; pings are answered and pongs
  // reported to the pong handler meanwhile.
  virtual errs::Result<std::string> Read() = 0;
  // A write still pending at the deadline fails with "i/o timeout"; part of
  // its frame may be on the wire, so the caller closes the connection. No
  // deadline waits until the write ends or the socket closes.
  virtual errs::Result<void> WriteText(const std::string& text,
                                       std::optional<std::chrono::milliseconds> deadline) = 0;
  errs::Result<void> WriteText(const std::string& text) { return WriteText(text, std::nullopt); }
  virtual errs::Result<void> Ping(std::chrono::milliseconds deadline) = 0;
  // Code 1005 sends a close frame without payload.
  virtual errs::Result<void> WriteClose(int code, const std::string& reason,
                                        std::chrono::milliseconds deadline) = 0;
  // Called on the reading task for every pong control frame.
  virtual void SetPongHandler(std::function<void()> handler) = 0;
  // Closes the socket; pending operations end with an error.
  virtual void Close() = 0;
};

struct DialResult {
  std::shared_ptr<WSConn> conn;
  std::string statusLine;  // of a refused handshake's HTTP answer, e.g. "401 Unauthorized"
  std::string error;       // empty on success
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Dials a ws:// or wss:// URL directly (never through a proxy) with the given
// handshake headers; the limit covers the whole dial. TLS verifies the peer
// against SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's CAs.
DialResult DialWebSocket(const std::string& url, const Headers& headers,
                         std::chrono::milliseconds limit);

}  // namespace tn::relay
