/*
 * Keeps one TCP connection to a loopback port open across requests and cuts each HTTP/1.1 response
 * out of a single read buffer. Open connects and empties the buffer, SendAll writes a request, and
 * ReadResponse takes exactly one response from the buffer, calling fill when it needs more bytes.
 * Bytes that arrive early for the next response stay in the buffer for the next call. Post pairs
 * SendAll with ReadResponse, so requests and reads must alternate on one connection.
 */
#pragma once

// One keep-alive HTTP/1.1 connection to a loopback port over plain sockets,
// for load clients: no library of the program under test, and nothing but
// the standard library, so the benchmark tools can use it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tn::testing {

class HttpConn {
 public:
  HttpConn() = default;
  ~HttpConn() { Close(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool Open(int port, int timeout_seconds = 30) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // TCP_NODELAY sends small requests at once. SO_RCVTIMEO makes each recv in fill fail after
    // timeout_seconds without data, so a silent server makes ReadResponse return false instead of
    // blocking.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{timeout_seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    // Bytes left over from an earlier connection would otherwise be parsed as the start of this
    // connection's first response.
    buf_.clear();
    return true;
  }
  bool IsOpen() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // An interrupted send is retried. Zero or any other error gives false, and a partial send
      // drops only what was accepted.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One response: status and body (Content-Length or chunked).
  bool ReadResponse(int* status, std::string* body) {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    // The status is read at offset 9, just after "HTTP/1.1 ". For "HTTP/1.1 204 No Content", atoi
    // gives 204. A head under 12 bytes cannot hold the version, a space and three digits.
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return false;
    *status = std::atoi(head.c_str() + 9);
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    body->clear();
    // Headers are matched in lowercase so any spelling of the header name is found. The match is a
    // substring search over the whole head.
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      while (true) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return false;
        // The size line is hex, and strtoul stops at any extension. For "1a", len is 26, and the
        // loop waits for 26 data bytes plus the CRLF after them. A size of 0 ends the body, with
        // its +2 taking the final CRLF.
        size_t len = std::strtoul(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < len + 2)
          if (!fill()) return false;
        body->append(buf_, 0, len);
        buf_.erase(0, len + 2);
        if (len == 0) return true;
      }
    }
    // Without Content-Length the body is empty. 15 is the length of "content-length:", and strtoul
    // skips the space after it.
    size_t len = 0;
    if (size_t at = lower.find("content-length:"); at != std::string::npos)
      len = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    while (buf_.size() < len)
      if (!fill()) return false;
    body->assign(buf_, 0, len);
    buf_.erase(0, len);
    return true;
  }
  // A POST of a JSON body, answered on the same connection.
  bool Post(int port, const std::string& path, const std::string& body, int* status,
            std::string* answer, const std::string& bearer = "") {
    std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
    if (!bearer.empty()) r += "Authorization: Bearer " + bearer + "\r\n";
    r += "\r\n";
    r += body;
    return SendAll(r) && ReadResponse(status, answer);
  }

 private:
  // Appends what one recv returns. It returns false on close, error or the receive timeout, and
  // every caller turns that into a failed read.
  bool fill() {
    char tmp[16384];
    while (true) {
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace tn::testing
