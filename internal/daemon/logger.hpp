#pragma once

// The daemon's file log: one line per entry, local time with milliseconds and
// zone, the level in capitals, the message. The live file moves aside under a
// dated name when a new local day begins, and dated copies older than seven
// days are deleted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/image/store.hpp"
#include "internal/notif/storage.hpp"
#include "internal/recording/storage.hpp"
#include "internal/relay/relay.hpp"
#include "internal/webpage/store.hpp"

namespace tn::daemon {

// Rank of a level name: error 0, warn 1, info 2, debug 3, trace 4; any other
// name (upper case included) ranks as info.
int levelRank(std::string_view level);

// One logger serves every component of the daemon; the stores below the
// daemon declare the interface it fills.
class Logger : public notif::Logger,
               public relay::Logger,
               public recording::Logger,
               public image::Logger,
               public webpage::Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Logger(std::string log_file, std::string level, bool also_stderr, Clock clock = nullptr);
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Debug(const std::string& message) override;
  void Info(const std::string& message) override;
  void Warn(const std::string& message) override;
  void Error(const std::string& message) override;
  // The one entry that spans lines on purpose: an escaped message, then the
  // program's own stack text on the lines after it, as it is.
  void ErrorWithStack(const std::string& message, const std::string& stack);

  const std::string& level() const { return level_; }
  bool enabled(std::string_view level) const;

 private:
  // Control characters of the message are escaped, so what a caller sent can
  // never start a line of its own; the tail goes after a line feed unchanged.
  void write(std::string_view level, std::string_view message, std::string_view tail = {});
  void rotateIfNeeded(std::chrono::system_clock::time_point now);
  void cleanupRotated(std::chrono::system_clock::time_point now);
  void writeLineLocked(const std::string& line);
  bool reopenLocked();
  void closeLocked();

  std::string logFile_;
  std::string level_;
  bool alsoStderr_;
  Clock clock_;
  std::mutex mu_;
  std::string currentDay_;
  int fd_ = -1;
};

// A budget for a warning that callers can provoke at will: at most
// per_second lines in each second, so a page looping requests cannot fill
// the disk. Take says whether a line may be written now and, when it may, how
// many were held back since the last one written.
class LineBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LineBudget(int per_second, Clock clock = nullptr);
  bool Take(uint64_t* skipped);

 private:
  int perSecond_;
  Clock clock_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_{};
  int used_ = 0;
  uint64_t skipped_ = 0;
};

// One entry's line without its line feed: 2026-03-05T09:07:01.040+08:00 [WARN] msg.
std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view level,
                          std::string_view message);
// Local date of an instant as YYYY-MM-DD.
std::string localDate(std::chrono::system_clock::time_point t);

}  // namespace tn::daemon

namespace tn::daemon {
// The daemon's logger; never fails (an unusable file only loses entries).
std::shared_ptr<Logger> NewLogger(const std::string& log_file, const std::string& level,
                                  bool also_stderr);
}  // namespace tn::daemon
