/*
 * Builds and checks file-system paths. It does lexical cleaning and joining, containment tests,
 * link-following resolution, and the fixed layout under a root folder with its per-profile files.
 * The root comes from TANDREL_HOME, trimmed, or else from HOME, and every layout path is made with
 * Join, so each one is cleaned. Inside pairs the text checks with Resolve, so a name passes only
 * when both its text and its real target stay below the base.
 */
#include "internal/paths/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>

#include "internal/fsutil/fsutil.hpp"
#include "internal/text/text.hpp"

namespace tn::paths {

// Trace: "/a//b/./c/../d/" splits into a, b, c; ".." drops c, then d is added, giving "/a/b/d".
std::string Clean(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." cancels a real part. At the root it is dropped ("/../x" gives "/x"). In a relative
      // path with nothing to cancel it is kept ("../a/.." gives "..").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(el));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cleans away to nothing is ".".
  if (out.empty()) return ".";
  return out;
}

std::string Abs(const std::string& p) {
  if (!p.empty() && p[0] == '/') return Clean(p);
  // If the current folder cannot be read (for example, it is longer than the buffer), the relative
  // path comes back cleaned but still relative.
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return Clean(p);
  return Clean(std::string(cwd) + "/" + p);
}

std::string Join(const std::string& a, const std::string& b) {
  // An empty side is ignored, so Join("", "x") is "x", not "/x".
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(a + "/" + b);
}

std::string Join(const std::string& a, const std::string& b, const std::string& c) {
  return Join(Join(a, b), c);
}

bool Within(const std::string& base, const std::string& target) {
  std::string b = Clean(base), t = Clean(target);
  // Indexing [0] is fine because Clean never returns an empty string. Paths with different
  // rootedness never contain each other.
  if ((b[0] == '/') != (t[0] == '/')) return false;
  if (t == b) return true;
  // "." holds every relative path that does not climb out: "a/b" is inside, while ".." and "../a"
  // are not.
  if (b == ".") return t != ".." && !text::HasPrefix(t, "../");
  if (b == "/") return true;
  // The trailing "/" keeps "/a/bc" from counting as below "/a/b".
  return text::HasPrefix(t, b + "/");
}

std::optional<std::string> Resolve(const std::string& p) {
  std::string start = p;
  if (start.empty() || start[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return std::nullopt;
    start = std::string(cwd) + "/" + start;
  }
  // Walked a component at a time, as the kernel does: a link's target takes
  // its place in what is left to walk, so "link/.." leaves through the link.
  std::deque<std::string> todo;
  // Splits on "/" and drops empty parts, then puts the parts at the front, so a link's target is
  // walked before whatever followed the link.
  auto pushFront = [&](const std::string& s) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < s.size();) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  pushFront(start);
  // out is the resolved prefix with no trailing "/".
  std::string out;  // "" stands for "/"
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      // Nothing can be reached through a folder that is not there.
      if (missing) return std::nullopt;
      // Removes the last part: "/x" becomes "", and "" stays "", so "/.." ends at "/".
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    std::string next = out + "/" + c;
    // Once a part is missing, later parts are appended without checking, since nothing below it
    // can exist.
    if (missing) {
      out = std::move(next);
      continue;
    }
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      // Any lstat error other than "not found", such as a permission error, gives none.
      if (errno != ENOENT) return std::nullopt;
      missing = true;
      out = std::move(next);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // The limit counts every link followed across the whole walk, not just links in a row, so a
      // self-link fails here.
      if (++links > 40) return std::nullopt;
      char buf[4096];
      ssize_t n = readlink(next.c_str(), buf, sizeof buf);
      // A length that fills the buffer means the target may be cut short, so it is refused like a
      // read error.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
      std::string target(buf, static_cast<size_t>(n));
      // An absolute target restarts from the root. A relative one is walked from the link's
      // folder, because out still holds that folder. target[0] is safe because n is positive.
      if (target[0] == '/') out.clear();
      pushFront(target);
      continue;
    }
    // A non-folder is allowed only as the last part; "file/x" fails.
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return std::nullopt;
    out = std::move(next);
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> Inside(const std::string& base, const std::string& name,
                                  std::string* resolved) {
  if (name.empty() || name[0] == '/') return std::nullopt;
  std::string rel = Clean(name);
  // Refuses any name that leaves the base by text, even one that comes back ("../rec/a").
  if (rel == ".." || text::HasPrefix(rel, "../")) return std::nullopt;
  std::string path = Join(base, name);
  // A name that cleans to the base itself is refused: "audio/.." becomes base.
  if (path == Clean(base) || !Within(base, path)) return std::nullopt;
  auto real_base = Resolve(base);
  auto real_path = Resolve(path);
  // Both sides are resolved, so a link leading out ("lnk/victim.md") or to the base ("self") is
  // refused. A missing tail still resolves, so new files are allowed.
  if (!real_base || !real_path || *real_path == *real_base || !Within(*real_base, *real_path))
    return std::nullopt;
  // The path returned is the lexical join; only *resolved holds the followed form.
  if (resolved) *resolved = std::move(*real_path);
  return path;
}

std::string DefaultRoot() {
  const char* home = std::getenv("HOME");
  // With no HOME the root is the relative ".tandrel".
  if (!home || !*home) return ".tandrel";
  return Join(home, ".tandrel");
}

std::string RootDir() {
  const char* v = std::getenv("TANDREL_HOME");
  if (v) {
    // A blank TANDREL_HOME counts as unset. A relative value is kept relative and is not made
    // absolute.
    std::string t = text::TrimSpaceCopy(v);
    if (!t.empty()) return t;
  }
  return DefaultRoot();
}

std::string SharedCredentialsPath() { return Join(RootDir(), "credentials.json"); }
std::string ActiveProfilePath() { return Join(RootDir(), "active-profile"); }
std::string ProfilesRoot() { return Join(RootDir(), "profiles"); }
std::string ProfileDir(const std::string& name) { return Join(ProfilesRoot(), name); }

Paths For(const std::string& name) { return ForRoot(RootDir(), name); }

Paths ForRoot(const std::string& root, const std::string& name) {
  Paths p;
  p.Profile = name;
  p.Dir = Join(root, "profiles", name);
  p.Config = Join(p.Dir, "config.json");
  p.Credentials = Join(p.Dir, "credentials.json");
  p.DaemonLock = Join(p.Dir, "daemon.lock");
  p.Logs = Join(p.Dir, "logs");
  p.DaemonLog = Join(p.Logs, "daemon.log");
  p.Notifications = Join(p.Dir, "notifications");
  p.Recordings = Join(p.Dir, "recordings");
  p.Voice = Join(p.Dir, "voice");
  p.Images = Join(p.Dir, "images");
  p.WebPages = Join(p.Dir, "web-pages");
  p.LightRules = Join(p.Dir, "light-rules");
  p.State = Join(p.Dir, "state");
  return p;
}

// Collects matches first and renames only after closedir, so the folder is not changed while it is
// being read. A failed rename is ignored, and the file stays where it was.
void Paths::MigrateLogs() const {
  DIR* d = opendir(Dir.c_str());
  if (!d) return;
  std::vector<std::string> taken;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Matches exactly "daemon.log" or names starting "daemon.log."; "daemon.logs" does not match.
    if (n != "daemon.log" && n.rfind("daemon.log.", 0) != 0) continue;
    struct stat st;
    // lstat is used, so a folder such as "daemon.log.d" is skipped, while a link is moved as the
    // link itself.
    if (lstat(Join(Dir, n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    taken.push_back(n);
  }
  closedir(d);
  if (taken.empty()) return;
  // If logs/ cannot be made, nothing is moved.
  if (!fsutil::EnsureDir(Logs, 0700).ok()) return;
  for (const auto& n : taken) (void)std::rename(Join(Dir, n).c_str(), Join(Logs, n).c_str());
}

// Sorted names of real folders under profiles/; returns empty when that folder cannot be opened.
std::vector<std::string> ListProfileNames() {
  std::vector<std::string> names;
  std::string root = ProfilesRoot();
  DIR* d = opendir(root.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // lstat means a link to a folder is not a folder, so links and plain files are left out.
    if (lstat(Join(root, n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns empty when the file cannot be read, the trimmed name fails IsSafeName, or the profile
// folder does not exist.
std::string ReadActiveProfile() {
  auto data = fsutil::ReadFile(ActiveProfilePath());
  if (!data.ok()) return "";
  std::string name = text::TrimSpaceCopy(*data);
  if (name.empty() || !fsutil::IsSafeName(name)) return "";
  if (!fsutil::IsDir(ProfileDir(name))) return "";
  return name;
}

}  // namespace tn::paths
