// The driver's debug output: DebugPrintf builds one line from a small printf-like format of its
// own, marks it "***DEBUG*", prints it on standard output and appends it to "debug.txt" in the
// current directory; a line built from directives then waits for one character from standard
// input (end of input ends the wait). The driver uses it for its verbose messages only.
//
// Format language, read left to right:
//   - text before the first "%" is the leading piece;
//   - "%" and the next character, whatever it is, start a directive piece; behind "d" and "s"
//     up to two digits give a width (decimal; "%d5" is width 5, "%d12" width 12), behind any
//     other directive digits stay text;
//   - the characters up to the next "%" are the piece's text, of which the first 18 count;
//   - "c" appends a character (none for the character 0, which would end the zero-terminated
//     line), "d" a signed decimal of at least `width` digits, "s" a text (at most 255
//     characters of it), each followed by the piece's text; "F" appends its text to the log
//     file's name for this call; any other directive, and a "%" that ends the format, uses no
//     argument and adds nothing, not even its text.
// A format without "%" is printed whole, uncut, and does not wait. More than 18 pieces are
// refused with a console message; nothing is logged then.
//
// Nothing lasts from one call to the next; every store is on the caller's stack and bounded,
// so any format and any argument are safe.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace diag {

inline constexpr std::string_view kDebugPrefix = "***DEBUG*";
inline constexpr const char* DebugLogFileName = "debug.txt";
inline constexpr std::string_view kTooManyPiecesMessage =
    "ERROR: funkcji Printf, za duzo parametrow !!!";

// The most pieces a format may have, and the room of the table they are parsed into.
inline constexpr std::size_t kMaxFormatPieces = 18;
inline constexpr std::size_t kSegmentTableSize = 30;
// The characters of a piece's text that count; the rest is cut.
inline constexpr std::size_t kMaxPieceTextLength = 18;
// The log file's name with what "F" appends to it, terminator included.
inline constexpr std::size_t kLogFileNameStoreSize = 16;
// The assembled line, terminator included; longer lines are cut.
inline constexpr std::size_t kDebugLineStoreSize = 1024;
// The characters of one "s" argument that the line takes.
inline constexpr std::size_t kMaxTextArgumentLength = 255;
// Room for FormatDecimal's output: a sign, ten digits and the terminator.
inline constexpr std::size_t kDecimalTextSize = 12;

// One argument of DebugPrintf, a 32-bit word: an integer for "c" and "d", a text for "s" and
// "F". An argument that is missing or of the other kind counts as 0 or as an empty text.
class DebugArgument {
 public:
  DebugArgument() noexcept = default;
  template <std::integral T>
  DebugArgument(T value) noexcept : word_(static_cast<std::int32_t>(value)) {}
  DebugArgument(const char* text) noexcept : text_(text), isText_(true) {}
  DebugArgument(const std::string& text) noexcept : text_(text.c_str()), isText_(true) {}

  std::int32_t Integer() const noexcept { return isText_ ? 0 : word_; }
  const char* Text() const noexcept { return isText_ && text_ != nullptr ? text_ : ""; }

 private:
  std::int32_t word_ = 0;
  const char* text_ = nullptr;
  bool isText_ = false;
};

// One parsed piece of a format.
struct FormatSegment {
  char directive = ' ';  // the character after "%"; a blank for the leading text
  std::array<char, kMaxPieceTextLength + 1> text{};
  std::int32_t width = 0;  // minimum digits for "d"; 0 when none is given
};

// Parses `format` into `table` and returns the number of pieces it has. Pieces beyond the
// table's room are counted but not stored.
std::size_t ParseDebugFormat(std::string_view format,
                             std::array<FormatSegment, kSegmentTableSize>& table) noexcept;

enum class DebugLineKind : std::uint8_t {
  Plain,          // no "%": the line is the prefix and the whole format, no wait
  TooManyPieces,  // refused: only the console message
  Directives,     // built from directives: printed, logged, then the wait
};

// The result of building a line: for Directives the line itself; for every kind the log
// file's name, "debug.txt" with what "F" appended.
struct DebugLine {
  DebugLineKind kind = DebugLineKind::Plain;
  std::array<char, kDebugLineStoreSize> text{};
  std::size_t length = 0;
  std::array<char, kLogFileNameStoreSize> logFileName{};

  std::string_view Text() const noexcept { return {text.data(), length}; }
};

// The formatting part of DebugPrintf, without any output.
void BuildDebugLine(std::string_view format, std::span<const DebugArgument> arguments,
                    DebugLine& line) noexcept;

// DebugPrintf with its arguments gathered.
void DebugPrintfArguments(const char* format, std::span<const DebugArgument> arguments) noexcept;

// Prints and logs a line from `format` and the arguments (see the top of this file). Not
// reentrant in the sense that its console and log output may interleave with another call's.
template <typename... Arguments>
void DebugPrintf(const char* format, const Arguments&... arguments) noexcept {
  const std::array<DebugArgument, sizeof...(Arguments)> list{DebugArgument(arguments)...};
  DebugPrintfArguments(format, list);
}

// Appends `text` and a line break to the file, opened for appending, with every line break
// stored as CR LF. A file that cannot be opened is skipped silently.
void DebugLogAppend(const char* fileName, std::string_view text) noexcept;

enum class Signedness : std::uint8_t { Signed, Unsigned };

// Writes `value` in decimal into `output` and returns it: a "-" for a negative value in the
// signed form, leading zeros suppressed but at least `minimumDigits` digits (at most 10), "0"
// for 0 with no minimum.
const char* FormatDecimal(std::int32_t value, std::span<char, kDecimalTextSize> output,
                          std::int32_t minimumDigits, Signedness signedness) noexcept;

}  // namespace diag
