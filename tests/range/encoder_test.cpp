/*
 * Checks the split coding encoder, which reports a range's cost by adding it to the global
 * `total`, against tables of known costs and two other implementations. Two wrappers turn that
 * into a plain function: set the width, zero the total, encode, read the total back. The encoder
 * and its `literal` counterpart keep separate globals, so one assertion can run both on the same
 * range without mixing their sums. Small widths are swept in full, and widths 13 to 16 are
 * sampled.
 */
#include "range/encoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "support/lemmas.hpp"
#include "support/literal_encoder.hpp"
#include "support/oracles.hpp"

namespace splitcoding {
namespace {

// The reset matters because encoding() only adds to `total`; without it each result would include
// the costs of earlier calls.
std::int32_t cost(std::int32_t width, std::int32_t low, std::int32_t high) {
  w = width;
  total = 0;
  encoding(low, high, width);
  return total;
}

std::int32_t literal_cost(std::int32_t width, std::int32_t low, std::int32_t high) {
  literal::w = width;
  literal::total = 0;
  literal::encoding(low, high, width);
  return literal::total;
}

// Both ends are inclusive, so low == high is a single key.
struct RangeCase {
  std::int32_t width, low, high, cost;
};

TEST(Encoding, EdgeCases) {
  // [1, 13] shows how costs add up: [1, 7] is the block 0-7 less key 0, 2 entries, and [8, 13] is
  // the block 8-15 less keys 14 and 15, 2 more, which makes 4.
  const RangeCase cases[] = {
      {1, 0, 0, 1},      {1, 0, 1, 1},      {1, 1, 1, 1},  // w = 1: one entry each
      {2, 0, 2, 2},      {2, 1, 2, 2},      {2, 1, 3, 2},     {2, 0, 1, 1},  // w = 2
      {2, 0, 3, 1},      {2, 2, 3, 1},      {2, 3, 3, 1},     {2, 0, 0, 1},
      {4, 0, 14, 2},     {4, 1, 15, 2},                        // complement form wins
      {4, 1, 13, 4},                                           // split at 7
      {4, 1, 7, 2},      {4, 8, 13, 2},                        // its two halves
      {4, 5, 6, 2},                                            // split into two keys
      {4, 8, 11, 1},     {16, 0, 65535, 1}, {10, 0, 1023, 1},  // whole blocks
      {16, 1, 65534, 4},  // split, and both halves take the complement form
  };
  for (const RangeCase& c : cases) {
    EXPECT_EQ(cost(c.width, c.low, c.high), c.cost)
        << "w = " << c.width << ", [" << c.low << ", " << c.high << "]";
  }
}

TEST(Encoding, WholeKeySpaceCostsOneAtEveryWidth) {
  for (std::int32_t width = 1; width <= 16; ++width) {
    EXPECT_EQ(cost(width, 0, (1 << width) - 1), 1) << "w = " << width;
  }
}

TEST(Encoding, AddsToTotalWithoutResettingIt) {
  // Set by hand, since cost() would zero the starting total that this test needs.
  w = 4;
  total = 10;
  encoding(1, 13, 4);
  EXPECT_EQ(total, 14);
}

// Exhaustive over every range of every width up to 10, against split coding priced from its
// definition with greedy prefix covers.
TEST(Encoding, MatchesDefinitionOnEveryRangeUpToWidth10) {
  for (std::int32_t width = 1; width <= 10; ++width) {
    const std::int32_t top = (1 << width) - 1;
    for (std::int32_t low = 0; low <= top; ++low) {
      for (std::int32_t high = low; high <= top; ++high) {
        // The oracle is given no width, so a range must cost the same at every width that can hold
        // it.
        ASSERT_EQ(cost(width, low, high), oracle::split_cost(low, high))
            << "w = " << width << ", [" << low << ", " << high << "]";
      }
    }
  }
}

TEST(Lemmas, MatchBitWalksForEveryKeyAndPrefixLength) {
  for (std::int32_t width = 1; width <= 16; ++width) {
    // The lemmas take no width argument, so both globals must be set before either version is
    // called.
    w = literal::w = width;
    for (std::int32_t p = 0; p <= width + 1; ++p) {
      // x runs one past each end of the key space, from -1 to 2^w.
      for (std::int32_t x = -1; x <= (1 << width); ++x) {
        ASSERT_EQ(lemma1(x, p), literal::lemma1(x, p)) << "w " << width << " x " << x << " p " << p;
        ASSERT_EQ(lemma2(x, p), literal::lemma2(x, p)) << "w " << width << " x " << x << " p " << p;
      }
    }
  }
}

TEST(Encoding, MatchesBitWalksOnEveryRangeUpToWidth12) {
  for (std::int32_t width = 1; width <= 12; ++width) {
    const std::int32_t top = (1 << width) - 1;
    for (std::int32_t low = 0; low <= top; ++low) {
      for (std::int32_t high = low; high <= top; ++high) {
        ASSERT_EQ(cost(width, low, high), literal_cost(width, low, high))
            << "w = " << width << ", [" << low << ", " << high << "]";
      }
    }
  }
}

TEST(Encoding, MatchesBitWalksOnSampledRangesAtWidths13To16) {
  std::mt19937 random(20261222);
  for (std::int32_t width = 13; width <= 16; ++width) {
    std::uniform_int_distribution<std::int32_t> key(0, (1 << width) - 1);
    for (int sample = 0; sample < 1'000'000; ++sample) {
      std::int32_t low = key(random);
      std::int32_t high = key(random);
      // The ends are drawn independently, so they can come out in the wrong order.
      if (low > high) std::swap(low, high);
      ASSERT_EQ(cost(width, low, high), literal_cost(width, low, high))
          << "w = " << width << ", [" << low << ", " << high << "]";
    }
  }
}

// The totals of the first twelve widths' passes, and the most entries any one range costs:
// 1 at w = 1, then w for even and w + 1 for odd widths.
TEST(Encoding, TotalsAndLargestCostPerWidthUpTo12) {
  // Indexed by width - 1. At w = 2, three of the ten ranges cost 2 and seven cost 1, giving 13.
  const std::int64_t expected_entries[] = {3,     13,     63,     313,     1543,     7421,
                                           35159, 163449, 751235, 3404893, 15294283, 67968097};
  for (std::int32_t width = 1; width <= 12; ++width) {
    const std::int32_t top = (1 << width) - 1;
    std::int64_t entries = 0;
    std::int32_t largest = 0;
    for (std::int32_t low = 0; low <= top; ++low) {
      for (std::int32_t high = low; high <= top; ++high) {
        const std::int32_t c = cost(width, low, high);
        entries += c;
        largest = std::max(largest, c);
      }
    }
    EXPECT_EQ(entries, expected_entries[width - 1]) << "w = " << width;
    // Width 1 is a special case because the rounding up to even would give 2 there.
    EXPECT_EQ(largest, width == 1 ? 1 : width + width % 2) << "w = " << width;
  }
}

}  // namespace
}  // namespace splitcoding
