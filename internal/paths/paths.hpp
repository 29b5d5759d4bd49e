#pragma once

// Names every file and folder of the on-disk layout.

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
