// Split-coding range encoder: counts the TCAM entries one range of keys costs.
//
// Everything is inline so that the sweep's inner loop sees the whole encoder and the compiler can
// keep `total` in a register and if-convert the per-range path.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>

namespace splitcoding {

// Current key width in bits; the sweep owns it, the encoder only reads it.
inline std::int32_t w = 0;
// Entries of the range being encoded; the encoder only adds to it, the caller resets it.
inline std::int32_t total = 0;

// Cost of the range [0, x] under split coding, priced inside its own smallest block (the one of
// bit_width(x) free bits): the smaller of its direct cover, popcount(x + 1), and the complement
// form, one entry for the block plus the cover of [x + 1, block end], which is the number of clear
// bits of x below its top bit (both direct covers of a block's end, taken inside that block).
// A whole block (x = 2^t - 1) and x = 0 both come out as 1, and x = all ones (the type's largest
// value) as 0, which lets a range that needs no second part add nothing for it.
//
// By mirror symmetry the same function prices [a, 2^t - 1] as cost_from_start(2^t - 1 - a).
template <std::unsigned_integral Key>
constexpr std::int32_t cost_from_start(Key x) {
  const std::int32_t direct = std::popcount(static_cast<Key>(x + 1));
  const std::int32_t complement = std::bit_width(x) - std::popcount(x) + 1;
  return std::min(direct, complement);
}

// The entries [low, high] costs under split coding, for any keys with low <= high (in a type of
// as many bits as the keys, or more).
//
// Every case is priced as at most two calls of cost_from_start on values picked by selects, with
// no branch, so that the compiler can if-convert the whole path inside the sweep's inner loop.
template <std::unsigned_integral Key>
constexpr std::int32_t split_cost(Key low, Key high) {
  // Smallest aligned block holding both ends: as many free bits as the highest differing bit.
  const std::int32_t free_bits = std::bit_width(static_cast<Key>(low ^ high));
  const Key block = free_bits == std::numeric_limits<Key>::digits
                        ? ~Key{0}
                        : static_cast<Key>((Key{1} << free_bits) - 1);
  const Key half = block >> 1;  // offset of the lower half's last key
  const Key a = low & block;    // offsets of the ends inside the block
  const Key b = high & block;

  // Begins at the block's first key (this also covers a single key and the whole block): [0, b].
  // Ends at the block's last key: the mirror image of [0, block - a].
  // Touches neither end: split at the middle into [a, half], the mirror image of [0, half - a],
  // and [half + 1, b], which begins its own half: [0, b - half - 1].
  // a and b lie within `block` (and a within `half` when split), so the differences are XORs.
  const bool anchored = a == 0 || b == block;
  const Key first = a == 0 ? b : (b == block ? block ^ a : half ^ a);
  const Key second = anchored ? ~Key{0} : b & half;
  return cost_from_start(first) + cost_from_start(second);
}

// Adds to `total` the entries [low, high] costs under split coding. Requires
// 0 <= low <= high < 2^16 with low and high equal from bit `width` up; `width` only bounds where
// they may differ, and the highest differing bit is found directly, so it is not needed here.
inline void encoding(std::int32_t low, std::int32_t high, [[maybe_unused]] std::int32_t width) {
  total += split_cost(static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high));
}

}  // namespace splitcoding
