// The codec of the framed link's byte stream. A frame on the wire is the five-byte preamble
// "VARNO" followed by a packed stream in which every byte has bit 7 set: the data bytes go in
// groups of seven, each group behind a header byte that collects the group's top bits (the
// first byte's top bit in header bit 6, the seventh's in bit 0). The codec owns the driver's
// one frame buffer, used for the frame being sent and then for the frame being received, and
// keeps the frame's CRC-16 in the shared accumulator Crc16.
//
// All of this is process-wide state used by one thread at a time. Positions are 8-bit and wrap
// at 256, so no access ever leaves FrameBuffer; keeping a frame within 255 bytes, preamble
// included, is the caller's part. Nothing allocates; every operation works in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "driver/state/crc16.h"

namespace driver {

inline constexpr std::array<std::uint8_t, 5> FramePreamble{'V', 'A', 'R', 'N', 'O'};
inline constexpr std::size_t kFrameBufferSize = 256;
// Data bytes per packed group; each group adds one header byte.
inline constexpr std::uint8_t kPackGroupSize = 7;
// Bit 7, set in every byte of the packed stream.
inline constexpr std::uint8_t kPackedMarkBit = 0x80;

// The codec's state, each member with its value at program start.
struct FrameState {
  // The frame on the wire: preamble first, then the packed stream.
  std::array<std::uint8_t, kFrameBufferSize> FrameBuffer{};
  // Bytes written into FrameBuffer; the next write goes here.
  std::uint8_t FrameLength = 0;
  // Position of the next packed byte that UnpackByte reads.
  std::uint8_t FrameReadPosition = 0;
  // Position of the next data byte within its group, 0 to 6; shared by packing and unpacking,
  // of which only one is in use at a time.
  std::uint8_t PackGroupIndex = 0;
};

extern FrameState Frame;

// Starts a frame build or a reception: FrameLength, FrameReadPosition, PackGroupIndex and
// Crc16 become 0; FrameBuffer keeps its bytes (a reception unpacks what was put there).
void ResetFrame() noexcept;

// Writes the preamble unchanged at FrameLength (not packed, not in the CRC).
void AppendPreamble() noexcept;

// Appends one data byte in packed form; with `addToCrc` the value itself (not its packed form)
// is folded into Crc16.
void PackByte(std::uint8_t value, bool addToCrc) noexcept;

// The number of packed bytes that `count` data bytes take, in 8-bit arithmetic: 218 data bytes
// (250 packed) are the most a 255-byte frame carries; larger counts wrap.
std::uint8_t PackedLength(std::uint8_t count) noexcept;

// Returns the next data byte of the packed stream at FrameReadPosition and folds it into Crc16.
// Unpacking a whole undamaged frame, its two CRC bytes (low, high) included, leaves Crc16 at 0.
std::uint8_t UnpackByte() noexcept;

}  // namespace driver
