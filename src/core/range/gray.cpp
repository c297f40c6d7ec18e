#include "gray.hpp"

#include <algorithm>
#include <bit>

#include "entry.hpp"

namespace splitcoding::gray {
namespace {

// A range of two or more keys seen from the middle of its smallest aligned block: `below` keys
// end at the middle and `above` keys begin there.
struct Reflection {
  std::uint64_t middle;    // the first key of the block's upper half
  std::int32_t half_bits;  // k: each half holds 2^k keys, and mirror images differ in Gray bit k
  std::uint64_t below, above;
  bool whole;  // the whole block: one entry

  std::uint64_t shorter() const { return std::min(below, above); }
  // The distance from the middle of the longer side's farthest key.
  std::uint64_t farthest() const { return std::max(below, above) - 1; }
};

Reflection reflect(std::uint64_t low, std::uint64_t high) {
  const std::int32_t k = std::bit_width(low ^ high) - 1;
  const std::uint64_t middle = (low & ~low_bits(k + 1)) | std::uint64_t{1} << k;
  const std::uint64_t below = middle - low, above = high - middle + 1;
  const std::uint64_t half = std::uint64_t{1} << k;
  return {middle, k, below, above, below == half && above == half};
}

// The longer side's keys at distances lo to z from the middle (lo < z), where the keys at
// distances below lo may be covered again. With p the highest bit where lo and z differ, the
// distances split at a multiple M of 2^p into [lo, M - 1] and the d = z - M + 1 keys from M on.
// The keys from M on are covered with their mirror images around M (bit p wildcarded) by
// popcount(d) entries; if those mirror images do not reach down to lo, one more entry covers the
// aligned 2^p distances below M, all of them at most z.
struct Rest {
  std::int32_t split_bit;  // p
  std::uint64_t base;      // lo with its low p + 1 bits clear
  std::uint64_t split;     // M = base + 2^p
  std::uint64_t beyond;    // d
  bool lower_block;        // whether the 2^p distances below M need their own entry
};

Rest rest(std::uint64_t lo, std::uint64_t z) {
  const std::int32_t p = std::bit_width(lo ^ z) - 1;
  const std::uint64_t h = std::uint64_t{1} << p;
  const std::uint64_t base = lo & ~low_bits(p + 1);
  const std::uint64_t beyond = (z & (h - 1)) + 1;
  return {p, base, base + h, beyond, (lo & (h - 1)) + beyond < h};
}

std::uint64_t rest_cost(std::uint64_t lo, std::uint64_t z) {
  if (lo > z) return 0;   // both sides the same length: nothing left
  if (lo == z) return 1;  // one key
  const Rest parts = rest(lo, z);
  return static_cast<std::uint64_t>(std::popcount(parts.beyond)) + (parts.lower_block ? 1 : 0);
}

// The Gray patterns of the key blocks in the prefix cover of [low, high], with the bit `mirrored`
// (a mask of at most one bit above every block) wildcarded as well.
void append_gray_cover(std::uint64_t low, std::uint64_t high, std::uint64_t mirrored,
                       std::int32_t width, std::vector<Entry>& list) {
  std::vector<Entry> blocks;
  append_prefix_cover(low, high, Action::in, width, blocks);
  for (const Entry& block : blocks) {
    // Inside an aligned block the bits of the Gray code above its free bits are fixed and the
    // ones below take every value.
    const std::uint64_t mask = block.mask & ~mirrored;
    list.push_back({gray_code(block.value) & mask, mask, Action::in});
  }
}

}  // namespace

std::uint64_t cost(std::int32_t, std::uint64_t low, std::uint64_t high) {
  if (low == high) return 1;
  const Reflection range = reflect(low, high);
  if (range.whole) return 1;
  return static_cast<std::uint64_t>(std::popcount(range.shorter())) +
         rest_cost(range.shorter(), range.farthest());
}

std::vector<Entry> entries(std::int32_t width, std::uint64_t low, std::uint64_t high) {
  std::vector<Entry> list;
  if (low == high) return {{gray_code(low), top_key(width), Action::in}};
  const Reflection range = reflect(low, high);
  if (range.whole) {
    append_gray_cover(low, high, 0, width, list);
    return list;
  }
  const std::uint64_t bit_k = std::uint64_t{1} << range.half_bits;
  const std::uint64_t m = range.middle, lo = range.shorter(), z = range.farthest();
  // The shorter side and its mirror image.
  append_gray_cover(m, m + lo - 1, bit_k, width, list);
  // The rest of the longer side, built as if it lay above the middle: the keys m + i. Where it
  // lies below, its keys are m - 1 - i, whose codes differ from those in bit k only.
  const std::size_t first_rest = list.size();
  if (lo == z) {
    append_gray_cover(m + z, m + z, 0, width, list);
  } else if (lo < z) {
    const Rest parts = rest(lo, z);
    append_gray_cover(m + parts.split, m + z, std::uint64_t{1} << parts.split_bit, width, list);
    if (parts.lower_block) append_gray_cover(m + parts.base, m + parts.split - 1, 0, width, list);
  }
  if (range.below > range.above) {
    for (std::size_t i = first_rest; i < list.size(); ++i) list[i].value ^= bit_k;
  }
  return list;
}

// Counted per aligned block by the distances from its middle, on which alone the cost depends.
// A block of k + 1 free bits (2^k keys a side) holds the ranges of `below`, `above` from 1 to
// 2^k. As polynomials in x, the coefficient of x^c counting the ranges of cost c, and with
// popcounts over [1, 2^k) summing to (1 + x)^k - 1:
// - the whole block: x;
// - both sides the same length lo < 2^k: x^popcount(lo), summing to (1 + x)^k - 1;
// - one side longer by one (lo = z), either side: x^(popcount(lo) + 1), 2x((1 + x)^k - 1);
// - otherwise (lo < z), either side: twice the sum S_k of x^(popcount(lo) + rest cost) over
//   1 <= lo < z < 2^k.
// Let S_k run over 0 <= lo < z < 2^k instead; the pairs with lo = 0 add (1 + x)^k - 1 (for z of
// top bit p they are the d = z - 2^p + 1 from 1 to 2^p, x^(popcount(d) + 1) but x for d = 2^p,
// summing to x(1 + x)^p). So a block's polynomial is
//   D_k = (2x - 1)((1 + x)^k - 1) + x + 2 S_k.
// Adding bit k to the distances gives S_(k+1) = (1 + x) S_k + T_k: a pair with bit k the same in
// lo and z costs what it costs without it, one more if that bit is set in lo; T_k sums the pairs
// that differ in bit k, where p = k, bl = lo < 2^k and d runs from 1 to 2^k:
// x^(popcount(bl) + popcount(d)), times x when bl + d < 2^k. Summed over d from 0 to 2^k - 1
// instead the same sum results (d = 0 and d = 2^k each add x(1 + x)^k), and then bl + d < 2^k is
// the absence of a carry out of a k-bit addition: T_k = x A_k + B_k, where A_k and B_k sum
// x^(popcount(bl) + popcount(d)) over the pairs without and with a carry, grown one bit at a time
// from the lowest. Ranges beginning the block: below = 2^k, so lo = above, z = 2^k - 1, and every
// one but the whole block takes popcount(lo) + 1 entries, x(1 + x)^k in all.
const std::vector<BlockCounts>& block_counts() {
  static const std::vector<BlockCounts> table = [] {
    const Histogram x{0, 1}, one_plus_x{1, 1};
    std::vector<BlockCounts> blocks(kMaxWidth + 1);
    blocks[0] = {x, x};            // a single key
    Histogram power{1};            // (1 + x)^k
    Histogram pairs;               // S_k
    Histogram no_carry{1}, carry;  // A_k and B_k
    for (std::int32_t k = 0; k < kMaxWidth; ++k) {
      Histogram& ranges = blocks[k + 1].ranges;
      Histogram nonzero = power;  // (1 + x)^k - 1
      add_count(nonzero, 0, -1);
      ranges = convolve(Histogram{-1, 2}, nonzero);
      add_count(ranges, 1, 1);
      add_scaled(ranges, pairs, 2);
      trim(ranges);
      blocks[k + 1].from_start = convolve(x, power);

      Histogram across = convolve(x, no_carry);  // T_k
      add_scaled(across, carry, 1);
      pairs = convolve(one_plus_x, pairs);
      add_scaled(pairs, across, 1);
      // The next bit of bl and d: none or one set keeps a missing carry missing, both make one;
      // with a carry coming in, neither set ends it.
      Histogram next_no_carry = convolve(Histogram{1, 2}, no_carry);
      add_scaled(next_no_carry, carry, 1);
      Histogram next_carry = convolve(Histogram{0, 0, 1}, no_carry);
      add_scaled(next_carry, convolve(Histogram{0, 2, 1}, carry), 1);
      no_carry = std::move(next_no_carry);
      carry = std::move(next_carry);
      power = convolve(power, one_plus_x);
    }
    return blocks;
  }();
  return table;
}

}  // namespace splitcoding::gray
