/*
 * Builds a command tree and runs one command line against it. Commands link to their parent
 * through AddCommand. Flags are local to one command or persistent, and a persistent flag is found
 * from every descendant because lookups walk up the parent chain. ExecuteTree adds the help,
 * completion and hidden __complete commands, walks the words down to the deepest named subcommand,
 * parses that command's flags and positionals, then handles help, version or the args rule before
 * calling run. Parse failures are thrown as ParseError and become an "error:" line and exit code
 * 1. Help and completion text go through g_out, which each ExecuteTree call resets.
 */
#include "internal/cli/command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tn::cli {

namespace {

// Thrown anywhere during parsing. ExecuteTree is where it is caught and turned into exit code 1.
struct ParseError {
  std::string message;
};

// Only double quotes and backslashes are escaped; other characters pass through as they are.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Only these exact spellings are accepted, so "yes" or "tRUE" fail.
bool parseBool(const std::string& v, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (v == t) return *out = true, true;
  for (const char* f : kFalse)
    if (v == f) return *out = false, true;
  return false;
}

// Base 0 lets strtoll read "0x10" as 16 and "010" as 8. An overflow sets errno, and trailing
// characters leave end short of the terminator; both are refused.
bool parseInt(const std::string& v, long long* out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (errno != 0 || end == v.c_str() || *end != '\0') return false;
  *out = n;
  return true;
}

// Bool flags map to an empty name, so help shows no type word after them.
std::string typeName(FlagType t) {
  switch (t) {
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    case FlagType::kStringArray:
      return "stringArray";
    default:
      return "";
  }
}

// Sets a flag from its text, checking the text against the flag's type.
void setFlag(Flag& f, const std::string& v, const std::string& shown) {
  // A bad value throws before changed is set. Int values are stored normalized, so "0x10" is kept
  // as "16".
  if (f.type == FlagType::kBool) {
    bool b = false;
    if (!parseBool(v, &b))
      throw ParseError{"invalid argument " + quoted(v) + " for " + quoted(shown) +
                       " flag: strconv.ParseBool: parsing " + quoted(v) + ": invalid syntax"};
    f.value = b ? "true" : "false";
  } else if (f.type == FlagType::kInt) {
    long long n = 0;
    if (!parseInt(v, &n))
      throw ParseError{"invalid argument " + quoted(v) + " for " + quoted(shown) +
                       " flag: strconv.ParseInt: parsing " + quoted(v) + ": invalid syntax"};
    f.value = std::to_string(n);
  } else {
    f.value = v;
    // String arrays keep every occurrence in values, while value holds only the last one.
    if (f.type == FlagType::kStringArray) f.values.push_back(v);
  }
  f.changed = true;
}

}  // namespace

Command::Command(std::string use_, std::string short_, std::string long_)
    : use(std::move(use_)), short_help(std::move(short_)), long_help(std::move(long_)) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The parent pointer is what lets CommandPath, inheritedFlags and the lookups climb to the root.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Flag& Command::AddFlag(const std::string& name, FlagType type, const std::string& def,
                       const std::string& usage, const std::string& shorthand) {
  Flag f{name, shorthand, type, def, usage, false, def, false};
  // A bool flag with no default starts as "false", so it always holds a parseable value.
  if (type == FlagType::kBool && f.value.empty()) f.value = f.def_value = "false";
  local_flags_.push_back(std::move(f));
  return local_flags_.back();
}

Flag& Command::AddPersistentFlag(const std::string& name, FlagType type, const std::string& def,
                                 const std::string& usage, const std::string& shorthand) {
  Flag f{name, shorthand, type, def, usage, false, def, false};
  if (type == FlagType::kBool && f.value.empty()) f.value = f.def_value = "false";
  persistent_flags_.push_back(std::move(f));
  return persistent_flags_.back();
}

Flag* Command::LookupFlag(const std::string& name) {
  return const_cast<Flag*>(static_cast<const Command*>(this)->LookupFlag(name));
}

