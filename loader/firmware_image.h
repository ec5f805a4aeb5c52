// The firmware image built into the loader, with the version and date texts that the dialogue
// shows. The bytes come from the build input (firmware/), are opaque to the loader and are cut
// into blocks of two halves for the printer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace loader {

inline constexpr std::size_t FirmwareImageSize = 16384;
inline constexpr std::size_t BlockSize = 256;
inline constexpr std::size_t HalfBlockSize = BlockSize / 2;
inline constexpr std::size_t BlockCount = FirmwareImageSize / BlockSize;

extern const std::array<std::uint8_t, FirmwareImageSize> FirmwareImage;
extern const char FirmwareVersion[];
extern const char FirmwareDate[];

}  // namespace loader
