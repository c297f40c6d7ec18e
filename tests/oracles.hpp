// Deliberately simple reference implementations, written from the definitions rather than from
// the fast code: aligned blocks found by growing them one bit at a time, prefix covers by taking
// the largest aligned block that fits, and split coding by comparing the forms it chooses from.
#pragma once

#include <algorithm>
#include <cstdint>

namespace oracle {

struct Block {
  std::uint64_t first;
  std::uint64_t last;
};

// The smallest aligned block holding both keys.
inline Block smallest_block(std::uint64_t low, std::uint64_t high) {
  std::uint64_t size = 1;
  while (low / size != high / size) size *= 2;
  const std::uint64_t first = low / size * size;
  return {first, first + size - 1};
}

// Size of the minimal prefix cover of [low, high] (keys below 2^63), greedily from the left.
inline std::int64_t prefix_cover(std::uint64_t low, std::uint64_t high) {
  std::int64_t blocks = 0;
  while (low <= high) {
    std::uint64_t size = 1;
    while (low % (size * 2) == 0 && low + size * 2 - 1 <= high) size *= 2;
    ++blocks;
    low += size;
  }
  return blocks;
}

// Split-coding cost of [low, high], from the definition.
inline std::int64_t split_cost(std::uint64_t low, std::uint64_t high) {
  const Block block = smallest_block(low, high);
  if (low == block.first && high == block.last) return 1;  // a single key or a whole block
  if (low == block.first) {
    return std::min(prefix_cover(low, high), prefix_cover(high + 1, block.last) + 1);
  }
  if (high == block.last) {
    return std::min(prefix_cover(low, high), prefix_cover(block.first, low - 1) + 1);
  }
  const std::uint64_t mid = block.first + (block.last - block.first) / 2;
  return split_cost(low, mid) + split_cost(mid + 1, high);
}

}  // namespace oracle
