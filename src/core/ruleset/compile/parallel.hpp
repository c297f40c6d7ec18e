// The compiler's loops spread over threads: a loop's items (groups, or rules whose work reads only
// finished data) run on a few threads, and each item's result goes to a place of its own, so that
// what the caller puts together afterwards follows the items' order, never the order in which
// they finish. That is what keeps an image the same, byte for byte, for every thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace splitcoding {

// The threads that `threads` asks for: 0 means the machine's cores
// (std::thread::hardware_concurrency(), at least 1); any other count is taken as it is.
unsigned thread_count(unsigned threads);

// Runs body(i) once for every i below `count`, on at most `threads` threads (0: the machine's
// cores), and returns when all have run. With one thread, or one item, the items run in order on
// the calling thread, as a plain loop would. Otherwise the items run on worker threads while the
// calling thread waits and polls for an interrupt (interrupts.hpp); one stops every worker at its
// next poll and is rethrown. When items throw, the exception of the lowest item that threw is
// rethrown, and only after every item below it has run, so which error comes out does not depend
// on the timing either.
void parallel_for(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& body);

// The chunks a wave has per thread (see in_waves).
inline constexpr std::size_t kWaveChunksPerThread = 4;

// Runs work(chunk, slot) for every chunk below `chunks`, side by side on up to `threads` threads,
// a wave of kWaveChunksPerThread chunks a thread at a time; after each wave, take(chunk, slot) for
// its chunks in order, stopping at the first that returns false. A slot is a chunk's place in its
// wave, reused from wave to wave. That is how a stage's work is counted against its budget as one
// thread would count it, in take(), so that where it runs out is the same for every thread count,
// and a set that runs out does at most a wave's work past it.
template <class Slot, class Work, class Take>
void in_waves(std::size_t chunks, unsigned threads, Work work, Take take) {
  const std::size_t wave = kWaveChunksPerThread * thread_count(threads);
  std::vector<Slot> slots(std::min(wave, chunks));
  for (std::size_t wave_first = 0; wave_first < chunks; wave_first += wave) {
    const std::size_t wave_chunks = std::min(wave, chunks - wave_first);
    parallel_for(wave_chunks, threads, [&](std::size_t i) { work(wave_first + i, slots[i]); });
    for (std::size_t i = 0; i < wave_chunks; ++i) {
      if (!take(wave_first + i, slots[i])) return;
    }
  }
}

}  // namespace splitcoding
