// The framed link: a request frame is the preamble and the packed fields (length, frame
// control, R, T, record length, ESC and code or the service type, data, CRC); a reply is the
// preamble and the packed length, status, data and CRC. The receiver hunts for the preamble
// within a deadline of its own, takes the length from the first packed group and refuses a
// length that cannot be a reply before it reads on, so a damaged length never runs past the
// frame buffer. The recovery's
// counters and its once-only service frames belong to one transaction or service request, so
// that a peer answering the same status again ends the exchange instead of looping.
#include "driver/transaction/frame_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "driver/line/line.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/command_engine.h"
#include "driver/transaction/frame_codec.h"
#include "netserver/socket_layer.h"
#include "winseria.h"

namespace driver {

FrameExchangeState Exchange;

namespace {

// Carrier detect in the port's modem status.
constexpr std::uint8_t kModemCarrierDetect = 0x80;

// FrameControl bits above the channel number (LinkChannel - 1 in bits 0 to 2).
constexpr std::uint8_t kControlPrinterAt19200 = 0x08;
constexpr std::uint8_t kControlAnswerBeforeData = 0x10;
constexpr std::uint8_t kControlCommandFrame = 0x20;
constexpr std::uint8_t kControlStatusNotPlain = 0x40;
constexpr std::int32_t kPrinterBaudFlagged = 19200;
constexpr std::uint8_t kChannelBits = 0x07;

// Unpacked header bytes before the data: length, control, R, T, record length, and ESC with
// the code (command), the code alone (service) or nothing (continuation).
constexpr std::uint8_t kCommandHeaderSize = 9;
constexpr std::uint8_t kContinuationHeaderSize = 7;
constexpr std::uint8_t kServiceHeaderSize = 8;
// The most fields a frame holds: packed (250 bytes) behind the preamble they fill FrameBuffer
// to 255, so a command frame carries at most 209 data bytes and a continuation 211.
constexpr std::size_t kMostFrameFields = 218;
// A reply's unpacked bytes around its data: length, status and the CRC.
constexpr std::uint8_t kReplyFrameBytes = 4;
// The shortest packed length with room for a reply's length, status and CRC, and the longest
// that, behind the preamble, fits the frame buffer.
constexpr std::uint8_t kShortestReplyLength = 5;
constexpr std::uint8_t kLongestReplyLength = 250;

// Positions in the received frame: the first packed group's header and its first byte (the
// length byte n), and in the unpacked reply the status and the first data byte.
constexpr std::size_t kPreambleSize = FramePreamble.size();
constexpr std::size_t kFirstGroupHeader = kPreambleSize;
constexpr std::size_t kLengthBytePosition = kPreambleSize + 1;
constexpr std::size_t kReplyStatusIndex = 1;
constexpr std::size_t kReplyDataIndex = 2;
// Until the length byte is known, the receiver reads this far.
constexpr std::uint8_t kLengthUnknown = 2;

// The hunt for a reply's preamble may last the read time-out and the wire time of this many
// whole frames (the preamble and the longest packed stream) on a COM port: enough for a reply
// behind the rest of an earlier one, while a peer that keeps sending junk cannot hold it.
constexpr std::int64_t kHuntFrames = 2;
constexpr std::int64_t kWholeFrameBytes = kPreambleSize + kLongestReplyLength;
// Start, eight data bits, parity and stop: the widest character the driver's lines carry.
constexpr std::int64_t kBitsPerCharacter = 11;

// Service frame types the driver knows, 1 to 9, and their data lengths.
constexpr std::uint8_t kHighestServiceType = 9;
constexpr std::array<std::uint8_t, kHighestServiceType + 1> kServiceDataLength{0, 0, 8, 8, 2,
                                                                               2, 0, 1, 0, 2};

// Reply status: its low nibble and the three request bits above it.
constexpr std::uint8_t kStatusNibble = 0x0F;
constexpr std::uint8_t kStatusAccessCode = 0x10;
constexpr std::uint8_t kStatusWriteTimeout = 0x20;
constexpr std::uint8_t kStatusReadTimeout = 0x40;
constexpr std::uint8_t kNibbleMoreData = 8;

// The published codes of low nibbles 1 to 7.
constexpr std::array<ErrorIndex, 8> kNibbleErrors{
    kErrorNone,        kErrorPeerAsksRepeat,  kErrorExchangeKind,   kErrorPeerStatus3,
    kErrorPeerStatus4, kErrorTransmitFailure, kErrorReceiveTimeout, kErrorPeerStatus7,
};
constexpr std::uint8_t kFirstHeaderNibbles = 4;  // 1 to 4, tested before the request bits

// The once-only service frames of one transaction or service request.
bool accessCodeSent = false;
bool writeTimeoutSent = false;
bool readTimeoutSent = false;

// The longest reply data CommandBuffer holds from position 2: ReplyDataLength is 8-bit and
// position 257 onward holds the command's data.
constexpr std::size_t kMostReplyData = kAnswerAreaLast - kAnswerAreaFirst + 1;

bool IsError(ErrorIndex index) noexcept { return Driver.DriverError == MapErrorCode(index); }

// Starts a transaction's or service request's recovery afresh.
void StartExchange() noexcept {
  Exchange.RepeatReplyCount = 0;
  Exchange.RepeatCommandCount = 0;
  accessCodeSent = false;
  writeTimeoutSent = false;
  readTimeoutSent = false;
  // A first part left by an exchange that failed must not take the next reply as its rest.
  Exchange.MoreDataPending = false;
}

std::uint8_t FrameControl(const FrameRequest& request) noexcept {
  std::uint8_t control = static_cast<std::uint8_t>((Driver.LinkChannel - 1) & kChannelBits);
  if (Driver.PrinterBaud == kPrinterBaudFlagged) {
    control |= kControlPrinterAt19200;
  }
  if (request.answerBeforeData) {
    control |= kControlAnswerBeforeData;
  }
  if (!request.service) {
    control |= kControlCommandFrame;
  }
  if (request.statusNotPlain) {
    control |= kControlStatusNotPlain;
  }
  return control;
}

// Builds the request frame in FrameBuffer; false (with 36) for a service type outside 1 to 9
// and for data that do not fit in a frame.
bool BuildFrame(const FrameRequest& request) noexcept {
  std::uint8_t headerSize = kContinuationHeaderSize;
  std::uint8_t dataLength = request.s;
  if (request.service) {
    if (request.code == 0 || request.code > kHighestServiceType) {
      RaiseError(kErrorExchangeKind);
      return false;
    }
    headerSize = kServiceHeaderSize;
    dataLength = kServiceDataLength[request.code];
  } else if (request.withCode) {
    headerSize = kCommandHeaderSize;
  }
  // A frame longer than the buffer would wrap its positions onto its own start: such a
  // command is refused before anything is built or sent.
  if (std::size_t{headerSize} + dataLength > kMostFrameFields) {
    RaiseError(kErrorExchangeKind);
    return false;
  }
  const std::uint8_t n = PackedLength(static_cast<std::uint8_t>(headerSize + dataLength));
  ResetFrame();
  AppendPreamble();
  for (std::uint8_t field : {n, FrameControl(request), request.r, request.t,
                             request.recordCheck ? request.recordLength : std::uint8_t{0}}) {
    PackByte(field, true);
  }
  if (request.service) {
    PackByte(request.code, true);
  } else if (request.withCode) {
    PackByte(kEsc, true);
    PackByte(request.code, true);
  }
  for (std::size_t k = 1; k <= dataLength; ++k) {
    PackByte(Driver.CommandBuffer[kCommandDataBase + k], true);
  }
  const std::uint32_t crc = Crc16;
  PackByte(ByteOfValue(1, crc), false);
  PackByte(ByteOfValue(2, crc), false);
  return true;
}

bool RequireCarrier() noexcept {
  if (CarrierPresent()) {
    return true;
  }
  RaiseError(kErrorNoCarrier);
  return false;
}

// How long the hunt for a reply's preamble may last from its start. Each byte restarts the
// read time-out, so without a bound of its own a peer that keeps sending junk would hold the
// reception for as long as it likes. A TCP connection has no wire time to allow for.
std::chrono::steady_clock::time_point HuntDeadline() noexcept {
  using std::chrono::milliseconds;
  constexpr std::int64_t kMillisecondsPerSecond = 1000;
  std::int64_t allowanceMs = std::int64_t{Driver.LinkReadTimeout} * kMillisecondsPerSecond;
  if (!Driver.NetworkMode && Driver.LineSpeed > 0) {
    allowanceMs += kHuntFrames * kWholeFrameBytes * kBitsPerCharacter * kMillisecondsPerSecond /
                   Driver.LineSpeed;
  }
  return std::chrono::steady_clock::now() + milliseconds(allowanceMs);
}

// A hunt past its deadline ends as a reception whose byte did not come.
void FailHuntAsTimedOut() noexcept {
  RaiseError(Driver.NetworkMode ? kErrorNetworkReceiveTimeout : kErrorFrameRead);
}

// Reads the raw reply into FrameBuffer; returns the reply's packed length n, 0 on failure.
std::uint8_t ReadRawReply() noexcept {
  const auto huntDeadline = HuntDeadline();
  std::size_t i = 0;
  std::size_t length = kLengthUnknown;
  while (i < length + kPreambleSize) {
    const std::uint8_t value = ReceiveFrameByte();
    if (!DriverOk()) {
      return 0;
    }
    Frame.FrameBuffer[i] = value;
    Exchange.ReplyByteSeen = true;
    // A byte that breaks the preamble may be the first byte of the real one.
    if (i < kPreambleSize && value != FramePreamble[i]) {
      Frame.FrameBuffer[0] = value;
      i = 0;
    }
    const bool hunting = i + 1 < kPreambleSize;
    if (hunting && std::chrono::steady_clock::now() >= huntDeadline) {
      FailHuntAsTimedOut();
      return 0;
    }
    if (i == kLengthBytePosition) {
      constexpr std::uint8_t kLowBits = 0x7F;
      constexpr std::uint8_t kTopBitInHeader = 0x40;
      length = (Frame.FrameBuffer[kLengthBytePosition] & kLowBits) |
               ((Frame.FrameBuffer[kFirstGroupHeader] & kTopBitInHeader) << 1);
      // Too short for status and CRC, or longer than the frame buffer holds: stop here, so
      // that the recovery can ask for the reply again.
      if (length < kShortestReplyLength || length > kLongestReplyLength) {
        RaiseError(kErrorFrameDamaged);
        return 0;
      }
    }
    ++i;
  }
  return static_cast<std::uint8_t>(length);
}

// Copies a reply's data into the answer area, after what is held when a first part waits for
// its rest; false (with 43) when the two parts together would not fit.
bool Deliver(const std::array<std::uint8_t, kFrameBufferSize>& work, std::size_t m) noexcept {
  const std::size_t count = m - kReplyFrameBytes;
  const std::size_t base = Exchange.MoreDataPending ? Exchange.ReplyDataLength : 0;
  if (base + count > kMostReplyData) {
    Exchange.MoreDataPending = false;
    RaiseError(kErrorPeerStatusOther);
    return false;
  }
  std::copy_n(work.begin() + kReplyDataIndex, count,
              Driver.CommandBuffer.begin() + kAnswerAreaFirst + base);
  Exchange.ReplyDataLength = static_cast<std::uint8_t>(base + count);
  Exchange.MoreDataPending = false;
  Exchange.ReplyReadPosition = 0;
  return true;
}

// The error of a status that is not delivered as a success, in the order the peer's status
// bits rank; kErrorNone for a first part (nibble 8) that is delivered.
ErrorIndex StatusError(std::uint8_t status) noexcept {
  const std::uint8_t nibble = status & kStatusNibble;
  if (nibble >= 1 && nibble <= kFirstHeaderNibbles) {
    return kNibbleErrors[nibble];
  }
  if (status & kStatusAccessCode) {
    return kErrorPeerAsksAccessCode;
  }
  if (status & kStatusWriteTimeout) {
    return kErrorPeerAsksWriteTimeout;
  }
  if (status & kStatusReadTimeout) {
    return kErrorPeerAsksReadTimeout;
  }
  if (nibble > kFirstHeaderNibbles && nibble < kNibbleMoreData) {
    return kNibbleErrors[nibble];
  }
  if (nibble == kNibbleMoreData) {
    return kErrorMoreDataFollows;
  }
  return kErrorPeerStatusOther;
}

void EvaluateReply(const std::array<std::uint8_t, kFrameBufferSize>& work, std::size_t m) noexcept {
  const std::uint8_t status = work[kReplyStatusIndex];
  if (status == 0 || ((status & kStatusNibble) == kNibbleMoreData && Exchange.MoreDataPending)) {
    Deliver(work, m);
    return;
  }
  const ErrorIndex error = StatusError(status);
  if (error == kErrorMoreDataFollows) {
    if (!Deliver(work, m)) {
      return;
    }
    Exchange.MoreDataPending = true;
  }
  RaiseError(error);
}

// Stages a service type's data at CommandBuffer 258 onward.
void StageServiceData(ServiceFrameType type) noexcept {
  auto data = Driver.CommandBuffer.begin() + kCommandDataFirst;
  switch (type) {
    case kServiceAccessCode: {
      const std::size_t length = kServiceDataLength[type];
      std::fill_n(data, length, 0);
      std::copy_n(Driver.LinkAccessCode.begin(), std::min(length, Driver.LinkAccessCode.size()),
                  data);
      return;
    }
    case kServiceWriteTimeout:
    case kServiceReadTimeout: {
      const auto seconds = static_cast<std::uint32_t>(
          type == kServiceWriteTimeout ? Driver.WriteTimeout : Driver.ReadTimeout);
      data[0] = ByteOfValue(1, seconds);
      data[1] = ByteOfValue(2, seconds);
      return;
    }
    case kServiceLineSettings:
      std::copy(Exchange.LineSettingsBytes.begin(), Exchange.LineSettingsBytes.end(), data);
      return;
    default:
      return;
  }
}

// Sends a once-only service frame for a request bit of the peer's status; false when it was
// sent already in this transaction or service request.
bool AnswerOnce(bool& sent, ServiceFrameType type) noexcept {
  if (sent) {
    return false;
  }
  Driver.DriverError = MapErrorCode(kErrorNone);
  ExchangeServiceFrame(type);
  sent = true;
  return true;
}

// One step of the recovery; false when it ends with DriverError as it stands.
bool RecoveryStep() noexcept {
  if (IsError(kErrorFrameDamaged) || IsError(kErrorFrameRead)) {
    // Nothing at all arrived: the peer is not there to repeat anything.
    if (Exchange.RepeatReplyCount == Driver.LinkRetryLimit ||
        (IsError(kErrorFrameRead) && !Exchange.ReplyByteSeen)) {
      return false;
    }
    Driver.DriverError = MapErrorCode(kErrorNone);
    ExchangeServiceFrame(kServiceRepeatReply);
    ++Exchange.RepeatReplyCount;
    return true;
  }
  if (IsError(kErrorPeerAsksRepeat)) {
    if (Exchange.RepeatCommandCount == Driver.LinkRetryLimit) {
      return false;
    }
    Driver.DriverError = MapErrorCode(kErrorNone);
    ++Exchange.RepeatCommandCount;
    return true;
  }
  if (IsError(kErrorPeerAsksAccessCode)) {
    return AnswerOnce(accessCodeSent, kServiceAccessCode);
  }
  if (IsError(kErrorPeerAsksWriteTimeout)) {
    return AnswerOnce(writeTimeoutSent, kServiceWriteTimeout);
  }
  if (IsError(kErrorPeerAsksReadTimeout)) {
    return AnswerOnce(readTimeoutSent, kServiceReadTimeout);
  }
  if (IsError(kErrorMoreDataFollows)) {
    Driver.DriverError = MapErrorCode(kErrorNone);
    ExchangeServiceFrame(kServiceNextPart);
    return true;
  }
  return false;
}

// After these errors, once recovered, the reply in hand is the answer (repeated, or completed
// by its next part); after the others the request goes again.
bool ReplyCompleteAfter(ErrorCode error, bool serviceRequest) noexcept {
  if (error == MapErrorCode(kErrorFrameDamaged) || error == MapErrorCode(kErrorMoreDataFollows)) {
    return true;
  }
  return !serviceRequest && error == MapErrorCode(kErrorFrameRead);
}

}  // namespace

void RecoverExchange() noexcept {
  while (RecoveryStep()) {
  }
}

namespace {

// Recovers the failure in DriverError; true when the request must not go again: the recovery
// failed, or the reply in hand is the answer.
bool RecoveryEndsRequest(bool serviceRequest) noexcept {
  const ErrorCode failure = Driver.DriverError;
  RecoverExchange();
  return !DriverOk() || ReplyCompleteAfter(failure, serviceRequest);
}

}  // namespace

bool CarrierPresent() noexcept {
  return Driver.NetworkMode || (ModemStatus() & kModemCarrierDetect) != 0;
}

void SendFrameByte(std::uint8_t value) noexcept {
  LineWriteByte(value);
  if (Driver.LineFault) {
    RaiseError(kErrorFrameWrite);
  }
}

std::uint8_t ReceiveFrameByte() noexcept {
  std::uint8_t value = 0;
  if (Driver.NetworkMode) {
    netserver::NetReceiveByte(value);
    return value;
  }
  value = LineReadByte();
  if (Driver.LineFault) {
    RaiseError(kErrorFrameRead);
  }
  return value;
}

void SendFrame(const FrameRequest& request) noexcept {
  if (!BuildFrame(request) || !RequireCarrier()) {
    return;
  }
  if (Driver.NetworkMode) {
    netserver::NetSend(Frame.FrameBuffer.data(), Frame.FrameLength);
    return;
  }
  for (std::size_t i = 0; i < Frame.FrameLength && DriverOk(); ++i) {
    SendFrameByte(Frame.FrameBuffer[i]);
  }
}

void ReceiveFrame() noexcept {
  if (!RequireCarrier()) {
    return;
  }
  ResetFrame();
  Exchange.ReplyByteSeen = false;
  const std::uint8_t length = ReadRawReply();
  if (length == 0) {
    return;
  }
  std::array<std::uint8_t, kFrameBufferSize> work{};
  std::size_t m = 0;
  Frame.FrameReadPosition = kPreambleSize;
  while (Frame.FrameReadPosition < length + kPreambleSize) {
    work[m++] = UnpackByte();
  }
  if (Crc16 != 0) {
    RaiseError(kErrorFrameDamaged);
    return;
  }
  EvaluateReply(work, m);
}

void ExchangeServiceFrame(ServiceFrameType type) noexcept {
  if (type == 0 || type > kHighestServiceType) {
    RaiseError(kErrorExchangeKind);
    return;
  }
  std::array<std::uint8_t, kMaxCommandDataLength> saved{};
  const auto area = Driver.CommandBuffer.begin() + kCommandDataFirst;
  std::copy_n(area, saved.size(), saved.begin());
  StageServiceData(type);
  FrameRequest request;
  request.service = true;
  request.code = type;
  SendFrame(request);
  std::copy(saved.begin(), saved.end(), area);
  if (DriverOk()) {
    ReceiveFrame();
  }
}

void RunServiceRequest(ServiceFrameType type) noexcept {
  StartExchange();
  for (;;) {
    ExchangeServiceFrame(type);
    if (DriverOk()) {
      return;
    }
    if (RecoveryEndsRequest(true)) {
      return;
    }
  }
}

void RunFrameExchange(TransactionMode mode, std::uint8_t commandCode, std::uint8_t r,
                      std::uint8_t s, std::uint8_t t, bool recordCheck, std::uint8_t recordLength,
                      bool statusNotPlain) noexcept {
  StartExchange();
  FrameRequest request;
  request.withCode = mode == TransactionMode::NewCommand;
  request.answerBeforeData = r > 0 && s > 0;
  request.recordCheck = recordCheck;
  request.statusNotPlain = statusNotPlain;
  request.code = commandCode;
  request.r = r;
  request.s = s;
  request.t = t;
  request.recordLength = recordLength;
  for (;;) {
    SendFrame(request);
    if (!DriverOk()) {
      return;
    }
    ReceiveFrame();
    if (DriverOk()) {
      return;
    }
    if (RecoveryEndsRequest(false)) {
      return;
    }
  }
}

bool NextReplyDataByte(std::uint8_t& value) noexcept {
  ++Exchange.ReplyReadPosition;
  if (Exchange.ReplyReadPosition <= Exchange.ReplyDataLength && Exchange.ReplyReadPosition != 0) {
    value = Driver.CommandBuffer[kAnswerAreaBase + Exchange.ReplyReadPosition];
    return true;
  }
  value = 0;
  RaiseError(kErrorNoFurtherAnswerByte);
  return false;
}

void SendLineSettings(std::uint8_t first, std::uint8_t second) noexcept {
  Exchange.LineSettingsBytes = {first, second};
  RunServiceRequest(kServiceLineSettings);
}

}  // namespace driver
