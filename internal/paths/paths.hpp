#pragma once

// Names every file and folder of the on-disk layout.

#include <optional>
#include <string>
#include <vector>

namespace tn::paths {

struct Paths {
  std::string Profile;
  std::string Dir;
  std::string Config;
  std::string Credentials;
  std::string DaemonLock;
  std::string Logs;
  std::string DaemonLog;
  std::string Notifications;
  std::string Recordings;
  std::string Voice;
  std::string Images;
  std::string WebPages;
  std::string LightRules;
  std::string State;

  // Moves stray daemon.log files from the profile folder into logs/.
  void MigrateLogs() const;
};

// Lexical cleaning: repeated separators collapsed, "." dropped, ".." resolved,
// no trailing separator.
std::string Clean(const std::string& p);
std::string Join(const std::string& a, const std::string& b);
// The path made absolute against the current folder, and cleaned.
std::string Abs(const std::string& p);
std::string Join(const std::string& a, const std::string& b, const std::string& c);
// Whether target is base or lies below it, both cleaned first; a relative
// path is never within an absolute one, nor the other way round.
bool Within(const std::string& base, const std::string& target);
// The absolute path p leads to, with every link, "." and ".." resolved in
// order as the kernel does; a part that does not exist yet is kept as named,
// and a link whose target is missing leads to that target. None when a part
// cannot be read, a file stands where a folder must, links loop, or ".."
// follows a missing part.
std::optional<std::string> Resolve(const std::string& p);
// base joined with the relative name when it lies below base, both as text
// and once links are resolved; none for an empty or absolute name, base
// itself, or a name that leads out, even on its way back in ("../base/x").
// resolved, when given, receives the path with its links resolved.
std::optional<std::string> Inside(const std::string& base, const std::string& name,
                                  std::string* resolved = nullptr);

std::string DefaultRoot();
std::string RootDir();
std::string SharedCredentialsPath();
std::string ActiveProfilePath();
std::string ProfilesRoot();
std::string ProfileDir(const std::string& name);
Paths For(const std::string& name);
Paths ForRoot(const std::string& root, const std::string& name);
std::vector<std::string> ListProfileNames();
std::string ReadActiveProfile();

}  // namespace tn::paths
