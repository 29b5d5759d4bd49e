#pragma once

// For end-to-end tests: plain HTTP/1.1 over loopback (no library of the
// program under test), ports held busy, and commands run in the background.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/value/value.hpp"
#include "test/support/fake_http_server.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  value::Value Json() const {
    value::Value v;
    if (!value::Parse(body, &v)) return value::Value();
    return v;
  }
};

// One request with "Connection: close"; the answer is read to the end.
inline HttpAnswer HttpCall(const std::string& host, int port, const std::string& method,
                           const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& body = "") {
  HttpAnswer a;
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &s.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  } else {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &s.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  if (rc != 0) {
    close(fd);
    return a;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (k == "Host") has_host = true;
  }
  if (!has_host) req += "Host: " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string all;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t sep = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || sep == std::string::npos) return a;
  a.status = std::atoi(all.c_str() + 9);
  a.head = all.substr(0, sep);
  a.body = all.substr(sep + 4);
  return a;
}

inline HttpAnswer HttpGet(int port, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return HttpCall("127.0.0.1", port, "GET", path, headers);
}

// A loopback port held by a listening socket; port 0 picks a free one.
class PortHolder {
 public:
  explicit PortHolder(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<uint16_t>(port));
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof s;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    port_ = ntohs(s.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Polls until the condition holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline bool PidAlive(long long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The binary run in the background with the home's environment; its output
// goes to files, and it is killed at the end if it still runs.
class Background {
 public:
  Background(const Home& home, const std::vector<std::string>& args,
             std::map<std::string, std::string> extra_env = {}) {
    std::map<std::string, std::string> env = home.env;
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (auto& [k, v] : extra_env) env[k] = v;
    out_ = dir_ / "out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string bin = BinaryPath();
    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&fa);
    // Reaped as soon as it ends, so it never lingers as a zombie that still
    // answers signal 0.
    std::promise<int> code;
    done_ = code.get_future().share();
    reaper_ = std::thread([pid = pid_, code = std::move(code)]() mutable {
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      code.set_value(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    });
  }
  ~Background() {
    if (!done_.valid() || done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      kill(pid_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  pid_t pid() const { return pid_; }
  // The exit code once the process has ended within the limit; -1 otherwise.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (done_.wait_for(limit) != std::future_status::ready) return -1;
    return done_.get();
  }
  std::string Out() const { return ReadFile(out_); }

 private:
  TempDir dir_;
  std::string out_;
  pid_t pid_ = 0;
  std::shared_future<int> done_;
  std::thread reaper_;
};

// Answers every request with a scripted status and body and keeps each
// request as its text: a stand-in for a peer where the exact request matters.
class RecordingServer {
 public:
  RecordingServer()
      : server_([this](const FakeRequest&) {
          std::lock_guard<std::mutex> l(mu_);
          FakeAnswer a;
          a.status = status_;
          a.reason = "X";
          a.body = body_;
          a.headers = {{"Content-Type", "application/json"}};
          return a;
        }) {}
  int port() const { return server_.port(); }
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      std::string text = r.method + " " + r.target + " HTTP/1.1\r\n";
      for (const auto& [k, v] : r.headers) text += k + ": " + v + "\r\n";
      out.push_back(text + "\r\n" + r.body);
    }
    return out;
  }
  std::string last() const {
    auto r = requests();
    return r.empty() ? "" : r.back();
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"ok":true})";
  FakeHttpServer server_;  // last: it stops before what its handler reads goes
};

}  // namespace tn::testing
