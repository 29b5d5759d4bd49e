#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/command.hpp"

namespace tn::cli {

std::unique_ptr<Command> newNotificationCmd();

// The eight query flags (--from, --to, --app, --sender, --conversation-type,
// --keyword, --client, --limit with the given default), in that order.
void addQueryFlagsWithLimit(Command& cmd, const std::string& limit_default);

struct RawQuery {
  std::string from;
  std::string to;
  std::string app;
  std::string sender;
  std::string conversationType;
  std::string keyword;
  std::string client;
  std::string limit;
};
RawQuery rawQueryFromCmd(const Command& cmd);

// The leading decimal integer of the text (blanks skipped, a sign allowed,
// anything after the digits ignored); the default when there is none or it
// does not fit. Never fails.
int64_t atoiDefault(std::string_view text, int64_t def);

// Local calendar dates as YYYY-MM-DD: today, and n calendar days before today.
std::string localToday();
std::string localDaysAgo(int64_t n);
// The offset of the local zone in effect now, as +08:00 or -05:00.
std::string localTZOffset();

}  // namespace tn::cli
