// The name of a COM port as the unit writes it and finds it in the machine hive: "COM" and the
// number. The "Settings" pre-step of a port's initialisation and the device-server lookup both
// go by it, as does the name a port object opens.
#pragma once

#include <cstdint>
#include <string>

namespace winseria {

// The registry value in which a device instance names its port.
inline constexpr const char* kPortNameValue = "PortName";

// "COM" followed by the number in decimal, without leading zeros.
std::string ComName(std::uint8_t comNumber);

// Whether a port name read from the registry names the port `comName` (as ComName makes it):
// the upper-case form of the name equals it, so "com4" and "Com4" name COM4, "COM04" does not.
bool PortNameMatches(const std::string& registryName, const std::string& comName);

}  // namespace winseria
