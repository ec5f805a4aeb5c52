// The loader's --list: the COM numbers that resolve on this machine, one a line, with the
// device each names and whether this user may open it, found without opening any port.
#pragma once

#include <string>

#include "platform/comm/comm_device.h"

namespace loader {

// The listing's text, each line ending with a line end.
std::string PortListText(const platform::ComPortList& list);

}  // namespace loader
