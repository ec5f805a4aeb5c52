// The printer's command transaction: ESC and the command code, a first answer of R bytes, S
// data bytes from CommandBuffer position 258, a final answer of T bytes. The engine turns the
// printer's refusals into codes in DriverError and leaves the answer bytes in CommandBuffer
// from position 2 upward. It runs on the caller's thread and blocks it for the whole dialogue.
#pragma once

#include <cstdint>

#include "driver/transaction/transaction_mode.h"

namespace driver {

// Byte values of the printer dialogue.
inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
// The byte that ends a list of records where the next record would start.
inline constexpr std::uint8_t kRecordEndMarker = 0xFF;

// The record check of the transaction in progress, set afresh at the start of each one.
extern bool RecordCheck;
extern std::uint8_t RecordLength;

// Runs one transaction. The outcome is DriverError (0 = success) and the answer bytes in
// CommandBuffer. The command code of a continuation is not sent but still selects the special
// treatments of that command.
void RunTransaction(TransactionMode mode, std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                    std::uint8_t t) noexcept;

// Sends CommandBuffer positions 258 to 257 + count in order; false as soon as a write fails.
bool SendCommandData(std::uint8_t count) noexcept;
// The engine's byte output and input (on the local port in plain mode). A failed read sets
// DriverError (21 in plain mode).
void SendCommandByte(std::uint8_t value) noexcept;
std::uint8_t ReceiveAnswerByte() noexcept;

// The record length that the answer of a command is checked with, 0 for no record check.
// Reads CommandBuffer[258] for command 161 and DeviceTypeCode.
std::uint8_t RecordLengthOf(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                            std::uint8_t t) noexcept;
// The published code of a tested final status byte; 0 for status 0.
std::uint8_t StatusErrorCode(std::uint8_t status) noexcept;

}  // namespace driver
