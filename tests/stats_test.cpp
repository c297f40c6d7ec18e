/*
 * Checks the counted cost histograms against full enumeration at small widths, a fixed table of
 * totals up to width 16, and closed formulas up to kMaxStatsWidth. It then checks the rounding of
 * exact_decimal and the text that write_stats produces. A histogram is indexed by the number of
 * entries a range costs and holds the number of ranges at that cost.
 */
#include "stats.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>

#include "encoder.hpp"
#include "oracles.hpp"

namespace splitcoding {
namespace {

// Histograms by enumerating every range with the encoder and the greedy prefix cover.
WidthStats enumerate_width(std::int32_t width) {
  WidthStats stats{width, {}, {}};
  const auto add = [](Histogram& histogram, std::int64_t cost) {
    // The histogram grows only when a cost is first seen, so it ends at the largest cost that
    // occurs. The comparison with count_width covers the length too, so a trailing zero there
    // would fail.
    if (histogram.size() <= static_cast<std::size_t>(cost)) histogram.resize(cost + 1);
    ++histogram[cost];
  };
  w = width;
  const std::int32_t top = (1 << width) - 1;
  for (std::int32_t low = 0; low <= top; ++low) {
    for (std::int32_t high = low; high <= top; ++high) {
      // The encoder leaves its cost in total, which lives outside this function. It must be
      // cleared before each encoding call and read before the next, or costs would run together.
      total = 0;
      encoding(low, high, width);
      add(stats.split, total);
      add(stats.prefix, oracle::prefix_cover(low, high));
    }
  }
  return stats;
}

TEST(Stats, CountedHistogramsEqualEnumerationUpToWidth10) {
  for (std::int32_t width = 1; width <= 10; ++width) {
    const WidthStats counted = count_width(width);
    const WidthStats enumerated = enumerate_width(width);
    EXPECT_EQ(counted.split, enumerated.split) << "w = " << width;
    EXPECT_EQ(counted.prefix, enumerated.prefix) << "w = " << width;
  }
}

TEST(Stats, TotalsEqualTheSweepTable) {
  struct Row {
    std::int64_t ranges, entries;
    const char* ratio;
  };
  // Row width - 1 belongs to a width. At width 2, the 4 keys give 10 ranges: 7 cost one entry and
  // 3 cost two, so 7 + 6 = 13 entries and a ratio of 1.3.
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
    const WidthStats stats = count_width(width);
    EXPECT_EQ(range_count(stats.split), row.ranges) << "w = " << width;
    EXPECT_EQ(range_count(stats.prefix), row.ranges) << "w = " << width;
    EXPECT_EQ(entry_count(stats.split), row.entries) << "w = " << width;
    EXPECT_EQ(exact_decimal(entry_count(stats.split), range_count(stats.split), 6), row.ratio);
  }
}

TEST(Stats, LargestCostsAndRangeCountsAtEveryWidth) {
  for (std::int32_t width = 1; width <= kMaxStatsWidth; ++width) {
    const WidthStats stats = count_width(width);
    // The largest split cost is the width rounded up to even: 4 at widths 3 and 4, 6 at width 5.
    // Width 1 is apart, since each of its three ranges is a single entry.
    EXPECT_EQ(max_cost(stats.split), width == 1 ? 1 : width + width % 2) << "w = " << width;
    // At width 4 the range 1 to 14 reaches the limit with 2 * 4 - 2 = 6 prefixes. The formula
    // would give 0 at width 1, hence the special case.
    EXPECT_EQ(max_cost(stats.prefix), width == 1 ? 1 : 2 * width - 2) << "w = " << width;
    // BigInt is needed because 2^64 keys already overflow a 64-bit integer, and the product below
    // is far larger.
    const BigInt keys = BigInt{1} << width;
    EXPECT_EQ(range_count(stats.split), keys * (keys + 1) / 2) << "w = " << width;
    EXPECT_EQ(range_count(stats.prefix), keys * (keys + 1) / 2) << "w = " << width;
    // A negative count could cancel against one too large and still leave the right total, so each
    // count is checked by itself.
    for (const BigInt& count : stats.split) EXPECT_GE(count, 0);
    for (const BigInt& count : stats.prefix) EXPECT_GE(count, 0);
  }
}

TEST(ExactDecimal, RoundsHalfUp) {
  struct Case {
    std::int64_t numerator, denominator;
    int places;
    const char* text;
  };
  // Exact ties go up: 1/8 is 0.125 and gives 0.13, 1/200 is 0.005 and gives 0.01, and 5/2 gives 3.
  // With zero places no decimal point is written.
  const Case cases[] = {
      {1, 3, 6, "0.333333"}, {2, 3, 6, "0.666667"}, {1, 8, 2, "0.13"}, {1, 200, 2, "0.01"},
      {0, 5, 2, "0.00"},     {7, 7, 0, "1"},        {5, 2, 0, "3"},    {123456, 1, 3, "123456.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exact_decimal(c.numerator, c.denominator, c.places), c.text)
        << c.numerator << "/" << c.denominator;
  }
}

// At w = 64 the counts pass 2^128; the JSON must carry them digit for digit.
TEST(StatsOutput, JsonIntegersAreExactAtWidth64) {
  std::ostringstream out;
  write_stats(64, 64, Format::json, true, out);
  const WidthStats stats = count_width(64);
  const std::string json = out.str();
  // This is 2^64 * (2^64 + 1) / 2, or 2^127 + 2^63, which a double could not print digit for
  // digit.
  EXPECT_NE(json.find("\"ranges\": 170141183460469231740910675752738881536,"), std::string::npos);
  EXPECT_NE(json.find("\"split_entries\": " + entry_count(stats.split).str() + ","),
            std::string::npos);
  EXPECT_NE(json.find("\"prefix_entries\": 10548753374549092368563651195175935410177,"),
            std::string::npos);
  EXPECT_NE(json.find("\"prefix_histogram\": {\"1\": "), std::string::npos);
  // The pattern wants a digit or point before the e and a digit after it, so the letter e in key
  // names does not match.
  EXPECT_FALSE(std::regex_search(json, std::regex("[0-9.][eE][-+]?[0-9]"))) << "no exponents";
}

TEST(StatsOutput, CsvAndTextShapes) {
  std::ostringstream csv, histogram_csv, text;
  write_stats(2, 3, Format::csv, false, csv);
  write_stats(2, 2, Format::csv, true, histogram_csv);
  write_stats(3, 4, Format::text, false, text);
  EXPECT_EQ(csv.str(),
            "width,ranges,split_entries,split_ratio,split_max,prefix_entries,prefix_ratio,"
            "prefix_max\n"
            "2,10,13,1.300000,2,13,1.300000,2\n"
            "3,36,63,1.750000,4,65,1.805556,4\n");
  // With the histogram flag set, the CSV has one row per scheme and cost in place of the summary
  // columns.
  EXPECT_EQ(histogram_csv.str(),
            "width,scheme,entries,ranges\n"
            "2,split,1,7\n2,split,2,3\n2,prefix,1,7\n2,prefix,2,3\n");
  // The saving is the share of prefix entries that split avoids: (65 - 63) / 65 is 3.08% at width
  // 3, and (337 - 313) / 337 is 7.12% at width 4.
  EXPECT_EQ(text.str(),
            "width  ranges  split entries  split avg  split max  prefix entries  prefix avg  "
            "prefix max  saving\n"
            "    3      36             63   1.750000          4              65    1.805556  "
            "         4   3.08%\n"
            "    4     136            313   2.301471          4             337    2.477941  "
            "         6   7.12%\n");
}

}  // namespace
}  // namespace splitcoding
