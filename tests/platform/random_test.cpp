#include <gtest/gtest.h>

#include <vector>

#include "platform/random.h"

namespace kvr::platform {
namespace {

std::vector<uint32_t> Draws(uint32_t seed, uint32_t range, int n) {
  SeedRandom(seed);
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(RandomInt(range));
  return out;
}

// The generator's sequence is part of what a seed means: the same numbers on
// every platform and in every run.
TEST(Random, SeedGivesTheKnownSequence) {
  EXPECT_EQ(Draws(12345, 1000, 6), (std::vector<uint32_t>{385, 289, 79, 553, 633, 341}));
  EXPECT_EQ(Draws(0, 0xFFFFFFFFu, 2), (std::vector<uint32_t>{0, 134775813u}));
  EXPECT_EQ(Draws(77, 0, 3), (std::vector<uint32_t>{0, 0, 0}));
}

TEST(Random, DrawsStayInRange) {
  SeedRandom(1);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(RandomInt(7), 7u);
}

}  // namespace
}  // namespace kvr::platform
