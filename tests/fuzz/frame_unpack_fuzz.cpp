// Fuzz target of the frame codec: unpacking any received bytes from any read position stays
// inside the frame buffer, and packing then unpacking any data of a frame's size gives the
// data back with the same CRC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/transaction/frame_codec.h"

namespace {

constexpr std::size_t kMaxFrameData = 218;

void UnpackReceivedBytes(const std::uint8_t* data, std::size_t size) {
  using namespace driver;
  if (size < 2) {
    return;
  }
  ResetFrame();
  const std::uint8_t start = data[0];
  const std::uint8_t count = data[1];
  const std::size_t received = std::min(size - 2, kFrameBufferSize);
  std::memcpy(Frame.FrameBuffer.data(), data + 2, received);
  Frame.FrameLength = static_cast<std::uint8_t>(received);
  Frame.FrameReadPosition = start;
  for (unsigned i = 0; i < count; ++i) {
    static_cast<void>(UnpackByte());
    if (Frame.PackGroupIndex >= kPackGroupSize || (Crc16 >> 16U) != 0) {
      std::abort();
    }
  }
}

void RoundTrip(const std::uint8_t* data, std::size_t size) {
  using namespace driver;
  const std::size_t length = std::min(size, kMaxFrameData);
  ResetFrame();
  for (std::size_t i = 0; i < length; ++i) {
    PackByte(data[i], true);
  }
  const std::uint32_t sentCrc = Crc16;
  if (Frame.FrameLength != PackedLength(static_cast<std::uint8_t>(length))) {
    std::abort();
  }
  for (std::uint8_t i = 0; i < Frame.FrameLength; ++i) {
    if (Frame.FrameBuffer[i] < kPackedMarkBit) {
      std::abort();
    }
  }
  ResetFrame();
  for (std::size_t i = 0; i < length; ++i) {
    if (UnpackByte() != data[i]) {
      std::abort();
    }
  }
  if (Crc16 != sentCrc) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UnpackReceivedBytes(data, size);
  RoundTrip(data, size);
  return 0;
}
