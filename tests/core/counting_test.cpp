/*
 * Checks cost histograms, which count a set's ranges by the number of entries each needs, against
 * independent sources. At small widths enumerate() prices the ranges one by one; for split coding
 * a fixed table gives the totals up to width 16; at larger widths closed formulas and the
 * reference worst cases take over. The last test covers the decimal rounding that the table's
 * ratios depend on.
 */
#include "counting.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "entry.hpp"
#include "scheme_reference.hpp"
#include "schemes.hpp"

namespace splitcoding {
namespace {

// A histogram by pricing every range of the set one at a time.
Histogram enumerate(Scheme scheme, std::int32_t width, RangeSet set) {
  Histogram counts;
  const std::uint64_t top = top_key(width);
  // Both loops end only because top is below 2^64 - 1; with that top the counters would wrap to 0
  // and run on.
  for (std::uint64_t low = 0; low <= top; ++low) {
    for (std::uint64_t high = low; high <= top; ++high) {
      // Extremal ranges touch an end of the key space. At width 2 they are the four from 0 and [1,
      // 3], [2, 3], [3, 3].
      if (set == RangeSet::extremal && low != 0 && high != top) continue;
      add_count(counts, static_cast<std::int32_t>(cost(scheme, width, low, high)), 1);
    }
  }
  return counts;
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

TEST(Histograms, SplitTotalsEqualTheSweepTable) {
  struct Row {
    std::int64_t ranges, entries;
    const char* ratio;
  };
  // Row i holds width i + 1. At width 2, 10 ranges take 13 entries: [0, 2], [1, 3] and [1, 2] cost
  // 2, the others 1.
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
      // One range per key from 0 and one per key up to the top, less the full range counted twice:
      // 16 + 16 - 1 = 31 at width 4.
      EXPECT_EQ(range_count(extremal), 2 * keys - 1) << scheme.name << " w = " << width;
      // A negative count could cancel against one too large and leave the sums right, so the
      // counts are checked singly.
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
  // 1/8 and 5/2 are exact halves that rounding to even would turn into 0.12 and 2.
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
