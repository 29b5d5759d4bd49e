#pragma once

// For tests: an HTTP server on a free loopback port, serving on its own thread.

#include <future>
#include <memory>
#include <stdexcept>

#include "internal/daemon/http.hpp"

namespace tn::daemon {

class TestServer {
 public:
  explicit TestServer(http::Handler h, http::ServerOptions opts = {}) {
    http::Listener l;
    http::ListenError e;
    if (!http::Listen("127.0.0.1", 0, &l, &e)) throw std::runtime_error(e.text);
    port_ = l.port;
    server_ = std::make_unique<http::Server>(l.fd, std::move(h), opts);
    served_ = std::async(std::launch::async, [this] { return server_->Serve().ok(); });
  }
  ~TestServer() { server_->Close(); }
  int port() const { return port_; }
  http::Server& server() { return *server_; }
  bool ServeEndedCleanly() { return served_.get(); }

 private:
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::future<bool> served_;
};

}  // namespace tn::daemon
