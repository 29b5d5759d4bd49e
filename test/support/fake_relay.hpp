#pragma once

// A stand-in for the cloud relay on 127.0.0.1: a WebSocket server (ws, or
// wss with a test CA) that keeps what every connection said and lets a test
// send frames, drop connections or refuse the handshake.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test/support/test_ca.hpp"

namespace tn::testing {

class FakeRelay {
 public:
  struct Options {
    bool tls = false;
    TestCA ca;               // with tls
    int refuseStatus = 0;    // answer every handshake with this HTTP status
    bool silent = false;     // never read: pings go unanswered
    // Never read, but send the text "pong" every 100 ms: a relay that looks
    // alive while the connection's receive window fills up.
    bool stall = false;
  };
  FakeRelay();
  explicit FakeRelay(Options opts);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const;
  // ws://127.0.0.1:<port><path> (wss with tls).
  std::string URL(const std::string& path = "/message/messages/ws/plugin") const;

  struct Conn {
    std::string target;  // of the opening handshake
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> texts;  // data messages received, in order
    int pings = 0;                   // ping control frames received
    bool open = false;
    bool closeReceived = false;
    int closeCode = 0;
    std::string closeReason;
  };
  // Every connection accepted so far (refused handshakes included), in order.
  std::vector<Conn> Conns() const;
  size_t Count() const;
  // Sends a text message on connection n.
  void Send(size_t n, const std::string& text);
  // Closes connection n's socket without a close frame.
  void Drop(size_t n);
  void SetSilent(bool silent);
  // Bytes that arrived on connection n and were left unread.
  size_t Unread(size_t n) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tn::testing
