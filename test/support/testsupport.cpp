/*
 * Runs the program's binary, named by TN_BINARY, as a child process for tests, and provides file,
 * directory and environment helpers. Run drives the child through three pipes, and RunTty puts a
 * pseudo-terminal on stdin or stdout. Both build argv and a minimal environment with argvOf and
 * envOf, and get the status with waitExit. Home gives each test a private TANDREL_HOME and HOME
 * under a TempDir and layers its variables into those calls. FakeSecurity writes a shell script
 * named security that keeps items as files and logs every call.
 */
#include "test/support/testsupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tn::testing {

// An empty TMPDIR is treated like an unset one.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tn-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so read-only fixtures can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped so chmod cannot follow a link out of the tree. Errors end
    // the walk through ec instead of throwing, and remove_all then removes what it can.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

// Output that does not parse gives a default Value.
value::Value RunResult::Json() const {
  value::Value v;
  if (!value::Parse(out, &v)) return value::Value();
  return v;
}

std::string BinaryPath() {
  const char* p = std::getenv("TN_BINARY");
  if (!p || !*p) throw std::runtime_error("TN_BINARY is not set");
  return p;
}

namespace {

// A NULL-terminated list of C strings over owned strings, for exec.
struct CStrings {
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
  // Pointers are taken only once every string is in place, and the strings must outlive the exec
  // call that reads them.
  void seal() {
    for (auto& x : strings) ptrs.push_back(x.data());
    ptrs.push_back(nullptr);
  }
};

CStrings argvOf(const std::string& bin, const std::vector<std::string>& args) {
  CStrings c;
  c.strings.push_back(bin);
  c.strings.insert(c.strings.end(), args.begin(), args.end());
  c.seal();
  return c;
}

// PATH of this process plus the given variables, nothing else.
CStrings envOf(const std::map<std::string, std::string>& env) {
  // PATH comes from this process, or /usr/bin:/bin when unset. Given variables override it, so a
  // test can put a directory such as FakeSecurity's bin on PATH.
  std::map<std::string, std::string> full = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  for (const auto& [k, v] : env) full[k] = v;
  CStrings c;
  for (const auto& [k, v] : full) c.strings.push_back(k + "=" + v);
  c.seal();
  return c;
}

// Waits for the child; its exit status, or 128 + the signal that ended it.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& stdin_data) {
  // A command may exit without reading its input: the write then fails with
  // EPIPE instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  // The pipes are close-on-exec, and dup2 clears that flag on the copy, so the child keeps only
  // descriptors 0, 1 and 2.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  std::string bin = BinaryPath();
  CStrings argv = argvOf(bin, args);
  CStrings envp = envOf(env);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.ptrs.data(), envp.ptrs.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends at once. Otherwise it would still hold write ends, and
  // reads on out and err would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  RunResult r;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input closes stdin at once so the child sees end of file. Otherwise the write end is
  // made non-blocking and is fed from the poll loop next to the reads, so a child that fills its
  // output pipe before reading all its input still makes progress.
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    // Collection ends after 60 seconds with no event; the child is still waited for below.
    if (poll(fds.data(), fds.size(), 60000) <= 0) break;
    for (auto& p : fds) {
      // POLLERR and POLLHUP are included so a closed reader is noticed through the failing write.
      // An error or a finished write closes stdin.
      if (p.fd == in_fd && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written >= stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      // A read of 0 or an error marks that stream finished.
      std::string& dst = p.fd == out_pipe[0] ? r.out : r.err;
      if (n > 0) {
        dst.append(buf, static_cast<size_t>(n));
      } else {
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  r.code = waitExit(pid);
  return r;
}

RunResult RunTty(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& input,
                 TtyOptions opts) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  std::string slave_name = ptsname(master);
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open " + slave_name);
  termios t{};
  tcgetattr(slave, &t);
  // Echo is off so input written to the master does not come back into out. OPOST is off so "\n"
  // in output is not turned into "\r\n".
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(slave, TCSANOW, &t);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::string bin = BinaryPath();
  CStrings argv = argvOf(bin, args);
  CStrings envp = envOf(env);

  // The child must become a session leader and take the slave as its controlling terminal before
  // exec, so fork and execve are used. If exec fails, the child exits with 127.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(opts.stdin_tty ? slave : in_pipe[0], 0);
    dup2(opts.stdout_tty ? slave : out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(bin.c_str(), argv.ptrs.data(), envp.ptrs.data());
    _exit(127);
  }
  // The parent drops its copy of the slave, so reads on the master end once the child's last slave
  // descriptor closes.
  close(slave);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Input goes in one write, to the master or to the pipe, and a failed write is ignored. Closing
  // in_pipe[1] gives end of file to a child reading the pipe.
  if (opts.stdin_tty) {
    if (!input.empty() && write(master, input.data(), input.size()) < 0) {
    }
  } else if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) {
  }
  close(in_pipe[1]);

  RunResult r;
  bool master_open = true, out_open = true, err_open = true;
  // The loop waits for whichever stream carries stdout, the master or the out pipe, plus stderr.
  // Bytes from both the master and the out pipe go into out.
  while ((opts.stdout_tty ? master_open : out_open) || err_open) {
    std::vector<pollfd> fds;
    if (master_open) fds.push_back({master, POLLIN, 0});
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (poll(fds.data(), fds.size(), 60000) <= 0) break;
    for (auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      std::string& dst = p.fd == err_pipe[0] ? r.err : r.out;
      if (n > 0) {
        dst.append(buf, static_cast<size_t>(n));
        continue;
      }
      // The terminal reports EIO once the last slave descriptor is closed.
      if (p.fd == master) master_open = false;
      if (p.fd == out_pipe[0]) out_open = false;
      if (p.fd == err_pipe[0]) err_open = false;
    }
  }
  close(master);
  close(out_pipe[0]);
  close(err_pipe[0]);
  r.code = waitExit(pid);
  return r;
}

// Forks a child that exits at once and reaps it, so the returned pid belonged to a process that no
// longer runs.
int DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

// The root folder is only named here, not created; HOME is created with mode 0700.
Home::Home() {
  root_ = dir_.path() + "/root";
  env["TANDREL_HOME"] = root_;
  env["HOME"] = dir_.path() + "/home";
  mkdir(env["HOME"].c_str(), 0700);
}

std::string Home::Profile(const std::string& name) const { return root_ + "/profiles/" + name; }

// extra_env overrides the home's variables key by key.
RunResult Home::Run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> extra_env,
                    const std::string& stdin_data) const {
  std::map<std::string, std::string> e = env;
  for (auto& [k, v] : extra_env) e[k] = v;
  return testing::Run(args, e, stdin_data);
}

