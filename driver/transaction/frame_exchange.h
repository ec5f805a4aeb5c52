// What framed and network mode add to a printer command: the exchange of one request frame and
// its reply (with its recovery), the reply data that the engine then reads byte by byte, and
// the announcement of the printer line's settings. Both modes are switched on only by the
// driver's configuration.
#pragma once

#include <cstdint>

#include "driver/transaction/transaction_mode.h"

namespace driver {

// Sends the whole command in one request frame and brings back the reply; the outcome is
// DriverError.
void RunFrameExchange(TransactionMode mode, std::uint8_t commandCode, std::uint8_t r,
                      std::uint8_t s, std::uint8_t t, bool recordCheck, std::uint8_t recordLength,
                      bool statusNotPlain) noexcept;

// The next byte of the delivered reply data; false (with DriverError 45) when the reply holds
// no further byte.
bool NextReplyDataByte(std::uint8_t& value) noexcept;

// Announces the printer line's settings bytes to the multiplexer or network peer.
void SendLineSettings(std::uint8_t first, std::uint8_t second) noexcept;

}  // namespace driver
