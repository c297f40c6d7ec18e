#include "entries.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace splitcoding {
namespace {

constexpr std::uint64_t kAllKeys = std::numeric_limits<std::uint64_t>::max();

// Mask of the low `bits` bits, for 0 <= bits <= 64.
constexpr std::uint64_t low_bits(std::int32_t bits) {
  return bits >= 64 ? kAllKeys : (std::uint64_t{1} << bits) - 1;
}

void append_prefix_cover(std::uint64_t low, std::uint64_t high, Action action,
                         std::vector<Entry>& entries) {
  for (;;) {
    // The largest aligned block that starts at low and ends by high.
    const std::int32_t aligned = low == 0 ? 64 : std::countr_zero(low);
    const std::uint64_t span = high - low;  // keys in [low, high], less one
    const std::int32_t fits = span == kAllKeys ? 64 : std::bit_width(span + 1) - 1;
    const std::int32_t free_bits = std::min(aligned, fits);
    entries.push_back({low, free_bits, action});
    const std::uint64_t last = low + low_bits(free_bits);
    if (last == high) return;
    low = last + 1;
  }
}

std::string hex(std::uint64_t value) {
  return printf_string("0x%llx", static_cast<unsigned long long>(value));
}

}  // namespace

std::vector<Entry> prefix_entries(std::uint64_t low, std::uint64_t high) {
  std::vector<Entry> entries;
  append_prefix_cover(low, high, Action::in, entries);
  return entries;
}

std::vector<Entry> split_entries(std::uint64_t low, std::uint64_t high) {
  // The smallest aligned block holding both ends.
  const std::int32_t free_bits = std::bit_width(low ^ high);
  const std::uint64_t first = low & ~low_bits(free_bits);
  const std::uint64_t last = first | low_bits(free_bits);
  if (low == first && high == last) return {{first, free_bits, Action::in}};

  if (low == first || high == last) {
    // The direct cover, or the rest of the block as `out` entries ahead of the block as `in`;
    // the direct form where both cost the same.
    std::vector<Entry> direct = prefix_entries(low, high);
    std::vector<Entry> complement;
    if (low == first) {
      append_prefix_cover(high + 1, last, Action::out, complement);
    } else {
      append_prefix_cover(first, low - 1, Action::out, complement);
    }
    if (direct.size() <= complement.size() + 1) return direct;
    complement.push_back({first, free_bits, Action::in});
    return complement;
  }

  // Split at the middle of the block: each half touches an end of its own smallest block, and
  // the halves' entries match disjoint keys, so their order between them does not matter.
  const std::uint64_t mid = first | low_bits(free_bits - 1);
  std::vector<Entry> entries = split_entries(low, mid);
  const std::vector<Entry> upper = split_entries(mid + 1, high);
  entries.insert(entries.end(), upper.begin(), upper.end());
  return entries;
}

std::string pattern(const Entry& entry, std::int32_t width) {
  std::string text;
  for (std::int32_t bit = width - 1; bit >= 0; --bit) {
    text += bit < entry.free_bits ? '*' : ((entry.value >> bit) & 1 ? '1' : '0');
  }
  return text;
}

std::uint64_t compare_mask(const Entry& entry, std::int32_t width) {
  return low_bits(width) & ~low_bits(entry.free_bits);
}

void write_entries(std::int32_t width, std::uint64_t low, std::uint64_t high, Scheme scheme,
                   Format format, std::ostream& out) {
  const std::vector<Entry> entries =
      scheme == Scheme::split ? split_entries(low, high) : prefix_entries(low, high);
  const auto action_name = [](Action action) { return action == Action::in ? "in" : "out"; };
  if (format == Format::json) {
    out << "{\"width\": " << width << ", \"low\": " << low << ", \"high\": " << high
        << ", \"scheme\": \"" << (scheme == Scheme::split ? "split" : "prefix")
        << "\", \"entries\": [";
    for (const Entry& entry : entries) {
      out << (&entry == &entries.front() ? "\n  " : ",\n  ") << "{\"pattern\": \""
          << pattern(entry, width) << "\", \"value\": \"" << hex(entry.value) << "\", \"mask\": \""
          << hex(compare_mask(entry, width)) << "\", \"action\": \"" << action_name(entry.action)
          << "\"}";
    }
    out << "\n]}\n";
    return;
  }
  for (const Entry& entry : entries) {
    out << pattern(entry, width) << ' ' << hex(entry.value) << '/'
        << hex(compare_mask(entry, width)) << ' ' << action_name(entry.action) << '\n';
  }
}

}  // namespace splitcoding
