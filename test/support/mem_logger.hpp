#pragma once

// A logger for tests that keeps every line in memory, for any of the
// components' logger interfaces with Info and Warn.

#include <mutex>
#include <string>
#include <vector>

namespace tn::testing {

template <typename Interface>
class MemLogger : public Interface {
 public:
  void Info(const std::string& l) override { add("INFO " + l); }
  void Warn(const std::string& l) override { add("WARN " + l); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  bool has(const std::string& part) {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  void add(std::string l) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tn::testing
