// The firmware block transfer: every block of the image goes to the printer in two commands,
// the first half with the block's address, the second half with the block checksum, and a
// block that the printer refuses with a checksum or verification error is sent again, up to
// the attempt limit. The outcome is left in the driver's DriverError.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace loader {

// The printer's refusals of a block that a repetition may cure, as the loader reports them.
inline constexpr std::uint8_t kBlockChecksumError = 1;
inline constexpr std::uint8_t kBlockVerificationError = 2;
// A block is attempted at most this often while it fails with one of them.
inline constexpr std::uint8_t kMaxBlockAttempts = 4;

// The address of block i that travels before its first half: 256 + i.
std::uint16_t BlockAddress(std::uint32_t blockIndex) noexcept;

// The progress figure after block i is done: the integer part of (i + 1) * 100 / 64.
std::uint32_t ProgressFigure(std::uint32_t blockIndex) noexcept;

// Sends `image` (BlockCount blocks) over the open connection. `blockDone` is called with the
// index of each block the printer has taken. Afterwards DriverError holds 0 or the error that
// ended the transfer.
void TransferFirmware(std::span<const std::uint8_t> image,
                      const std::function<void(std::uint32_t)>& blockDone);

}  // namespace loader
