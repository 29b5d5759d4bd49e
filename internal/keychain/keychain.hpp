#pragma once

// The macOS keychain through the `security` tool found on the search path. The
// secret to store never goes on the tool's argument list, where every local
// process could read it: it is typed into the tool's password prompt through
// its standard input.

#include <string>

namespace tn::keychain {

// The full path of a program found on PATH, or empty.
std::string findCommand(const std::string& name);
bool hasCommand(const std::string& name);

bool Available();

struct Item {
  bool available = false;  // the tool was found
  std::string value;       // empty when the tool failed or the item is missing
};

// The generic password stored under service and account.
Item Get(const std::string& service, const std::string& account);

// Adds the generic password, or updates it when it exists; true on success.
bool Set(const std::string& service, const std::string& account, const std::string& secret);

}  // namespace tn::keychain
