/*
 * Opens and flock-locks a sibling lock file for the span of one read-modify-write, and reads a
 * JSON file as an object, treating a missing file or JSON null as an empty object.
 */
#include "internal/creds/jsonfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsutil/fsutil.hpp"

namespace tn::creds {

errs::Result<FileLock> FileLock::Exclusive(const std::string& path) {
  TN_TRY(fsutil::EnsureDir(fsutil::Dirname(path), 0700));
  std::string lock_path = path + ".lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errs::FromErrno("open " + lock_path, errno);
  // flock is retried on EINTR; any other failure closes the descriptor so it does not leak, then
  // reports the errno saved before that close.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    close(fd);
    return errs::FromErrno("flock " + lock_path, e);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

errs::Result<value::Value> readObjectFile(const std::string& path) {
  value::Value obj = value::Value::Map();
  auto r = fsutil::ReadJSON(path, [&](const value::Value& v) {
    if (v.IsNull()) return true;
    if (!v.IsObject()) return false;
    obj = v;
    return true;
  });
  if (r.error) return *r.error;
  return obj;
}

}  // namespace tn::creds
