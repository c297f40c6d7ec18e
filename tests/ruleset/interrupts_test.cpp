// The poll hook: a check comes however slow the steps between polls are, and stops the work.
#include "ruleset/interrupts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace {

using namespace splitcoding;

// The most checks that may come in `elapsed`: one a 50 ms, and one for the interval begun.
std::int64_t most_checks(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 50 + 1;
}

// Thirty steps of 10 ms each: a check is due every 50 ms, so it comes about six times, though the
// steps are far fewer than any count of polls between clock reads would be; and no more often
// than that.
TEST(Interrupts, SlowStepsStillGetTheirChecks) {
  int checks = 0;
  const auto start = std::chrono::steady_clock::now();
  const InterruptScope scope([&] { ++checks; });
  for (int step = 0; step < 30; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    poll_interrupt();
  }
  EXPECT_GE(checks, 2);
  EXPECT_LE(checks, most_checks(std::chrono::steady_clock::now() - start));
}

// Polls as fast as they come for 300 ms (millions of them): the check still runs once a 50 ms at
// most, about six times, not at every poll.
TEST(Interrupts, FastPollsRunTheCheckOnlyWhenDue) {
  std::int64_t checks = 0, polls = 0;
  const auto start = std::chrono::steady_clock::now();
  const InterruptScope scope([&] { ++checks; });
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
    poll_interrupt();
    ++polls;
  }
  EXPECT_GE(checks, 2);
  EXPECT_LE(checks, most_checks(std::chrono::steady_clock::now() - start)) << polls << " polls";
}

// A check that throws stops the work; scopes nest, and without one polling does nothing.
TEST(Interrupts, ACheckThatThrowsStopsTheWorkAndScopesNest) {
  poll_interrupt();
  int outer = 0;
  const InterruptScope scope([&] { ++outer; });
  {
    const InterruptScope inner([] { throw std::runtime_error("stop"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_THROW(poll_interrupt(), std::runtime_error);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  poll_interrupt();
  EXPECT_EQ(outer, 1);
}

}  // namespace
