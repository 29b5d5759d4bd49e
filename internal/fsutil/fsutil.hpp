#pragma once

// File helpers every store uses: private folders, atomic whole-file writes,
// JSON documents, safe names.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.hpp"
#include "internal/value/value.hpp"

namespace tn::fsutil {

// Creates the folder and its missing parents (mode 0 means 0700), then sets the
// folder's own mode also when it existed.
errs::Result<void> EnsureDir(const std::string& path, mode_t mode = 0);

// Hidden temporary file in the target's folder, then a rename over the target.
// Mode 0 means 0644; the mode is exact whatever the umask.
errs::Result<void> WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0);

// Two-space indented JSON with "<", ">", "&" escaped and a final newline,
// written atomically. A value with no JSON form is refused and nothing is written.
errs::Result<void> WriteJSON(const std::string& path, const value::Value& v, mode_t mode = 0);
// The bytes WriteJSON writes.
errs::Result<std::string> EncodeJSONDocument(const value::Value& v);

struct ReadResult {
  bool found = false;
  std::optional<errs::Error> error;
};
// Reads and decodes the file; fill copies what it needs from the decoded value
// into the caller's target and returns false when the value does not fit it.
// A missing file is (false, none).
ReadResult ReadJSON(const std::string& path, const std::function<bool(const value::Value&)>& fill);

// Writes every byte, retrying short writes and EINTR; false on failure (errno set).
bool WriteAll(int fd, std::string_view bytes);

// Whole file; nullopt with errno-style error when it cannot be read.
errs::Result<std::string> ReadFile(const std::string& path);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);  // symbolic links followed
bool IsSafeName(std::string_view name);

size_t CountFiles(const std::string& root);
// Copies a tree into target, merging with what it holds: links are re-created
// as they are (a link already in the way is an error), new files get the
// source's permission bits, new folders 0700, existing ones keep theirs. No
// link below the target is followed.
errs::Result<void> CopyDir(const std::string& source, const std::string& target);

// Bytes from the system's secure random source.
std::string RandomBytes(size_t n);
std::string HexEncode(std::string_view bytes);
std::string randSuffix();

// Parent folder of a path ("." when it has none).
std::string Dirname(const std::string& path);
std::string Basename(const std::string& path);

}  // namespace tn::fsutil
