// Deliberately simple reference implementations, written from the definitions rather than from
// the fast code: aligned blocks found by growing them one bit at a time, prefix covers by taking
// the largest aligned block that fits, split coding by comparing the forms it chooses from, and
// the optimal prefix encoding by recursion over every block and by exhaustive search, and Gray
// coding by trying every ternary pattern.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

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

// The fewest first-match prefix entries for [low, high] of width-bit keys, straight from the
// recursion over every aligned block of the key space (no shortcut for blocks wholly inside or
// outside the range), for each action that keys no entry inside the block matches inherit. A
// block either leaves its halves that inherited action or puts one entry of the other in front.
struct InheritedCosts {
  std::int64_t inherited_out, inherited_in;
};

inline InheritedCosts optimal_in_block(std::uint64_t first, std::uint64_t size, std::uint64_t low,
                                       std::uint64_t high) {
  if (size == 1) {
    const bool in = low <= first && first <= high;
    return {in ? 1 : 0, in ? 0 : 1};
  }
  const InheritedCosts left = optimal_in_block(first, size / 2, low, high);
  const InheritedCosts right = optimal_in_block(first + size / 2, size / 2, low, high);
  const std::int64_t halves_out = left.inherited_out + right.inherited_out;
  const std::int64_t halves_in = left.inherited_in + right.inherited_in;
  return {std::min(halves_out, 1 + halves_in), std::min(halves_in, 1 + halves_out)};
}

inline std::int64_t optimal_cost(std::int32_t width, std::uint64_t low, std::uint64_t high) {
  return optimal_in_block(0, std::uint64_t{1} << width, low, high).inherited_out;
}

// For every set of keys of a width up to 4 (bit k = key k in), the fewest entries of any
// first-match list of prefix entries that gives it, by breadth-first search: a list is built by
// putting entries in front of a shorter one, and an entry in front paints its block `in` or `out`.
inline std::vector<std::int32_t> fewest_entries_by_search(std::int32_t width) {
  const std::uint32_t keys = 1u << width;
  const std::uint32_t all = keys == 32 ? ~0u : (1u << keys) - 1;
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t size = 1; size <= keys; size *= 2) {
    for (std::uint32_t first = 0; first < keys; first += size) {
      blocks.push_back((size == 32 ? ~0u : (1u << size) - 1) << first & all);
    }
  }
  std::vector<std::int32_t> distance(std::size_t{all} + 1, -1);
  std::vector<std::uint32_t> frontier{0};  // the empty list: every key out
  distance[0] = 0;
  for (std::int32_t length = 1; !frontier.empty(); ++length) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t function : frontier) {
      for (const std::uint32_t block : blocks) {
        for (const std::uint32_t painted : {function | block, function & ~block}) {
          if (distance[painted] < 0) {
            distance[painted] = length;
            next.push_back(painted);
          }
        }
      }
    }
    frontier = std::move(next);
  }
  return distance;
}

// The fewest ternary patterns over `width` bits (width <= 6) whose union is exactly `codes` (bit y
// set: code y is in), by search: the patterns that match only codes of the set are listed, those
// inside a larger one dropped (a cover can always take the larger one instead), and covers of
// growing size are tried, each giving the lowest code not yet covered one of the patterns that
// match it.
inline std::int32_t fewest_ternary_patterns(std::int32_t width, std::uint64_t codes) {
  const std::uint64_t count = std::uint64_t{1} << width;
  std::vector<std::uint64_t> inside;
  for (std::uint64_t mask = 0; mask < count; ++mask) {
    for (std::uint64_t value = 0; value < count; ++value) {
      if ((value & ~mask) != 0) continue;
      std::uint64_t matched = 0;
      for (std::uint64_t code = 0; code < count; ++code) {
        if ((code & mask) == value) matched |= std::uint64_t{1} << code;
      }
      if ((matched & ~codes) == 0) inside.push_back(matched);
    }
  }
  std::vector<std::uint64_t> largest;
  for (const std::uint64_t matched : inside) {
    const bool within_another = std::any_of(inside.begin(), inside.end(), [&](std::uint64_t other) {
      return other != matched && (other & matched) == matched;
    });
    if (!within_another) largest.push_back(matched);
  }
  const std::function<bool(std::uint64_t, std::int32_t)> coverable = [&](std::uint64_t uncovered,
                                                                         std::int32_t patterns) {
    if (uncovered == 0) return true;
    if (patterns == 0) return false;
    const std::uint64_t lowest = uncovered & (~uncovered + 1);
    for (const std::uint64_t matched : largest) {
      if ((matched & lowest) != 0 && coverable(uncovered & ~matched, patterns - 1)) return true;
    }
    return false;
  };
  std::int32_t patterns = 0;
  while (!coverable(codes, patterns)) ++patterns;
  return patterns;
}

