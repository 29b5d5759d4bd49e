#pragma once

// A small command tree: nested commands, persistent and local flags anywhere
// among the positionals, argument-count checks, help and completion.

#include <cstdio>
#include <list>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tn::cli {

// kStringArray flags may be repeated; each use adds one value.
enum class FlagType { kString, kBool, kInt, kStringArray };

struct Flag {
  std::string name;
  std::string shorthand;  // one character or empty
  FlagType type = FlagType::kString;
  std::string def_value;
  std::string usage;
  bool hidden = false;
  std::string value;
  bool changed = false;
  std::vector<std::string> values;  // kStringArray: every value given, in order
};

struct ArgsRule {
  enum Kind { kArbitrary, kNone, kExact, kMax, kMin, kRange } kind = kArbitrary;
  int n = 0;
  int m = 0;
};
inline ArgsRule NoArgs() { return {ArgsRule::kNone, 0, 0}; }
inline ArgsRule ExactArgs(int n) { return {ArgsRule::kExact, n, 0}; }
inline ArgsRule MaximumNArgs(int n) { return {ArgsRule::kMax, n, 0}; }
inline ArgsRule MinimumNArgs(int n) { return {ArgsRule::kMin, n, 0}; }
inline ArgsRule RangeArgs(int n, int m) { return {ArgsRule::kRange, n, m}; }
inline ArgsRule ArbitraryArgs() { return {}; }

class Command;
using Action = std::function<void(Command&, const std::vector<std::string>&)>;

class Command {
 public:
  Command(std::string use, std::string short_help, std::string long_help = "");

  std::string use;
  std::string short_help;
  std::string long_help;
  std::vector<std::string> aliases;
  bool hidden = false;
  ArgsRule args;
  Action run;          // empty for a group
  std::string version;  // root only: enables --version/-v

  Command& AddCommand(std::unique_ptr<Command> child);
  Flag& AddFlag(const std::string& name, FlagType type, const std::string& def,
                const std::string& usage, const std::string& shorthand = "");
  Flag& AddPersistentFlag(const std::string& name, FlagType type, const std::string& def,
                          const std::string& usage, const std::string& shorthand = "");

  // Own flags first, then persistent flags of this command and its ancestors.
  Flag* LookupFlag(const std::string& name);
  const Flag* LookupFlag(const std::string& name) const;
  Flag* LookupShorthand(const std::string& c);
  // Own, persistent and inherited flags.
  std::vector<const Flag*> AllFlags() const;

  std::string Name() const;
  std::string CommandPath() const;
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* FindChild(const std::string& word) const;
  bool Runnable() const { return static_cast<bool>(run); }

  std::string HelpText() const;

 private:
  friend int ExecuteTree(Command&, const std::vector<std::string>&, std::FILE*, std::FILE*);
  std::vector<const Flag*> inheritedFlags() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  // Lists: stable references like a deque, but nothing allocated for the many
  // commands without flags, since every start builds the whole tree.
  std::list<Flag> local_flags_;
  std::list<Flag> persistent_flags_;
};

// Parses args (without the program name) against the tree rooted at root and
// runs the leaf's action. Help and version go to out. A parser failure writes
// "error: <message>" to err and returns 1; otherwise returns 0.
int ExecuteTree(Command& root, const std::vector<std::string>& args, std::FILE* out,
                std::FILE* err);

}  // namespace tn::cli
