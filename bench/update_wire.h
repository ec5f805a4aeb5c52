// The wire time of the whole firmware update at the loader's speed, 8E1: per block ESC 1 (two
// bytes) and its ACK, the two halves of 130 bytes (the address and the first 128 data bytes, then
// the other 128 and the CRC) and a status byte after each. The benchmarks of an update report
// their times against it.
#pragma once

#include "loader/dialogue.h"
#include "loader/firmware_image.h"

namespace bench {

inline constexpr double kBitsPerFrame = 11.0;  // 8E1
inline constexpr double kBytesOutPerBlock = 2 + 2 * 130;
inline constexpr double kBytesBackPerBlock = 3;
inline constexpr double kUpdateWireSeconds = loader::kBlockCount *
                                             (kBytesOutPerBlock + kBytesBackPerBlock) *
                                             kBitsPerFrame / loader::kLoaderLineSpeed;

}  // namespace bench
