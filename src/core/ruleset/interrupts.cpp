#include "interrupts.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

namespace splitcoding {
namespace {

constexpr std::uint32_t kCallsBetweenClockReads = 1024;
constexpr auto kCheckInterval = std::chrono::milliseconds(50);

struct ThreadState {
  std::function<void()> check;
  std::uint32_t calls = 0;
  std::chrono::steady_clock::time_point last_check{};
};

thread_local ThreadState state;

}  // namespace

InterruptScope::InterruptScope(std::function<void()> check)
    : previous_(std::exchange(state.check, std::move(check))) {
  state.last_check = std::chrono::steady_clock::now();
}

InterruptScope::~InterruptScope() {
  state.check = std::move(previous_);
}

void poll_interrupt() {
  if (!state.check || ++state.calls < kCallsBetweenClockReads) return;
  state.calls = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now - state.last_check < kCheckInterval) return;
  state.last_check = now;
  state.check();
}

}  // namespace splitcoding
