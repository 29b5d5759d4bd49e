/*
 * Builds a small command tree, runs ExecuteTree on argument lists, and checks the outcome through
 * text captured from the out and err streams. It also checks which leaf's action ran with which
 * positionals, and the flag values read back from the leaf. Tree owns the tree and a Captured
 * record, and the leaf actions write into that record. exec runs one parse. flag walks to a
 * command and reads a flag, which can be the command's own or one inherited from the root. Each
 * test builds its own Tree because parsed values stay in the Flag objects.
 */
#include "internal/cli/command.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace tn::cli {
namespace {

// Outcome of one run: rc, out and err are filled by exec, while args and ran are set only by a
// leaf's action, so an empty ran means no action ran.
struct Captured {
  int rc = 0;
  std::string out, err;
  std::vector<std::string> args;
  std::string ran;
};

// A small tree: root with persistent flags, a group with two leaves.
struct Tree {
  std::unique_ptr<Command> root;
  Captured cap;
  Tree() {
    root = std::make_unique<Command>("tool", "tool CLI");
    root->version = "1.2.3";
    root->AddPersistentFlag("profile", FlagType::kString, "", "profile");
    root->AddPersistentFlag("quiet", FlagType::kBool, "", "quiet");
    auto grp = std::make_unique<Command>("config", "config group");
    auto set = std::make_unique<Command>("set <key> <value>", "set a key");
    set->args = ExactArgs(2);
    set->AddFlag("limit", FlagType::kInt, "5", "limit", "n");
    set->AddFlag("force", FlagType::kBool, "", "force", "f");
    // The actions capture this and write into cap, so a Tree must stay where it was built while
    // they can run.
    set->run = [this](Command& c, const std::vector<std::string>& a) {
      cap.ran = c.CommandPath();
      cap.args = a;
    };
    auto show = std::make_unique<Command>("show", "show");
    // With NoArgs, a stray word after show is reported as an unknown command for "tool config
    // show", not as an argument-count error, as the failure cases expect.
    show->args = NoArgs();
    show->run = [this](Command& c, const std::vector<std::string>&) { cap.ran = c.CommandPath(); };
    auto opt = std::make_unique<Command>("list [filter]", "list");
    // MaximumNArgs(1) accepts zero or one filter, so "list a b" fails with "accepts at most 1
    // arg(s), received 2".
    opt->args = MaximumNArgs(1);
    opt->run = [this](Command& c, const std::vector<std::string>& a) {
      cap.ran = c.CommandPath();
      cap.args = a;
    };
    grp->AddCommand(std::move(set));
    grp->AddCommand(std::move(show));
    grp->AddCommand(std::move(opt));
    root->AddCommand(std::move(grp));
  }
  // open_memstream writes into a growing malloc'd buffer whose pointer and length are final only
  // after fclose, so both streams are closed before the text is copied and the buffers freed.
  Captured& exec(std::vector<std::string> args) {
    char* obuf = nullptr;
    char* ebuf = nullptr;
    size_t olen = 0, elen = 0;
    FILE* o = open_memstream(&obuf, &olen);
    FILE* e = open_memstream(&ebuf, &elen);
    cap.rc = ExecuteTree(*root, args, o, e);
    fclose(o);
    fclose(e);
    cap.out.assign(obuf, olen);
    cap.err.assign(ebuf, elen);
    free(obuf);
    free(ebuf);
    return cap;
  }
  // Walks a space-separated path from the root, for example "config set" goes to config and then
  // set, and each word must name an existing child; LookupFlag then also finds the root's
  // persistent flags such as profile.
  Flag* flag(const std::string& path, const std::string& name) {
    Command* c = root.get();
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find(' ', i);
      if (j == std::string::npos) j = path.size();
      c = c->FindChild(path.substr(i, j - i));
      i = j + 1;
    }
    return c->LookupFlag(name);
  }
};

