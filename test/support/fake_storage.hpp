#pragma once

// A stand-in for the cloud's object storage on a loopback port: serves
// scripted objects by path over plain HTTP/1.1, counts the requests, and can
// hold the answers of one path until the test lets them go.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tn::testing {

class FakeObjectStorage {
 public:
  struct Object {
    int status = 200;
    std::string body;
    bool declareLength = true;  // false: the body ends when the connection closes
    long long declared = -1;    // a Content-Length other than the body's own
  };

  FakeObjectStorage() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    listen(fd_, 64);
    socklen_t len = sizeof s;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(s.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeObjectStorage() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      held_.clear();
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  FakeObjectStorage(const FakeObjectStorage&) = delete;
  FakeObjectStorage& operator=(const FakeObjectStorage&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Put(const std::string& path, Object o) {
    std::lock_guard<std::mutex> l(mu_);
    objects_[path] = std::move(o);
  }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return hits_[path];
  }
  // Requests for the path wait, after they are counted, until Release.
  void Hold(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    held_[path] = true;
  }
  void Release(const std::string& path) {
    {
      std::lock_guard<std::mutex> l(mu_);
      held_.erase(path);
    }
    cv_.notify_all();
  }

 private:
  void acceptLoop() {
    while (true) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) {
        close(c);
        return;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    while (req.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 10000) > 0) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    std::string path = sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    Object o;
    {
      std::unique_lock<std::mutex> l(mu_);
      ++hits_[path];
      auto it = objects_.find(path);
      if (it == objects_.end())
        o = Object{404, "no such object"};
      else
        o = it->second;
      cv_.wait(l, [&] { return stop_ || !held_.count(path); });
    }
    std::string head = "HTTP/1.1 " + std::to_string(o.status) + " Scripted\r\n";
    if (o.declareLength)
      head += "Content-Length: " +
              std::to_string(o.declared >= 0 ? o.declared : static_cast<long long>(o.body.size())) +
              "\r\n";
    head += "Connection: close\r\n\r\n";
    sendAll(c, head);
    sendAll(c, o.body);
    shutdown(c, SHUT_WR);
    // Drain what the client still sends, so closing does not reset the
    // connection before it has read the answer.
    while (poll(&p, 1, 2000) > 0 && recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
  }

  static void sendAll(int c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> conns_;
  std::map<std::string, Object> objects_;
  std::map<std::string, int> hits_;
  std::map<std::string, bool> held_;
};

}  // namespace tn::testing
