// The printer commands that the system sends, each with the shape of its dialogue: the length
// R of the printer's first answer, the number S of data bytes taken from CommandBuffer
// position 258, and the length T of its final answer. The printer is an outside device: this
// table fixes what the driver sends and what its callers rely on; how the printer carries a
// command out is its own affair. Every final status other than 0 is a refusal and becomes a
// code by the engine's status table.
//
// Beside it, the traits of every command whose answer the engine treats apart from the plain
// form (ACK first, a tested status byte last, no records): which answer bytes it reads
// differently, and whether and with what length the answer is checked as a list of records.
// A command without a row has the plain form; a new command is one row.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace driver {

struct PrinterCommand {
  std::uint8_t code;  // sent after ESC; a continuation does not send it
  std::uint8_t r;
  std::uint8_t s;
  std::uint8_t t;
};

// First half of a firmware block: block address (high byte, low byte) and 128 image bytes;
// answered ACK, then status 0.
inline constexpr PrinterCommand kBlockFirstHalf{1, 1, 130, 1};
// Its continuation, run without prefix: 128 image bytes and the block checksum (high byte,
// low byte); status 0 stored, 1 checksum error, 2 failed verification.
inline constexpr PrinterCommand kBlockSecondHalf{0, 0, 130, 1};

// The printer's condition: one status byte each, with no ACK before it.
inline constexpr PrinterCommand kStatusQuery155{155, 1, 0, 0};
inline constexpr PrinterCommand kStatusQuery148{148, 1, 0, 0};
inline constexpr PrinterCommand kStatusQuery149{149, 1, 0, 0};
inline constexpr PrinterCommand kStatusQuery150{150, 1, 0, 0};
// ACK and two bytes, both 0 when nothing is pending.
inline constexpr PrinterCommand kPendingQuery{102, 3, 0, 0};
// A key code and its bitwise complement; ACK, then status 0.
inline constexpr PrinterCommand kKeyPress{249, 1, 2, 1};
// A text number; ACK, then a kind byte (0: 40 characters follow, 1: 20) and the characters.
inline constexpr PrinterCommand kTextQuery{157, 1, 1, 42};

// Device identification.
// ACK, device type code, version, letter; NAK from a device that does not know the command.
inline constexpr PrinterCommand kDeviceTypeQuery{254, 4, 0, 0};
// ACK, device type code.
inline constexpr PrinterCommand kTypeCodeQuery{255, 2, 0, 0};
// ACK, a byte whose high four bits are the version.
inline constexpr PrinterCommand kVersionQuery{91, 2, 0, 0};
// ACK and R - 1 identifier characters: 11 in the short form, 12 in the long one.
inline constexpr PrinterCommand kIdentifierQuery{113, 12, 0, 0};
inline constexpr PrinterCommand kLongIdentifierQuery{113, 13, 0, 0};
// ACK and the device number as two decimal characters.
inline constexpr PrinterCommand kDeviceNumberQuery{192, 3, 0, 0};

// ---- The traits of the commands' answers

// What sets an answer apart from the plain form; a command may have several.
enum class AnswerTrait : std::uint8_t {
  None = 0,
  FirstAnswerFree = 1U << 0,  // the first answer's first byte need not be ACK
  StatusNotPlain = 1U << 1,   // the request frame marks the final status as no plain one
  StatusNotTested = 1U << 2,  // the final answer's first byte is not tested as a status
  StatusMoved = 1U << 3,      // the final answer's first byte goes to position 256
  LengthSelector = 1U << 4,   // the final answer's first byte selects its length, then moves
  // Only on device types below kDeviceTypeWithPlainStatus: the status is not plain, and a
  // status byte ACK counts as success.
  AckAsSuccessOnOlderDevices = 1U << 5,
};

constexpr AnswerTrait operator|(AnswerTrait a, AnswerTrait b) noexcept {
  return static_cast<AnswerTrait>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

constexpr bool HasTrait(AnswerTrait set, AnswerTrait trait) noexcept {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(trait)) != 0;
}

// From this device type code on, AckAsSuccessOnOlderDevices no longer applies.
inline constexpr std::uint8_t kDeviceTypeWithPlainStatus = 0x74;

// How an answer is checked as a list of records ended by the end marker.
enum class RecordRule : std::uint8_t {
  None,          // no record check
  Fixed,         // records of recordLength bytes
  WholeList,     // records of recordLength bytes only in the whole list: R 110, S 0 and T 0
  BySubCommand,  // by the sub-command in CommandBuffer[258], kSubCommandRecords
};

struct CommandTraits {
  std::uint8_t code;
  AnswerTrait answer = AnswerTrait::None;
  RecordRule records = RecordRule::None;
  std::uint8_t recordLength = 0;
};

