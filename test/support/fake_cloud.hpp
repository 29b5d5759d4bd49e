#pragma once

// A stand-in for the cloud's HTTPS APIs on 127.0.0.1: its own throw-away CA
// (point SSL_CERT_FILE at caFile()), a server certificate for 127.0.0.1 and
// localhost, and one handler that answers every request. Each connection
// carries one request and is closed after the answer.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test/support/testsupport.hpp"

namespace tn::testing {

struct CloudRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The header's value, or nullptr when it was not sent.
  const std::string* Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
  value::Value Json() const;  // null when the body is not JSON
};

struct CloudResponse {
  int status = 200;
  std::string body;
  // Held back this long before answering (cut short when the fake stops).
  std::chrono::milliseconds stall{0};
};

class FakeCloud {
 public:
  using Handler = std::function<CloudResponse(const CloudRequest&)>;
  explicit FakeCloud(Handler handler);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const;
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::string& caFile() const;
  std::vector<CloudRequest> Requests() const;
  void SetHandler(Handler handler);

  // The variables that make the program use this fake as the production host.
  std::map<std::string, std::string> Env() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tn::testing
