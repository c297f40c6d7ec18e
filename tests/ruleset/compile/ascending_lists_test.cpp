// The order stage's lists of rule numbers: DistinctSort (a bitmap for dense lists, a sort for
// sparse ones) against a plain sort, on random lists one sorter takes in a row, and each sorted
// list written by append_ascending and read back by for_each_ascending.
#include "ruleset/compile/ascending_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace splitcoding {
namespace {

// `count` distinct numbers from [low, low + span), shuffled.
std::vector<std::uint32_t> distinct_numbers(std::mt19937& random, std::uint32_t low,
                                            std::uint32_t span, std::size_t count) {
  std::vector<std::uint32_t> all(span);
  std::iota(all.begin(), all.end(), low);
  std::shuffle(all.begin(), all.end(), random);
  all.resize(std::min<std::size_t>(count, span));
  return all;
}

TEST(DistinctSort, SortsAsStdSort) {
  std::mt19937 random(7);
  DistinctSort distinct_sort;
  // Spans from a word to many, counts from one number to the whole span: dense lists go through
  // the bitmap, sparse ones through the sort, and both start and end anywhere in a word.
  struct Shape {
    std::uint32_t span;
    std::size_t count;
  };
  const std::vector<Shape> shapes{{1, 1},     {64, 1},      {64, 64},      {65, 2},     {200, 3},
                                  {1000, 2},  {1000, 20},   {1000, 999},   {5000, 1},   {5000, 50},
                                  {5000, 80}, {5000, 4000}, {70000, 1000}, {70000, 100}};
  const std::vector<std::uint32_t> lows{0, 1, 63, 64, 1000, 0xffffffff - 70000};
  for (int round = 0; round < 20; ++round) {
    for (const Shape& shape : shapes) {
      for (const std::uint32_t low : lows) {
        std::vector<std::uint32_t> found = distinct_numbers(random, low, shape.span, shape.count);
        std::vector<std::uint32_t> sorted = found;
        std::sort(sorted.begin(), sorted.end());
        distinct_sort.sort(found);
        ASSERT_EQ(found, sorted) << "span " << shape.span << " count " << shape.count << " from "
                                 << low;
        // Each list after something already written, as the order stage appends them.
        std::vector<std::uint8_t> written{5, 6};
        append_ascending(written, sorted);
        std::vector<std::uint32_t> read;
        for_each_ascending(std::span(written).subspan(2),
                           [&](std::uint32_t y) { read.push_back(y); });
        ASSERT_EQ(read, sorted);
      }
    }
  }
}

TEST(DistinctSort, TakesAnEmptyList) {
  DistinctSort distinct_sort;
  std::vector<std::uint32_t> none;
  distinct_sort.sort(none);
  EXPECT_TRUE(none.empty());
}

TEST(AscendingLists, GapsOfEveryLengthReadBack) {
  // Gaps of one to five bytes, from the first number (0) on.
  const std::vector<std::uint32_t> numbers{0,         1,           127,         128,
                                           255,       16'511,      16'512,      2'113'663,
                                           2'113'664, 270'549'119, 270'549'120, 0xffffffff};
  std::vector<std::uint8_t> written;
  append_ascending(written, numbers);
  std::vector<std::uint32_t> read;
  for_each_ascending(written, [&](std::uint32_t y) { read.push_back(y); });
  EXPECT_EQ(read, numbers);
}

}  // namespace
}  // namespace splitcoding
