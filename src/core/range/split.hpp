// Split coding: a range that begins or ends at an end of its smallest aligned block takes the
// cheaper of its own prefix cover and the rest of the block as `out` entries ahead of one `in`
// entry for the whole block; any other range is split at the middle of the block into two such
// parts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "counting.hpp"

namespace splitcoding::split {

std::uint64_t cost(std::int32_t width, std::uint64_t low, std::uint64_t high);
std::vector<Entry> entries(std::int32_t width, std::uint64_t low, std::uint64_t high);
const std::vector<BlockCounts>& block_counts();

// The smallest aligned block holding [low, high]: its ends, and the low bits free inside it.
struct Block {
  std::uint64_t first, last;
  std::int32_t free_bits;
};
Block smallest_block(std::uint64_t low, std::uint64_t high);

// One part of a range: [low, high] begins or ends at an end of its smallest aligned block.
struct Part {
  std::uint64_t low, high;
};

// The one part, or the two halves, that split coding prices on their own.
struct Parts {
  std::array<Part, 2> part;
  std::size_t count;

  const Part* begin() const { return part.data(); }
  const Part* end() const { return part.data() + count; }
};
Parts parts(std::uint64_t low, std::uint64_t high);

// A part's two forms: its own prefix cover, all `in`; or the rest of its smallest block as `out`
// entries ahead of one `in` entry for the whole block. The complement form is empty for a part
// that is a whole block.
std::vector<Entry> direct_form(const Part& part, std::int32_t width);
std::vector<Entry> complement_form(const Part& part, std::int32_t width);

// The sizes of the two forms without building them: `direct` entries, or `rest` out entries and
// one in entry. A whole block has only the direct form.
struct PartCosts {
  std::uint64_t direct, rest;
  bool whole;
};
PartCosts part_costs(const Part& part);

}  // namespace splitcoding::split