// Gray coding's cost from the reflection it is built on, in plain arithmetic on the distances of
// the range's keys from the middle of its smallest block (keys below 2^63): the shorter side,
// lo keys, is covered with its mirror image by popcount(lo) patterns; the longer side's keys at
// distances lo to z are covered by reflection once more, around the multiple of 2^p where lo and
// z part. gray_test checks this against fewest_ternary_patterns.
inline std::int64_t gray_cost_by_reflection(std::uint64_t low, std::uint64_t high) {
  const auto ones = [](std::uint64_t x) {
    std::int64_t count = 0;
    for (; x != 0; x /= 2) count += static_cast<std::int64_t>(x % 2);
    return count;
  };
  const Block block = smallest_block(low, high);
  if (low == block.first && high == block.last) return 1;  // a single key or a whole block
  const std::uint64_t middle = block.first + (block.last - block.first + 1) / 2;
  const std::uint64_t below = middle - low, above = high + 1 - middle;
  const std::uint64_t lo = std::min(below, above), z = std::max(below, above) - 1;
  if (lo == z + 1) return ones(lo);
  if (lo == z) return ones(lo) + 1;
  std::uint64_t h = 1;  // the highest power of two where lo and z differ
  while (lo / (2 * h) != z / (2 * h)) h *= 2;
  const std::uint64_t d = z % h + 1;
  return ones(lo) + ones(d) + (lo % h + d < h ? 1 : 0);
}

// The keys of `width` bits whose Gray code x ^ (x >> 1) a ternary pattern matches, as aligned
// blocks of keys. A key's bits follow from its code's from the top down (key bit i is code bit i
// XOR key bit i + 1), so every wildcard above the lowest compared bit doubles the choices, and
// below that bit every key follows. `limit` bounds the number of blocks (none are returned past
// it).
inline std::vector<Block> keys_of_gray_pattern(std::int32_t width, std::uint64_t value,
                                               std::uint64_t mask, std::size_t limit = 1 << 16) {
  const std::int32_t lowest = mask == 0 ? width : std::countr_zero(mask);
  std::vector<std::uint64_t> prefixes{0};  // the key's bits above the current one
  std::vector<std::uint64_t> longer;
  for (std::int32_t bit = width - 1; bit >= lowest; --bit) {
    longer.clear();
    for (const std::uint64_t prefix : prefixes) {
      const std::uint64_t above = prefix & 1;  // key bit bit + 1, zero above the width
      if (mask >> bit & 1) {
        longer.push_back(prefix << 1 | ((value >> bit & 1) ^ above));
      } else {
        longer.push_back(prefix << 1);
        longer.push_back(prefix << 1 | 1);
      }
    }
    if (longer.size() > limit) return {};
    prefixes.swap(longer);
  }
  std::vector<Block> blocks;
  const std::uint64_t free = lowest >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lowest) - 1;
  for (const std::uint64_t prefix : prefixes) {
    const std::uint64_t first = lowest >= 64 ? 0 : prefix << lowest;
    blocks.push_back({first, first | free});
  }
  return blocks;
}

}  // namespace oracle
