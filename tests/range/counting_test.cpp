#include "range/counting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "range/entry.hpp"
#include "range/prefix.hpp"
#include "range/schemes.hpp"
#include "support/scheme_reference.hpp"

namespace splitcoding {
namespace {

// A histogram by pricing every range of the set one at a time.
Histogram enumerate(std::uint64_t (*price)(std::int32_t, std::uint64_t, std::uint64_t),
                    std::int32_t width, RangeSet set) {
  Histogram counts;
  const std::uint64_t top = top_key(width);
  for (std::uint64_t low = 0; low <= top; ++low) {
    for (std::uint64_t high = low; high <= top; ++high) {
      if (set == RangeSet::extremal && low != 0 && high != top) continue;
      add_count(counts, static_cast<std::int32_t>(price(width, low, high)), 1);
    }
  }
  return counts;
}

Histogram enumerate(Scheme scheme, std::int32_t width, RangeSet set) {
  return enumerate(scheme_info(scheme).cost, width, set);
}

// A scheme whose cost depends on the key width, which block counts cannot express: the range's
// prefix cover, or the prefix cover of the rest of the key space as `out` entries ahead of one
// `in` entry for the whole space, whichever is fewer.
std::uint64_t complement_cost(std::int32_t width, std::uint64_t low, std::uint64_t high) {
  const std::uint64_t top = top_key(width);
  const std::uint64_t rest = (low > 0 ? prefix::cost(width, 0, low - 1) : 0) +
                             (high < top ? prefix::cost(width, high + 1, top) : 0);
  return std::min(prefix::cost(width, low, high), 1 + rest);
}

TEST(Histograms, CountedEqualEnumeratedUpToWidth10) {
  for (const SchemeInfo& scheme : kSchemes) {
    for (const RangeSet set : {RangeSet::all, RangeSet::extremal}) {
      for (std::int32_t width = 1; width <= 10; ++width) {
        EXPECT_EQ(histogram(scheme.scheme, width, set), enumerate(scheme.scheme, width, set))
            << scheme.name << " w = " << width << (set == RangeSet::extremal ? " extremal" : "");
      }
    }
  }
}

// A row without block counts is counted through its width hook, at every width and for both sets
// of ranges; its block counts are never asked for.
TEST(Histograms, RowsWithAWidthHookAreCountedThroughIt) {
  SchemeInfo row = scheme_info(Scheme::prefix);
  row.cost = complement_cost;
  row.block_counts = nullptr;
  row.width_histogram = [](std::int32_t width, RangeSet set) {
    return enumerate(complement_cost, width, set);
  };
  for (const RangeSet set : {RangeSet::all, RangeSet::extremal}) {
    for (std::int32_t width = 1; width <= 8; ++width) {
      const Histogram counted = row_histogram(row, width, set);
      EXPECT_EQ(counted, enumerate(complement_cost, width, set)) << width;
      // The complement is cheaper on some ranges from w = 3 on ([1, 7] takes 2 entries, not 3),
      // so the block counts of the row it was copied from would be wrong.
      if (width >= 3) {
        EXPECT_NE(counted, histogram(Scheme::prefix, width, set)) << width;
      }
    }
  }
}

TEST(Histograms, SplitTotalsEqualTheSweepTable) {
  struct Row {
    std::int64_t ranges, entries;
    const char* ratio;
  };
  const Row table[] = {
      {3, 3, "1.000000"},
      {10, 13, "1.300000"},
      {36, 63, "1.750000"},
      {136, 313, "2.301471"},
      {528, 1543, "2.922348"},
      {2080, 7421, "3.567788"},
      {8256, 35159, "4.258600"},
      {32896, 163449, "4.968659"},
      {131328, 751235, "5.720296"},
      {524800, 3404893, "6.487982"},
      {2098176, 15294283, "7.289323"},
      {8390656, 67968097, "8.100451"},
      {33558528, 299914191, "8.937048"},
      {134225920, 1312464877, "9.778029"},
      {536887296, 5711638067, "10.638430"},
      {2147516416, 24695750857, "11.499680"},
  };
  for (std::int32_t width = 1; width <= 16; ++width) {
    const Row& row = table[width - 1];
    const Histogram split = histogram(Scheme::split, width);
    EXPECT_EQ(range_count(split), row.ranges) << "w = " << width;
    EXPECT_EQ(entry_count(split), row.entries) << "w = " << width;
    EXPECT_EQ(exact_decimal(entry_count(split), range_count(split), 6), row.ratio);
  }
}

// Every scheme's worst case as tests/scheme_reference.hpp gives it: split coding's is w + 1 at odd
// widths, prefix expansion's 2w - 2, and the optimum's exactly w.
TEST(Histograms, LargestCostsAndRangeCountsAtEveryWidth) {
  for (std::int32_t width = 1; width <= kMaxWidth; ++width) {
    const BigInt keys = BigInt{1} << width;
    for (const SchemeInfo& scheme : kSchemes) {
      const Histogram all = histogram(scheme.scheme, width);
      const Histogram extremal = histogram(scheme.scheme, width, RangeSet::extremal);
      EXPECT_EQ(range_count(all), keys * (keys + 1) / 2) << scheme.name << " w = " << width;
      EXPECT_EQ(range_count(extremal), 2 * keys - 1) << scheme.name << " w = " << width;
      for (const BigInt& count : all) EXPECT_GE(count, 0);
      for (const BigInt& count : extremal) EXPECT_GE(count, 0);
      EXPECT_EQ(max_cost(all), reference::of(scheme.scheme).most_entries(width))
          << scheme.name << " w = " << width;
    }
  }
}

TEST(ExactDecimal, RoundsHalfUp) {
  struct Case {
    std::int64_t numerator, denominator;
    int places;
    const char* text;
  };
  const Case cases[] = {
      {1, 3, 6, "0.333333"}, {2, 3, 6, "0.666667"}, {1, 8, 2, "0.13"}, {1, 200, 2, "0.01"},
      {0, 5, 2, "0.00"},     {7, 7, 0, "1"},        {5, 2, 0, "3"},    {123456, 1, 3, "123456.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_decimal(c.numerator, c.denominator, c.places), c.text)
        << c.numerator << "/" << c.denominator;
  }
}

}  // namespace
}  // namespace splitcoding
