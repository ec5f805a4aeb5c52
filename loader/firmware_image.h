// The firmware image built into the loader, with the version and date texts that the dialogue
// shows. The bytes come from the build input (firmware/), are opaque to the loader and are cut
// into blocks of two halves for the printer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace loader {

inline constexpr std::size_t kFirmwareImageSize = 16384;
inline constexpr std::size_t kBlockSize = 256;
inline constexpr std::size_t kHalfBlockSize = kBlockSize / 2;
inline constexpr std::size_t kBlockCount = kFirmwareImageSize / kBlockSize;

extern const std::array<std::uint8_t, kFirmwareImageSize> FirmwareImage;
extern const char FirmwareVersion[];
extern const char FirmwareDate[];

}  // namespace loader
