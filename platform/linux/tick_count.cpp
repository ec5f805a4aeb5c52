// The millisecond tick count, the plain sleep of the calling thread and the steady clock's
// time for the kernel.
#include "platform/tick_count.h"

#include <chrono>
#include <thread>

#include "platform/linux/monotonic_clock.h"

namespace platform {

std::uint32_t TickCount() {
  const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
  return static_cast<std::uint32_t>(ms);  // wraps, as a 32-bit tick count does
}

void SleepMs(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

timespec MonotonicTimespec(std::chrono::steady_clock::time_point when) {
  const auto sinceEpoch = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  timespec time{};
  time.tv_sec = static_cast<time_t>(seconds.count());
  time.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
  return time;
}

}  // namespace platform
