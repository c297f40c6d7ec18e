// Gray-coded keys: the table looks up g(x) = x ^ (x >> 1) instead of the key x, and a range is
// stored as the fewest ternary patterns over the Gray code whose union is exactly the codes of its
// keys. Every entry says `in`, so the order of the entries does not matter.
//
// In the smallest aligned block holding a range (k + 1 free bits, middle key m), the keys m + i and
// m - 1 - i mirror each other around the middle, and their codes differ only in bit k. So the
// shorter side's lo keys are covered together with their mirror images by the Gray patterns of the
// prefix cover of [m, m + lo - 1] with bit k wildcarded: popcount(lo) entries. The longer side's
// other keys, at distances lo to z from the middle, may be covered together with the ones already
// in, so the same reflection applies once more inside it (see Rest in gray.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "counting.hpp"

namespace splitcoding::gray {

constexpr std::uint64_t gray_code(std::uint64_t key) {
  return key ^ (key >> 1);
}

// Entries compare Gray codes: an entry matches key x when (gray_code(x) & mask) == value.
std::uint64_t cost(std::int32_t width, std::uint64_t low, std::uint64_t high);
std::vector<Entry> entries(std::int32_t width, std::uint64_t low, std::uint64_t high);
const std::vector<BlockCounts>& block_counts();

}  // namespace splitcoding::gray
