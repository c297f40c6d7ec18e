#include "prefix.hpp"

#include <bit>

#include "entry.hpp"

namespace splitcoding::prefix {

std::uint64_t cost(std::int32_t, std::uint64_t low, std::uint64_t high) {
  // No prefix but the whole smallest block crosses its middle, so the cover is the covers of the
  // two halves' parts: [a, half], whose mirror image is [0, half - a] and takes
  // popcount(half + 1 - a), and [half + 1, b], which takes popcount(b - half).
  const std::int32_t free_bits = std::bit_width(low ^ high);
  if (free_bits == 0) return 1;
  const std::uint64_t block = low_bits(free_bits);
  const std::uint64_t half = block >> 1;
  const std::uint64_t a = low & block, b = high & block;
  const bool whole = a == 0 && b == block;
  return static_cast<std::uint64_t>(std::popcount(half + 1 - a) + std::popcount(b - half)) -
         (whole ? 1 : 0);
}

std::vector<Entry> entries(std::int32_t width, std::uint64_t low, std::uint64_t high) {
  std::vector<Entry> cover;
  append_prefix_cover(low, high, Action::in, width, cover);
  return cover;
}

const std::vector<BlockCounts>& block_counts() {
  static const std::vector<BlockCounts> table = [] {
    std::vector<BlockCounts> blocks(kMaxWidth + 1);
    blocks[0] = {{0, 1}, {0, 1}};
    for (std::int32_t s = 1; s <= kMaxWidth; ++s) {
      // Either part's cover: popcount(x + 1) for x < 2^(s-1), which is 1 for x + 1 = 2^(s-1) and
      // k for the C(s - 1, k) others with k ones.
      Histogram part;
      add_count(part, 1, 1);
      for (std::int32_t k = 1; k <= s - 1; ++k) add_count(part, k, binomial(s - 1, k));
      Histogram& ranges = blocks[s].ranges;
      ranges = convolve(part, part);
      add_count(ranges, 2, -1);  // the whole block is one prefix, not two halves
      add_count(ranges, 1, 1);
      trim(ranges);
      // Beginning the block: the lower half whole (1) and the upper part, or the whole block.
      Histogram& from_start = blocks[s].from_start;
      add_scaled(from_start, part, 1);
      from_start.insert(from_start.begin(), 0);
      add_count(from_start, 2, -1);
      add_count(from_start, 1, 1);
      trim(from_start);
    }
    return blocks;
  }();
  return table;
}

}  // namespace splitcoding::prefix
