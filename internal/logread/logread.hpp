#pragma once

// Search of the daemon log: the live file and its dated copies, newest first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/value/value.hpp"

namespace tn::logread {

// One hit. A line that is not an entry line (a continuation of a multi-line
// entry) has empty date, level and time, and the whole line as message.
struct Line {
  std::string date;
  std::string level;
  std::string time;
  std::string message;
  std::string raw;

  value::Value ToValue() const;  // record: date, level, time, message, raw
};

// Lines matching the filters, newest first across all files, at most limit.
// keyword and level compare case-insensitively; from and to are inclusive
// YYYY-MM-DD bounds (empty: unbounded) that lines without a date always pass.
std::vector<Line> Search(const std::string& log_file, std::string_view keyword,
                         std::string_view level, std::string_view from, std::string_view to,
                         long long limit);

// The live file (when it exists) followed by its dated copies, newest first.
std::vector<std::string> logFiles(const std::string& log_file);
std::optional<Line> parseLine(std::string_view raw);
std::vector<std::string_view> nonEmptyLines(std::string_view text);

}  // namespace tn::logread
