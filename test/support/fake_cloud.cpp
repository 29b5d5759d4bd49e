#include "test/support/fake_cloud.hpp"

#include "test/support/test_ca.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace tn::testing {

value::Value CloudRequest::Json() const {
  value::Value v;
  // A body that fails to parse yields a default-constructed Value, discarding anything Parse may
  // already have filled in.
  if (!value::Parse(body, &v)) return value::Value();
  return v;
}

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake cloud: ") + what);
}

// Loops because SSL_write may report fewer bytes than asked; a zero or negative return is treated
// as a lost connection and ends the write.
bool sslWriteAll(SSL* ssl, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    int n = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the reason phrase depends on this table, so a status such as 403 is sent as "403 Status".
const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

struct FakeCloud::Impl {
  TempDir dir;
  std::string ca_file;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  // Read by the acceptor loop and by stalled answers. The destructor sets it under mu, so a
  // wait_for predicate cannot miss it between its check and its sleep.
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  Handler handler;
  std::vector<CloudRequest> requests;
  std::thread acceptor;
  // One thread per accepted connection, appended under mu by the acceptor and joined only in the
  // destructor, so the vector grows for the fake's whole life.
  std::vector<std::thread> conns;

  void serveOne(int fd) {
    // Ten-second send and receive timeouts keep a silent client from blocking SSL_accept or
    // SSL_read indefinitely, which would also hold up the destructor's join.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) handle(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }

  void handle(SSL* ssl) {
    std::string buf;
    char tmp[16384];
    size_t head_end;
    // Reads until the blank line that ends the headers; a peer that closes or times out first
    // leaves no recorded request and gets no answer.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    CloudRequest req;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    // The target is the text between the first two spaces, so "GET /v1/x?a=b HTTP/1.1" gives
    // method GET and target /v1/x?a=b.
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        // Names are lower-cased and values trimmed of spaces; a repeated header keeps only its
        // last value.
        req.headers[lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    size_t want = 0;
    // Without Content-Length the body is whatever arrived after the headers in the same reads.
    if (const std::string* cl = req.Header("content-length")) want = std::stoul(*cl);
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < want) {
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return;
      req.body.append(tmp, static_cast<size_t>(n));
    }
    // The handler is copied under mu and called outside it, so SetHandler and Requests never wait
    // on a slow handler; the request is recorded even if its answer is later cut short.
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(req);
      h = handler;
    }
    CloudResponse res = h ? h(req) : CloudResponse{404, ""};
    if (res.stall.count() > 0) {
      std::unique_lock<std::mutex> l(mu);
      // The stopping predicate lets the destructor end a stall at once; a stopped fake sends
      // nothing on that connection.
      stop_cv.wait_for(l, res.stall, [&] { return stopping.load(); });
      if (stopping) return;
    }
    // Every answer is labelled JSON and carries Connection: close, so each connection serves
    // exactly one request.
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reasonOf(res.status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      res.body;
    sslWriteAll(ssl, out);
  }
};

FakeCloud::FakeCloud(Handler handler) : impl_(std::make_shared<Impl>()) {
  Impl& m = *impl_;
  m.handler = std::move(handler);
  TestCA ca = MakeTestCA(m.dir.path());
  m.ca_file = ca.caFile;
  m.ctx = SSL_CTX_new(TLS_server_method());
  check(m.ctx != nullptr, "context");
  check(SSL_CTX_use_certificate_file(m.ctx, ca.certFile.c_str(), SSL_FILETYPE_PEM) == 1,
        "certificate");
  check(SSL_CTX_use_PrivateKey_file(m.ctx, ca.keyFile.c_str(), SSL_FILETYPE_PEM) == 1,
        "private key");

  m.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(m.listen_fd, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0 &&
            listen(m.listen_fd, 64) == 0,
        "listen");
  socklen_t len = sizeof s;
  getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&s), &len);
  m.port = ntohs(s.sin_port);
  // The thread captures the Impl by reference; the destructor joins it while impl_ is still held.
  m.acceptor = std::thread([&m] {
    while (!m.stopping) {
      int fd = accept4(m.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // accept4 fails once the destructor shuts down listen_fd, which ends the loop; any other
        // failure just retries.
        if (m.stopping) break;
        continue;
      }
      std::lock_guard<std::mutex> l(m.mu);
      m.conns.emplace_back([&m, fd] { m.serveOne(fd); });
    }
  });
}

FakeCloud::~FakeCloud() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> l(m.mu);
    m.stopping = true;
  }
  m.stop_cv.notify_all();
  // Shutting down the listening socket wakes the acceptor blocked in accept4, so the join below
  // can return.
  shutdown(m.listen_fd, SHUT_RDWR);
  close(m.listen_fd);
  m.acceptor.join();
  // The threads are swapped out under mu so the joins run without the lock; the acceptor is
  // already joined, so no thread can be added afterwards.
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> l(m.mu);
    conns.swap(m.conns);
  }
  for (auto& t : conns) t.join();
  SSL_CTX_free(m.ctx);
}

int FakeCloud::port() const { return impl_->port; }
const std::string& FakeCloud::caFile() const { return impl_->ca_file; }

std::vector<CloudRequest> FakeCloud::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}

void FakeCloud::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->handler = std::move(handler);
}

// SSL_CERT_FILE makes OpenSSL-based clients trust the test CA; the other two entries select the
// production environment and point its host at host().
std::map<std::string, std::string> FakeCloud::Env() const {
  return {{"SSL_CERT_FILE", caFile()},
          {"ZUZOD_ADORUVEREVURE_ENV", "production"},
          {"RUZIRURI_HOST_PRODUCTION", host()}};
}

}  // namespace tn::testing
