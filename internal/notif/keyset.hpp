#pragma once

// The id and content keys of one day, held together as 64-bit fingerprints:
// 8 bytes a key, where sets of strings took over a hundred. Two distinct keys
// of one day share a fingerprint with odds of about n²/2^65 (some 10^-12 for a
// day of 3,000 notifications, 10^-7 for a day of a million).
//
// New keys go to a small open-addressed table. When it is full its keys are
// merged into one sorted array, which takes exactly 8 bytes a key, so that a
// busy day's memory stays close to its keys instead of doubling with a hash
// table's growth.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tn::notif {

// Ids and contents never match each other, whatever their text.
enum class KeyKind : char { ID = 'i', Content = 'c' };

// The first 64 bits of the SHA-256 digest of the kind and the key; never 0.
uint64_t FingerprintOf(KeyKind kind, std::string_view key);

// Fingerprints in pages of their own, given back to the system when freed:
// the C allocator could keep the pages of a merged-away array in its heap.
class FingerprintArray {
 public:
  FingerprintArray() = default;
  explicit FingerprintArray(size_t n);  // zeroed; throws std::bad_alloc
  FingerprintArray(FingerprintArray&& o) noexcept { swap(o); }
  FingerprintArray& operator=(FingerprintArray&& o) noexcept {
    FingerprintArray(std::move(o)).swap(*this);
    return *this;
  }
  FingerprintArray(const FingerprintArray&) = delete;
  FingerprintArray& operator=(const FingerprintArray&) = delete;
  ~FingerprintArray();

  void swap(FingerprintArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }
  uint64_t* begin() const { return data_; }
  uint64_t* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t& operator[](size_t i) const { return data_[i]; }

 private:
  uint64_t* data_ = nullptr;
  size_t size_ = 0;
};

class KeySet {
 public:
  // recent_max: how many keys the table holds before they are merged.
  explicit KeySet(size_t recent_max = size_t{1} << 18) : recentMax_(recent_max) {}

  bool contains(uint64_t fingerprint) const;
  // False when the key was already there.
  bool insert(uint64_t fingerprint);
  bool contains(KeyKind kind, std::string_view key) const {
    return contains(FingerprintOf(kind, key));
  }
  bool insert(KeyKind kind, std::string_view key) { return insert(FingerprintOf(kind, key)); }
  size_t size() const { return used_ + sorted_.size(); }

 private:
  size_t find(uint64_t f) const;
  bool inSorted(uint64_t f) const;
  void grow();
  void merge();

  size_t recentMax_;
  // Zero marks a free slot.
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
  FingerprintArray sorted_;
  // Where each run of keys sharing their top bucketBits_ bits starts in
  // sorted_, and its end.
  unsigned bucketBits_ = 0;
  std::vector<uint32_t> buckets_;
};

}  // namespace tn::notif
