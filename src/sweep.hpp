// The timed sweep: every range of every width in a span, encoded and timed one width at a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include "format.hpp"

namespace splitcoding {

struct PassReport {
  std::int32_t width;
  std::int64_t ranges;
  std::int64_t entries;
  double ratio;    // average entries per range
  double time_us;  // processor microseconds per range
};

// One pass over all ranges [i, j] of the width in `width_var`, calling `encode` once per range
// and collecting what it adds to `total_var`. A template over the encoder and its two globals so
// that a reference encoder can be timed with exactly the same loop; the call is visible to the
// compiler either way. Only the double loop and its counters are inside the timed interval.
template <auto& width_var, auto& total_var, auto encode>
PassReport timed_pass() {
  const std::int32_t width = width_var;
  const auto top = static_cast<std::int32_t>(std::pow(2.0, width) - 1.0);
  total_var = 0;
  std::int64_t ranges = 0;
  std::int64_t entries = 0;

  const std::int64_t t0 = std::clock();
  for (std::int32_t i = 0; i <= top; ++i) {
    for (std::int32_t j = i; j <= top; ++j) {
      encode(i, j, width);
      ++ranges;
      entries += total_var;
      total_var = 0;
    }
  }
  const std::int64_t t1 = std::clock();

  const double elapsed_ms = static_cast<double>(t1 - t0) * 1000.0 / CLOCKS_PER_SEC;
  const auto range_count = static_cast<double>(ranges);
  return {width, ranges, entries, static_cast<double>(entries) / range_count,
          1000.0 * elapsed_ms / range_count};
}

// The report line of one pass, newline included.
std::string report_line(const PassReport& pass);

// Runs the passes for widths first..last (1 <= first <= last <= 16) and writes one report per
// width to `out` in `format`, flushing after each so that a watcher sees every width as it ends.
void run_sweep(std::int32_t first, std::int32_t last, Format format, std::ostream& out);

}  // namespace splitcoding
