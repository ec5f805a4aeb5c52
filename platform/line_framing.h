// The parity and stop-bit codes of a serial line, as the COM devices' line settings and the
// terminal lines take them.
#pragma once

#include <cstdint>

namespace platform {

// Parity codes and stop-bit codes of a line, as the COM devices' line settings take them.
inline constexpr std::uint8_t kNoParity = 0;
inline constexpr std::uint8_t kOddParity = 1;
inline constexpr std::uint8_t kEvenParity = 2;
inline constexpr std::uint8_t kMarkParity = 3;
inline constexpr std::uint8_t kSpaceParity = 4;
inline constexpr std::uint8_t kOneStopBit = 0;
inline constexpr std::uint8_t kOne5StopBits = 1;
inline constexpr std::uint8_t kTwoStopBits = 2;

}  // namespace platform
