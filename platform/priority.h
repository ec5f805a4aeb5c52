// Process priority classes and the mapping of raised priorities onto what the system permits.
//
// Raising is best effort: it never fails or blocks for lack of privileges and never uses a
// real-time scheduling policy, so a misbehaving thread can never starve the machine; the class
// last set is what a query returns, so a caller can save and restore it.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kIdlePriorityClass = 0x40;
inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;
inline constexpr std::uint32_t kNormalPriorityClass = 0x20;
inline constexpr std::uint32_t kAboveNormalPriorityClass = 0x8000;
inline constexpr std::uint32_t kHighPriorityClass = 0x80;
inline constexpr std::uint32_t kRealtimePriorityClass = 0x100;

// 0 with last error set when the query fails (it does not on Linux).
std::uint32_t GetProcessPriorityClass();
// false with kErrorInvalidParameter for an unknown class; true otherwise, also when the nice
// value could not be raised.
bool SetProcessPriorityClass(std::uint32_t priorityClass);

// Applies a thread priority (Windows numbers, thread.h) to the calling thread, best effort; an
// unknown priority is ignored.
void ApplyThreadPriorityToCallingThread(int priority);

// True for the thread priority numbers of thread.h.
bool IsValidThreadPriority(int priority);

// How a class and a thread priority become a nice value: the class gives the base, the thread
// priority moves it, idle and time-critical go to the ends of the ordinary range.
int NiceValueFor(std::uint32_t priorityClass, int threadPriority);

}  // namespace platform
