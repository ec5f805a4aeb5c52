// The calling process as the system numbers it.
#pragma once

#include <cstdint>

namespace platform {

// A process's number, as the system hands it out (positive for a live process).
using ProcessId = std::int32_t;

ProcessId CurrentProcessId() noexcept;

}  // namespace platform