constexpr CommandTraits AnswerRow(std::uint8_t code, AnswerTrait answer) noexcept {
  return {.code = code, .answer = answer};
}
constexpr CommandTraits RecordRow(std::uint8_t code, std::uint8_t recordLength) noexcept {
  return {.code = code, .records = RecordRule::Fixed, .recordLength = recordLength};
}

inline constexpr std::uint8_t kWholeListLength = 110;

inline constexpr auto kNotPlainNotTested =
    AnswerTrait::StatusNotPlain | AnswerTrait::StatusNotTested;
inline constexpr auto kNotPlainMoved = AnswerTrait::StatusNotPlain | AnswerTrait::StatusMoved;

inline constexpr std::array kCommandTraits{
    CommandTraits{.code = 10, .records = RecordRule::WholeList, .recordLength = 27},
    CommandTraits{.code = 11, .records = RecordRule::WholeList, .recordLength = 27},
    AnswerRow(17, kNotPlainNotTested),
    AnswerRow(49, kNotPlainNotTested),
    RecordRow(71, 13),
    RecordRow(72, 13),
    AnswerRow(77, AnswerTrait::StatusMoved),
    AnswerRow(93, AnswerTrait::FirstAnswerFree),
    RecordRow(97, 38),
    AnswerRow(114, kNotPlainNotTested),
    RecordRow(138, 10),
    AnswerRow(148, AnswerTrait::FirstAnswerFree),
    AnswerRow(149, AnswerTrait::FirstAnswerFree),
    AnswerRow(150, AnswerTrait::FirstAnswerFree),
    AnswerRow(151, AnswerTrait::FirstAnswerFree),
    AnswerRow(154, kNotPlainMoved),
    AnswerRow(155, AnswerTrait::FirstAnswerFree),
    AnswerRow(160, AnswerTrait::AckAsSuccessOnOlderDevices),
    CommandTraits{.code = 161, .records = RecordRule::BySubCommand},
    RecordRow(162, 11),
    RecordRow(163, 11),
    RecordRow(165, 11),
    RecordRow(173, 16),
    RecordRow(174, 16),
    RecordRow(213, 29),
    RecordRow(214, 29),
    AnswerRow(229, AnswerTrait::StatusNotPlain | AnswerTrait::LengthSelector),
    RecordRow(231, 4),
    RecordRow(233, 20),
    RecordRow(234, 8),
    RecordRow(238, 20),
    AnswerRow(249, kNotPlainNotTested),
    AnswerRow(252, kNotPlainMoved),
};

// A length that a byte of the dialogue selects, with another one on the device types listed
// beside its table.
struct SelectedLength {
  std::uint8_t selector;
  std::uint8_t length;
  std::uint8_t lengthOnListedDevices;
};

constexpr SelectedLength SameLength(std::uint8_t selector, std::uint8_t length) noexcept {
  return {selector, length, length};
}
constexpr SelectedLength LengthByDevice(std::uint8_t selector, std::uint8_t length,
                                        std::uint8_t lengthOnListedDevices) noexcept {
  return {selector, length, lengthOnListedDevices};
}

// A table of selected lengths with the device types that take their other length.
struct SelectedLengths {
  std::span<const SelectedLength> lengths;
  std::span<const std::uint8_t> listedDevices;
};

// Command 161's record length by its sub-command; the sub-command's high bit does not change
// it, and any other sub-command has no record check.
inline constexpr std::uint8_t kSubCommandHighBit = 0x80;
inline constexpr std::array kSubCommandRecordLengths{
    SameLength(0, 17), SameLength(1, 21),  LengthByDevice(2, 30, 33),
    SameLength(3, 38), SameLength(16, 12),
};
inline constexpr std::array<std::uint8_t, 3> kDevicesWithLongerRecords{0x75, 0x76, 0x7F};
inline constexpr SelectedLengths kSubCommandRecords{kSubCommandRecordLengths,
                                                    kDevicesWithLongerRecords};

// The length of the rest of the answer of a command with a length selector, by the selector;
// any other selector is an unexpected answer.
inline constexpr std::array kSelectorAnswerLengths{
    LengthByDevice(250, 42, 38), SameLength(251, 17), SameLength(252, 8),
    SameLength(253, 0),          SameLength(254, 0),
};
inline constexpr std::array<std::uint8_t, 2> kDevicesWithShorterAnswer{0x18, 0x1B};
inline constexpr SelectedLengths kSelectorAnswers{kSelectorAnswerLengths,
                                                  kDevicesWithShorterAnswer};

}  // namespace driver
