#include "entry.hpp"

#include <algorithm>
#include <bit>

namespace splitcoding {

void append_prefix_cover(std::uint64_t low, std::uint64_t high, Action action, std::int32_t width,
                         std::vector<Entry>& entries) {
  for (;;) {
    // The largest aligned block that starts at low and ends by high.
    const std::int32_t aligned = low == 0 ? 64 : std::countr_zero(low);
    const std::uint64_t span = high - low;  // keys in [low, high], less one
    const std::int32_t fits = span == low_bits(64) ? 64 : std::bit_width(span + 1) - 1;
    const std::int32_t free_bits = std::min(aligned, fits);
    entries.push_back(block_entry(low, free_bits, action, width));
    const std::uint64_t last = low + low_bits(free_bits);
    if (last == high) return;
    low = last + 1;
  }
}

std::string pattern(const Entry& entry, std::int32_t width) {
  std::string text;
  for (std::int32_t bit = width - 1; bit >= 0; --bit) {
    text += (entry.mask >> bit & 1) == 0 ? '*' : ((entry.value >> bit) & 1 ? '1' : '0');
  }
  return text;
}

}  // namespace splitcoding