// Local flags are searched first, then persistent flags from this command up to the root. The
// nearest match wins, so a local flag shadows an inherited flag of the same name.
const Flag* Command::LookupFlag(const std::string& name) const {
  for (const auto& f : local_flags_)
    if (f.name == name) return &f;
  for (const Command* c = this; c; c = c->parent_)
    for (const auto& f : c->persistent_flags_)
      if (f.name == name) return &f;
  return nullptr;
}

Flag* Command::LookupShorthand(const std::string& s) {
  // An empty shorthand would otherwise match every flag that has no shorthand.
  if (s.empty()) return nullptr;
  for (auto& f : local_flags_)
    if (f.shorthand == s) return &f;
  for (Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_flags_)
      if (f.shorthand == s) return &f;
  return nullptr;
}

// The name is the first word of use, so "path <urlHash>" is named "path".
std::string Command::Name() const {
  size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Children are checked in insertion order by name, then by alias; the first hit wins.
Command* Command::FindChild(const std::string& word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const auto& a : c->aliases)
      if (a == word) return c.get();
  }
  return nullptr;
}

// Lists local flags, this command's persistent flags, then ancestors' persistent flags from the
// nearest up. Names may repeat when they are shadowed.
std::vector<const Flag*> Command::AllFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : local_flags_) out.push_back(&f);
  for (const auto& f : persistent_flags_) out.push_back(&f);
  for (const Flag* f : inheritedFlags()) out.push_back(f);
  return out;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->persistent_flags_) out.push_back(&f);
  return out;
}

namespace {

// Hidden flags are skipped. Rows are sorted by the text after their first "--", the long name, and
// the right column is padded to the widest left cell plus three spaces. String defaults are shown
// quoted when non-empty, and int defaults when non-zero.
std::string flagLines(const std::vector<const Flag*>& flags, const std::vector<std::string>& extra) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    std::string t = typeName(f->type);
    if (!t.empty()) left += " " + t;
    std::string right = f->usage;
    if (f->type == FlagType::kString && !f->def_value.empty())
      right += " (default " + quoted(f->def_value) + ")";
    if (f->type == FlagType::kInt && !f->def_value.empty() && f->def_value != "0")
      right += " (default " + f->def_value + ")";
    rows.emplace_back(left, right);
  }
  // extra holds left/right pairs; an odd final entry is ignored.
  for (size_t i = 0; i + 1 < extra.size(); i += 2) rows.emplace_back(extra[i], extra[i + 1]);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    auto key = [](const std::string& s) { return s.substr(s.find("--") + 2); };
    return key(a.first) < key(b.first);
  });
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out;
  for (const auto& r : rows) {
    out += r.first;
    out.append(width - r.first.size() + 3, ' ');
    out += r.second + "\n";
  }
  return out;
}

}  // namespace

