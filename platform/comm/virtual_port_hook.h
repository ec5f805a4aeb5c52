// How the COM device facility reaches the ends of the in-process virtual null-modem pairs:
// by the device path of an end, or by a COM number that a test has bound to one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/comm/overlapped_port.h"

namespace platform::detail {

// True when `path` names an end of a live pair (its DevicePath) or `comNumber` is bound to one
// (comNumber 0: look at the path only). `port` is then the opened end, or nullptr with the
// last error set (5 while the end is open elsewhere, 6 for a pair that is gone).
bool OpenVirtualPort(std::string_view path, int comNumber, bool overlapped,
                     std::shared_ptr<CommPort>& port);
// The device path of the end bound to `comNumber`; false when none is bound.
bool BoundVirtualPath(int comNumber, std::string& path);

}  // namespace platform::detail
