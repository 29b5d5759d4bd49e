#pragma once

// Audio downloads from object storage: attempts with a deadline each, back-off
// between them, a direct retry when a local proxy refuses, and the chain of
// temporary names that keeps partial bodies away from the final name.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/outbound/outbound.hpp"
#include "internal/recording/storage.hpp"

namespace tn::recording {

// The HTTP client of the downloads: the proxy its rule chooses for a URL and
// the sending of one request.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // The proxy URL for this target, "" for a direct connection.
  virtual std::string ProxyFor(const std::string& url) const = 0;
  virtual outbound::Response Do(const outbound::Request& req) const = 0;
};

// Proxy from the environment, never for loopback targets.
std::shared_ptr<HTTPClient> DefaultHTTPClient();
// The same client with its proxy rule removed.
std::shared_ptr<HTTPClient> directHTTPClient(std::shared_ptr<HTTPClient> client);

struct DownloadOptions {
  std::chrono::milliseconds Timeout{0};       // 0: 300 s per attempt
  int MaxRetries = 0;                         // 0: 3 attempts in all
  std::chrono::milliseconds RetryBackoff{0};  // 0: 2 s, doubled after each failure
  std::shared_ptr<HTTPClient> Client;         // none: the default client
};

struct DownloadOutcome {
  bool ok = false;
  int64_t size = 0;
  std::chrono::nanoseconds elapsed{0};
  std::string error;
};

DownloadOutcome DownloadFile(const std::string& url, const std::string& destination,
                             Logger* logger, const DownloadOptions& options);

// A failed attempt: the HTTP status when the server answered outside 2xx.
struct DownloadError {
  std::string text;
  int httpCode = 0;  // 0: not an HTTP status failure
};
bool isRetryableDownloadError(const DownloadError& err);
bool shouldFallbackDirect(const HTTPClient& client, const outbound::Request& req,
                          const outbound::Response& resp);

// A duration as text with its unit: 850ms, 1.5s, 2m3.004s.
std::string durationText(std::chrono::nanoseconds d);

struct SyncOptions;

// One recording's download with its state changes and its event.
void downloadResultAudio(const std::string& id, const std::string& url,
                         const std::shared_ptr<Storage>& store,
                         const std::shared_ptr<Logger>& logger, const SyncOptions& options);
// Starts the start-up pass over every missing, stale or failed audio copy on
// one background task; the number of recordings it will handle.
int RecoverMissingResultAudio(const std::shared_ptr<Storage>& store,
                              const std::shared_ptr<Logger>& logger, const SyncOptions& options);

}  // namespace tn::recording
