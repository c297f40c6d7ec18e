// Exact statistics over all ranges of a key width, by counting rather than enumerating.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <ostream>
#include <vector>

#include "format.hpp"

namespace splitcoding {

using BigInt = boost::multiprecision::cpp_int;

// ranges[c] is the number of ranges that cost c entries.
using Histogram = std::vector<BigInt>;

struct WidthStats {
  std::int32_t width;
  Histogram split;   // split coding
  Histogram prefix;  // plain prefix expansion: each range's own minimal prefix cover
};

constexpr std::int32_t kMaxStatsWidth = 64;

// Histograms over all 2^w (2^w + 1) / 2 ranges of width w, for 1 <= w <= 64.
WidthStats count_width(std::int32_t width);

BigInt range_count(const Histogram& histogram);
BigInt entry_count(const Histogram& histogram);
std::int32_t max_cost(const Histogram& histogram);

// numerator / denominator rounded half up to `places` decimals, exactly.
std::string exact_decimal(const BigInt& numerator, const BigInt& denominator, int places);

// The stats command's output for widths first..last.
void write_stats(std::int32_t first, std::int32_t last, Format format, bool histogram,
                 std::ostream& out);

}  // namespace splitcoding
