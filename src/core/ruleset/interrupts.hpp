// A way for a caller to stop long work on a rule set from outside (Python's Ctrl-C).
//
// The long loops of the rule-set half call poll_interrupt() as they go, once a step. It is cheap:
// it reads a coarse clock (a few nanoseconds), and when the check installed on this thread by an
// InterruptScope is due (50 ms after the last) it runs the check, which may throw to stop the
// work. So the check comes within 50 ms and one step. Without a scope, polling does nothing.
#pragma once

#include <functional>

namespace splitcoding {

// Installs `check` on this thread for the scope's lifetime; scopes nest.
class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> check);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::function<void()> previous_;
};

void poll_interrupt();

}  // namespace splitcoding