// Sections in order: description, usage, aliases, subcommands, flags, then global flags. The long
// help wins over the short help. The version flag is listed only on a root whose version is set.
std::string Command::HelpText() const {
  std::string out;
  const std::string& desc = long_help.empty() ? short_help : long_help;
  if (!desc.empty()) out += desc + "\n\n";
  out += "Usage:\n";
  if (Runnable()) {
    std::string line = (parent_ ? parent_->CommandPath() + " " : "") + use;
    // " [flags]" is appended unless the use text already mentions it.
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += "  " + line + "\n";
  }
  std::vector<const Command*> visible;
  for (const auto& c : children_)
    if (!c->hidden) visible.push_back(c.get());
  if (!visible.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : aliases) out += ", " + a;
    out += "\n";
  }
  if (!visible.empty()) {
    std::sort(visible.begin(), visible.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    // The name column is at least 11 characters wide, so short names still line up.
    size_t pad = 11;
    for (const Command* c : visible) pad = std::max(pad, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : visible) {
      out += "  " + c->Name();
      out.append(pad - c->Name().size() + 1, ' ');
      out += c->short_help + "\n";
    }
  }
  std::vector<const Flag*> own;
  for (const auto& f : local_flags_) own.push_back(&f);
  for (const auto& f : persistent_flags_) own.push_back(&f);
  std::vector<std::string> extra = {"  -h, --help", "help for " + Name()};
  if (!parent_ && !version.empty()) {
    extra.push_back("  -v, --version");
    extra.push_back("version for " + Name());
  }
  out += "\nFlags:\n" + flagLines(own, extra);
  auto inherited = inheritedFlags();
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagLines(inherited, {});
  if (!visible.empty())
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

namespace {

bool isHelp(const std::string& name) { return name == "help"; }

// Whether a flag word at this command takes the next word as its value.
bool takesValue(Command& cmd, const std::string& word) {
  if (word.size() > 2 && word[0] == '-' && word[1] == '-') {
    if (word.find('=') != std::string::npos) return false;
    std::string name = word.substr(2);
    if (isHelp(name) || (name == "version" && !cmd.parent())) return false;
    const Flag* f = cmd.LookupFlag(name);
    return !f || f->type != FlagType::kBool;
  }
  if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    std::string s = word.substr(1);
    if (s == "h" || (s == "v" && !cmd.parent())) return false;
    const Flag* f = cmd.LookupShorthand(s);
    return !f || f->type != FlagType::kBool;
  }
  return false;
}

// Walks the words to the named command; returns it and the words left over.
Command* findCommand(Command& root, const std::vector<std::string>& args,
                     std::vector<std::string>* rest) {
  // Each pass rescans from the first word, skipping flags and their values, until it reaches the
  // first plain word. If that word names a child, the word is removed and the walk descends. For
  // example, "synced-web-page list --to T" ends at list with ["--to","T"] left over.
  Command* cur = &root;
  *rest = args;
  while (true) {
    size_t i = 0;
    bool found = false;
    while (i < rest->size()) {
      const std::string& w = (*rest)[i];
      // Words after "--" are never treated as command names.
      if (w == "--") break;
      if (w.size() > 1 && w[0] == '-') {
        i += takesValue(*cur, w) ? 2 : 1;
        continue;
      }
      if (Command* child = cur->FindChild(w)) {
        rest->erase(rest->begin() + static_cast<long>(i));
        cur = child;
        found = true;
      }
      break;
    }
    if (!found) return cur;
  }
}

struct Parsed {
  std::vector<std::string> positionals;
  bool help = false;
  bool version = false;
};

// "--" ends flag parsing, and every later word is positional. Long flags take "=value" or the next
// word, except bools, which default to true. --help and, on a versioned root, --version set the
// result instead of a Flag. Unknown names throw.
Parsed parseFlags(Command& cmd, const std::vector<std::string>& words) {
  Parsed p;
  bool is_root = cmd.parent() == nullptr;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      p.positionals.insert(p.positionals.end(), words.begin() + static_cast<long>(i) + 1,
                           words.end());
      break;
    }
    if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
      std::string name = w.substr(2);
      std::string val;
      bool has_val = false;
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        val = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_val = true;
      }
      if (isHelp(name) || (name == "version" && is_root && !cmd.version.empty())) {
        bool b = true;
        if (has_val && !parseBool(val, &b))
          throw ParseError{"invalid argument " + quoted(val) + " for " + quoted("--" + name) +
                           " flag: strconv.ParseBool: parsing " + quoted(val) +
                           ": invalid syntax"};
        (isHelp(name) ? p.help : p.version) = b;
        continue;
      }
      Flag* f = cmd.LookupFlag(name);
      if (!f) throw ParseError{"unknown flag: --" + name};
      if (!has_val) {
        if (f->type == FlagType::kBool) {
          val = "true";
        } else if (i + 1 < words.size()) {
          val = words[++i];
        } else {
          throw ParseError{"flag needs an argument: --" + name};
        }
      }
      setFlag(*f, val, "--" + name);
      continue;
    }
    if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
      // One or more shorthand flags: -a, -abc, -fvalue, -f value, -f=value.
      for (size_t k = 1; k < w.size(); ++k) {
        std::string s(1, w[k]);
        if (s == "h") {
          p.help = true;
          continue;
        }
        // "-v" means version only while no flag claims that shorthand.
        if (s == "v" && is_root && !cmd.version.empty() && !cmd.LookupShorthand("v")) {
          p.version = true;
          continue;
        }
        Flag* f = cmd.LookupShorthand(s);
        if (!f) throw ParseError{"unknown shorthand flag: '" + s + "' in " + w};
        std::string rest = w.substr(k + 1);
        if (!rest.empty() && rest[0] == '=') {
          setFlag(*f, rest.substr(1), "-" + s);
          break;
        }
        if (f->type == FlagType::kBool) {
          setFlag(*f, "true", "-" + s);
          continue;
        }
        if (!rest.empty()) {
          setFlag(*f, rest, "-" + s);
          break;
        }
        if (i + 1 >= words.size()) throw ParseError{"flag needs an argument: '" + s + "' in " + w};
        setFlag(*f, words[++i], "-" + s);
        break;
      }
      continue;
    }
    p.positionals.push_back(w);
  }
  return p;
}

void checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  int n = static_cast<int>(args.size());
  const ArgsRule& r = cmd.args;
  switch (r.kind) {
    case ArgsRule::kArbitrary:
      return;
    case ArgsRule::kNone:
      // With no args allowed, a stray word is reported as an unknown command rather than as an
      // argument count.
      if (n > 0)
        throw ParseError{"unknown command " + quoted(args[0]) + " for " + quoted(cmd.CommandPath())};
      return;
    case ArgsRule::kExact:
      if (n != r.n)
        throw ParseError{"accepts " + std::to_string(r.n) + " arg(s), received " + std::to_string(n)};
      return;
    case ArgsRule::kMax:
      if (n > r.n)
        throw ParseError{"accepts at most " + std::to_string(r.n) + " arg(s), received " +
                         std::to_string(n)};
      return;
    case ArgsRule::kMin:
      if (n < r.n)
        throw ParseError{"requires at least " + std::to_string(r.n) + " arg(s), only received " +
                         std::to_string(n)};
      return;
    case ArgsRule::kRange:
      if (n < r.n || n > r.m)
        throw ParseError{"accepts between " + std::to_string(r.n) + " and " +
                         std::to_string(r.m) + " arg(s), received " + std::to_string(n)};
      return;
  }
}

// Where help, version and completion text goes during one ExecuteTree.
std::FILE* g_out = stdout;

void writeOut(std::FILE* w, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), w);
  // Flushing right away keeps this output ordered with anything written to the other stream.
  std::fflush(w);
}

// ---- completion ----

const char* kBashCompletion = R"(# bash completion for %NAME%
_%NAME%_complete() {
  local IFS=$'\n'
  COMPREPLY=($(%NAME% __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
}
complete -o default -F _%NAME%_complete %NAME%
)";

const char* kZshCompletion = R"(#compdef %NAME%
# zsh completion for %NAME%
_%NAME%() {
  local -a candidates
  candidates=("${(@f)$(%NAME% __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  compadd -a candidates
}
compdef _%NAME% %NAME%
)";

const char* kFishCompletion = R"(# fish completion for %NAME%
function __%NAME%_complete
  set -l words (commandline -opc) (commandline -ct)
  %NAME% __complete $words[2..-1] 2>/dev/null
end
complete -c %NAME% -f -a '(__%NAME%_complete)'
)";

// pos moves past each inserted name, so a name that itself contains the marker cannot loop
// forever.
std::string fill(const char* tmpl, const std::string& name) {
  std::string out = tmpl;
  size_t pos = 0;
  while ((pos = out.find("%NAME%", pos)) != std::string::npos) {
    out.replace(pos, 6, name);
    pos += name.size();
  }
  return out;
}

// Candidates for the last word given the words before it.
std::string complete(Command& root, std::vector<std::string> words) {
  std::string cur = words.empty() ? "" : words.back();
  if (!words.empty()) words.pop_back();
  std::vector<std::string> rest;
  Command* cmd = findCommand(root, words, &rest);
  std::string out;
  if (!cur.empty() && cur[0] == '-') {
    std::vector<std::string> names = {"--help"};
    for (const Flag* f : cmd->AllFlags())
      if (!f->hidden) names.push_back("--" + f->name);
    for (const auto& n : names)
      if (n.rfind(cur, 0) == 0) out += n + "\n";
    return out;
  }
  for (const auto& c : cmd->children())
    if (!c->hidden && c->Name().rfind(cur, 0) == 0) out += c->Name() + "\n";
  return out;
}