// Flags may come before the subcommand and between positionals: profile is parsed at the root,
// limit uses the = form, and -f is a shorthand; k and v stay positionals in order, and given bool
// flags read "true".
TEST(CommandTest, FlagsAnywhereAmongPositionals) {
  Tree t;
  auto& c = t.exec({"--profile", "p1", "config", "set", "k", "--limit=7", "v", "--quiet", "-f"});
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.ran, "tool config set");
  EXPECT_EQ(c.args, (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(t.flag("config set", "profile")->value, "p1");
  EXPECT_EQ(t.flag("config set", "limit")->value, "7");
  EXPECT_EQ(t.flag("config set", "quiet")->value, "true");
  EXPECT_EQ(t.flag("config set", "force")->value, "true");
}

// An explicit bool value needs =, as in --force=false, while an int shorthand takes the next word
// (-n 3). Without =, "--force false" leaves "false" as the first positional.
TEST(CommandTest, BoolFlagsTakeExplicitValuesOnlyWithEquals) {
  Tree t;
  t.exec({"config", "set", "--force=false", "a", "b", "-n", "3"});
  EXPECT_EQ(t.cap.rc, 0);
  EXPECT_EQ(t.flag("config set", "force")->value, "false");
  EXPECT_EQ(t.flag("config set", "limit")->value, "3");
  Tree t2;
  t2.exec({"config", "set", "--force", "false", "x"});
  EXPECT_EQ(t2.cap.rc, 0);
  EXPECT_EQ(t2.cap.args, (std::vector<std::string>{"false", "x"}));
}

// A lone "-" counts as a positional, and after "--" every word is positional, even one that looks
// like a flag.
TEST(CommandTest, DashAndDoubleDash) {
  Tree t;
  t.exec({"config", "set", "-", "--", "--limit"});
  EXPECT_EQ(t.cap.rc, 0);
  EXPECT_EQ(t.cap.args, (std::vector<std::string>{"-", "--limit"}));
}

// Every failure must return 1, write exactly the expected line to err, print nothing to out and
// run no action; --version is unknown under config because only the root has a version set.
TEST(CommandTest, ParserFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"nope"}, "error: unknown command \"nope\" for \"tool\"\n"},
      {{"config", "set", "a"}, "error: accepts 2 arg(s), received 1\n"},
      {{"config", "list", "a", "b"}, "error: accepts at most 1 arg(s), received 2\n"},
      {{"config", "show", "x"}, "error: unknown command \"x\" for \"tool config show\"\n"},
      {{"config", "show", "--bogus"}, "error: unknown flag: --bogus\n"},
      {{"config", "show", "-z"}, "error: unknown shorthand flag: 'z' in -z\n"},
      {{"config", "set", "a", "b", "--limit"}, "error: flag needs an argument: --limit\n"},
      {{"config", "set", "a", "b", "--limit", "x"},
       "error: invalid argument \"x\" for \"--limit\" flag: strconv.ParseInt: parsing \"x\": "
       "invalid syntax\n"},
      {{"config", "--version"}, "error: unknown flag: --version\n"},
      {{"config", "show", "--quiet=maybe"},
       "error: invalid argument \"maybe\" for \"--quiet\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax\n"},
  };
  for (auto& c : cases) {
    Tree t;
    t.exec(c.args);
    EXPECT_EQ(t.cap.rc, 1) << c.args[0];
    EXPECT_EQ(t.cap.err, c.err);
    EXPECT_EQ(t.cap.out, "");
    EXPECT_EQ(t.cap.ran, "");
  }
}

// A group has no action, so a bare group, an unknown word after it, --help, or "help config" all
// print its help to out with rc 0. -h on a leaf prints its usage line and inherited flags instead
// of running.
TEST(CommandTest, GroupsPrintHelp) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"config"}, {"config", "unknown-word"}, {"config", "--help"}, {"help", "config"}}) {
    Tree t;
    t.exec(args);
    EXPECT_EQ(t.cap.rc, 0);
    EXPECT_EQ(t.cap.err, "");
    EXPECT_NE(t.cap.out.find("config group"), std::string::npos) << args[0];
    EXPECT_NE(t.cap.out.find("Available Commands:"), std::string::npos);
    EXPECT_EQ(t.cap.ran, "");
  }
  Tree t;
  t.exec({"config", "set", "-h"});
  EXPECT_EQ(t.cap.rc, 0);
  EXPECT_NE(t.cap.out.find("tool config set <key> <value> [flags]"), std::string::npos);
  EXPECT_NE(t.cap.out.find("--profile string"), std::string::npos);
  EXPECT_EQ(t.cap.ran, "");
}

// --version and -v print the root's version and a newline. Each completion script calls back "tool
// __complete", which lists matching children ("s" gives set and show, not list) or flags ("--l"
// gives --limit), one per line.
TEST(CommandTest, VersionAndCompletion) {
  Tree t;
  t.exec({"--version"});
  EXPECT_EQ(t.cap.out, "1.2.3\n");
  Tree t2;
  t2.exec({"-v"});
  EXPECT_EQ(t2.cap.out, "1.2.3\n");
  for (const char* sh : {"bash", "zsh", "fish"}) {
    Tree c;
    c.exec({"completion", sh});
    EXPECT_EQ(c.cap.rc, 0);
    EXPECT_NE(c.cap.out.find("tool __complete"), std::string::npos) << sh;
  }
  Tree c;
  c.exec({"__complete", "config", "s"});
  EXPECT_EQ(c.cap.out, "set\nshow\n");
  Tree f;
  f.exec({"__complete", "config", "set", "--l"});
  EXPECT_EQ(f.cap.out, "--limit\n");
}

}  // namespace
}  // namespace tn::cli
