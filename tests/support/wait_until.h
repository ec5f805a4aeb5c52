// Waiting in a test for a condition that another thread or process makes true and that offers
// no descriptor to poll on: a port's input queue, a thread's state, a file that appears. The
// wait ends as soon as the condition holds; the limit only ends a test whose condition never
// comes, so it may be generous.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// How long a wait pauses between two looks at its condition: short beside any limit a test sets,
// and long enough that the waiting thread leaves the machine to the one it waits for.
inline constexpr std::chrono::milliseconds kConditionCheckInterval{1};

// Looks at `condition` until it holds or `limit` has passed; returns whether it held. The
// condition is looked at once more when the limit has passed, so that a slow last step counts.
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (condition()) return true;
    if (late) return false;
    std::this_thread::sleep_for(kConditionCheckInterval);
  }
}

}  // namespace testsupport
