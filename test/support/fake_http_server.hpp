/*
 * Serves plain HTTP on a kernel-chosen loopback port for tests. The constructor binds and listens,
 * then starts acceptLoop, which polls the listening socket every 50 ms so it notices stop_ and
 * hands each accepted socket to a new worker thread running serve. serve reads one request,
 * records it under mu_, calls the handler, writes its answer and closes. Requests and Count read
 * the recorded list under the same mutex. The destructor stops and joins the acceptor before
 * closing the listener, then joins every worker.
 */
#pragma once

// For tests: a small HTTP/1.1 server on a free loopback port standing in for
// an outside peer (object storage, a cloud API). Each connection is served on
// its own thread and closed after one answer; the handler sees the request
// and returns the whole answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tn::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Compares names without regard to case and returns the first match; a missing header and one
  // sent with an empty value both give "".
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return "";
  }
};

// Status 0 closes the connection without an answer.
struct FakeAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  explicit FakeHttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A failure to get a port aborts the test process rather than throwing.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 || listen(fd_, 64) != 0) abort();
    socklen_t len = sizeof s;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(s.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeHttpServer() {
    // stop_ is seen on the acceptor's next 50 ms poll timeout at the latest; workers are swapped
    // out only after that join, so none can be added meanwhile.
    stop_ = true;
    acceptor_.join();
    close(fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> l(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<FakeRequest> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.size();
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for this loop to notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool readMore(int c, std::string& buf) {
    pollfd p{c, POLLIN, 0};
    // Ten seconds with no data, or a closed peer, ends the read, which bounds how long a worker
    // lives when a client stalls.
    if (poll(&p, 1, 10000) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void serve(int c) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(c, buf)) return (void)close(c);
    FakeRequest req;
    std::string head = buf.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The method runs up to the first space and the target up to the last one, so a target that
    // contains spaces is kept whole.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    size_t content_length = 0;
    while (pos < head.size()) {
      size_t nl = head.find("\r\n", pos);
      std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // Content-Length is matched without regard to case; recorded headers keep their original
        // case and order, duplicates included.
        if (strcasecmp(k.c_str(), "Content-Length") == 0) content_length = std::stoul(v);
        req.headers.emplace_back(k, v);
      }
      if (nl == std::string::npos) break;
      pos = nl + 2;
    }
    req.body = buf.substr(end + 4);
    // A short or stalled body is still recorded and passed to the handler with whatever bytes
    // arrived.
    while (req.body.size() < content_length)
      if (!readMore(c, req.body)) break;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the handler runs, so a test sees the request even when the answer is a
      // hang-up.
      requests_.push_back(req);
    }
    FakeAnswer a = handler_(req);
    if (a.status == 0) {  // a peer that hangs up without answering
      close(c);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    // Content-Length and Connection: close are appended after the handler's headers, so a
    // Content-Length set by the handler would be sent twice.
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += a.body;
    size_t off = 0;
    while (off < out.size()) {
      // MSG_NOSIGNAL turns a peer that already closed into an error return instead of a SIGPIPE
      // that would end the test process.
      ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Half-closing and then draining, up to a second per read, lets the client read the whole
    // answer; closing with unread input could reset the connection and discard it.
    shutdown(c, SHUT_WR);
    char drain[256];
    pollfd p{c, POLLIN, 0};
    while (poll(&p, 1, 1000) > 0 && recv(c, drain, sizeof drain, 0) > 0) {
    }
    close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<FakeRequest> requests_;
};

}  // namespace tn::testing
