#include "ruleset/interrupts.hpp"

#include <time.h>

#include <chrono>
#include <utility>

namespace splitcoding {
namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(50);

// The time, good to a few milliseconds. Every poll reads it, so that a loop whose steps are slow
// (a rule that meets thousands of others) gets its check as soon as one is due, not after a count
// of steps. The coarse clock is the time the kernel last noted, read without a system call or a
// hardware counter: a few nanoseconds.
std::chrono::nanoseconds now() {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
#else
  return std::chrono::steady_clock::now().time_since_epoch();
#endif
}

struct ThreadState {
  std::function<void()> check;
  std::chrono::nanoseconds last_check{};
};

thread_local ThreadState state;

}  // namespace

InterruptScope::InterruptScope(std::function<void()> check)
    : previous_(std::exchange(state.check, std::move(check))) {
  state.last_check = now();
}

InterruptScope::~InterruptScope() {
  state.check = std::move(previous_);
}

void poll_interrupt() {
  if (!state.check) return;
  const std::chrono::nanoseconds time = now();
  if (time - state.last_check < kCheckInterval) return;
  state.last_check = time;
  state.check();
}

}  // namespace splitcoding
