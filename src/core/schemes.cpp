#include "schemes.hpp"

#include <stdexcept>
#include <string>

#include "entry.hpp"

namespace splitcoding {
namespace {

void check_width(int width) {
  if (width < 1 || width > kMaxWidth) {
    throw std::invalid_argument("key width " + std::to_string(width) + " is not in 1-64");
  }
}

void check_range(int width, std::uint64_t low, std::uint64_t high) {
  check_width(width);
  if (low > high || high > top_key(width)) {
    throw std::invalid_argument("[" + std::to_string(low) + ", " + std::to_string(high) +
                                "] is not a range of " + std::to_string(width) + "-bit keys");
  }
}

}  // namespace

std::vector<Entry> encode(Scheme scheme, int width, std::uint64_t low, std::uint64_t high) {
  check_range(width, low, high);
  return scheme_info(scheme).entries(width, low, high);
}

std::uint64_t cost(Scheme scheme, int width, std::uint64_t low, std::uint64_t high) {
  check_range(width, low, high);
  return scheme_info(scheme).cost(width, low, high);
}

std::string_view scheme_name(Scheme scheme) {
  return scheme_info(scheme).name;
}

Histogram histogram(Scheme scheme, int width, RangeSet ranges) {
  check_width(width);
  const std::vector<BlockCounts>& blocks = scheme_info(scheme).block_counts();
  Histogram counts;
  if (ranges == RangeSet::all) {
    // 2^(width - s) blocks of s free bits.
    for (std::int32_t s = 0; s <= width; ++s) {
      add_scaled(counts, blocks[s].ranges, power_of_two(width - s));
    }
  } else {
    // [0, x] for x >= 1 has the smallest block of bit_width(x) free bits and begins it; [x, top]
    // is its mirror image and costs the same. [0, top] is both and counted once.
    for (std::int32_t s = 0; s <= width; ++s) add_scaled(counts, blocks[s].from_start, 2);
    add_count(counts, 1, -1);
  }
  trim(counts);
  return counts;
}

}  // namespace splitcoding