void addBuiltins(Command& root) {
  // Each built-in is added only when the root lacks a child of that name, so repeated ExecuteTree
  // calls do not duplicate them and the program can supply its own.
  if (!root.FindChild("help")) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                          "Help provides help for any command in the application.\n"
                                          "Simply type " + root.Name() +
                                              " help [path to command] for full details.");
    Command* rootp = &root;
    help->run = [rootp](Command& self, const std::vector<std::string>& args) {
      std::vector<std::string> rest;
      Command* target = findCommand(*rootp, args, &rest);
      // Words that name no command make an unknown-topic message, followed by the root's help.
      if (!rest.empty()) {
        writeOut(g_out, "Unknown help topic [`" + rest[0] + "`]\n" + rootp->HelpText());
        return;
      }
      (void)self;
      writeOut(g_out, target->HelpText());
    };
    root.AddCommand(std::move(help));
  }
  if (!root.FindChild("completion")) {
    std::string name = root.Name();
    auto comp = std::make_unique<Command>(
        "completion [bash|zsh|fish]", "Generate the autocompletion script for the specified shell",
        "Generate the autocompletion script for " + name +
            " for the specified shell.\nSee each sub-command's help for details on how to use "
            "the generated script.");
    struct Shell {
      const char* name;
      const char* tmpl;
    };
    for (Shell s : {Shell{"bash", kBashCompletion}, Shell{"zsh", kZshCompletion},
                    Shell{"fish", kFishCompletion}}) {
      auto sub = std::make_unique<Command>(
          s.name, std::string("Generate the autocompletion script for ") + s.name);
      sub->args = NoArgs();
      // The script is rendered once with the root's name and captured by value in run.
      std::string script = fill(s.tmpl, name);
      sub->run = [script](Command&, const std::vector<std::string>&) { writeOut(g_out, script); };
      comp->AddCommand(std::move(sub));
    }
    root.AddCommand(std::move(comp));
  }
  if (!root.FindChild("__complete")) {
    auto c = std::make_unique<Command>("__complete", "list completion candidates");
    c->hidden = true;
    Command* rootp = &root;
    c->run = [rootp](Command&, const std::vector<std::string>& args) {
      writeOut(g_out, complete(*rootp, args));
    };
    root.AddCommand(std::move(c));
  }
}

}  // namespace

int ExecuteTree(Command& root, const std::vector<std::string>& args, std::FILE* out,
                std::FILE* err) {
  g_out = out;
  addBuiltins(root);
  std::vector<std::string> rest;
  Command* cmd = findCommand(root, args, &rest);
  try {
    // __complete skips flag parsing, so partial words like "--li" reach the completer instead of
    // throwing "unknown flag". This applies only directly under the root.
    if (cmd->Name() == "__complete" && cmd->parent() == &root) {
      cmd->run(*cmd, rest);
      return 0;
    }
    Parsed p = parseFlags(*cmd, rest);
    // Help is checked before version and the args rule, so "--help" works even with the wrong
    // number of arguments.
    if (p.help) {
      writeOut(out, cmd->HelpText());
      return 0;
    }
    if (p.version) {
      writeOut(out, root.version + "\n");
      return 0;
    }
    if (!cmd->Runnable()) {
      // Only the root reports stray words as an unknown command; a non-runnable group prints its
      // help and exits 0.
      if (!cmd->parent() && !p.positionals.empty())
        throw ParseError{"unknown command " + quoted(p.positionals[0]) + " for " +
                         quoted(cmd->CommandPath())};
      writeOut(out, cmd->HelpText());
      return 0;
    }
    checkArgs(*cmd, p.positionals);
    cmd->run(*cmd, p.positionals);
    return 0;
  } catch (const ParseError& e) {
    writeOut(err, "error: " + e.message + "\n");
    return 1;
  }
}

}  // namespace tn::cli
