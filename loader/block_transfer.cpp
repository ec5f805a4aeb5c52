// The block loop over the driver: it fills CommandBuffer for each half, makes one driver call
// per half and reads DriverError and the printer's answer byte. The block checksum is the
// driver's shared Crc16 accumulator, started afresh for every attempt of a block and fed the
// address and both halves in the order they travel.
#include "loader/block_transfer.h"

#include "driver/state/crc16.h"
#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"
#include "driver/transaction/command_engine.h"
#include "loader/firmware_image.h"

namespace loader {
namespace {

using driver::Driver;
using driver::kCommandDataFirst;

// The printer's block command and its continuation, as the driver's command table has them:
// the address and the first half, then the second half and the checksum, 130 data bytes each.
using driver::kBlockFirstHalf;
using driver::kBlockSecondHalf;
static_assert(kBlockFirstHalf.s == kHalfBlockSize + 2 && kBlockSecondHalf.s == kHalfBlockSize + 2);

constexpr std::uint16_t kFirstBlockAddress = 256;
constexpr unsigned kProgressScale = 100;

// The printer's answer byte after the second half sits at the start of the answer area.
constexpr std::size_t kAnswerBytePosition = driver::kAnswerAreaFirst;

std::uint8_t HighByte(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8U); }
std::uint8_t LowByte(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFFU); }

void PutAndSum(std::size_t position, std::uint8_t value) {
  Driver.CommandBuffer[position] = value;
  driver::Crc16Update(value);
}

// The first half: address and bytes 0 to 127 of the block.
void SendFirstHalf(std::span<const std::uint8_t> block, std::uint16_t address) {
  std::size_t position = kCommandDataFirst;
  PutAndSum(position++, HighByte(address));
  PutAndSum(position++, LowByte(address));
  for (std::size_t k = 0; k < kHalfBlockSize; ++k) {
    PutAndSum(position++, block[k]);
  }
  driver::DispatchCommand(kBlockFirstHalf);
}

// The second half: bytes 128 to 255 of the block and the checksum, high byte first. The
// printer's refusals 1 and 2 arrive as the codes of unexpected answers and are turned back into
// the block errors that may be repeated.
void SendSecondHalf(std::span<const std::uint8_t> block) {
  std::size_t position = kCommandDataFirst;
  for (std::size_t k = kHalfBlockSize; k < kBlockSize; ++k) {
    PutAndSum(position++, block[k]);
  }
  const auto checksum = static_cast<std::uint16_t>(driver::Crc16);
  Driver.CommandBuffer[position++] = HighByte(checksum);
  Driver.CommandBuffer[position] = LowByte(checksum);
  driver::RunTransaction(driver::TransactionMode::Continuation, kBlockSecondHalf.code,
                         kBlockSecondHalf.r, kBlockSecondHalf.s, kBlockSecondHalf.t);

  const bool refused = Driver.DriverError == driver::MapErrorCode(driver::kErrorUnexpectedAnswer) ||
                       Driver.DriverError == driver::StatusErrorCode(kBlockVerificationError);
  const std::uint8_t answer = Driver.CommandBuffer[kAnswerBytePosition];
  if (refused && (answer == kBlockChecksumError || answer == kBlockVerificationError)) {
    Driver.DriverError = answer;
  }
}

void SendBlock(std::span<const std::uint8_t> block, std::uint16_t address) {
  driver::Crc16 = 0;
  SendFirstHalf(block, address);
  if (Driver.DriverError == driver::MapErrorCode(driver::kErrorNone)) {
    SendSecondHalf(block);
  }
}

}  // namespace

std::uint16_t BlockAddress(std::uint32_t blockIndex) noexcept {
  return static_cast<std::uint16_t>(kFirstBlockAddress + blockIndex);
}

std::uint32_t ProgressFigure(std::uint32_t blockIndex) noexcept {
  return (blockIndex + 1) * kProgressScale / kBlockCount;
}

void TransferFirmware(std::span<const std::uint8_t> image,
                      const std::function<void(std::uint32_t)>& blockDone) {
  std::uint8_t BlockRetries = 0;
  std::uint32_t blockIndex = 0;
  while (blockIndex < kBlockCount) {
    SendBlock(image.subspan(blockIndex * kBlockSize, kBlockSize), BlockAddress(blockIndex));
    if (Driver.DriverError == kBlockChecksumError ||
        Driver.DriverError == kBlockVerificationError) {
      ++BlockRetries;
      if (BlockRetries >= kMaxBlockAttempts) {
        return;
      }
      Driver.DriverError = driver::MapErrorCode(driver::kErrorNone);
      continue;
    }
    if (Driver.DriverError != driver::MapErrorCode(driver::kErrorNone)) {
      return;
    }
    BlockRetries = 0;
    blockDone(blockIndex);
    ++blockIndex;
  }
}

}  // namespace loader
