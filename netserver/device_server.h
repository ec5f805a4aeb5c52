// The command channel to a serial device server: short ASCII commands, one per UDP datagram to
// port 65535 of the server, each acknowledged by "A". It sets the line channel and the line
// speed when the COM port in use is a virtual port of such a server; for a local COM port the
// same two operations go to the serial port unit. Failures go to DriverError (63, 64, 65).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace netserver {

inline constexpr std::uint16_t kDeviceServerCommandPort = 65535;
// The byte that acknowledges a command; any other byte refuses it.
inline constexpr std::uint8_t kDeviceServerAcknowledgement = 'A';

// Sends up to three commands in order, each waiting for its acknowledgement; an empty text is
// skipped, and the first failure stops the sequence.
bool DeviceServerCommands(std::string_view first, std::string_view second,
                          std::string_view third) noexcept;
bool DeviceServerCommands(std::string_view first, std::string_view second) noexcept;
bool DeviceServerCommands(std::string_view first) noexcept;

// One complete exchange with a device server: the opening sequence, the channel pair when
// setChannel is true, the speed command when the baud rate has one. The channel is opened and
// closed within the call.
bool DeviceServerSetup(std::string_view address, std::uint8_t channel, std::int32_t baudRate,
                       bool setChannel) noexcept;

// Selects line channel 1 to 4 for the port in use (0 counts as 1 on a device server and is
// passed on as it is to a local port).
bool SelectChannel(std::uint8_t channel) noexcept;
// Sets the line speed of the port in use.
bool SelectSpeed(std::int32_t baudRate) noexcept;

// The device server's command for a baud rate; nothing for a rate it has no command for.
std::optional<std::string_view> SpeedCommandOf(std::int32_t baudRate) noexcept;

}  // namespace netserver
