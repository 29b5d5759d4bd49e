#pragma once

// The read-only tree of files compiled into the program (the skills), served
// from constant data: nothing is unpacked or read from disk.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tn::skills {

struct CarriedFile {
  const char* path;  // "skills/<name>/...", "/" separated
  const unsigned char* data;
  size_t size;
};
extern const CarriedFile kCarriedFiles[];
extern const size_t kCarriedFileCount;

struct CarriedEntry {
  std::string name;
  bool dir = false;
};

// The entries directly inside a carried folder, sorted by name; none when the
// folder is not carried.
std::optional<std::vector<CarriedEntry>> ReadCarriedDir(std::string_view dir);
std::optional<std::string_view> ReadCarriedFile(std::string_view path);

struct WalkEntry {
  std::string rel;  // "" for the root itself
  bool dir = false;
};
// The root folder and everything below it, in lexical order, each folder
// before its contents; none when the root is not carried.
std::optional<std::vector<WalkEntry>> WalkCarried(std::string_view root);

}  // namespace tn::skills
