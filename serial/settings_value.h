// The registry pre-step of a port's initialisation: the value "Settings" written into every
// device instance of the machine hive that names the port.
#pragma once

#include <cstdint>

namespace winseria {

// Writes "Settings" = 02 01 00 00 (binary) under every instance of "ENUM\ACPI" and "ENUM\Root"
// whose "PortName" names COM<portNumber> (PortNameMatches). Reports nothing and returns
// nothing: a key that cannot be opened or written is skipped.
void PatchPortSettings(std::uint8_t portNumber);

}  // namespace winseria
