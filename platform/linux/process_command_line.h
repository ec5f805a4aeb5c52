// What the system tells of another process of the machine: the program it runs and the command
// line it was started with (from /proc), for the tools that show which program holds a queue.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

// The file name of the program that process `pid` runs, whole (the kernel's short name is cut
// to 15 characters): the last part of its executable's path, else of its first argument, else
// the short name; empty when the process has ended.
std::string ProcessProgramName(ProcessId pid);

// The arguments the process was started with, its program's name first; empty when they
// cannot be read (an ended process, a kernel thread).
std::vector<std::string> ProcessCommandLine(ProcessId pid);

}  // namespace platform
