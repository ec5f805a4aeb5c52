// The block loop over the driver: it fills CommandBuffer for each half, makes one driver call
// per half and reads DriverError and the printer's answer byte. The block checksum is the
// driver's shared Crc16 accumulator, started afresh for every attempt of a block and fed the
// address and both halves in the order they travel.
#include "loader/block_transfer.h"

#include "driver/command_dispatch.h"
#include "driver/command_engine.h"
#include "driver/crc16.h"
#include "driver/driver_state.h"
#include "driver/printer_commands.h"
#include "loader/firmware_image.h"

namespace loader {
namespace {

using driver::CommandBuffer;
using driver::CommandDataFirst;
using driver::DriverError;

// The printer's block command and its continuation, as the driver's command table has them:
// the address and the first half, then the second half and the checksum, 130 data bytes each.
using driver::BlockFirstHalf;
using driver::BlockSecondHalf;
static_assert(BlockFirstHalf.s == HalfBlockSize + 2 && BlockSecondHalf.s == HalfBlockSize + 2);

constexpr std::uint16_t FirstBlockAddress = 256;
constexpr unsigned ProgressScale = 100;

// The printer's answer byte after the second half sits at the start of the answer area.
constexpr std::size_t AnswerBytePosition = driver::AnswerAreaFirst;

std::uint8_t HighByte(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8U); }
std::uint8_t LowByte(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFFU); }

void PutAndSum(std::size_t position, std::uint8_t value) {
  CommandBuffer[position] = value;
  driver::Crc16Update(value);
}

// The first half: address and bytes 0 to 127 of the block.
void SendFirstHalf(std::span<const std::uint8_t> block, std::uint16_t address) {
  std::size_t position = CommandDataFirst;
  PutAndSum(position++, HighByte(address));
  PutAndSum(position++, LowByte(address));
  for (std::size_t k = 0; k < HalfBlockSize; ++k) {
    PutAndSum(position++, block[k]);
  }
  driver::DispatchCommand(BlockFirstHalf);
}

// The second half: bytes 128 to 255 of the block and the checksum, high byte first. The
// printer's refusals 1 and 2 arrive as the codes of unexpected answers and are turned back into
// the block errors that may be repeated.
void SendSecondHalf(std::span<const std::uint8_t> block) {
  std::size_t position = CommandDataFirst;
  for (std::size_t k = HalfBlockSize; k < BlockSize; ++k) {
    PutAndSum(position++, block[k]);
  }
  const auto checksum = static_cast<std::uint16_t>(driver::Crc16);
  CommandBuffer[position++] = HighByte(checksum);
  CommandBuffer[position] = LowByte(checksum);
  driver::RunTransaction(driver::TransactionMode::Continuation, BlockSecondHalf.code,
                         BlockSecondHalf.r, BlockSecondHalf.s, BlockSecondHalf.t);

  const bool refused = DriverError == driver::MapErrorCode(driver::ErrorUnexpectedAnswer) ||
                       DriverError == driver::StatusErrorCode(BlockVerificationError);
  const std::uint8_t answer = CommandBuffer[AnswerBytePosition];
  if (refused && (answer == BlockChecksumError || answer == BlockVerificationError)) {
    DriverError = answer;
  }
}

void SendBlock(std::span<const std::uint8_t> block, std::uint16_t address) {
  driver::Crc16 = 0;
  SendFirstHalf(block, address);
  if (DriverError == driver::MapErrorCode(driver::ErrorNone)) {
    SendSecondHalf(block);
  }
}

}  // namespace

std::uint16_t BlockAddress(std::uint32_t blockIndex) noexcept {
  return static_cast<std::uint16_t>(FirstBlockAddress + blockIndex);
}

std::uint32_t ProgressFigure(std::uint32_t blockIndex) noexcept {
  return (blockIndex + 1) * ProgressScale / BlockCount;
}

void TransferFirmware(std::span<const std::uint8_t> image,
                      const std::function<void(std::uint32_t)>& blockDone) {
  std::uint8_t BlockRetries = 0;
  std::uint32_t blockIndex = 0;
  while (blockIndex < BlockCount) {
    SendBlock(image.subspan(blockIndex * BlockSize, BlockSize), BlockAddress(blockIndex));
    if (DriverError == BlockChecksumError || DriverError == BlockVerificationError) {
      ++BlockRetries;
      if (BlockRetries >= MaxBlockAttempts) {
        return;
      }
      DriverError = driver::MapErrorCode(driver::ErrorNone);
      continue;
    }
    if (DriverError != driver::MapErrorCode(driver::ErrorNone)) {
      return;
    }
    BlockRetries = 0;
    blockDone(blockIndex);
    ++blockIndex;
  }
}

}  // namespace loader
