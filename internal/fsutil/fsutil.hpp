#pragma once

// File helpers every store uses: private folders, atomic whole-file writes,
// JSON documents, safe names.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// An index document: an object whose member `key` lists records. kBroken
// when the file exists but cannot be read, is no such object, or holds a
// record that `decode` refuses; *out is then empty.
enum class IndexState { kMissing, kRead, kBroken };
template <typename T>
IndexState ReadRecordList(const std::string& path, std::string_view key,
                          bool (*decode)(const value::Value&, T*), std::vector<T>* out) {
  out->clear();
  std::vector<T> records;
  ReadResult r = ReadJSON(path, [&](const value::Value& v) {
    if (v.IsNull()) return true;
    if (!v.IsObject()) return false;
    const value::Value* list = v.Find(key);
    if (!list || list->IsNull()) return true;
    if (!list->IsArray()) return false;
    for (const value::Value& item : list->items()) {
      T rec;
      if (!decode(item, &rec)) return false;
      records.push_back(std::move(rec));
    }
    return true;
  });
  if (r.error) return IndexState::kBroken;
  if (!r.found) return IndexState::kMissing;
  *out = std::move(records);
  return IndexState::kRead;
}

// Renames a file that cannot be read to its name, ".broken-" and the Unix
// time in milliseconds, so that a new one can be started without losing it;
// gives the new file name (without its folder).
errs::Result<std::string> SetBrokenAside(const std::string& path);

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
