// Terminal line configuration for the COM device facility and the pseudo-terminals: raw mode
// and the line's speed and framing, any speed the driver takes (custom rates included).
//
// The functions take a descriptor and plain values, so that no terminal type leaks out of this
// file's translation unit: it uses the kernel's termios2 interface, whose header cannot be
// included together with <termios.h>. Each returns false with errno set by the failing call.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/line_framing.h"

namespace platform {

struct TtyLine {
  std::uint32_t baudRate = 9600;
  std::uint8_t byteSize = 8;
  std::uint8_t parity = 0;    // kNoParity .. kSpaceParity
  std::uint8_t stopBits = 0;  // kOneStopBit .. kTwoStopBits
};

// Raw mode: no echo, no signals, no canonical input, no CR/LF or XON/XOFF translation, no
// output processing, modem lines ignored for the data path (CLOCAL), no kernel flow control.
// With markErrors, bytes received with a parity or framing error and breaks are marked in the
// data (0xFF 0x00 x; a data byte 0xFF reads as 0xFF 0xFF).
bool MakeTtyRaw(int fd, bool markErrors);
bool ReadTtyLine(int fd, TtyLine& line);
// Sets speed and framing and keeps raw mode with the given error marking.
bool WriteTtyLine(int fd, const TtyLine& line, bool markErrors);

// The time one character takes on the line: a start bit, the data bits, the parity bit if
// any and the stop bits (one and a half counted as such), at the line's speed; 0 without one.
std::chrono::nanoseconds FrameTime(const TtyLine& line);

}  // namespace platform
