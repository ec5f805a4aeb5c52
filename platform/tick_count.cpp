// The millisecond tick count and the plain sleep of the calling thread.
#include "platform/tick_count.h"

#include <chrono>
#include <thread>

namespace platform {

std::uint32_t TickCount() {
  const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
  return static_cast<std::uint32_t>(ms);  // wraps, as a 32-bit tick count does
}

void SleepMs(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
