// A millisecond tick count from the steady clock (it wraps after 49.7 days, as the callers
// expect of a 32-bit tick count), and the steady clock's time as the kernel takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform {
std::uint32_t TickCount();
void SleepMs(std::uint32_t milliseconds);
// A steady-clock time as an absolute CLOCK_MONOTONIC time (the steady clock's own clock), for
// the kernel's absolute waits and timers.
timespec MonotonicTimespec(std::chrono::steady_clock::time_point when);
}  // namespace platform
