/*
 * Finds the running executable's path, using the Apple dyld call or the /proc/self/exe link, and
 * tells from that path whether the install came from npm or is native.
 */
#include "internal/version/version.hpp"

#include <climits>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tn::version {

std::string ExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call only reports the buffer size needed.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  // The reported size may include padding after the terminator, so the string is cut at the first
  // NUL.
  buf.resize(strlen(buf.c_str()));
  if (!buf.empty() && buf[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return "";
    if (buf.rfind("./", 0) == 0) buf.erase(0, 2);
    buf = std::string(cwd) + "/" + buf;
  }
  return buf;
#else
  char buf[PATH_MAX];
  // readlink writes no terminator, so the returned length sets the string's size.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
#endif
}

std::string DistForPath(const std::string& exe) {
  return exe.find("node_modules") != std::string::npos ? "npm" : "native";
}

std::string Dist() { return DistForPath(ExecutablePath()); }

}  // namespace tn::version
