/*
 * Reads answers from the terminal. The prompt is written and flushed, then one line is read a byte
 * at a time so nothing after it is used up, and yes/no is built on the same reader. Ask and
 * Confirm first require both standard streams to be terminals and fail with
 * TANDREL_NOT_INTERACTIVE otherwise; the lower-case forms take explicit streams.
 */
#include "internal/prompt/prompt.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/text/text.hpp"

namespace tn::prompt {

bool isTTY(int fd) {
  struct stat st;
  // If fstat fails, the descriptor counts as not a terminal.
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

bool IsInteractive() { return isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO); }

errs::Result<void> ensureInteractive() {
  if (IsInteractive()) return errs::Ok();
  return errs::New("TANDREL_NOT_INTERACTIVE", "当前为非交互环境，无法进行交互式输入")
      .WithHint("改用 --non-interactive --from-file，或在 TTY 中运行");
}

std::string ask(std::FILE* r, std::FILE* w, const std::string& question, const std::string& def) {
  std::string line = question;
  if (!def.empty()) line += " [" + def + "]";
  line += ": ";
  std::fwrite(line.data(), 1, line.size(), w);
  // The flush makes the prompt visible before the read blocks.
  std::fflush(w);
  std::string answer;
  while (true) {
    int c = std::fgetc(r);
    if (c == EOF) {
      // An interrupted read is retried after clearing the error. End of input or any other error
      // ends the answer with what was read so far.
      if (std::ferror(r) && errno == EINTR) {
        std::clearerr(r);
        continue;
      }
      break;
    }
    answer += static_cast<char>(c);
    if (c == '\n') break;
  }
  std::string trimmed = text::TrimSpaceCopy(answer);
  return trimmed.empty() ? def : trimmed;
}

errs::Result<std::string> Ask(const std::string& question, const std::string& def) {
  TN_TRY(ensureInteractive());
  return ask(stdin, stdout, question, def);
}

bool confirm(std::FILE* r, std::FILE* w, const std::string& question, bool default_yes) {
  std::string answer =
      text::ToLower(ask(r, w, question + " (" + (default_yes ? "Y/n" : "y/N") + ")", ""));
  if (answer.empty()) return default_yes;
  return answer == "y" || answer == "yes";
}

errs::Result<bool> Confirm(const std::string& question, bool default_yes) {
  TN_TRY(ensureInteractive());
  return confirm(stdin, stdout, question, default_yes);
}

errs::Result<std::string> ReadStdin() {
  std::string out;
  char buf[65536];
  while (true) {
    // Reads the raw descriptor until it returns 0; EINTR is retried and any other error becomes an
    // errs error.
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::FromErrno("read stdin", errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tn::prompt
