// The optimal prefix encoding: the fewest prefix entries, each `in` or `out`, whose first-match
// reading gives exactly the range.
//
// Two prefixes either nest or are disjoint, and in a minimal list a prefix never follows one that
// contains it, so the fewest entries inside an aligned block depend only on the block and on the
// action its keys inherit when no entry inside it matches them. A block wholly inside or outside
// the range takes 0 entries when it inherits the right action and 1 otherwise; any other block
// takes the smaller of its halves' costs under the same inheritance, and one entry for the whole
// block (placed after theirs) plus its halves' costs under the opposite one. The range's cost is
// the key space's inheriting `out`. Only the blocks on the paths of the two ends are neither
// inside nor outside, so a range costs time linear in the width.
#pragma once

#include <cstdint>
#include <vector>

#include "counting.hpp"

namespace splitcoding::optimal {

std::uint64_t cost(std::int32_t width, std::uint64_t low, std::uint64_t high);
std::vector<Entry> entries(std::int32_t width, std::uint64_t low, std::uint64_t high);
const std::vector<BlockCounts>& block_counts();

}  // namespace splitcoding::optimal
