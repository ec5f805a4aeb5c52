// A millisecond tick count from the steady clock (it wraps after 49.7 days, as the callers
// expect of a 32-bit tick count).
#pragma once

#include <cstdint>

namespace platform {
// For the time-outs that callers give in seconds.
inline constexpr std::uint32_t kMillisecondsPerSecond = 1000;

std::uint32_t TickCount();
void SleepMs(std::uint32_t milliseconds);
}  // namespace platform
