#pragma once

// A daemon run in the foreground for a test home, so the test owns its
// process: it can kill it at any moment and start it again.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test/support/net.hpp"
#include "test/support/testsupport.hpp"

namespace tn::testing {

// Whether this build runs under AddressSanitizer; its binaries are several
// times slower, so load tests scale their limits (and some their sizes).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr std::chrono::seconds kDaemonStartLimit{kSanitized ? 60 : 20};

class LiveDaemon {
 public:
  explicit LiveDaemon(const Home& h) : h_(h) {}
  ~LiveDaemon() {
    if (proc_) kill(proc_->pid(), SIGKILL);
  }
  LiveDaemon(const LiveDaemon&) = delete;
  LiveDaemon& operator=(const LiveDaemon&) = delete;

  // Starts it and waits until its lock record names it and it answers.
  bool Start() {
    proc_ = std::make_unique<Background>(h_, std::vector<std::string>{"daemon", "run-foreground"});
    port_ = 0;
    return WaitFor(
        [&] {
          value::Value lock;
          if (!value::Parse(ReadFile(h_.Profile() + "/daemon.lock"), &lock) || !lock.IsObject() ||
              lock.Find("pid")->AsInt() != proc_->pid())
            return false;
          port_ = static_cast<int>(lock.Find("port")->AsInt());
          return HttpGet(port_, "/health").status == 200;
        },
        kDaemonStartLimit);
  }
  // Ends it with the signal; its exit status, or -1 when it did not end.
  int End(int sig) {
    kill(proc_->pid(), sig);
    int code = proc_->Wait(std::chrono::seconds(20));
    proc_.reset();
    return code;
  }
  int port() const { return port_; }

 private:
  const Home& h_;
  std::unique_ptr<Background> proc_;
  int port_ = 0;
};

}  // namespace tn::testing
