#include "internal/notif/keyset.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tn::notif {

FingerprintArray::FingerprintArray(size_t n) {
  if (n == 0) return;
  void* p = mmap(nullptr, n * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint64_t*>(p);
  size_ = n;
}

FingerprintArray::~FingerprintArray() {
  if (data_) munmap(data_, size_ * sizeof(uint64_t));
}

uint64_t FingerprintOf(KeyKind kind, std::string_view key) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  const char tag = static_cast<char>(kind);
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, &tag, 1);
  SHA256_Update(&ctx, key.data(), key.size());
  SHA256_Final(md, &ctx);
  uint64_t f;
  std::memcpy(&f, md, sizeof f);
  return f == 0 ? 1 : f;
}

// The slot holding f, or the free slot where it would go.
size_t KeySet::find(uint64_t f) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(f >> 32) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == f || slots_[i] == 0) return i;
  }
}

bool KeySet::contains(uint64_t f) const {
  return (!slots_.empty() && slots_[find(f)] == f) || inSorted(f);
}

bool KeySet::inSorted(uint64_t f) const {
  if (sorted_.empty()) return false;
  const size_t b = bucketBits_ == 0 ? 0 : static_cast<size_t>(f >> (64 - bucketBits_));
  auto first = sorted_.begin() + buckets_[b], last = sorted_.begin() + buckets_[b + 1];
  auto it = std::lower_bound(first, last, f);
  return it != last && *it == f;
}

bool KeySet::insert(uint64_t f) {
  if (inSorted(f) || (!slots_.empty() && slots_[find(f)] == f)) return false;
  if (used_ >= recentMax_) merge();
  // At most three quarters full, so a probe stays short.
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();
  slots_[find(f)] = f;
  ++used_;
  return true;
}

void KeySet::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  for (uint64_t s : old) {
    if (s != 0) slots_[find(s)] = s;
  }
}

// Moves the table's keys into the sorted array, sized to the keys exactly.
// The table keeps its size for the keys to come.
void KeySet::merge() {
  FingerprintArray fresh(used_);
  size_t n = 0;
  for (uint64_t& s : slots_) {
    if (s != 0) fresh[n++] = s;
    s = 0;
  }
  used_ = 0;
  std::sort(fresh.begin(), fresh.end());
  FingerprintArray merged(sorted_.size() + fresh.size());
  std::merge(sorted_.begin(), sorted_.end(), fresh.begin(), fresh.end(), merged.begin());
  sorted_.swap(merged);
  // Fingerprints are uniform: buckets by their top bits hold some 32 keys
  // each, so a search reads the bucket's bounds and a few cache lines.
  bucketBits_ = 0;
  while (bucketBits_ < 32 && (sorted_.size() >> bucketBits_) > 32) ++bucketBits_;
  buckets_.assign((size_t{1} << bucketBits_) + 1, 0);
  size_t at = 0;
  for (size_t b = 0; b < (size_t{1} << bucketBits_); ++b) {
    buckets_[b] = static_cast<uint32_t>(at);
    while (at < sorted_.size() && (bucketBits_ == 0 ? 0 : sorted_[at] >> (64 - bucketBits_)) == b)
      ++at;
  }
  buckets_.back() = static_cast<uint32_t>(sorted_.size());
}

}  // namespace tn::notif
