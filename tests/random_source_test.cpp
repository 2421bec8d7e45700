#include "base/random_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace nimbrel {
namespace {

// The kernel hands out at most 32 MiB - 1 bytes per call: a buffer larger than that comes back
// filled only when the source keeps asking after a short read.
TEST(RandomSourceTest, FillsBuffersLongerThanOneKernelRead) {
  std::vector<std::uint8_t> buffer((32u << 20) + 4096, 0);
  const RandomSource random = cryptographicRandom();
  ASSERT_TRUE(random(buffer).ok());
  const auto tail = std::span(buffer).last(4096);
  EXPECT_FALSE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; }));

  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> second{};
  ASSERT_TRUE(random(first).ok());
  ASSERT_TRUE(random(second).ok());
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace nimbrel
