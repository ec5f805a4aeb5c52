// The termios backend of the COM devices: real serial ports, pseudo-terminals and any other
// file a COM name resolves to.
#pragma once

#include <memory>
#include <string>

#include "platform/comm/comm_backend.h"

namespace platform::detail {

// Opens `path` exclusively (flock on the open file description, which also holds between two
// opens in one process and for root, plus TIOCEXCL) and puts a terminal in raw mode. nullptr
// with the last error set on failure: 2 missing, 5 held by anyone. A path that is no
// character device (a file, a FIFO, a directory) opens too; its port reports kFileTypeDisk.
std::unique_ptr<CommBackend> OpenTtyBackend(const std::string& path);

}  // namespace platform::detail
