#pragma once

// The recordings' logger for tests: keeps every line in memory, prefixed
// with E, I or W.

#include <mutex>
#include <string>
#include <vector>

#include "internal/recording/storage.hpp"

namespace tn::recording {

struct MemLog : Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(l));
  }
  void Error(const std::string& l) override { add("E " + l); }
  void Info(const std::string& l) override { add("I " + l); }
  void Warn(const std::string& l) override { add("W " + l); }
  bool Has(const std::string& needle) { return CountOf(needle) > 0; }
  int CountOf(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace tn::recording
