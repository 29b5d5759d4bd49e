#include "internal/notif/keyset.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

namespace tn::notif {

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

bool KeySet::contains(KeyKind kind, std::string_view key) const {
  if (slots_.empty()) return false;
  uint64_t f = FingerprintOf(kind, key);
  return slots_[find(f)] == f;
}

bool KeySet::insert(KeyKind kind, std::string_view key) {
  // Up to seven eighths full: the probes run over adjacent slots, so even a
  // long one touches few cache lines, and memory stays close to the keys.
  if ((used_ + 1) * 8 > slots_.size() * 7) grow();
  uint64_t f = FingerprintOf(kind, key);
  size_t i = find(f);
  if (slots_[i] == f) return false;
  slots_[i] = f;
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

}  // namespace tn::notif
