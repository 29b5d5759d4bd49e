#include "internal/keychain/keychain.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

extern char** environ;

namespace tn::keychain {

namespace {

constexpr const char* kTool = "security";

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Writes all bytes to a pipe; a reader that went away is a failure, not a
// SIGPIPE that ends the process.
bool writeToPipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = true;
  bool broke = false;
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broke = errno == EPIPE;
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (broke && !sigismember(&old_set, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

// Runs the tool with the arguments, feeding input on its standard input and
// collecting its standard output; its standard error goes to the null device.
// Returns the exit status, or nullopt when it could not be run.
std::optional<int> runTool(const std::string& path, const std::vector<std::string>& args,
                           std::string_view input, std::string* output) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return std::nullopt;
  }
  (void)writeToPipe(in_pipe[1], input);
  close(in_pipe[1]);
  char buf[4096];
  while (true) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

std::string findCommand(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* path_env = std::getenv("PATH");
  std::string_view rest = path_env ? path_env : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

bool hasCommand(const std::string& name) { return !findCommand(name).empty(); }

bool Available() { return hasCommand(kTool); }

Item Get(const std::string& service, const std::string& account) {
  std::string tool = findCommand(kTool);
  if (tool.empty()) return {};
  Item item;
  item.available = true;
  std::string out;
  auto status =
      runTool(tool, {"find-generic-password", "-s", service, "-a", account, "-w"}, "", &out);
  if (!status || *status != 0) return item;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  item.value = std::move(out);
  return item;
}

bool Set(const std::string& service, const std::string& account, const std::string& secret) {
  std::string tool = findCommand(kTool);
  if (tool.empty()) return false;
  // The prompt reads one line; a secret with a line break cannot pass it whole.
  if (secret.find_first_of("\r\n") != std::string::npos) return false;
  // "-w" as the last argument makes the tool prompt for the password and
  // then for its confirmation.
  std::string input = secret + "\n" + secret + "\n";
  auto status = runTool(tool, {"add-generic-password", "-U", "-s", service, "-a", account, "-w"},
                        input, nullptr);
  return status && *status == 0;
}

}  // namespace tn::keychain
