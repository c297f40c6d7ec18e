// The compiler's loops spread over threads: a loop's items (groups, or rules whose work reads only
// finished data) run on a few threads, and each item's result goes to a place of its own, so that
// what the caller puts together afterwards follows the items' order, never the order in which
// they finish. That is what keeps an image the same, byte for byte, for every thread count.
#pragma once

#include <cstddef>
#include <functional>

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

}  // namespace splitcoding
