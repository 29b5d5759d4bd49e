/*
 * Implements the daemon's file logger and a per-second line budget. Each entry is first filtered
 * by level; then, under the mutex, the current local date is compared with the last day seen, and
 * on a change the file is closed, moved aside under the date it was last modified and dated copies
 * older than seven days are deleted before the line is formatted and appended. The descriptor is
 * opened on the first entry and reopened once when a write fails. LineBudget keeps its own
 * mutex-guarded one-second window of lines taken and refused.
 */
#include "internal/daemon/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "internal/fsutil/fsutil.hpp"
#include "internal/text/text.hpp"

namespace tn::daemon {

namespace {

// localtime_r fills a tm owned by the caller, so concurrent loggers never share localtime's static
// buffer.
std::tm localTm(time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Zero-padded fields make dated names sort in date order as plain strings, which cleanupRotated
// relies on.
std::string dateOf(const std::tm& tm) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}


// Moves the live file's bytes to the end of an existing dated copy.
bool appendAndRemove(const std::string& from, const std::string& to) {
  // Any failure returns false with the live file left in place, and it is unlinked only after all
  // bytes were appended, so a failure can at worst duplicate lines, not lose them.
  auto data = fsutil::ReadFile(from);
  if (!data.ok()) return false;
  // No O_CREAT: the dated copy must already exist.
  int fd = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsutil::WriteAll(fd, *data);
  ::close(fd);
  if (!ok) return false;
  return ::unlink(from.c_str()) == 0;
}

}  // namespace

int levelRank(std::string_view level) {
  if (level == "error") return 0;
  if (level == "warn") return 1;
  if (level == "info") return 2;
  if (level == "debug") return 3;
  if (level == "trace") return 4;
  return 2;
}

std::string localDate(std::chrono::system_clock::time_point t) {
  return dateOf(localTm(std::chrono::system_clock::to_time_t(t)));
}

LineBudget::LineBudget(int per_second, Clock clock)
    : perSecond_(per_second),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

bool LineBudget::Take(uint64_t* skipped) {
  auto now = clock_();
  std::lock_guard<std::mutex> l(mu_);
  // The window opens at the first line taken, not on a whole-second boundary; with a budget of 3
  // taken at time t, a line at t+999ms is refused and one at t+1000ms opens a new window.
  if (used_ == 0 || now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    used_ = 0;
  }
  if (used_ >= perSecond_) {
    // A refused line only counts; *skipped is left as it was.
    ++skipped_;
    return false;
  }
  ++used_;
  *skipped = skipped_;
  skipped_ = 0;
  return true;
}

std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view level,
                          std::string_view message) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long secs = ms_total / 1000;
  int ms = static_cast<int>(ms_total % 1000);
  // Before the epoch the remainder is negative: -1 ms gives secs 0 and ms -1, corrected to secs -1
  // and ms 999.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm = localTm(static_cast<time_t>(secs));
  char stamp[96];
  int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, ms);
  std::string line(stamp, static_cast<size_t>(n));
  // tm_gmtoff is seconds east of UTC; -12600 prints as "-03:30" (12600 / 3600 = 3, 1800 / 60 =
  // 30).
  long off = tm.tm_gmtoff;
  if (off == 0) {
    line += 'Z';
  } else {
    char zone[48];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    line += zone;
  }
  line += " [";
  // Only ASCII lower-case letters are raised, by subtracting 32; other bytes pass as they are.
  for (char c : level) line += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  line += "] ";
  line.append(message);
  return line;
}

Logger::Logger(std::string log_file, std::string level, bool also_stderr, Clock clock)
    : logFile_(std::move(log_file)),
      level_(level.empty() ? "info" : std::move(level)),
      alsoStderr_(also_stderr),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  (void)fsutil::EnsureDir(fsutil::Dirname(logFile_), 0700);
  auto now = clock_();
  // currentDay_ is set before rotating, so a file last modified on an earlier day is moved aside
  // at startup and the first entry does not rotate again.
  currentDay_ = localDate(now);
  rotateIfNeeded(now);
  cleanupRotated(now);
}

Logger::~Logger() { closeLocked(); }

std::shared_ptr<Logger> NewLogger(const std::string& log_file, const std::string& level,
                                  bool also_stderr) {
  return std::make_shared<Logger>(log_file, level, also_stderr);
}

