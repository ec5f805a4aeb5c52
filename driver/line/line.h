// The driver's line floor: one byte out or in on the printer's local port through the serial
// port unit, the drain, and the clearing of the port or of the TCP connection, the byte steps
// and the drain each leaving LineFault (driver_state.h) to tell whether they failed. The engine
// and the connection above use the port only through these steps.
#pragma once

#include <cstdint>

namespace driver {

// One byte out or in on the local port; LineFault tells whether it failed. The byte that
// LineReadByte returns means something only without LineFault.
void LineWriteByte(std::uint8_t value) noexcept;
std::uint8_t LineReadByte() noexcept;
// Waits until the port has sent everything; LineFault when it cannot.
void WaitTransmitDone() noexcept;
// Empties the port's buffers; in network mode throws away what has already arrived on the TCP
// connection, without waiting for more.
void ClearLine() noexcept;

}  // namespace driver
