// Building blocks for lists of entries at any key width up to 64.
#pragma once

#include <cstdint>
#include <limits>
#include <splitcoding/splitcoding.hpp>
#include <string>
#include <vector>

namespace splitcoding {

// Mask of the low `bits` bits, for 0 <= bits <= 64.
constexpr std::uint64_t low_bits(std::int32_t bits) {
  return bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
}

// The largest key of `width` bits.
constexpr std::uint64_t top_key(std::int32_t width) {
  return low_bits(width);
}

// The entry matching the aligned block of 2^free_bits keys that starts at `first`.
constexpr Entry block_entry(std::uint64_t first, std::int32_t free_bits, Action action,
                            std::int32_t width) {
  return {first, top_key(width) & ~low_bits(free_bits), action};
}

// Appends the minimal prefix cover of [low, high] (low <= high < 2^width), every entry `action`.
void append_prefix_cover(std::uint64_t low, std::uint64_t high, Action action, std::int32_t width,
                         std::vector<Entry>& entries);

// The entry's pattern over `width` bits, most significant first: '0', '1' or '*'.
std::string pattern(const Entry& entry, std::int32_t width);

}  // namespace splitcoding
