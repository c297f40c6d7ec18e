#include "split.hpp"

#include <algorithm>
#include <bit>

#include "encoder.hpp"
#include "entry.hpp"
#include "prefix.hpp"

namespace splitcoding::split {

std::uint64_t cost(std::int32_t, std::uint64_t low, std::uint64_t high) {
  // The whole 64-bit key space is the one block whose last key split_cost cannot step past.
  if (low == 0 && high == top_key(64)) return 1;
  return static_cast<std::uint64_t>(split_cost(low, high));
}

Block smallest_block(std::uint64_t low, std::uint64_t high) {
  const std::int32_t free_bits = std::bit_width(low ^ high);
  const std::uint64_t first = low & ~low_bits(free_bits);
  return {first, first | low_bits(free_bits), free_bits};
}

Parts parts(std::uint64_t low, std::uint64_t high) {
  const Block block = smallest_block(low, high);
  if (low == block.first || high == block.last) return {{{{low, high}}}, 1};
  const std::uint64_t mid = block.first | low_bits(block.free_bits - 1);
  return {{{{low, mid}, {mid + 1, high}}}, 2};
}

PartCosts part_costs(const Part& part) {
  const Block block = smallest_block(part.low, part.high);
  const bool whole = part.low == block.first && part.high == block.last;
  const std::uint64_t direct = prefix::cost(64, part.low, part.high);
  if (whole) return {direct, 0, true};
  const std::uint64_t rest = part.low == block.first ? prefix::cost(64, part.high + 1, block.last)
                                                     : prefix::cost(64, block.first, part.low - 1);
  return {direct, rest, false};
}

std::vector<Entry> direct_form(const Part& part, std::int32_t width) {
  std::vector<Entry> entries;
  append_prefix_cover(part.low, part.high, Action::in, width, entries);
  return entries;
}

std::vector<Entry> complement_form(const Part& part, std::int32_t width) {
  const Block block = smallest_block(part.low, part.high);
  std::vector<Entry> entries;
  if (part.low == block.first && part.high == block.last) return entries;
  if (part.low == block.first) {
    append_prefix_cover(part.high + 1, block.last, Action::out, width, entries);
  } else {
    append_prefix_cover(block.first, part.low - 1, Action::out, width, entries);
  }
  entries.push_back(block_entry(block.first, block.free_bits, Action::in, width));
  return entries;
}

std::vector<Entry> entries(std::int32_t width, std::uint64_t low, std::uint64_t high) {
  // Each part takes the cheaper form, the direct one where both cost the same. The halves match
  // disjoint keys, so the order between them does not matter.
  std::vector<Entry> entries;
  for (const Part& part : parts(low, high)) {
    std::vector<Entry> direct = direct_form(part, width);
    std::vector<Entry> complement = complement_form(part, width);
    const std::vector<Entry>& cheaper =
        complement.empty() || direct.size() <= complement.size() ? direct : complement;
    entries.insert(entries.end(), cheaper.begin(), cheaper.end());
  }
  return entries;
}

namespace {

// Costs of the ranges [0, x] for every x of bit width t, each priced in its own smallest block:
// the cheaper of the direct cover, popcount(x + 1), and the complement form, one more than the
// clear bits of x below its top bit.
Histogram start_costs_of_width(std::int32_t t) {
  Histogram costs;
  add_count(costs, 1, 1);  // x = 0 (t = 0), or the whole block x = 2^t - 1
  // Otherwise the t - 1 bits below the top one hold c ones and end in exactly r < t - 1 ones, so
  // bit r is clear and the C(t - 2 - r, c - r) choices above it are free. Such an x has
  // popcount 1 + c and popcount(x + 1) = c - r + 2.
  for (std::int32_t r = 0; r <= t - 2; ++r) {
    for (std::int32_t c = r; c <= t - 2; ++c) {
      add_count(costs, std::min(c - r + 2, t - c), binomial(t - 2 - r, c - r));
    }
  }
  return costs;
}

}  // namespace

// With offsets a < 2^(s-1) <= b inside a block of s free bits, a range either begins the block
// (a = 0), ends it (b = 2^s - 1) or splits into [a, 2^(s-1) - 1] and [2^(s-1), b], two
// independent parts.
const std::vector<BlockCounts>& block_counts() {
  static const std::vector<BlockCounts> table = [] {
    std::vector<BlockCounts> blocks(kMaxWidth + 1);
    blocks[0] = {{0, 1}, {0, 1}};
    Histogram shorter = start_costs_of_width(0);  // [0, x] for every x of bit width below s
    for (std::int32_t s = 1; s <= kMaxWidth; ++s) {
      const Histogram full = start_costs_of_width(s);
      blocks[s].from_start = full;
      Histogram& ranges = blocks[s].ranges;
      add_scaled(ranges, full, 1);  // begins the block: [0, b]
      add_scaled(ranges, full, 1);  // ends it: the mirror image, less the whole block counted twice
      add_count(ranges, 1, -1);
      // Split parts: mirrored [0, x] and [0, y] with x, y <= 2^(s-1) - 2.
      Histogram part = shorter;
      add_count(part, 1, -1);
      add_scaled(ranges, convolve(part, part), 1);
      trim(ranges);
      add_scaled(shorter, full, 1);
    }
    return blocks;
  }();
  return table;
}

}  // namespace splitcoding::split
