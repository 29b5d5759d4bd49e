#pragma once

// Helpers for tests: temporary folders and running the built binary.

#include <stdlib.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/value/value.hpp"

namespace tn::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct RunResult {
  std::string out;
  std::string err;
  int code = -1;
  value::Value Json() const;  // stdout parsed; null when it is not JSON
};

std::string BinaryPath();

// Runs the binary with a fresh environment: PATH, HOME and the given variables
// (TANDREL_HOME among them); stdin gets the given bytes.
RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& stdin_data = "");

// Runs the binary like Run, with standard input and/or standard output on a
// pseudo-terminal (line mode, no echo, no output translation). Input is typed
// into the terminal when stdin is on it, else fed through a pipe; what the
// program writes to the terminal comes back in out, standard error in err.
struct TtyOptions {
  bool stdin_tty = true;
  bool stdout_tty = true;
};
RunResult RunTty(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& input,
                 TtyOptions opts = {});

// The id of a process that has already exited and been reaped.
int DeadPid();

// A temporary TANDREL_HOME with a helper to run commands against it.
class Home {
 public:
  Home();
  const std::string& root() const { return root_; }
  std::string Profile(const std::string& name = "default") const;
  RunResult Run(const std::vector<std::string>& args,
                std::map<std::string, std::string> extra_env = {},
                const std::string& stdin_data = "") const;
  RunResult RunTty(const std::vector<std::string>& args, const std::string& input,
                   TtyOptions opts = {}, std::map<std::string, std::string> extra_env = {}) const;
  std::map<std::string, std::string> env;

 private:
  TempDir dir_;
  std::string root_;
};

// Sets the process's time zone for the life of the object. POSIX zone texts
// ("XST-8" is eight hours east) need no zone database.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Sets environment variables of this process for one scope (a variable
// given as nullopt is unset), restoring their earlier values after it.
class ScopedEnv {
 public:
  using Vars = std::map<std::string, std::optional<std::string>>;
  explicit ScopedEnv(const Vars& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A stand-in for the macOS `security` tool: put bin() first on PATH. It logs
// every argument list (and the password lines it reads) and keeps items as
// files under its own folder.
class FakeSecurity {
 public:
  explicit FakeSecurity(const std::string& dir);
  const std::string& bin() const { return bin_; }
  std::string Log() const;
  std::string Item(const std::string& service, const std::string& account) const;
  void SetItem(const std::string& service, const std::string& account,
               const std::string& value) const;
  void FailWrites() const;

 private:
  std::string bin_;
  std::string state_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool PathExists(const std::string& path);
int FileMode(const std::string& path);  // permission bits, -1 when missing
std::vector<std::string> ListDir(const std::string& path);

}  // namespace tn::testing
