// The termios backend of the COM devices: real serial ports, pseudo-terminals and any other
// file a COM name resolves to.
#pragma once

#include <memory>
#include <string>

#include "platform/comm/overlapped_port.h"

namespace platform::detail {

// Opens `path` exclusively (flock on the open file description, which also holds between two
// opens in one process and for root, plus TIOCEXCL) and puts a terminal in raw mode. nullptr
// with the last error set on failure: 2 missing, 5 held by anyone.
std::shared_ptr<CommPort> OpenTtyPort(const std::string& path, bool overlapped);

}  // namespace platform::detail
