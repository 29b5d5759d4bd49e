#include "internal/notif/keyset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tn::notif {
namespace {

class KeySetSizes : public ::testing::TestWithParam<size_t> {};

// With the default table, and with one small enough that the keys pass
// through many merges into the sorted array.
INSTANTIATE_TEST_SUITE_P(RecentMax, KeySetSizes, ::testing::Values(size_t{1} << 18, size_t{1000}, size_t{1}));

TEST_P(KeySetSizes, HoldsEveryKeyAndKeepsKindsApart) {
  KeySet set(GetParam());
  EXPECT_FALSE(set.contains(KeyKind::ID, "a"));
  const int n = GetParam() == 1 ? 3000 : 200000;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(set.insert(KeyKind::ID, "phone\x1fid-" + std::to_string(i)));
    ASSERT_TRUE(set.insert(KeyKind::Content, "key-" + std::to_string(i)));
  }
  EXPECT_EQ(set.size(), 2u * n);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(set.contains(KeyKind::ID, "phone\x1fid-" + std::to_string(i)));
    ASSERT_FALSE(set.insert(KeyKind::Content, "key-" + std::to_string(i)));
    // The same text under the other kind is another key.
    ASSERT_FALSE(set.contains(KeyKind::Content, "phone\x1fid-" + std::to_string(i)));
    ASSERT_FALSE(set.contains(KeyKind::ID, "key-" + std::to_string(i)));
  }
  EXPECT_EQ(set.size(), 2u * n);
  for (int i = n; i < 2 * n; ++i) ASSERT_FALSE(set.contains(KeyKind::ID, "phone\x1fid-" + std::to_string(i)));
  EXPECT_TRUE(set.insert(KeyKind::ID, ""));
  EXPECT_TRUE(set.contains(KeyKind::ID, ""));
}

}  // namespace
}  // namespace tn::notif
