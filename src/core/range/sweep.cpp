/*
 * Formats the averages of one timed pass as a single text line, newline included, and returns it
 * unprinted.
 */
#include "sweep.hpp"

#include <cstdio>

namespace splitcoding {

std::string report_line(const PassReport& pass) {
  char line[128];
  const int length = std::snprintf(
      line, sizeof line, "w = %d, average range expansion ratio is %lf, average time:%.5lfus\n",
      pass.width, pass.ratio, pass.time_us);
  return std::string(line, static_cast<std::size_t>(length));
}

}  // namespace splitcoding
