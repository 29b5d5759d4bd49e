/*
 * Wraps command handlers so each one gets a context built from its flags and has its result or
 * error rendered to stdout. A failure is recorded as an exit code in a file-level variable rather
 * than returned through ExecuteTree. The flag readers go through LookupFlag, so flags inherited
 * from ancestors are seen too. Leaf attaches the wrapper as a command's action, while Group makes
 * an action-less command.
 */
#include "internal/cli/handler.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/output/output.hpp"

namespace tn::cli {

namespace {
// Written only by the wrapper on failure or by SetRecordedExitCode; success never resets it, so a
// caller reads it after ExecuteTree returns.
int g_exit_code = 0;
}  // namespace

int RecordedExitCode() { return g_exit_code; }
void SetRecordedExitCode(int code) { g_exit_code = code; }

std::string flagStr(const Command& cmd, const std::string& name) {
  // A missing flag or one of another type gives the empty or zero result instead of an error; the
  // readers below do the same.
  const Flag* f = cmd.LookupFlag(name);
  if (!f || f->type != FlagType::kString) return "";
  return f->value;
}

bool flagBool(const Command& cmd, const std::string& name) {
  const Flag* f = cmd.LookupFlag(name);
  if (!f || f->type != FlagType::kBool) return false;
  return f->value == "true";
}

long long flagInt(const Command& cmd, const std::string& name) {
  const Flag* f = cmd.LookupFlag(name);
  if (!f || f->type != FlagType::kInt) return 0;
  // Base 10; text that does not start with digits yields 0.
  return std::strtoll(f->value.c_str(), nullptr, 10);
}

std::vector<std::string> flagStrs(const Command& cmd, const std::string& name) {
  const Flag* f = cmd.LookupFlag(name);
  if (!f || f->type != FlagType::kStringArray) return {};
  return f->values;
}

bool flagChanged(const Command& cmd, const std::string& name) {
  const Flag* f = cmd.LookupFlag(name);
  return f && f->changed;
}

errs::Result<clictx::Context> buildContext(const Command& cmd) {
  bool no_color = flagBool(cmd, "no-color");
  return clictx::Build(flagStr(cmd, "profile"), flagStr(cmd, "format"), flagBool(cmd, "quiet"),
                       !no_color);
}

int exitCodeOf(const errs::Error& err) {
  // A structured error keeps its own nonzero exit code; every other error maps to 1.
  if (err.IsStructured() && err.ExitCode() != 0) return err.ExitCode();
  return 1;
}

Action run(Handler h) {
  return [h = std::move(h)](Command& cmd, const std::vector<std::string>& args) {
    auto ctx = buildContext(cmd);
    // When the context cannot be built, its format is unknown, so the error is rendered as JSON; a
    // set --json flag forces JSON in every case.
    output::Format format = ctx.ok() ? ctx->Format : output::Format(output::kJSON);
    if (flagBool(cmd, "json")) format = output::kJSON;
    if (!ctx.ok()) {
      output::RenderError(stdout, ctx.error(), format);
      SetRecordedExitCode(1);
      return;
    }
    auto result = h(*ctx, cmd, args);
    if (!result.ok()) {
      output::RenderError(stdout, result.error(), format);
      SetRecordedExitCode(exitCodeOf(result.error()));
      return;
    }
    output::RenderResult(stdout, result.value(), format);
  };
}

std::unique_ptr<Command> Leaf(const std::string& use, const std::string& short_help,
                              ArgsRule args, Handler h) {
  auto c = std::make_unique<Command>(use, short_help);
  c->args = args;
  c->run = run(std::move(h));
  return c;
}

std::unique_ptr<Command> Group(const std::string& use, const std::string& short_help,
                               const std::string& long_help) {
  return std::make_unique<Command>(use, short_help, long_help);
}

}  // namespace tn::cli
