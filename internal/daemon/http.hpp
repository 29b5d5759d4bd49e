#pragma once

// The daemon's HTTP/1.1 server and the loopback client transport, behind
// interfaces that keep the HTTP library out of every other file.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.hpp"

namespace tn::daemon::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;    // as sent on the request line
  std::string path;      // percent-decoded, without the query
  std::string rawPath;   // as sent, without the query
  std::string rawQuery;
  std::vector<Header> headers;
  std::string body;
  bool bodyTooLarge = false;  // the body went past the server's cap and was not kept
  bool bodyMalformed = false;  // the body's framing (chunked encoding) was broken

  // First value of a header, names compared without regard to case; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  void Set(std::string name, std::string value);  // replaces a header of that name
};

using Handler = std::function<void(const Request&, Response&)>;

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10000};
  std::chrono::milliseconds idleTimeout{120000};
  size_t maxBodyBytes = size_t{64} << 20;
};

class Server {
 public:
  // Takes over a listening socket; serving starts with Serve.
  Server(int listen_fd, Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks while the server serves. Ok once Shutdown or Close has ended
  // serving; an error when accepting failed for good.
  errs::Result<void> Serve();
  // Stops accepting, closes idle connections and waits for active requests
  // until the deadline; false when some were still running then.
  bool Shutdown(std::chrono::milliseconds deadline);
  // Closes the listener and every connection at once.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A listening TCP socket on host:port (an IPv6 literal without brackets; an
// empty host means every interface). errno-style failures carry the system
// error number in `err`.
struct Listener {
  int fd = -1;
  int port = 0;
};
struct ListenError {
  int err = 0;  // errno, or 0 when the address itself is unusable
  std::string text;
};
// Returns false and fills *error on failure.
bool Listen(const std::string& host, long long port, Listener* out, ListenError* error);

// One request over a fresh connection, used by the command side.
struct ClientResponse {
  int status = 0;
  std::string body;
};
struct TransportError {
  bool timeout = false;
  std::string text;
};
// Sends the request to host:port; false and *error on a transport failure
// (no answer arrived). The deadline covers connecting, sending, waiting and
// reading the body; a failure while reading the body keeps what was read.
bool RoundTrip(const std::string& host, int port, const std::string& method,
               const std::string& target, const std::vector<Header>& headers,
               const std::string* body, std::chrono::milliseconds timeout, ClientResponse* out,
               TransportError* error);

// One request whose answer is handed over as it arrives: onHeaders sees the
// status and headers, onBody each piece of the body as read (up to 32768
// bytes). timeout covers the whole exchange, headerTimeout the wait for the
// answer's headers; 0 means no limit. False and *error when no answer headers
// came; *bodyError is set when reading the body failed part-way.
struct StreamedAnswer {
  int status = 0;
  std::vector<Header> headers;
};
bool StreamRoundTrip(const std::string& host, int port, const std::string& method,
              const std::string& target, const std::vector<Header>& headers,
              const std::string* body, std::chrono::milliseconds timeout,
              std::chrono::milliseconds headerTimeout,
              const std::function<void(const StreamedAnswer&)>& onHeaders,
              const std::function<void(std::string_view)>& onBody, TransportError* error,
              std::string* bodyError);

// Percent-decodes s; false on a malformed escape ("+" stays "+").
bool PercentDecode(std::string_view s, std::string* out);

}  // namespace tn::daemon::http
