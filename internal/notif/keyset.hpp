#pragma once

// The id and content keys of one day, held together as 64-bit fingerprints
// in one open-addressed table: a day with a million notifications keeps its
// keys in 16 to 32 MB, where sets of strings took several hundred. Two
// distinct keys of one day share a fingerprint with odds of about n²/2^65
// (some 10^-12 for a day of 3,000 notifications, 10^-7 for a day of a
// million).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tn::notif {

// Ids and contents never match each other, whatever their text.
enum class KeyKind : char { ID = 'i', Content = 'c' };

// The first 64 bits of the SHA-256 digest of the kind and the key; never 0.
uint64_t FingerprintOf(KeyKind kind, std::string_view key);

class KeySet {
 public:
  bool contains(KeyKind kind, std::string_view key) const;
  // False when the key was already there.
  bool insert(KeyKind kind, std::string_view key);
  size_t size() const { return used_; }

 private:
  size_t find(uint64_t f) const;
  void grow();

  // Zero marks a free slot.
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

}  // namespace tn::notif