// Lower rank is more severe: with threshold warn (1), error (0) and warn pass and info (2) does
// not.
bool Logger::enabled(std::string_view level) const { return levelRank(level) <= levelRank(level_); }

void Logger::Debug(const std::string& message) { write("debug", message); }
void Logger::Info(const std::string& message) { write("info", message); }
void Logger::Warn(const std::string& message) { write("warn", message); }
void Logger::Error(const std::string& message) { write("error", message); }
void Logger::ErrorWithStack(const std::string& message, const std::string& stack) {
  write("error", message, stack);
}

void Logger::write(std::string_view level, std::string_view message, std::string_view tail) {
  // Filtering comes before the date check, so an entry below the threshold never triggers
  // rotation.
  if (!enabled(level)) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock_();
  std::string today = localDate(now);
  if (today != currentDay_) {
    closeLocked();
    rotateIfNeeded(now);
    cleanupRotated(now);
    currentDay_ = today;
  }
  // Only the message is escaped; the tail is appended as it is.
  std::string line = formatLogLine(now, level, text::EscapeControls(message));
  if (!tail.empty()) {
    line += '\n';
    line.append(tail);
  }
  line += '\n';
  writeLineLocked(line);
  // The stderr copy follows the file write, and its failure is ignored.
  if (alsoStderr_) (void)fsutil::WriteAll(2, line);
}

void Logger::writeLineLocked(const std::string& line) {
  if (fd_ < 0 && !reopenLocked()) return;
  if (fsutil::WriteAll(fd_, line)) return;
  // After a failed write the descriptor is replaced and the line tried once more; a second failure
  // drops the line.
  closeLocked();
  if (!reopenLocked()) return;
  (void)fsutil::WriteAll(fd_, line);
}

bool Logger::reopenLocked() {
  // O_APPEND puts every write at the current end of the file; new files get 0644, subject to the
  // umask.
  int fd = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  fd_ = fd;
  return true;
}

void Logger::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Logger::rotateIfNeeded(std::chrono::system_clock::time_point now) {
  struct stat st;
  if (::stat(logFile_.c_str(), &st) != 0) return;
  // The dated name comes from the file's modification time, not from currentDay_, so a file left
  // by an earlier run is named for the day it was last written.
  std::string modified = dateOf(localTm(st.st_mtime));
  if (modified == localDate(now)) return;
  std::string dated = logFile_ + "." + modified;
  // A copy of that date can exist when the clock went back or a day was split
  // across two daemons: keep both parts rather than losing the older one.
  struct stat dst;
  // Only an existing regular file is appended to; otherwise the live file is renamed to the dated
  // name, and a failed rename leaves it in place to keep growing.
  if (::lstat(dated.c_str(), &dst) == 0 && S_ISREG(dst.st_mode)) {
    (void)appendAndRemove(logFile_, dated);
    return;
  }
  (void)::rename(logFile_.c_str(), dated.c_str());
}

void Logger::cleanupRotated(std::chrono::system_clock::time_point now) {
  std::tm tm = localTm(std::chrono::system_clock::to_time_t(now));
  // mktime normalizes the negative or small day, rolling back into the previous month when needed.
  tm.tm_mday -= 7;
  tm.tm_hour = 12;  // away from midnight, so a DST change cannot shift the day
  tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime decide whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  time_t back = std::mktime(&tm);
  // Copies dated strictly before the cutoff are deleted: on local day 10 the cutoff is day 3, so
  // day 2 goes and day 3 stays.
  std::string cutoff = dateOf(localTm(back));

  std::string dir = fsutil::Dirname(logFile_);
  std::string prefix = fsutil::Basename(logFile_) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Exact length admits only the prefix plus ten characters, so compressed copies, unpadded
    // dates and other suffixes are skipped.
    if (name.size() != prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.substr(prefix.size()) >= cutoff) continue;
    std::string full = dir + "/" + name;
    struct stat st;
    // Directories are skipped; lstat means a symlink is not followed and unlink removes the link
    // itself.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    doomed.push_back(std::move(full));
  }
  ::closedir(d);
  // Names are collected first and unlinked after the directory is closed, so deletion does not
  // disturb the readdir loop.
  for (const auto& p : doomed) (void)::unlink(p.c_str());
}

}  // namespace tn::daemon
