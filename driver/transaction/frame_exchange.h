// The framed link of framed and network mode: request, reply and service frames, their
// sending and reception over the COM port (to a multiplexer) or over the TCP connection (to a
// network interface), the reading of a reply's status, the recovery exchanges that answer a
// failed or partial reply, and the reply data that the engine then reads byte by byte. Both
// modes are switched on only by the driver's configuration.
//
// The reception state is process-wide, as the rest of the driver's state, and used by one
// thread at a time. Every outcome goes to DriverError.
#pragma once

#include <array>
#include <cstdint>

#include "driver/transaction/transaction_mode.h"

namespace driver {

// The reception state of the framed link, each member with its value at program start.
struct FrameExchangeState {
  // Reply data bytes held in CommandBuffer positions 2 to 1 + ReplyDataLength, and how many of
  // them the engine has taken.
  std::uint8_t ReplyDataLength = 0;
  std::uint8_t ReplyReadPosition = 0;
  // A reply announced that more data follow; the next delivered reply is appended.
  bool MoreDataPending = false;
  // At least one byte arrived during the last ReceiveFrame.
  bool ReplyByteSeen = false;
  // The recovery's counters of one transaction or service request.
  std::uint8_t RepeatReplyCount = 0;
  std::uint8_t RepeatCommandCount = 0;
  // The data of service frame 9.
  std::array<std::uint8_t, 2> LineSettingsBytes{};
};

extern FrameExchangeState Exchange;

// The one-byte type of a service frame addressed to the multiplexer or network interface.
using ServiceFrameType = std::uint8_t;
inline constexpr ServiceFrameType kServiceAccessCode = 3;
inline constexpr ServiceFrameType kServiceWriteTimeout = 4;
inline constexpr ServiceFrameType kServiceReadTimeout = 5;
inline constexpr ServiceFrameType kServiceRepeatReply = 6;
inline constexpr ServiceFrameType kServiceNextPart = 8;
inline constexpr ServiceFrameType kServiceLineSettings = 9;

// What one request frame carries besides its data (CommandBuffer from position 258).
struct FrameRequest {
  bool service = false;
  bool withCode = false;
  bool answerBeforeData = false;
  bool recordCheck = false;
  bool statusNotPlain = false;
  std::uint8_t code = 0;  // the printer's command code, or the service type
  std::uint8_t r = 0;
  std::uint8_t s = 0;
  std::uint8_t t = 0;
  std::uint8_t recordLength = 0;
};

// Network mode always; otherwise the multiplexer's carrier-detect line.
bool CarrierPresent() noexcept;
// One frame byte on the local port or the TCP connection; 32 / 33 (or the socket layer's
// code) in DriverError when it fails.
void SendFrameByte(std::uint8_t value) noexcept;
std::uint8_t ReceiveFrameByte() noexcept;
// Builds one request frame and sends it (in one send on the TCP connection).
void SendFrame(const FrameRequest& request) noexcept;
// Receives one reply frame, checks it, reads its status and delivers its data.
void ReceiveFrame() noexcept;
// One service frame and its reply; CommandBuffer 258 to 512 stay as they were.
void ExchangeServiceFrame(ServiceFrameType type) noexcept;
// Answers the failure in DriverError with service frames; DriverError is then 0 or the error
// that remains.
void RecoverExchange() noexcept;
// A service frame with its recovery, sent again until it succeeds or recovery fails.
void RunServiceRequest(ServiceFrameType type) noexcept;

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
