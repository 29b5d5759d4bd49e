#pragma once

// Holds an exclusive advisory lock on a file for the life of the object, the
// way another program (a running daemon, the host agent's plugin) would.
// flock locks of separate opens conflict even inside one process.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "test/support/testsupport.hpp"

namespace tn::testing {

class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path, const std::string& content = "") {
    if (!content.empty()) WriteFile(path, content);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0)
      throw std::runtime_error("cannot lock " + path);
  }
  ~FlockHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tn::testing
