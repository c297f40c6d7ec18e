// The compiler's parallel loop: worker threads take the items in index order from a shared
// counter, while the calling thread stands by for interrupts.
#include "ruleset/compile/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ruleset/interrupts.hpp"

namespace splitcoding {
namespace {

// How often the waiting thread polls: well inside the 50 ms an interrupt may take.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// What a worker's poll throws once the loop is stopped: it unwinds the item, and is no error of
// its own.
struct Stopped {};

class Loop {
 public:
  Loop(std::size_t count, const std::function<void(std::size_t)>& body)
      : count_(count), body_(body) {}

  // On a worker thread: items until none are left, the loop is stopped, or an item below the
  // next one has failed (the next ones are all higher, since they are taken in order).
  void work() {
    const InterruptScope stop_check([this] {
      if (stopped_.load(std::memory_order_relaxed)) throw Stopped{};
    });
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= count_ || stopped_.load() || i > first_failure_.load()) break;
      try {
        body_(i);
      } catch (const Stopped&) {
        break;
      } catch (...) {
        fail(i, std::current_exception());
      }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    finished_.notify_all();
  }

  void started(std::size_t workers) { running_ = workers; }
  // A worker counted in started() whose thread could not be made.
  void work_not_started() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }

  // On the calling thread: waits for the workers, polling for an interrupt meanwhile, then
  // rethrows the interrupt or the lowest item's exception.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ > 0) {
      finished_.wait_for(lock, kPollInterval);
      if (interrupt_) continue;
      lock.unlock();
      try {
        poll_interrupt();
      } catch (...) {
        interrupt_ = std::current_exception();
        stopped_ = true;
      }
      lock.lock();
    }
  }

  void rethrow() const {
    if (interrupt_) std::rethrow_exception(interrupt_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void fail(std::size_t i, std::exception_ptr error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (i < first_failure_.load()) {
      first_failure_ = i;
      failure_ = std::move(error);
    }
  }

  const std::size_t count_;
  const std::function<void(std::size_t)>& body_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> first_failure_{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t running_ = 0;  // workers still at work; under mutex_
  std::exception_ptr failure_, interrupt_;
};

}  // namespace

unsigned thread_count(unsigned threads) {
  if (threads > 0) return threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& body) {
  const std::size_t workers = std::min<std::size_t>(thread_count(threads), count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  Loop loop(count, body);
  loop.started(workers);
  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      pool.emplace_back([&loop] { loop.work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the ones started take the items.
      for (std::size_t missing = w; missing < workers; ++missing) loop.work_not_started();
      break;
    }
  }
  if (pool.empty()) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  loop.wait();
  pool.clear();
  loop.rethrow();
}

}  // namespace splitcoding
