// The poll hook: a check comes however slow the steps between polls are, and stops the work.
#include "ruleset/interrupts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using namespace splitcoding;

// Thirty steps of 10 ms each: a check is due every 50 ms, so it comes about six times, though the
// steps are far fewer than any count of polls between clock reads would be.
TEST(Interrupts, SlowStepsStillGetTheirChecks) {
  int checks = 0;
  const InterruptScope scope([&] { ++checks; });
  for (int step = 0; step < 30; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    poll_interrupt();
  }
  EXPECT_GE(checks, 2);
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
