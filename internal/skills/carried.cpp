/*
 * Serves the compiled-in file table as a read-only tree. Folders are not stored; they are only
 * implied by the "/"-separated paths of files. ReadCarriedDir finds a folder's direct entries by
 * prefix matching over the whole table, and WalkCarried calls it recursively to list a subtree.
 */
#include "internal/skills/carried.hpp"

#include <algorithm>

namespace tn::skills {

// A name is the first path part after the prefix and counts as a folder when more follows. For dir
// "skills", the files "skills/a/SKILL.md" and "skills/a/x/y" both give the single folder entry
// "a". A folder with no file below it does not exist.
std::optional<std::vector<CarriedEntry>> ReadCarriedDir(std::string_view dir) {
  std::string prefix = std::string(dir) + "/";
  std::vector<CarriedEntry> out;
  bool found = false;
  for (size_t i = 0; i < kCarriedFileCount; ++i) {
    std::string_view p = kCarriedFiles[i].path;
    if (p.substr(0, prefix.size()) != prefix) continue;
    found = true;
    std::string_view rest = p.substr(prefix.size());
    size_t slash = rest.find('/');
    CarriedEntry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const CarriedEntry& o) { return o.name == e.name; });
    if (!seen) out.push_back(std::move(e));
  }
  if (!found) return std::nullopt;
  std::sort(out.begin(), out.end(),
            [](const CarriedEntry& a, const CarriedEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string_view> ReadCarriedFile(std::string_view path) {
  for (size_t i = 0; i < kCarriedFileCount; ++i)
    if (path == kCarriedFiles[i].path)
      return std::string_view(reinterpret_cast<const char*>(kCarriedFiles[i].data),
                              kCarriedFiles[i].size);
  return std::nullopt;
}

namespace {

void walk(const std::string& root, const std::string& rel, std::vector<WalkEntry>& out) {
  auto entries = ReadCarriedDir(rel.empty() ? root : root + "/" + rel);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    out.push_back({child, e.dir});
    // Depth first over entries already sorted by name, so each folder comes just before its
    // contents.
    if (e.dir) walk(root, child, out);
  }
}

}  // namespace

std::optional<std::vector<WalkEntry>> WalkCarried(std::string_view root) {
  if (!ReadCarriedDir(root)) return std::nullopt;
  std::vector<WalkEntry> out{{"", true}};
  walk(std::string(root), "", out);
  return out;
}

}  // namespace tn::skills
