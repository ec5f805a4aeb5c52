// The driver's one connection to the printer: opening and closing it (a local or device-server
// COM port through the serial port unit, or the TCP connection of network mode) and the parity
// and channel steps after opening. The bytes themselves go through the line floor (line.h).
// Every operation reports through DriverError and the flags of driver_state.h.
#pragma once

#include <cstdint>

namespace driver {

// Opens the connection with the current settings. Clears DriverError on entry; afterwards
// PortOpen tells whether it is open and DriverError holds the code of a failed parity or
// channel step. A kept connection (PortOpen and KeepPortOpen) is reused as it is. A port that
// cannot be opened leaves PortOpen false and DriverError 0.
void OpenConnection() noexcept;
// True while OpenConnection takes its steps on the link it has opened (the parity, the line
// channel); in channel mode 3 the channel's selection is a dispatched command.
bool OpeningUnderWay() noexcept;
// Closes the connection unless KeepPortOpen is set. DriverError is not cleared.
void CloseConnection() noexcept;
// Parity from LineSpeed (9600: none, 19200: even, else unchanged), no CTS handshake, then
// OpenConnection.
void OpenConnectionBySpeed() noexcept;

// The steps of opening, usable on their own.
void ApplyLineSpeed() noexcept;      // LineSpeed to the port or device server
void ApplyParity() noexcept;         // ParityMode 0, 1 or 2 to the port; other values: nothing
void SetRtsState(bool on) noexcept;  // raises or drops RTS
void ApplyCtsHandshake() noexcept;   // CtsHandshake to the serial port unit
void SelectLineChannel() noexcept;   // ChannelNumber by ChannelMode

}  // namespace driver
