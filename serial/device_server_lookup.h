// The lookup of virtual COM ports that a serial device-server driver creates: the device
// server's IPv4 address for a COM number, from the machine hive.
#pragma once

#include <cstdint>
#include <string>

namespace winseria {

// The dotted-decimal address of the device server behind COM<comNumber>, or the empty text
// for a port that is no such virtual port. Only reads the registry; reports nothing.
std::string FindDeviceServerAddress(std::uint8_t comNumber);

// The text of an address value whose most significant byte is the first octet.
std::string DottedAddress(std::uint32_t address);

}  // namespace winseria
