#include "range/gray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

#include "range/entry.hpp"
#include "range/schemes.hpp"
#include "support/oracles.hpp"
#include "support/sampling.hpp"

namespace splitcoding {
namespace {

std::uint64_t code_of(std::uint64_t key) {
  return key ^ (key >> 1);
}

std::string range_text(std::int32_t width, std::uint64_t low, std::uint64_t high) {
  return "w " + std::to_string(width) + " [" + std::to_string(low) + ", " + std::to_string(high) +
         "]";
}

// A Gray entry is a ternary pattern within the width, its value zero where its mask is, `in`.
void expect_well_formed(const Entry& entry, std::int32_t width) {
  ASSERT_EQ(entry.mask & ~top_key(width), 0u);
  ASSERT_EQ(entry.value & ~entry.mask, 0u);
  ASSERT_EQ(entry.action, Action::in);
}

TEST(Gray, CostIsTheFewestTernaryPatternsUpToWidth6) {
  for (std::int32_t width = 1; width <= 6; ++width) {
    const std::uint64_t top = top_key(width);
    for (std::uint64_t low = 0; low <= top; ++low) {
      std::uint64_t codes = 0;
      for (std::uint64_t high = low; high <= top; ++high) {
        codes |= std::uint64_t{1} << code_of(high);
        const std::int32_t fewest = oracle::fewest_ternary_patterns(width, codes);
        ASSERT_EQ(gray::cost(width, low, high), fewest) << range_text(width, low, high);
        ASSERT_EQ(oracle::gray_cost_by_reflection(low, high), fewest)
            << range_text(width, low, high);
      }
    }
  }
}

// Every range up to w = 10: the codes the entries match, as sets of every code of the width, are
// exactly the codes of the range's keys, and there are as many entries as the cost.
TEST(Gray, EntriesMatchExactlyTheCodesOfTheRangeUpToWidth10) {
  using Codes = std::bitset<1024>;
  for (std::int32_t width = 1; width <= 10; ++width) {
    const std::uint64_t top = top_key(width);
    std::unordered_map<std::uint64_t, Codes> matched_by;  // by mask << 32 | value
    const auto matched = [&](const Entry& entry) -> const Codes& {
      const auto [slot, added] = matched_by.try_emplace(entry.mask << 32 | entry.value);
      if (added) {
        for (std::uint64_t code = 0; code <= top; ++code) {
          if ((code & entry.mask) == entry.value) slot->second.set(code);
        }
      }
      return slot->second;
    };
    for (std::uint64_t low = 0; low <= top; ++low) {
      Codes expected;
      for (std::uint64_t high = low; high <= top; ++high) {
        expected.set(code_of(high));
        const std::vector<Entry> entries = gray::entries(width, low, high);
        Codes got;
        for (const Entry& entry : entries) {
          expect_well_formed(entry, width);
          got |= matched(entry);
        }
        ASSERT_EQ(got, expected) << range_text(width, low, high);
        ASSERT_EQ(entries.size(), gray::cost(width, low, high)) << range_text(width, low, high);
      }
    }
  }
}

// The keys whose codes the entries match, as merged intervals.
std::vector<oracle::Block> keys_matched(const std::vector<Entry>& entries, std::int32_t width) {
  std::vector<oracle::Block> keys;
  for (const Entry& entry : entries) {
    const std::vector<oracle::Block> blocks =
        oracle::keys_of_gray_pattern(width, entry.value, entry.mask);
    EXPECT_FALSE(blocks.empty()) << "a pattern of too many blocks";
    keys.insert(keys.end(), blocks.begin(), blocks.end());
  }
  std::sort(keys.begin(), keys.end(),
            [](oracle::Block x, oracle::Block y) { return x.first < y.first; });
  std::vector<oracle::Block> merged;
  for (const oracle::Block& block : keys) {
    if (!merged.empty() && block.first <= merged.back().last + 1 &&
        merged.back().last != top_key(64)) {
      merged.back().last = std::max(merged.back().last, block.last);
    } else if (merged.empty() || block.first > merged.back().last) {
      merged.push_back(block);
    }
  }
  return merged;
}

void expect_exact_entries(std::int32_t width, std::uint64_t low, std::uint64_t high) {
  const std::vector<Entry> entries = gray::entries(width, low, high);
  for (const Entry& entry : entries) expect_well_formed(entry, width);
  const std::vector<oracle::Block> keys = keys_matched(entries, width);
  ASSERT_EQ(keys.size(), 1u) << range_text(width, low, high);
  EXPECT_EQ(keys[0].first, low) << range_text(width, low, high);
  EXPECT_EQ(keys[0].last, high) << range_text(width, low, high);
  EXPECT_EQ(entries.size(), gray::cost(width, low, high)) << range_text(width, low, high);
  EXPECT_LE(entries.size(), std::max<std::uint64_t>(width, 2 * width - 4))
      << range_text(width, low, high);
}

// Sampled ranges at every width to 64, their ends often on or next to block boundaries, where the
// arithmetic can overflow: the keys whose codes the entries match, worked out as blocks of keys,
// are exactly the range.
TEST(Gray, EntriesMatchExactlyTheRangeOnSampledRangesUpToWidth64) {
  std::mt19937_64 random(20);
  for (std::int32_t width = 1; width <= 64; ++width) {
    for (int sample = 0; sample < 1000; ++sample) {
      const auto range = sampling::range_near_block_edges(random, width);
      const std::uint64_t low = range.first, high = range.second;
      expect_exact_entries(width, low, high);
    }
  }
  expect_exact_entries(64, 0, top_key(64));
  expect_exact_entries(64, 0, top_key(64) - 1);
  expect_exact_entries(64, 1, top_key(64));
  expect_exact_entries(64, top_key(64), top_key(64));
}

// The cost of a range depends only on how many keys lie on each side of the middle of its smallest
// block: any block of 64-bit keys against the brute force on the block of 32 keys.
TEST(Gray, CostDependsOnlyOnTheDistancesFromTheMiddleUpToWidth64) {
  std::mt19937_64 random(64);
  for (std::uint64_t below = 1; below <= 16; ++below) {
    std::uint64_t codes = 0;
    for (std::uint64_t key = 16 - below; key < 16; ++key) codes |= std::uint64_t{1} << code_of(key);
    for (std::uint64_t above = 1; above <= 16; ++above) {
      codes |= std::uint64_t{1} << code_of(15 + above);
      const std::int32_t fewest = oracle::fewest_ternary_patterns(5, codes);
      for (std::int32_t k = 4; k <= 63; ++k) {
        const std::uint64_t middle = (random() & ~low_bits(k + 1)) | std::uint64_t{1} << k;
        ASSERT_EQ(gray::cost(64, middle - below, middle + above - 1), fewest)
            << "k " << k << " below " << below << " above " << above;
        expect_exact_entries(64, middle - below, middle + above - 1);
      }
    }
  }
}

TEST(Gray, EntriesWorkedOutByHand) {
  // [1, 13] at w = 4: 7 keys below the middle 8 and 6 above. Keys 8-13 and their mirror images
  // 2-7 are the prefixes 10** and 110* with bit 3 wildcarded; key 1 is left. Split coding takes 4.
  const std::vector<Entry> expected = {
      {0x4, 0x4, Action::in},  // *1**: keys 4-11, codes 0110 0111 0101 0100 1100 1101 1111 1110
      {0x2, 0x6, Action::in},  // *01*: keys 2, 3, 12, 13, codes 0011 0010 1010 1011
      {0x1, 0xf, Action::in},  // 0001: key 1
  };
  EXPECT_EQ(gray::entries(4, 1, 13), expected);
}

// The histogram of every range of a width, or of the extremal ones, from the block counts.
Histogram counted(std::int32_t width, RangeSet set) {
  const std::vector<BlockCounts>& blocks = gray::block_counts();
  Histogram counts;
  for (std::int32_t s = 0; s <= width; ++s) {
    if (set == RangeSet::all) {
      add_scaled(counts, blocks[s].ranges, power_of_two(width - s));
    } else {
      add_scaled(counts, blocks[s].from_start, 2);
    }
  }
  if (set == RangeSet::extremal) add_count(counts, 1, -1);
  trim(counts);
  return counts;
}

Histogram enumerated(std::int32_t width, RangeSet set) {
  Histogram counts;
  const std::uint64_t top = top_key(width);
  for (std::uint64_t low = 0; low <= top; ++low) {
    for (std::uint64_t high = low; high <= top; ++high) {
      if (set == RangeSet::extremal && low != 0 && high != top) continue;
      add_count(counts, static_cast<std::int32_t>(gray::cost(width, low, high)), 1);
    }
  }
  return counts;
}

TEST(Gray, CountedHistogramsEqualEnumeratedUpToWidth12) {
  for (const RangeSet set : {RangeSet::all, RangeSet::extremal}) {
    for (std::int32_t width = 1; width <= 12; ++width) {
      EXPECT_EQ(counted(width, set), enumerated(width, set))
          << "w " << width << (set == RangeSet::extremal ? " extremal" : "");
    }
  }
}

TEST(Gray, BlockCountsWorkedOutByHand) {
  // Ranges across the middle of a block of 2, 4, 8 and 16 keys, and every range of 4-bit keys.
  const std::vector<Histogram> across = {{0, 1}, {0, 2, 2}, {0, 3, 11, 2}, {0, 4, 25, 31, 4}};
  for (std::size_t k = 0; k < across.size(); ++k) {
    EXPECT_EQ(gray::block_counts()[k + 1].ranges, across[k]) << "k " << k;
  }
  EXPECT_EQ(counted(4, RangeSet::all), (Histogram{0, 42, 55, 35, 4}));
}

// The extremal ranges [0, x] and [x, top] take popcount(x + 1) + 1 entries below the whole block
// of bit_width(x) free bits: 2((1 + x)^w - 1) + x in all.
TEST(Gray, ExtremalHistogramIsBinomialUpToWidth64) {
  for (std::int32_t width = 1; width <= 64; ++width) {
    Histogram expected;
    for (std::int32_t c = 1; c <= width; ++c) add_count(expected, c, 2 * binomial(width, c));
    add_count(expected, 1, 1);
    EXPECT_EQ(counted(width, RangeSet::extremal), expected) << "w " << width;
  }
}

// From w = 5 on the most entries, 2w - 4, are taken by [1, 2^(w-1) + 2^(w-2) - 2] (and its
// mirror image): popcount(2^(w-2) - 1) for the shorter side and as many for the rest.
TEST(Gray, MostEntriesAreMaxOfWidthAndTwiceWidthLessFourUpToWidth64) {
  for (std::int32_t width = 1; width <= 64; ++width) {
    if (width >= 5) {
      const std::uint64_t high = (std::uint64_t{3} << (width - 2)) - 2;
      EXPECT_EQ(gray::cost(width, 1, high), 2 * width - 4) << "w " << width;
    }
    EXPECT_EQ(max_cost(counted(width, RangeSet::all)), std::max(width, 2 * width - 4))
        << "w " << width;
    EXPECT_EQ(range_count(counted(width, RangeSet::all)),
              power_of_two(width) * (power_of_two(width) + 1) / 2);
  }
}

// Over all ranges Gray coding takes fewer entries than the optimum from w = 2 to 6 (at w = 1 every
// scheme takes one a range), fewer than split coding up to w = 7 and more from w = 8 on, and fewer
// than prefix expansion at every width from 2 on.
TEST(Gray, TotalsAgainstTheOtherSchemesUpToWidth64) {
  for (std::int32_t width = 1; width <= 64; ++width) {
    const auto total = [&](Scheme scheme) { return entry_count(histogram(scheme, width)); };
    const BigInt gray = total(Scheme::gray), split = total(Scheme::split);
    const BigInt optimal = total(Scheme::optimal), prefix = total(Scheme::prefix);
    if (width == 1) {
      EXPECT_TRUE(gray == split && gray == optimal && gray == prefix);
      continue;
    }
    if (width <= 6) {
      EXPECT_LT(gray, optimal) << "w " << width;
    } else if (width == 7) {
      EXPECT_TRUE(optimal < gray && gray < split);
    } else {
      EXPECT_GT(gray, split) << "w " << width;
    }
    EXPECT_LT(gray, prefix) << "w " << width;
  }
}

}  // namespace
}  // namespace splitcoding
