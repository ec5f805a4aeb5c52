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
  ++Frame.PackGroupIndex;
  if (Frame.PackGroupIndex >= kPackGroupSize) {
    Frame.PackGroupIndex = 0;
  }
}

}  // namespace

void ResetFrame() noexcept {
  Frame = FrameState{.FrameBuffer = Frame.FrameBuffer};
  Crc16 = 0;
}

void AppendPreamble() noexcept {
  for (const std::uint8_t byte : FramePreamble) {
    Frame.FrameBuffer[Frame.FrameLength++] = byte;
  }
}

void PackByte(std::uint8_t value, bool addToCrc) noexcept {
  if (Frame.PackGroupIndex == 0) {
    Frame.FrameBuffer[Frame.FrameLength++] = kPackedMarkBit;
  }
  const auto header = static_cast<std::uint8_t>(Frame.FrameLength - 1U - Frame.PackGroupIndex);
  if ((value & kPackedMarkBit) != 0) {
    Frame.FrameBuffer[header] |= HeaderBit(Frame.PackGroupIndex);
  }
  Frame.FrameBuffer[Frame.FrameLength++] = static_cast<std::uint8_t>(value | kPackedMarkBit);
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
  if (Frame.PackGroupIndex == 0) {
    ++Frame.FrameReadPosition;
  }
  const auto header =
      static_cast<std::uint8_t>(Frame.FrameReadPosition - 1U - Frame.PackGroupIndex);
  const std::uint8_t topBit = (Frame.FrameBuffer[header] & HeaderBit(Frame.PackGroupIndex)) != 0
                                  ? kPackedMarkBit
                                  : std::uint8_t{0};
  const auto value =
      static_cast<std::uint8_t>(topBit | (Frame.FrameBuffer[Frame.FrameReadPosition] &
                                          static_cast<std::uint8_t>(~kPackedMarkBit)));
  ++Frame.FrameReadPosition;
  AdvanceGroupIndex();
  Crc16Update(value);
  return value;
}

}  // namespace driver
