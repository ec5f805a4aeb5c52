// The command transaction engine: prefix, first answer, data, final answer, with the record
// check of list answers, the commands whose answers are treated specially, command 229's
// length selector and the status table. In plain mode every byte goes through the line
// primitives; in framed and network mode the frame exchange carries the command and the
// engine walks the reply data as it would read the printer's bytes.
#include "driver/transaction/command_engine.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "driver/line/line.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/frame_exchange.h"

namespace driver {

bool RecordCheck = false;
std::uint8_t RecordLength = 0;

namespace {

bool IsOneOf(std::uint8_t value, std::initializer_list<std::uint8_t> set) noexcept {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool FrameLink() noexcept { return Driver.FramedMode || Driver.NetworkMode; }

// Below this device type code command 160 has a final answer that is not a plain status and
// takes ACK for success.
constexpr std::uint8_t kDeviceTypeStatusAsAck = 0x74;

bool StatusIsAckFor160() noexcept { return Driver.DeviceTypeCode < kDeviceTypeStatusAsAck; }

constexpr std::uint8_t kCommandStatusAsAck = 160;
constexpr std::uint8_t kCommandLengthSelector = 229;

bool FirstAnswerFree(std::uint8_t code) noexcept {
  return IsOneOf(code, {93, 148, 149, 150, 151, 155});
}

bool StatusNotPlain(std::uint8_t code) noexcept {
  return IsOneOf(code, {17, 49, 114, 154, 229, 249, 252}) ||
         (code == kCommandStatusAsAck && StatusIsAckFor160());
}

bool StatusNotTested(std::uint8_t code) noexcept { return IsOneOf(code, {17, 49, 114, 249}); }

bool StatusMoved(std::uint8_t code) noexcept { return IsOneOf(code, {77, 154, 252}); }

// Command 161's record length by its sub-command; the high bit does not change it.
std::uint8_t RecordLengthOf161(std::uint8_t subCommand) noexcept {
  constexpr std::uint8_t kSubCommandHighBit = 0x80;
  switch (subCommand & ~kSubCommandHighBit) {
    case 0:
      return 17;
    case 1:
      return 21;
    case 2:
      return IsOneOf(Driver.DeviceTypeCode, {0x75, 0x76, 0x7F}) ? 33 : 30;
    case 3:
      return 38;
    case 16:
      return 12;
    default:
      return 0;
  }
}

// Length L of the rest of command 229's answer by its selector, or nothing for a bad one.
std::optional<std::uint8_t> SelectedAnswerLength(std::uint8_t selector) noexcept {
  switch (selector) {
    case 250:
      return IsOneOf(Driver.DeviceTypeCode, {0x18, 0x1B}) ? 38 : 42;
    case 251:
      return 17;
    case 252:
      return 8;
    case 253:
    case 254:
      return 0;
    default:
      return std::nullopt;
  }
}

// The internal error number of a first answer that is not ACK.
ErrorIndex FirstAnswerError(TransactionMode mode, std::uint8_t answer) noexcept {
  if (answer == kNak) {
    return kErrorAnsweredNak;
  }
  if (mode == TransactionMode::Continuation) {
    return kErrorUnexpectedAnswer;
  }
  switch (answer) {
    case 1:
      return kErrorPrinterAnswered1;
    case 101:
      return kErrorPrinterAnswered101;
    case 200:
      return kErrorAnswered200;
    default:
      return kErrorUnexpectedAnswer;
  }
}

// A range of status bytes whose internal error numbers follow one another.
struct StatusRange {
  std::uint8_t first;
  std::uint8_t last;
  ErrorIndex firstIndex;
};

constexpr std::array<StatusRange, 8> kStatusRanges{{
    {2, 5, 68},
    {7, 18, 72},
    {19, 19, kErrorCheckByte},
    {100, 109, 84},
    {111, 112, 95},
    {115, 115, 97},
    {117, 117, 98},
    {120, 132, 99},
}};

// The status that announces two more bytes (published 222).
constexpr std::uint8_t kStatusWithTwoMoreBytes = 122;
constexpr std::uint8_t kAnswerLengthAfterStatus122 = 3;

// The engine's byte input with its outcome: false when the read failed (DriverError is set).
bool TryReceiveAnswerByte(std::uint8_t& value) noexcept {
  if (FrameLink()) {
    return NextReplyDataByte(value);
  }
  value = LineReadByte();
  if (Driver.LineFault) {
    RaiseError(kErrorReceiveTimeout);
    return false;
  }
  return true;
}

// Reads one answer byte into a position; a failed read leaves the position as it was.
bool ReadAnswerInto(std::size_t position) noexcept {
  std::uint8_t value = 0;
  if (!TryReceiveAnswerByte(value)) {
    return false;
  }
  Driver.CommandBuffer[position] = value;
  return true;
}

bool RecordBoundary(std::size_t position) noexcept { return (position - 1) % RecordLength == 1; }

// Reads bytes 2 to n of an answer; byte k lands at position k, so the second byte replaces
// the first. With the record check the list ends at an end marker on a record boundary, and
// a full-length answer must end with one.
bool ReadAnswerRest(std::size_t n) noexcept {
  for (std::size_t i = kAnswerAreaFirst;; ++i) {
    if (!ReadAnswerInto(i)) {
      return false;
    }
    const bool endMarker =
        RecordCheck && Driver.CommandBuffer[i] == kRecordEndMarker && RecordBoundary(i);
    if (i == n) {
      if (RecordCheck && !endMarker) {
        RaiseError(kErrorRecordEndMarker);
        return false;
      }
      return true;
    }
    if (endMarker) {
      return true;
    }
  }
}

bool SendPrefix(std::uint8_t commandCode) noexcept {
  for (std::uint8_t value : {kEsc, commandCode}) {
    SendCommandByte(value);
    if (!FrameLink() && Driver.LineFault) {
      RaiseError(kErrorTransmitFailure);
      return false;
    }
  }
  return true;
}

bool ReceiveFirstAnswer(TransactionMode mode, std::uint8_t commandCode, std::uint8_t r) noexcept {
  if (r == 0) {
    return true;
  }
  if (!ReadAnswerInto(kAnswerAreaFirst)) {
    return false;
  }
  const std::uint8_t answer = Driver.CommandBuffer[kAnswerAreaFirst];
  if (!FirstAnswerFree(commandCode) && answer != kAck) {
    RaiseError(FirstAnswerError(mode, answer));
    return false;
  }
  return r == 1 || ReadAnswerRest(r);
}

bool SendData(std::uint8_t s, std::uint8_t t) noexcept {
  if (!SendCommandData(s)) {
    RaiseError(kErrorTransmitFailure);
    return false;
  }
  // With no final answer to wait for, the transaction ends only when its data have left.
  if (!FrameLink() && s > 0 && t == 0) {
    WaitTransmitDone();
    if (Driver.LineFault) {
      RaiseError(kErrorTransmitFailure);
      return false;
    }
  }
  return true;
}

void MoveStatus() noexcept {
  Driver.CommandBuffer[kMovedStatusPosition] = Driver.CommandBuffer[kAnswerAreaFirst];
  Driver.CommandBuffer[kAnswerAreaFirst] = 0;
}

void ReceiveFinalAnswer(std::uint8_t commandCode, std::uint8_t t) noexcept {
  if (t == 0 || !ReadAnswerInto(kAnswerAreaFirst)) {
    return;
  }
  std::size_t length = t;
  if (commandCode == kCommandLengthSelector) {
    const auto rest = SelectedAnswerLength(Driver.CommandBuffer[kAnswerAreaFirst]);
    if (!rest) {
      RaiseError(kErrorUnexpectedAnswer);
      return;
    }
    length = 1U + *rest;
    MoveStatus();
  }
  if (StatusMoved(commandCode)) {
    MoveStatus();
  }
  if (commandCode == kCommandStatusAsAck && StatusIsAckFor160() &&
      Driver.CommandBuffer[kAnswerAreaFirst] == kAck) {
    Driver.CommandBuffer[kAnswerAreaFirst] = 0;
  }
  const std::uint8_t status = Driver.CommandBuffer[kAnswerAreaFirst];
  if (!StatusNotTested(commandCode) && status != 0) {
    Driver.DriverError = StatusErrorCode(status);
    // Status 122 in plain mode is followed by two bytes worth keeping.
    if (status != kStatusWithTwoMoreBytes || FrameLink()) {
      return;
    }
    length = kAnswerLengthAfterStatus122;
  }
  if (length > 1) {
    ReadAnswerRest(length);
  }
}

}  // namespace

std::uint8_t RecordLengthOf(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                            std::uint8_t t) noexcept {
  switch (commandCode) {
    case 10:
    case 11: {
      constexpr std::uint8_t kListAnswerLength = 110;
      return (r == kListAnswerLength && s == 0 && t == 0) ? 27 : 0;
    }
    case 71:
    case 72:
      return 13;
    case 97:
      return 38;
    case 138:
      return 10;
    case 161:
      return RecordLengthOf161(Driver.CommandBuffer[kCommandDataFirst]);
    case 162:
    case 163:
    case 165:
      return 11;
    case 173:
    case 174:
      return 16;
    case 213:
    case 214:
      return 29;
    case 231:
      return 4;
    case 233:
    case 238:
      return 20;
    case 234:
      return 8;
    default:
      return 0;
  }
}

std::uint8_t StatusErrorCode(std::uint8_t status) noexcept {
  if (status == 0) {
    return MapErrorCode(kErrorNone);
  }
  for (const StatusRange& range : kStatusRanges) {
    if (status >= range.first && status <= range.last) {
      return MapErrorCode(static_cast<ErrorIndex>(range.firstIndex + (status - range.first)));
    }
  }
  return MapErrorCode(kErrorUnexpectedAnswer);
}

void SendCommandByte(std::uint8_t value) noexcept {
  // In framed and network mode the bytes travel in the request frame.
  if (!FrameLink()) {
    LineWriteByte(value);
  }
}

std::uint8_t ReceiveAnswerByte() noexcept {
  std::uint8_t value = 0;
  TryReceiveAnswerByte(value);
  return value;
}

bool SendCommandData(std::uint8_t count) noexcept {
  for (std::size_t k = 1; k <= count; ++k) {
    SendCommandByte(Driver.CommandBuffer[kCommandDataBase + k]);
    if (!FrameLink() && Driver.LineFault) {
      return false;
    }
  }
  return true;
}

void RunTransaction(TransactionMode mode, std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                    std::uint8_t t) noexcept {
  RecordLength = RecordLengthOf(commandCode, r, s, t);
  RecordCheck = RecordLength != 0;
  if (mode == TransactionMode::NewCommand) {
    ClearLine();
    if (!SendPrefix(commandCode)) {
      return;
    }
  }
  if (FrameLink()) {
    RunFrameExchange(mode, commandCode, r, s, t, RecordCheck, RecordLength,
                     StatusNotPlain(commandCode));
    if (!DriverOk()) {
      return;
    }
  }
  if (!ReceiveFirstAnswer(mode, commandCode, r) || !SendData(s, t)) {
    return;
  }
  ReceiveFinalAnswer(commandCode, t);
}

}  // namespace driver
