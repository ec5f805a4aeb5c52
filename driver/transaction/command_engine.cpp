// The command transaction engine: prefix, first answer, data, final answer, with the record
// check of list answers, the commands whose answers are treated specially (their traits are
// rows of the printer command table), the length selector and the status table. The engine
// speaks through the command link of the link mode, taken once at the start of a transaction:
// in plain mode every byte goes through the line primitives; in framed and network mode the
// frame exchange carries the command and the engine walks the reply data as it would read the
// printer's bytes.
#include "driver/transaction/command_engine.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "driver/line/line.h"
#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_link.h"

namespace driver {

bool RecordCheck = false;
std::uint8_t RecordLength = 0;

namespace {

constexpr std::size_t kCommandCodeCount = 256;
using TraitsByCode = std::array<CommandTraits, kCommandCodeCount>;

// The command table by command code; a code without a row has the plain form.
constexpr TraitsByCode IndexByCode(std::span<const CommandTraits> rows) {
  TraitsByCode byCode{};
  for (std::size_t code = 0; code < byCode.size(); ++code) {
    byCode[code].code = static_cast<std::uint8_t>(code);
  }
  for (const CommandTraits& row : rows) {
    byCode[row.code] = row;
  }
  return byCode;
}

// A second row for a code would silently replace the first.
constexpr bool EachCodeOnce(std::span<const CommandTraits> rows) {
  std::array<bool, kCommandCodeCount> seen{};
  for (const CommandTraits& row : rows) {
    if (seen[row.code]) {
      return false;
    }
    seen[row.code] = true;
  }
  return true;
}
static_assert(EachCodeOnce(kCommandTraits), "a command has two rows in kCommandTraits");

constexpr TraitsByCode kTraitsByCode = IndexByCode(kCommandTraits);

bool Has(std::uint8_t code, AnswerTrait trait) noexcept {
  return HasTrait(kTraitsByCode[code].answer, trait);
}

bool AckAsSuccess(std::uint8_t code) noexcept {
  return Has(code, AnswerTrait::AckAsSuccessOnOlderDevices) &&
         Driver.DeviceTypeCode < kDeviceTypeWithPlainStatus;
}

bool StatusNotPlain(std::uint8_t code) noexcept {
  return Has(code, AnswerTrait::StatusNotPlain) || AckAsSuccess(code);
}

// The length a byte selects in a table, or nothing for a byte the table does not hold.
std::optional<std::uint8_t> SelectedLengthOf(const SelectedLengths& table,
                                             std::uint8_t selector) noexcept {
  const auto entry =
      std::find_if(table.lengths.begin(), table.lengths.end(),
                   [selector](const SelectedLength& e) { return e.selector == selector; });
  if (entry == table.lengths.end()) {
    return std::nullopt;
  }
  const bool listed = std::find(table.listedDevices.begin(), table.listedDevices.end(),
                                Driver.DeviceTypeCode) != table.listedDevices.end();
  return listed ? entry->lengthOnListedDevices : entry->length;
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

// The printer's own error numbers, each published as 100 plus the number, and status 19, the
// wrong check byte.
constexpr std::array kStatusRanges{
    StatusRange{.first = 2, .last = 5, .firstIndex = kErrorPrinterError2},
    StatusRange{.first = 7, .last = 18, .firstIndex = kErrorPrinterError7},
    StatusRange{.first = 19, .last = 19, .firstIndex = kErrorCheckByte},
    StatusRange{.first = 100, .last = 109, .firstIndex = kErrorPrinterError100},
    StatusRange{.first = 111, .last = 112, .firstIndex = kErrorPrinterError111},
    StatusRange{.first = 115, .last = 115, .firstIndex = kErrorPrinterError115},
    StatusRange{.first = 117, .last = 117, .firstIndex = kErrorPrinterError117},
    StatusRange{.first = 120, .last = 132, .firstIndex = kErrorPrinterError120},
};

// The status that announces two more bytes (published 222).
constexpr std::uint8_t kStatusWithTwoMoreBytes = 122;
constexpr std::uint8_t kAnswerLengthAfterStatus122 = 3;

// Reads one answer byte into a position; a failed read leaves the position as it was.
bool ReadAnswerInto(const CommandLink& link, std::size_t position) noexcept {
  std::uint8_t value = 0;
  if (!link.ReceiveByte(value)) {
    return false;
  }
  Driver.CommandBuffer[position] = value;
  return true;
}

bool RecordBoundary(std::size_t position) noexcept { return (position - 1) % RecordLength == 1; }

// Reads bytes 2 to n of an answer; byte k lands at position k, so the second byte replaces
// the first. With the record check the list ends at an end marker on a record boundary, and
// a full-length answer must end with one.
bool ReadAnswerRest(const CommandLink& link, std::size_t n) noexcept {
  for (std::size_t i = kAnswerAreaFirst;; ++i) {
    if (!ReadAnswerInto(link, i)) {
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

bool SendPrefix(const CommandLink& link, std::uint8_t commandCode) noexcept {
  for (std::uint8_t value : {kEsc, commandCode}) {
    if (!link.SendByte(value)) {
      RaiseError(kErrorTransmitFailure);
      return false;
    }
  }
  return true;
}

bool SendDataBytes(const CommandLink& link, std::uint8_t count) noexcept {
  for (std::size_t k = 1; k <= count; ++k) {
    if (!link.SendByte(Driver.CommandBuffer[kCommandDataBase + k])) {
      return false;
    }
  }
  return true;
}

bool ReceiveFirstAnswer(const CommandLink& link, TransactionMode mode, std::uint8_t commandCode,
                        std::uint8_t r) noexcept {
  if (r == 0) {
    return true;
  }
  if (!ReadAnswerInto(link, kAnswerAreaFirst)) {
    return false;
  }
  const std::uint8_t answer = Driver.CommandBuffer[kAnswerAreaFirst];
  if (!Has(commandCode, AnswerTrait::FirstAnswerFree) && answer != kAck) {
    RaiseError(FirstAnswerError(mode, answer));
    return false;
  }
  return r == 1 || ReadAnswerRest(link, r);
}

bool SendData(const CommandLink& link, std::uint8_t s, std::uint8_t t) noexcept {
  if (!SendDataBytes(link, s)) {
    RaiseError(kErrorTransmitFailure);
    return false;
  }
  // With no final answer to wait for, the transaction ends only when its data have left.
  if (s > 0 && t == 0 && !link.WaitDataSent()) {
    RaiseError(kErrorTransmitFailure);
    return false;
  }
  return true;
}

void MoveStatus() noexcept {
  Driver.CommandBuffer[kMovedStatusPosition] = Driver.CommandBuffer[kAnswerAreaFirst];
  Driver.CommandBuffer[kAnswerAreaFirst] = 0;
}

void ReceiveFinalAnswer(const CommandLink& link, std::uint8_t commandCode,
                        std::uint8_t t) noexcept {
  if (t == 0 || !ReadAnswerInto(link, kAnswerAreaFirst)) {
    return;
  }
  std::size_t length = t;
  if (Has(commandCode, AnswerTrait::LengthSelector)) {
    const auto rest = SelectedLengthOf(kSelectorAnswers, Driver.CommandBuffer[kAnswerAreaFirst]);
    if (!rest) {
      RaiseError(kErrorUnexpectedAnswer);
      return;
    }
    length = 1U + *rest;
    MoveStatus();
  }
  if (Has(commandCode, AnswerTrait::StatusMoved)) {
    MoveStatus();
  }
  if (AckAsSuccess(commandCode) && Driver.CommandBuffer[kAnswerAreaFirst] == kAck) {
    Driver.CommandBuffer[kAnswerAreaFirst] = 0;
  }
  const std::uint8_t status = Driver.CommandBuffer[kAnswerAreaFirst];
  if (!Has(commandCode, AnswerTrait::StatusNotTested) && status != 0) {
    Driver.DriverError = StatusErrorCode(status);
    // Status 122 is followed by two bytes worth keeping where they still wait on the line.
    if (status != kStatusWithTwoMoreBytes || !link.BytesFollowStatus122()) {
      return;
    }
    length = kAnswerLengthAfterStatus122;
  }
  if (length > 1) {
    ReadAnswerRest(link, length);
  }
}

}  // namespace

std::uint8_t RecordLengthOf(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                            std::uint8_t t) noexcept {
  const CommandTraits& traits = kTraitsByCode[commandCode];
  switch (traits.records) {
    case RecordRule::None:
      return 0;
    case RecordRule::Fixed:
      return traits.recordLength;
    case RecordRule::WholeList:
      return (r == kWholeListLength && s == 0 && t == 0) ? traits.recordLength : 0;
    case RecordRule::BySubCommand: {
      const auto subCommand =
          static_cast<std::uint8_t>(Driver.CommandBuffer[kCommandDataFirst] & ~kSubCommandHighBit);
      return SelectedLengthOf(kSubCommandRecords, subCommand).value_or(0);
    }
  }
  return 0;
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

void SendCommandByte(std::uint8_t value) noexcept { ActiveCommandLink().SendByte(value); }

std::uint8_t ReceiveAnswerByte() noexcept {
  std::uint8_t value = 0;
  ActiveCommandLink().ReceiveByte(value);
  return value;
}

bool SendCommandData(std::uint8_t count) noexcept {
  return SendDataBytes(ActiveCommandLink(), count);
}

void RunTransaction(TransactionMode mode, std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                    std::uint8_t t) noexcept {
  const CommandLink& link = ActiveCommandLink();
  RecordLength = RecordLengthOf(commandCode, r, s, t);
  RecordCheck = RecordLength != 0;
  if (mode == TransactionMode::NewCommand) {
    ClearLine();
    if (!SendPrefix(link, commandCode)) {
      return;
    }
  }
  const CommandShape shape{mode, commandCode, r, s, t, RecordLength, StatusNotPlain(commandCode)};
  if (!link.Exchange(shape) || !ReceiveFirstAnswer(link, mode, commandCode, r) ||
      !SendData(link, s, t)) {
    return;
  }
  ReceiveFinalAnswer(link, commandCode, t);
}

}  // namespace driver
