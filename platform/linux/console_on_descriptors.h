// The Linux console over a pair of descriptors of the caller's, for programs and tests that give
// the console a pipe, a file or a pseudo-terminal of their own instead of standard input and
// output.
#pragma once

#include "platform/console.h"

namespace platform {

// A console reading `inputFd` and writing `outputFd`; it does not own them.
Console ConsoleOnDescriptors(int inputFd, int outputFd, ConsoleReportWaits reportWaits = {});

}  // namespace platform
