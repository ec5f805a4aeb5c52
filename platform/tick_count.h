// A millisecond tick count from the steady clock (it wraps after 49.7 days, as the callers
// expect of a 32-bit tick count).
#pragma once

#include <cstdint>

namespace platform {
std::uint32_t TickCount();
void SleepMs(std::uint32_t milliseconds);
}  // namespace platform
