#pragma once

// The JSON object files of this package: reading one, and the exclusive
// advisory lock held for one read-modify-write of it.

#include <string>

#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::creds {

class FileLock {
 public:
  // Locks "<path>.lock" (created 0600, never deleted), waiting for other holders.
  static errs::Result<FileLock> Exclusive(const std::string& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The object stored in the file: a missing file (or JSON null) is an empty
// object; an unreadable or non-object file is ReadJSON's error.
errs::Result<value::Value> readObjectFile(const std::string& path);

}  // namespace tn::creds
