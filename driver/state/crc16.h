// The driver's one CRC-16 accumulator, shared by the frames of the framed link and by the
// loader's block checksums: CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final
// XOR), table-driven with one lookup per byte. The table is built at compile time. Crc16 is
// process-wide and unlocked; it is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace driver {

// The reflected form of the CRC-16 polynomial 0x8005.
inline constexpr std::uint16_t kCrc16Polynomial = 0xA001;
inline constexpr std::size_t kCrc16TableSize = 256;

// Entry i: the byte value i put through eight rounds of "shift right by one bit, XOR the
// polynomial when the bit shifted out was 1".
constexpr std::array<std::uint16_t, kCrc16TableSize> MakeCrc16Table() noexcept {
  constexpr unsigned kBitsPerByte = 8;
  std::array<std::uint16_t, kCrc16TableSize> table{};
  for (std::size_t i = 0; i < kCrc16TableSize; ++i) {
    auto entry = static_cast<std::uint16_t>(i);
    for (unsigned bit = 0; bit < kBitsPerByte; ++bit) {
      const bool shiftedOut = (entry & 1U) != 0;
      entry = static_cast<std::uint16_t>(entry >> 1U);
      if (shiftedOut) {
        entry = static_cast<std::uint16_t>(entry ^ kCrc16Polynomial);
      }
    }
    table[i] = entry;
  }
  return table;
}

inline constexpr std::array<std::uint16_t, kCrc16TableSize> Crc16Table = MakeCrc16Table();

// One step of the CRC: the value of `crc` after folding in `value`. Pure, so that a checksum
// can also be computed at compile time; Crc16Update applies it to Crc16.
constexpr std::uint32_t kCrc16Step(std::uint32_t crc, std::uint8_t value) noexcept {
  return (crc >> 8U) ^ Crc16Table[(crc ^ value) & 0xFFU];
}

// The running CRC; only its low 16 bits are ever set. Initially 0. The frame codec's
// ResetFrame clears it, so a frame built between the loader's reset and its read of the value
// discards the loader's running checksum.
extern std::uint32_t Crc16;

// Folds one byte into Crc16.
void Crc16Update(std::uint8_t value) noexcept;

}  // namespace driver
