// The printer commands that the system sends, each with the shape of its dialogue: the length
// R of the printer's first answer, the number S of data bytes taken from CommandBuffer
// position 258, and the length T of its final answer. The printer is an outside device: this
// table fixes what the driver sends and what its callers rely on; how the printer carries a
// command out is its own affair. Every final status other than 0 is a refusal and becomes a
// code by the engine's status table.
#pragma once

#include <cstdint>

namespace driver {

struct PrinterCommand {
  std::uint8_t code;  // sent after ESC; a continuation does not send it
  std::uint8_t r;
  std::uint8_t s;
  std::uint8_t t;
};

// First half of a firmware block: block address (high byte, low byte) and 128 image bytes;
// answered ACK, then status 0.
inline constexpr PrinterCommand kBlockFirstHalf{1, 1, 130, 1};
// Its continuation, run without prefix: 128 image bytes and the block checksum (high byte,
// low byte); status 0 stored, 1 checksum error, 2 failed verification.
inline constexpr PrinterCommand kBlockSecondHalf{0, 0, 130, 1};

// The printer's condition: one status byte each, with no ACK before it.
inline constexpr PrinterCommand kStatusQuery155{155, 1, 0, 0};
inline constexpr PrinterCommand kStatusQuery148{148, 1, 0, 0};
inline constexpr PrinterCommand kStatusQuery149{149, 1, 0, 0};
inline constexpr PrinterCommand kStatusQuery150{150, 1, 0, 0};
// ACK and two bytes, both 0 when nothing is pending.
inline constexpr PrinterCommand kPendingQuery{102, 3, 0, 0};
// A key code and its bitwise complement; ACK, then status 0.
inline constexpr PrinterCommand kKeyPress{249, 1, 2, 1};
// A text number; ACK, then a kind byte (0: 40 characters follow, 1: 20) and the characters.
inline constexpr PrinterCommand kTextQuery{157, 1, 1, 42};

// Device identification.
// ACK, device type code, version, letter; NAK from a device that does not know the command.
inline constexpr PrinterCommand kDeviceTypeQuery{254, 4, 0, 0};
// ACK, device type code.
inline constexpr PrinterCommand kTypeCodeQuery{255, 2, 0, 0};
// ACK, a byte whose high four bits are the version.
inline constexpr PrinterCommand kVersionQuery{91, 2, 0, 0};
// ACK and R - 1 identifier characters: 11 in the short form, 12 in the long one.
inline constexpr PrinterCommand kIdentifierQuery{113, 12, 0, 0};
inline constexpr PrinterCommand kLongIdentifierQuery{113, 13, 0, 0};
// ACK and the device number as two decimal characters.
inline constexpr PrinterCommand kDeviceNumberQuery{192, 3, 0, 0};

}  // namespace driver
