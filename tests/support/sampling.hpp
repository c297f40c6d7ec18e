// Sampled ranges of keys up to 64 bits wide, for the tests that cannot try every range: their ends
// are often on or next to the edges of aligned blocks and of the key space, where the arithmetic
// on ranges can overflow.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

namespace sampling {

// The width-bit keys with the low `bits` bits set (bits <= 64).
inline std::uint64_t ones_below(std::int32_t bits) {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// A width-bit key: any key, a block's first or last key, or one of the three keys at either end.
inline std::uint64_t key_near_block_edges(std::mt19937_64& random, std::int32_t width) {
  const std::uint64_t top = ones_below(width);
  const std::uint64_t any = random() & top;
  const std::int32_t bits = static_cast<std::int32_t>(random() % (width + 1));
  switch (random() % 4) {
    case 0:
      return any;
    case 1:
      return any & ~ones_below(bits);  // a block's first key
    case 2:
      return any | ones_below(bits);  // a block's last key
    default:
      return (random() % 2 ? top - random() % 3 : random() % 3) & top;
  }
}

// A range [low, high] of width-bit keys with both ends drawn as above.
inline std::pair<std::uint64_t, std::uint64_t> range_near_block_edges(std::mt19937_64& random,
                                                                      std::int32_t width) {
  const std::uint64_t first = key_near_block_edges(random, width);
  const std::uint64_t second = key_near_block_edges(random, width);
  return {std::min(first, second), std::max(first, second)};
}

}  // namespace sampling
