// The one rule for where a simulator listens: an IPv4 address of the loopback network
// (127.0.0.0/8). A simulated device is for tests and demos on this machine; listening on any
// other address (0.0.0.0 above all) would put it on every network the machine is on.
#pragma once

#include <netinet/in.h>

#include <string>

namespace toolcli {

// The address of `text` when it is a dotted IPv4 loopback address; false otherwise.
bool ParseLoopbackAddress(const std::string& text, in_addr& address);
bool IsLoopbackAddress(const std::string& text);

}  // namespace toolcli
