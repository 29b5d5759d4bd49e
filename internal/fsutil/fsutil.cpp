/*
 * POSIX file helpers shared by the stores: folder creation, whole-file reads, atomic
 * replace-by-rename writes, JSON documents read through a caller's fill callback, tree counting
 * and copying, and random hex suffixes. WriteAtomic builds on EnsureDir, Dirname, randSuffix and
 * WriteAll, and WriteJSON puts EncodeJSONDocument in front of it. ReadJSON builds on ReadFile.
 * CopyDir walks the source through the private listDir and copyEntry, which recurse into folders
 * in sorted name order. Failures come back as errs results built from errno, except WriteAll,
 * which returns false and leaves errno set.
 */
#include "internal/fsutil/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <vector>

namespace tn::fsutil {

namespace {

// Creates path and, by recursion toward the root, each missing parent with mode, which the umask
// still reduces. A path that already exists succeeds only if it is a folder. For "f/sub" where f
// is a file, stat fails on "f/sub", the recursion reaches "f", which exists but is no folder, and
// the result is ENOTDIR.
errs::Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return errs::Ok();
    return errs::FromErrno("mkdir " + path, ENOTDIR);
  }
  std::string parent = Dirname(path);
  // Recursion stops at "." and "/", and also when Dirname gives the path back unchanged.
  if (parent != path && parent != "." && parent != "/") TN_TRY(mkdirAll(parent, mode));
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may create the folder between the stat and the mkdir; that still counts as
    // success.
    if (e == EEXIST && IsDir(path)) return errs::Ok();
    return errs::FromErrno("mkdir " + path, e);
  }
  return errs::Ok();
}


// Returns a folder's entry names without "." and "..", sorted so that callers visit entries in a
// fixed order. When the folder cannot be opened, *ok is false and the list is empty.
std::vector<std::string> listDir(const std::string& path, bool* ok) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) {
    *ok = false;
    return names;
  }
  *ok = true;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than asked; the loop advances past what was taken and retries the
    // rest.
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Trailing slashes are ignored, and a run of slashes before the last name is dropped. For "a//b"
// the slash is found at 2, the loop backs up over index 1, and the result is "a". "/a" gives "/",
// and a path with no slash (the empty one included) gives ".".
std::string Dirname(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  size_t e = slash;
  while (e > 1 && path[e - 1] == '/') --e;
  return path.substr(0, e);
}

// Trailing slashes are ignored: "/a/b/" trims to end 5, finds the slash at 2, and gives the 1-byte
// name "b".
std::string Basename(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return path.substr(0, end);
  return path.substr(slash + 1, end - slash - 1);
}

errs::Result<void> EnsureDir(const std::string& path, mode_t mode) {
  if (mode == 0) mode = 0700;
  TN_TRY(mkdirAll(path, mode));
  (void)chmod(path.c_str(), mode);
  return errs::Ok();
}

errs::Result<void> WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  if (mode == 0) mode = 0644;
  std::string dir = Dirname(path);
  TN_TRY(EnsureDir(dir, 0700));
  // The temporary file sits in the target's own folder so that the rename stays within one
  // filesystem. The leading dot hides it, and the random suffix keeps concurrent writers apart.
  // For "/" the folder part is dropped to avoid a double slash.
  std::string tmp = (dir == "/" ? "" : dir) + "/." + randSuffix() + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errs::FromErrno("open " + tmp, errno);
  (void)fchmod(fd, mode);
  // On each failure from here on the temporary file is unlinked, and the target is touched only by
  // the rename.
  if (!WriteAll(fd, bytes)) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return errs::FromErrno("write " + tmp, e);
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return errs::FromErrno("close " + tmp, e);
  }
  // rename replaces the target in one step, so readers see either the old or the new whole file.
  // Renaming onto an existing folder fails, and the temporary file is removed.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return errs::FromErrno("rename " + tmp + " " + path, e);
  }
  (void)chmod(path.c_str(), mode);
  return errs::Ok();
}

errs::Result<std::string> EncodeJSONDocument(const value::Value& v) {
  // JSON has no form for NaN or infinities, so such values are refused before any file is created.
  if (value::HasNonFinite(v)) return errs::Plain("json: unsupported value: non-finite number");
  value::WriteOptions o;
  o.indent = true;
  o.escape_html = true;
  return value::Write(v, o) + "\n";
}

errs::Result<void> WriteJSON(const std::string& path, const value::Value& v, mode_t mode) {
  TN_TRY_ASSIGN(std::string bytes, EncodeJSONDocument(v));
  return WriteAtomic(path, bytes, mode);
}

errs::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::FromErrno("open " + path, errno);
  std::string out;
  struct stat st;
  // Reserving a regular file's size avoids regrowth; other files are read to end of file without a
  // size hint.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return errs::FromErrno("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

ReadResult ReadJSON(const std::string& path, const std::function<bool(const value::Value&)>& fill) {
  ReadResult r;
  auto data = ReadFile(path);
  if (!data.ok()) {
    struct stat st;
    // Only a path that does not exist gives not-found with no error. Any other read failure, such
    // as a folder that opens but cannot be read, gives found=false together with a read error.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return r;
    r.error = errs::New("TANDREL_CONFIG_INVALID", "读取文件失败：" + path);
    return r;
  }
  r.found = true;
  value::Value v;
  // A parse failure and a refusal by fill give the same error and hint; fill is not called on
  // unparsable text.
  if (!value::Parse(*data, &v) || !fill(v)) {
    r.error = errs::New("TANDREL_CONFIG_INVALID", "文件不是合法 JSON：" + path)
                  .WithHint("可手动修复或删除后重新生成");
  }
  return r;
}

