// The registry pre-step of a port's initialisation: the value "Settings" written into every
// device instance of the machine hive that names the port.
#pragma once

#include <cstdint>
#include <string>

namespace winseria {

// Writes "Settings" = 02 01 00 00 (binary) under every instance of "ENUM\ACPI" and "ENUM\Root"
// whose "PortName" reads COM<portNumber> in any mix of cases. Reports nothing and returns
// nothing: a key that cannot be opened or written is skipped.
void PatchPortSettings(std::uint8_t portNumber);

// "COM" followed by the number in decimal, and the comparison of a registry port name with it
// (upper-case form of the name equals the wanted name).
std::string ComName(std::uint8_t comNumber);
bool PortNameMatches(const std::string& registryName, const std::string& comName);

}  // namespace winseria