// Each key's previous value, or its absence, is saved before it is set or unset; the destructor
// restores exactly that.
ScopedEnv::ScopedEnv(const Vars& vars) {
  for (const auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

// In the script, each call's argv is appended to state/log, and -s and -a pick the item file
// items/service/account. find prints the item and two newlines, or exits 44 when the item is
// missing. add reads the password twice from stdin, logs both, and stores it only when they match;
// it exits 1 when state/fail exists. Any other command exits 2.
FakeSecurity::FakeSecurity(const std::string& dir) : bin_(dir + "/bin"), state_(dir + "/state") {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(state_ + "/items");
  std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\nstate='" + state_ + R"SH('
{ printf 'argv:'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$state/log"
cmd="$1"; shift
svc=""; acct=""
while [ $# -gt 0 ]; do
  case "$1" in
    -s) svc="$2"; shift 2 ;;
    -a) acct="$2"; shift 2 ;;
    *) shift ;;
  esac
done
item="$state/items/$svc/$acct"
case "$cmd" in
  find-generic-password)
    [ -f "$item" ] || exit 44
    cat "$item"; printf '\n\n' ;;
  add-generic-password)
    [ -f "$state/fail" ] && exit 1
    IFS= read -r pw || exit 1
    IFS= read -r again || exit 1
    printf 'stdin: [%s] [%s]\n' "$pw" "$again" >> "$state/log"
    [ "$pw" = "$again" ] || exit 1
    mkdir -p "$(dirname "$item")"
    printf '%s' "$pw" > "$item" ;;
  *) exit 2 ;;
esac
)SH";
  // Mode 0755 lets the script be run as a command.
  WriteFile(bin_ + "/security", script);
  chmod((bin_ + "/security").c_str(), 0755);
}

std::string FakeSecurity::Log() const { return ReadFile(state_ + "/log"); }

std::string FakeSecurity::Item(const std::string& service, const std::string& account) const {
  return ReadFile(state_ + "/items/" + service + "/" + account);
}

void FakeSecurity::SetItem(const std::string& service, const std::string& account,
                           const std::string& value) const {
  WriteFile(state_ + "/items/" + service + "/" + account, value);
}

// The fail file only needs to exist, so it is written empty.
void FakeSecurity::FailWrites() const { WriteFile(state_ + "/fail", ""); }

RunResult Home::RunTty(const std::vector<std::string>& args, const std::string& input,
                       TtyOptions opts, std::map<std::string, std::string> extra_env) const {
  std::map<std::string, std::string> e = env;
  for (auto& [k, v] : extra_env) e[k] = v;
  return testing::RunTty(args, e, input, opts);
}

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // Parent folders are created, and an existing file is truncated.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int FileMode(const std::string& path) {
  struct stat st;
  // Returns the permission bits including setuid, setgid and sticky, of the link itself, or -1
  // when the path is missing.
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Names come back sorted without "." and "..", and a folder that cannot be opened gives an empty
// list.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tn::testing
