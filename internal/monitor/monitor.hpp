#pragma once

// The profile's monitor tasks: named records of match rules, a cron schedule
// and a description, kept in state/monitors.json. Nothing here evaluates them.
// Every operation reads the file afresh; callers that change it concurrently
// serialise themselves.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/errs/errs.hpp"
#include "internal/paths/paths.hpp"
#include "internal/value/value.hpp"

namespace tn::monitor {

struct Task {
  std::string name;
  std::string description;
  value::Value matchRules;
  std::string schedule;
  bool enabled = false;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> lastRunAt;
  value::Value lastResult;

  // Every member, in this order.
  value::Value ToValue() const;
};

// The current UTC time to the second with "Z"; tests pin it.
using Clock = std::function<std::string()>;

std::string FilePath(const paths::Paths& p);

// The tasks in file order; a missing, unreadable or undecodable file is empty.
std::vector<Task> List(const paths::Paths& p);
errs::Result<Task> Create(const paths::Paths& p, const std::string& name,
                          const std::string& description, const value::Value& match_rules,
                          const std::string& schedule, const Clock& now = {});
// Whether a task of that name was removed.
errs::Result<bool> Delete(const paths::Paths& p, const std::string& name);
// Whether a task of that name was found.
errs::Result<bool> SetEnabled(const paths::Paths& p, const std::string& name, bool enabled,
                              const Clock& now = {});

}  // namespace tn::monitor
