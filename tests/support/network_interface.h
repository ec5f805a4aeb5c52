// The link simulator's network interface as the driver's tests reach it: on this host's own
// loopback address, which opens at once where a COM port takes the serial unit's pauses.
#pragma once

#include <memory>

#include "tools/link-sim/link_simulator.h"

namespace drivertest {

// A network interface with `options` listening on OwnLoopbackAddress() and serving; throws
// std::runtime_error with the reason when it cannot listen or start.
std::unique_ptr<linksim::LinkSimulator> ServeNetworkInterface(linksim::LinkOptions options = {});

}  // namespace drivertest
