#pragma once

// The only place where a command talks with the person at the terminal.
// Questions go to standard output, before the command's one result.

#include <cstdio>
#include <string>

#include "internal/errs/errs.hpp"

namespace tn::prompt {

// Both standard input and standard output are character devices.
bool IsInteractive();
bool isTTY(int fd);
errs::Result<void> ensureInteractive();

// Prints the question (with " [default]" when there is one) and ": ", reads
// one line and gives it trimmed, or the default for an empty answer.
errs::Result<std::string> Ask(const std::string& question, const std::string& def);
std::string ask(std::FILE* r, std::FILE* w, const std::string& question, const std::string& def);

// A yes/no question: "y" or "yes" in any case is yes, an empty answer the
// default, anything else no.
errs::Result<bool> Confirm(const std::string& question, bool default_yes);
bool confirm(std::FILE* r, std::FILE* w, const std::string& question, bool default_yes);

// All of standard input, unchanged.
errs::Result<std::string> ReadStdin();

}  // namespace tn::prompt
