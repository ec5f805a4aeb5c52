// The driver's text and number validators: the field cutters for tab-, colon- and
// semicolon-separated lines, the parity, digit and number checks that convert a field as they
// check it, the 6- and 8-byte numbers with their decimal printing, and the XOR check over
// answer bytes in CommandBuffer. The functions with Polish names are the library's exports
// (declared in include/varnodrv.h); this header adds their unexported companions.
//
// Every function checks and converts only: it shows nothing and raises nothing; only
// VerifyAnswerXor writes DriverError. Input texts hold at most 255 characters: the functions
// work on a copy in a 256-byte store and refuse a longer text as invalid. Output texts need room
// for 256 bytes; clearing one zeroes all 256. NumberParseStatus and UInt64ToDecimal's result
// are process-wide stores, so the functions are for one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "varnodrv.h"

namespace util {

inline constexpr std::size_t kTextStoreSize = 256;
inline constexpr std::size_t kMaxTextLength = kTextStoreSize - 1;
using TextStore = std::array<char, kTextStoreSize>;

inline constexpr std::size_t kSixByteNumberSize = 6;
inline constexpr std::size_t kEightByteNumberSize = 8;
// Unsigned numbers as byte arrays, least significant byte first.
using SixByteNumber = std::array<std::uint8_t, kSixByteNumberSize>;
using EightByteNumber = std::array<std::uint8_t, kEightByteNumberSize>;
inline constexpr std::uint64_t kMaxSixByteValue = 0xFFFF'FFFF'FFFFULL;

// Room for the decimal text of an 8-byte number: 20 digits and the terminator.
inline constexpr std::size_t kUInt64DecimalSize = 21;
// Room for the decimal text of a 6-byte number: 15 digits and the terminator.
inline constexpr std::size_t kUInt48DecimalSize = 16;

inline constexpr char kTabSeparator = '\t';
inline constexpr char kColonSeparator = ':';
inline constexpr char kSemicolonSeparator = ';';

// The outcome of the last DecimalToUInt64.
enum class NumberStatus : std::uint8_t {
  Valid = 0,
  BadCharacter = 1,  // a character other than a digit or a blank
  Overflow = 2,      // the value does not fit in 8 bytes
};
// The last outcome is a member of the library's record (util/util_state.h).

// Field `fieldNumber` (from 1) of `text`, the fields separated by `separator`. An empty field is
// never returned: field 0, an empty field and one past the last are missing, which clears
// `output` and gives false. `output` may be the store that holds `text`.
bool FieldOfText(const char* text, std::uint8_t fieldNumber, char separator, char* output) noexcept;
bool ColonField(const char* text, std::uint8_t fieldNumber, char* output) noexcept;
bool SemicolonField(const char* text, std::uint8_t fieldNumber, char* output) noexcept;

// Removes blanks (code 32 only) from both ends, in place.
void TrimSpaces(char* text) noexcept;
// Removes the apostrophes of a text of at least 3 characters that starts and ends with one;
// anything else is left unchanged and gives false.
bool UnquoteText(char* text) noexcept;

// Reads the decimal digits of `text`, skipping blanks wherever they stand, and sets
// NumberParseStatus: any other character ends the reading with BadCharacter, a value beyond
// 8 bytes with Overflow. Neither trims nor tests for an empty text.
EightByteNumber DecimalToUInt64(const char* text) noexcept;

// The decimal text of the number, without leading zeros; a shared store that the next call
// overwrites.
const char* UInt64ToDecimal(const EightByteNumber& number) noexcept;
// Writes the decimal text of the number into `output`, cut to its size (UInt48DecimalSize
// always suffices).
void UInt48ToDecimal(const SixByteNumber& number, std::span<char> output) noexcept;

// The value of a little-endian byte array of up to 8 bytes, and the reverse.
std::uint64_t ValueOfNumber(std::span<const std::uint8_t> bytes) noexcept;
void StoreNumber(std::uint64_t value, std::span<std::uint8_t> bytes) noexcept;

// `initial` XOR the `count` bytes of CommandBuffer from position 1 + `start` (XorOfAnswer) or
// 257 + `start` (XorOfCommandData). Positions past the buffer's end (512) are not read.
std::uint8_t XorOfAnswer(std::uint8_t initial, std::uint8_t start, std::uint8_t count) noexcept;
std::uint8_t XorOfCommandData(std::uint8_t initial, std::uint8_t start,
                              std::uint8_t count) noexcept;
// Checks a record of `count` answer bytes from position 1 + `start` whose last byte is the XOR
// of the others and `initial`; a wrong check byte sets DriverError to 46, a right one leaves it.
// A count of 0 holds no check byte and leaves DriverError as it was.
void VerifyAnswerXor(std::uint8_t initial, std::uint8_t start, std::uint8_t count) noexcept;

}  // namespace util
