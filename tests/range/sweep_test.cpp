#include "range/sweep.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "range/encoder.hpp"

namespace splitcoding {
namespace {

TEST(ReportLine, Format) {
  EXPECT_EQ(report_line({1, 3, 3, 1.0, 0.0}),
            "w = 1, average range expansion ratio is 1.000000, average time:0.00000us\n");
  EXPECT_EQ(report_line({16, 2147516416, 24695750857, 24695750857.0 / 2147516416.0, 0.0037251}),
            "w = 16, average range expansion ratio is 11.499680, average time:0.00373us\n");
}

// The averages from the pass's counters and clock ticks: 8 s of processor time over the 2^31 +
// 2^15 ranges of w = 16 is 0.0037252 us a range.
TEST(PassReport, AveragesFromCountersAndTicks) {
  const PassReport pass = pass_report(16, 2147516416, 24695750857, 8 * CLOCKS_PER_SEC);
  EXPECT_DOUBLE_EQ(pass.ratio, 24695750857.0 / 2147516416.0);
  EXPECT_DOUBLE_EQ(pass.time_us, 8e6 / 2147516416.0);
  EXPECT_EQ(report_line(pass),
            "w = 16, average range expansion ratio is 11.499680, average time:0.00373us\n");
  EXPECT_EQ(pass_report(1, 3, 3, 0).time_us, 0.0);  // both clock readings equal
  EXPECT_DOUBLE_EQ(pass_report(10, 524800, 3404893, CLOCKS_PER_SEC / 2).time_us, 5e5 / 524800.0);
}

inline std::int32_t busy_width = 0;
inline std::int32_t busy_total = 0;

// An encoder that takes a few microseconds a range, so that the pass lasts many clock ticks.
void slow_encoding(std::int32_t, std::int32_t, std::int32_t) {
  volatile std::int32_t spin = 0;
  for (int k = 0; k < 3000; ++k) spin = spin + 1;
  busy_total += 1;
}

// The time column is the pass's own processor time: no more than the time around it, and not far
// below it (the clock ticks in microseconds).
TEST(TimedPass, TimeIsTheProcessorTimeOfThePass) {
  busy_width = 8;
  const std::clock_t before = std::clock();
  const PassReport pass = timed_pass<busy_width, busy_total, slow_encoding>();
  const std::clock_t after = std::clock();
  const double around_us = static_cast<double>(after - before) * 1e6 / CLOCKS_PER_SEC;
  const double pass_us = pass.time_us * static_cast<double>(pass.ranges);
  EXPECT_EQ(pass.ranges, 32896);
  EXPECT_EQ(pass.entries, 32896);
  EXPECT_GT(around_us, 10000.0) << "the pass should take many ticks";
  EXPECT_LE(pass_us, around_us + 1.0);
  EXPECT_GE(pass_us, 0.9 * around_us);
}

// The real encoder through the same loop gives the sweep table's totals.
TEST(TimedPass, CountsEveryRangeAndItsEntries) {
  w = 10;
  const PassReport pass = timed_pass<w, total, encoding>();
  EXPECT_EQ(pass.ranges, 524800);
  EXPECT_EQ(pass.entries, 3404893);
  EXPECT_EQ(total, 0);
}

}  // namespace
}  // namespace splitcoding
