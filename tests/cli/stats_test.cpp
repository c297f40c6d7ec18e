// The stats command's output, through the built program.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "range/schemes.hpp"
#include "support/run_program.hpp"

namespace {

using testing_support::run_program;

std::string stats(const std::string& arguments) {
  const testing_support::ProgramRun run = run_program("stats " + arguments);
  EXPECT_EQ(run.status, 0) << arguments << ": " << run.err;
  EXPECT_EQ(run.err, "") << arguments;
  return run.out;
}

// At w = 64 the counts pass 2^128; the JSON must carry them digit for digit.
TEST(StatsCommand, JsonIntegersAreExactAtWidth64) {
  const std::string json = stats("--widths 64 --format json --histogram");
  const auto entries = [](splitcoding::Scheme scheme) {
    return splitcoding::entry_count(splitcoding::histogram(scheme, 64)).str();
  };
  EXPECT_NE(json.find("\"ranges\": 170141183460469231740910675752738881536,"), std::string::npos);
  EXPECT_NE(json.find("\"split_entries\": " + entries(splitcoding::Scheme::split) + ","),
            std::string::npos);
  EXPECT_NE(json.find("\"prefix_entries\": 10548753374549092368563651195175935410177,"),
            std::string::npos);
  EXPECT_NE(json.find("\"optimal_entries\": " + entries(splitcoding::Scheme::optimal) + ","),
            std::string::npos);
  EXPECT_NE(json.find("\"optimal_max\": 64,"), std::string::npos);
  // The histograms follow the last scheme's figures.
  EXPECT_TRUE(
      std::regex_search(json, std::regex("\"" + std::string(splitcoding::kSchemes.back().name) +
                                         "_max\": [0-9]+, \"split_histogram\": \\{\"1\": ")));
  // Gray coding's figures from its polynomials, summed by hand with exact integers.
  EXPECT_NE(json.find("\"gray_entries\": 10378612191088623146728642087005225746433, "
                      "\"gray_ratio\": 61.000000, \"gray_max\": 124,"),
            std::string::npos);
  EXPECT_NE(json.find("\"gray_histogram\": {\"1\": 55340232221128654782, "), std::string::npos);
  EXPECT_NE(json.find("\"prefix_histogram\": {\"1\": "), std::string::npos);
  EXPECT_NE(json.find("\"optimal_histogram\": {\"1\": "), std::string::npos);
  EXPECT_FALSE(std::regex_search(json, std::regex("[0-9.][eE][-+]?[0-9]"))) << "no exponents";
}

// Gray coding's figures at the widths README tabulates, summed from its polynomials apart from
// the program.
TEST(StatsCommand, GrayCodingAtWidths16And32) {
  const std::string csv = stats("--widths 16 --format csv") + stats("--widths 32 --format csv");
  EXPECT_NE(csv.find(",27920924673,13.001495,28\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",267477789813965324289,29.000000,60\n"), std::string::npos) << csv;
}

// Figures at w = 2 to 4 worked out by enumeration: at w = 3 the optimum takes 62 entries where
// split coding takes 63 (1.61% more) and prefix expansion 65; Gray coding takes 55, all but two
// ranges (the mirror images [0, 6] and [1, 7]) in one or two patterns.
TEST(StatsCommand, CsvTextAndHistograms) {
  EXPECT_EQ(
      stats("--widths 2-3 --format csv"),
      "width,ranges,split_entries,split_ratio,split_max,prefix_entries,prefix_ratio,"
      "prefix_max,optimal_entries,optimal_ratio,optimal_max,gray_entries,gray_ratio,gray_max\n"
      "2,10,13,1.300000,2,13,1.300000,2,13,1.300000,2,12,1.200000,2\n"
      "3,36,63,1.750000,4,65,1.805556,4,62,1.722222,3,55,1.527778,3\n");
  EXPECT_EQ(stats("--widths 2 --format csv --histogram"),
            "width,scheme,entries,ranges\n"
            "2,split,1,7\n2,split,2,3\n2,prefix,1,7\n2,prefix,2,3\n2,optimal,1,7\n2,optimal,2,3\n"
            "2,gray,1,8\n2,gray,2,2\n");
  EXPECT_EQ(stats("--widths 3-4"),
            "width  ranges  split entries  split avg  split max  prefix entries  prefix avg  "
            "prefix max  saving  optimal entries  optimal avg  optimal max  excess  gray entries  "
            "gray avg  gray max\n"
            "    3      36             63   1.750000          4              65    1.805556  "
            "         4   3.08%               62     1.722222            3   1.61%            55  "
            "1.527778         3\n"
            "    4     136            313   2.301471          4             337    2.477941  "
            "         6   7.12%              307     2.257353            4   1.95%           273  "
            "2.007353         4\n");
  EXPECT_EQ(stats("--widths 3 --histogram"),
            "w = 3, 36 ranges\n"
            "entries  split ranges  prefix ranges  optimal ranges  gray ranges\n"
            "      1            15             15              15           19\n"
            "      2            16             14              16           15\n"
            "      3             4              6               5            2\n"
            "      4             1              1               0            0\n");
}

// The 15 extremal ranges of w = 3, [0, x] and their mirror images [7 - x, 7], by hand: [0, 2],
// [0, 4] and [0, 5] take 2 entries under every scheme, [0, 6] takes 3 prefixes or 7 out and
// everything in, and the other four 1. Gray coding prices [0, x] as prefix expansion does.
TEST(StatsCommand, ExtremalRangesInEveryFormat) {
  EXPECT_EQ(
      stats("--widths 3 --extremal --format csv"),
      "width,ranges,split_entries,split_ratio,split_max,prefix_entries,prefix_ratio,"
      "prefix_max,optimal_entries,optimal_ratio,optimal_max,gray_entries,gray_ratio,gray_max\n"
      "3,15,23,1.533333,2,25,1.666667,3,23,1.533333,2,25,1.666667,3\n");
  EXPECT_EQ(stats("--widths 3 --extremal --histogram"),
            "w = 3, 15 extremal ranges\n"
            "entries  split ranges  prefix ranges  optimal ranges  gray ranges\n"
            "      1             7              7               7            7\n"
            "      2             8              6               8            6\n"
            "      3             0              2               0            2\n");
  EXPECT_EQ(
      stats("--widths 3 --extremal --format json --histogram"),
      "[\n  {\"width\": 3, \"ranges\": 15, \"split_entries\": 23, \"split_ratio\": 1.533333, "
      "\"split_max\": 2, \"prefix_entries\": 25, \"prefix_ratio\": 1.666667, \"prefix_max\": 3, "
      "\"optimal_entries\": 23, \"optimal_ratio\": 1.533333, \"optimal_max\": 2, "
      "\"gray_entries\": 25, \"gray_ratio\": 1.666667, \"gray_max\": 3, "
      "\"split_histogram\": {\"1\": 7, \"2\": 8}, \"prefix_histogram\": {\"1\": 7, \"2\": 6, "
      "\"3\": 2}, \"optimal_histogram\": {\"1\": 7, \"2\": 8}, \"gray_histogram\": {\"1\": 7, "
      "\"2\": 6, \"3\": 2}}\n]\n");
}

}  // namespace
