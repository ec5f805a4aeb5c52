// The frame buffer and the 7-bit packing and unpacking of the framed link's stream.
#include "driver/transaction/frame_codec.h"

namespace driver {

FrameState Frame;

namespace {

// The header bit that carries bit 7 of the group's data byte number `index`.
std::uint8_t HeaderBit(std::uint8_t index) noexcept {
  return static_cast<std::uint8_t>(kPackedMarkBit >> (index + 1U));
}

// Moves to the next data byte of the group; after the seventh a new group starts.
void AdvanceGroupIndex() noexcept {
  ++PackGroupIndex;
  if (PackGroupIndex >= kPackGroupSize) {
    PackGroupIndex = 0;
  }
}

}  // namespace

void ResetFrame() noexcept {
  Frame = FrameState{.FrameBuffer = Frame.FrameBuffer};
  Crc16 = 0;
}

void AppendPreamble() noexcept {
  for (const std::uint8_t byte : FramePreamble) {
    FrameBuffer[FrameLength++] = byte;
  }
}

void PackByte(std::uint8_t value, bool addToCrc) noexcept {
  if (PackGroupIndex == 0) {
    FrameBuffer[FrameLength++] = kPackedMarkBit;
  }
  const auto header = static_cast<std::uint8_t>(FrameLength - 1U - PackGroupIndex);
  if ((value & kPackedMarkBit) != 0) {
    FrameBuffer[header] |= HeaderBit(PackGroupIndex);
  }
  FrameBuffer[FrameLength++] = static_cast<std::uint8_t>(value | kPackedMarkBit);
  AdvanceGroupIndex();
  if (addToCrc) {
    Crc16Update(value);
  }
}

std::uint8_t PackedLength(std::uint8_t count) noexcept {
  const std::uint8_t headers =
      static_cast<std::uint8_t>(count / kPackGroupSize + (count % kPackGroupSize != 0 ? 1 : 0));
  return static_cast<std::uint8_t>(count + headers);
}

std::uint8_t UnpackByte() noexcept {
  if (PackGroupIndex == 0) {
    ++FrameReadPosition;
  }
  const auto header = static_cast<std::uint8_t>(FrameReadPosition - 1U - PackGroupIndex);
  const std::uint8_t topBit =
      (FrameBuffer[header] & HeaderBit(PackGroupIndex)) != 0 ? kPackedMarkBit : std::uint8_t{0};
  const auto value = static_cast<std::uint8_t>(
      topBit | (FrameBuffer[FrameReadPosition] & static_cast<std::uint8_t>(~kPackedMarkBit)));
  ++FrameReadPosition;
  AdvanceGroupIndex();
  Crc16Update(value);
  return value;
}

}  // namespace driver
