/*
 * Checks what callers pass in and forwards it through a scheme's row in kSchemes. The public calls
 * resolve the scheme first, then test the width and the range or range set, and only then call the
 * row's function pointers, which get unchecked numbers. Histograms go on to row_histogram, which
 * sums per-block counts unless the row counts a width itself.
 */
#include "schemes.hpp"

#include <stdexcept>
#include <string>

#include "entry.hpp"

namespace splitcoding {

std::string width_error(std::string_view width) {
  return "key width " + std::string(width) + " is not in 1-64";
}

std::string range_error(std::string_view width, std::string_view low, std::string_view high) {
  return "[" + std::string(low) + ", " + std::string(high) + "] is not a range of " +
         std::string(width) + "-bit keys";
}

void check_width(int width) {
  if (width < 1 || width > kMaxWidth) {
    throw std::invalid_argument(width_error(std::to_string(width)));
  }
}

namespace {

// The width is tested first because top_key needs a valid one. `low` needs no bound of its own,
// being at most `high`.
void check_range(int width, std::uint64_t low, std::uint64_t high) {
  check_width(width);
  if (low > high || high > top_key(width)) {
    throw std::invalid_argument(
        range_error(std::to_string(width), std::to_string(low), std::to_string(high)));
  }
}

// Without this, a value cast in from outside the enum would be counted as extremal by
// row_histogram's else branch.
void check_range_set(RangeSet ranges) {
  if (ranges != RangeSet::all && ranges != RangeSet::extremal) {
    throw std::invalid_argument("range set " + std::to_string(static_cast<int>(ranges)) +
                                " is neither all nor extremal");
  }
}

}  // namespace

const SchemeInfo& checked_scheme_info(Scheme scheme) {
  const auto index = static_cast<std::size_t>(scheme);
  // A negative value converts to a huge index, so one comparison covers both ends.
  if (index >= kSchemes.size()) {
    throw std::invalid_argument("scheme " + std::to_string(static_cast<int>(scheme)) +
                                " is not one of the " + std::to_string(kSchemes.size()) +
                                " schemes");
  }
  return kSchemes[index];
}

std::vector<Entry> encode(Scheme scheme, int width, std::uint64_t low, std::uint64_t high) {
  const SchemeInfo& info = checked_scheme_info(scheme);
  check_range(width, low, high);
  return info.entries(width, low, high);
}

std::uint64_t cost(Scheme scheme, int width, std::uint64_t low, std::uint64_t high) {
  const SchemeInfo& info = checked_scheme_info(scheme);
  check_range(width, low, high);
  return info.cost(width, low, high);
}

std::string_view scheme_name(Scheme scheme) {
  return checked_scheme_info(scheme).name;
}

std::uint64_t lookup_key(Scheme scheme, std::uint64_t key) {
  return looked_up(checked_scheme_info(scheme).key, key);
}

Histogram histogram(Scheme scheme, int width, RangeSet ranges) {
  const SchemeInfo& info = checked_scheme_info(scheme);
  check_width(width);
  check_range_set(ranges);
  return row_histogram(info, width, ranges);
}

// Checks nothing itself: `width` indexes the block table, so it must be at most 64.
Histogram row_histogram(const SchemeInfo& info, std::int32_t width, RangeSet ranges) {
  if (info.width_histogram != nullptr) return info.width_histogram(width, ranges);
  const std::vector<BlockCounts>& blocks = info.block_counts();
  Histogram counts;
  if (ranges == RangeSet::all) {
    // 2^(width - s) blocks of s free bits.
    for (std::int32_t s = 0; s <= width; ++s) {
      // For width 2 this counts 4 * 1 + 2 * 1 + 1 * 4 = 10 ranges, all those of four keys.
      add_scaled(counts, blocks[s].ranges, power_of_two(width - s));
    }
  } else {
    // [0, x] for x >= 1 has the smallest block of bit_width(x) free bits and begins it; [x, top]
    // is its mirror image and costs the same. [0, top] is both and counted once.
    for (std::int32_t s = 0; s <= width; ++s) add_scaled(counts, blocks[s].from_start, 2);
    // Taken off at cost 1, so block counts must price a whole block at one entry. Width 2 leaves 2
    // * 4 - 1 = 7 ranges.
    add_count(counts, 1, -1);
  }
  trim(counts);
  return counts;
}

}  // namespace splitcoding