errs::Result<std::string> SetBrokenAside(const std::string& path) {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The suffix is milliseconds since the Unix epoch, so "a.json" becomes "a.json.broken-" followed
  // by that count.
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  std::string aside = path + ".broken-" + std::to_string(ms);
  if (rename(path.c_str(), aside.c_str()) != 0)
    return errs::FromErrno("rename " + path + " " + aside, errno);
  // Only the file name is returned, for use in messages.
  return Basename(aside);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSafeName(std::string_view name) {
  // Length is counted in bytes, so a UTF-8 name may hold far fewer than 200 characters.
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

// Counts every entry below root, links and folders included, without following links; a folder
// adds itself plus its contents. A missing or unreadable root counts 0, and an entry removed
// between the listing and lstat is skipped.
size_t CountFiles(const std::string& root) {
  bool ok = false;
  auto names = listDir(root, &ok);
  size_t n = 0;
  for (const auto& name : names) {
    std::string p = root + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) n += CountFiles(p);
  }
  return n;
}

namespace {

// Copies one entry of the source tree to dst. below_root is false for the
// target itself, which may be a link the user set up; below it no existing
// link is followed, so nothing is ever written outside the target.
errs::Result<void> copyEntry(const std::string& src, const std::string& dst, bool below_root) {
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) return errs::FromErrno("lstat " + src, errno);
  const mode_t perm = st.st_mode & 0777;
  if (S_ISLNK(st.st_mode)) {
    // Leaves room for the link text plus one byte, using 4096 when st_size gives no length.
    // readlink writes no terminating NUL, so the string is cut to the count it returns.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(src.c_str(), link.data(), link.size());
    if (n < 0) return errs::FromErrno("readlink " + src, errno);
    link.resize(static_cast<size_t>(n));
    // The link is re-created with the same text, not followed. Any existing entry at dst makes
    // symlink fail, so copying the same tree a second time is an error.
    if (symlink(link.c_str(), dst.c_str()) != 0) return errs::FromErrno("symlink " + dst, errno);
    return errs::Ok();
  }
  struct stat dst_st;
  bool dst_exists = lstat(dst.c_str(), &dst_st) == 0;
  // Below the target, an existing link at dst is refused, so no write goes through it to a place
  // outside the target.
  if (dst_exists && below_root && S_ISLNK(dst_st.st_mode))
    return errs::FromErrno("open " + dst, ELOOP);
  if (S_ISDIR(st.st_mode)) {
    if (!dst_exists) {
      TN_TRY(mkdirAll(Dirname(dst), 0700));
      // A folder made here is private to the owner, like every folder the
      // program creates; only files carry their source's bits over.
      if (mkdir(dst.c_str(), 0700) != 0) return errs::FromErrno("mkdir " + dst, errno);
      // chmod undoes the umask so the folder is exactly 0700, even when the source folder is
      // read-only.
      if (chmod(dst.c_str(), 0700) != 0) return errs::FromErrno("chmod " + dst, errno);
    } else if (!IsDir(dst)) {
      return errs::FromErrno("mkdir " + dst, ENOTDIR);
    }
    bool ok = false;
    auto names = listDir(src, &ok);
    if (!ok) return errs::FromErrno("open " + src, errno);
    // Children are copied in sorted order, and the first error stops the walk; whatever was copied
    // before it stays.
    for (const auto& name : names)
      TN_TRY(copyEntry(src + "/" + name, dst + "/" + name, true));
    return errs::Ok();
  }
  TN_TRY_ASSIGN(std::string data, ReadFile(src));
  TN_TRY(mkdirAll(Dirname(dst), 0700));
  // With O_NOFOLLOW, open fails if a link appears at dst after the lstat check above.
  int flags = O_WRONLY | O_CLOEXEC | (below_root ? O_NOFOLLOW : 0);
  // O_EXCL tells whether this call created the file; only then are the source's bits applied.
  int fd = open(dst.c_str(), flags | O_CREAT | O_EXCL, perm);
  bool created = fd >= 0;
  // An existing file is truncated and rewritten in place, so it keeps its own mode.
  if (!created && errno == EEXIST) fd = open(dst.c_str(), flags | O_TRUNC);
  if (fd < 0) return errs::FromErrno("open " + dst, errno);
  // A new file gets exactly the source's bits whatever the umask; an existing
  // one keeps its own.
  if (created && fchmod(fd, perm) != 0) {
    int e = errno;
    close(fd);
    return errs::FromErrno("chmod " + dst, e);
  }
  bool ok = WriteAll(fd, data);
  // errno is saved before close so that close cannot overwrite the error from the write.
  int e = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) return errs::FromErrno("write " + dst, e);
  return errs::Ok();
}

}  // namespace

errs::Result<void> CopyDir(const std::string& source, const std::string& target) {
  return copyEntry(source, target, false);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may fill fewer bytes than asked or be interrupted; the loop continues until n
    // bytes are filled.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The kernel source is always there on supported systems; fall back to
      // /dev/urandom if the call itself is missing.
      int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      ssize_t k = read(fd, out.data() + got, n - got);
      close(fd);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
      continue;
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xA5 becomes "a5".
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Six random bytes give twelve lowercase hex characters.
std::string randSuffix() { return HexEncode(RandomBytes(6)); }

}  // namespace tn::fsutil
