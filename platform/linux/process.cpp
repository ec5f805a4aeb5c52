// The process number is the kernel's process id.
#include "platform/process.h"

#include <unistd.h>

namespace platform {

ProcessId CurrentProcessId() noexcept { return ::getpid(); }

}  // namespace platform
