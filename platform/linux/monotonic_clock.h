// The steady clock's time as the kernel takes it.
#pragma once

#include <chrono>
#include <ctime>

namespace platform {
// A steady-clock time as an absolute CLOCK_MONOTONIC time (the steady clock's own clock), for
// the kernel's absolute waits and timers.
timespec MonotonicTimespec(std::chrono::steady_clock::time_point when);
}  // namespace platform
