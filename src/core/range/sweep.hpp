// The timed sweep: every range of a width encoded and timed in one pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

namespace splitcoding {

struct PassReport {
  std::int32_t width;
  std::int64_t ranges;
  std::int64_t entries;
  double ratio;    // average entries per range
  double time_us;  // processor microseconds per range
};

// The averages of a pass that encoded `ranges` ranges into `entries` entries in `ticks` ticks of
// the processor-time clock.
inline PassReport pass_report(std::int32_t width, std::int64_t ranges, std::int64_t entries,
                              std::int64_t ticks) {
  const double elapsed_ms = static_cast<double>(ticks) * 1000.0 / CLOCKS_PER_SEC;
  const auto range_count = static_cast<double>(ranges);
  return {width, ranges, entries, static_cast<double>(entries) / range_count,
          1000.0 * elapsed_ms / range_count};
}

// One pass over all ranges [i, j] of the width in `width_var`, calling `encode` once per range
// and collecting what it adds to `total_var`. A template over the encoder and its two globals so
// that a reference encoder can be timed with exactly the same loop; the call is visible to the
// compiler either way. Only the double loop and its counters are inside the timed interval.
//
// The loop is arranged so that the compiler can vectorise the inner one: a row's entries (fixed
// i, every j) are summed in a 32-bit local and added to the 64-bit sum when the row ends. A row
// holds at most 2^16 ranges of at most 17 entries, so 32 bits hold its sum exactly.
template <auto& width_var, auto& total_var, auto encode>
PassReport timed_pass() {
  const std::int32_t width = width_var;
  const auto top = static_cast<std::int32_t>(std::pow(2.0, width) - 1.0);
  total_var = 0;
  std::int64_t ranges = 0;
  std::int64_t entries = 0;

  const std::int64_t t0 = std::clock();
  for (std::int32_t i = 0; i <= top; ++i) {
    std::int32_t row_entries = 0;
    for (std::int32_t j = i; j <= top; ++j) {
      encode(i, j, width);
      ++ranges;
      row_entries += total_var;
      total_var = 0;
    }
    entries += row_entries;
  }
  const std::int64_t t1 = std::clock();
  return pass_report(width, ranges, entries, t1 - t0);
}

// The report line of one pass, newline included:
// "w = 16, average range expansion ratio is 11.499680, average time:0.00371us".
std::string report_line(const PassReport& pass);

}  // namespace splitcoding
