// The debug log: parsing of the format language, assembly of the line in bounded stores, its
// console and file output, and the decimal formatter.
#include "diag/debug_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/ascii.h"

namespace diag {

namespace {

constexpr char kDirectiveMark = '%';
constexpr char kLeadingTextDirective = ' ';
// Stands for the missing directive character of a "%" that ends the format.
constexpr char kNoDirective = '\0';
constexpr std::size_t kMaxWidthDigits = 2;
constexpr std::int32_t kDecimalDigitPositions = 10;
constexpr std::string_view kFileLineBreak = "\r\n";
// "F" never lets the log leave the current directory.
constexpr char kPathSeparator = '/';

bool DirectiveTakesWidth(char directive) noexcept { return directive == 'd' || directive == 's'; }

// Appends characters to a fixed store, cutting what does not fit and keeping a terminator.
class BoundedText {
 public:
  BoundedText(char* store, std::size_t size, std::size_t& length) noexcept
      : store_(store), size_(size), length_(length) {
    store_[length_] = '\0';
  }

  void Append(std::string_view text) noexcept {
    const std::size_t room = size_ - 1 - length_;
    const std::size_t count = std::min(room, text.size());
    std::memcpy(store_ + length_, text.data(), count);
    length_ += count;
    store_[length_] = '\0';
  }

 private:
  char* store_;
  std::size_t size_;
  std::size_t& length_;
};

std::string_view SegmentText(const FormatSegment& segment) noexcept {
  return {segment.text.data(), std::strlen(segment.text.data())};
}

// Reads one piece from `format` starting at `position` (at a "%" or at the leading text) and
// returns the position after it.
std::size_t ReadPiece(std::string_view format, std::size_t position, FormatSegment& segment) {
  segment = FormatSegment{};
  if (format[position] == kDirectiveMark) {
    ++position;
    segment.directive = position < format.size() ? format[position++] : kNoDirective;
    if (DirectiveTakesWidth(segment.directive)) {
      for (std::size_t digits = 0; digits < kMaxWidthDigits && position < format.size() &&
                                   platform::IsAsciiDigit(format[position]);
           ++digits) {
        segment.width = segment.width * 10 + (format[position++] - '0');
      }
    }
  }
  const std::size_t end = std::min(format.find(kDirectiveMark, position), format.size());
  const std::size_t kept = std::min(end - position, kMaxPieceTextLength);
  format.copy(segment.text.data(), kept, position);
  return end;
}

// Appends the argument of an "F" piece to the log file's name, as far as the name's store
// has room. An argument that holds a path separator is ignored.
void ExtendLogFileName(std::array<char, kLogFileNameStoreSize>& name, const char* suffix) {
  const std::string_view text(suffix, strnlen(suffix, kLogFileNameStoreSize));
  if (text.find(kPathSeparator) != std::string_view::npos) {
    return;
  }
  std::size_t length = std::strlen(name.data());
  BoundedText(name.data(), name.size(), length).Append(text);
}

// Hands out the arguments in order; past the end each one is missing.
class ArgumentList {
 public:
  explicit ArgumentList(std::span<const DebugArgument> arguments) noexcept
      : arguments_(arguments) {}

  const DebugArgument& Next() noexcept {
    static const DebugArgument missing;
    return next_ < arguments_.size() ? arguments_[next_++] : missing;
  }

 private:
  std::span<const DebugArgument> arguments_;
  std::size_t next_ = 0;
};

// Appends the low 8 bits of `value` as one character. The line is a zero-terminated text, so
// the character 0 adds nothing: a NUL inside the console line or the log file would end the
// text for whoever reads it there.
void AppendCharacter(std::int32_t value, BoundedText& line) noexcept {
  const char c = static_cast<char>(value & 0xFF);
  if (c == '\0') {
    return;
  }
  line.Append(std::string_view(&c, 1));
}

void AppendPiece(const FormatSegment& segment, ArgumentList& arguments, BoundedText& line,
                 std::array<char, kLogFileNameStoreSize>& logFileName) {
  switch (segment.directive) {
    case kLeadingTextDirective:
      break;
    case 'c':
      AppendCharacter(arguments.Next().Integer(), line);
      break;
    case 'd': {
      std::array<char, kDecimalTextSize> digits{};
      line.Append(
          FormatDecimal(arguments.Next().Integer(), digits, segment.width, Signedness::Signed));
      break;
    }
    case 's': {
      const char* text = arguments.Next().Text();
      line.Append(std::string_view(text, strnlen(text, kMaxTextArgumentLength)));
      break;
    }
    case 'F':
      ExtendLogFileName(logFileName, arguments.Next().Text());
      return;
    default:
      return;
  }
  line.Append(SegmentText(segment));
}

void WriteConsole(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Blocks until standard input delivers one character or ends.
void WaitForOneCharacter() noexcept { static_cast<void>(std::getchar()); }

bool WriteAll(std::FILE* file, std::string_view text) noexcept {
  return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

// Writes `text` with each "\n" stored as CR LF.
void WriteWithFileLineBreaks(std::FILE* file, std::string_view text) noexcept {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (!WriteAll(file, text.substr(start, end - start))) {
      return;
    }
    if (end == text.size()) {
      return;
    }
    if (!WriteAll(file, kFileLineBreak)) {
      return;
    }
    start = end + 1;
  }
}

// Appends the parts as one line of the log file, with CR LF line breaks. A file that cannot be
// opened (a directory of that name, a read-only directory) is skipped without a report.
void AppendToLog(const char* fileName, std::initializer_list<std::string_view> parts) noexcept {
  std::FILE* file = std::fopen(fileName, "ab");
  if (file == nullptr) {
    return;
  }
  for (const std::string_view part : parts) {
    WriteWithFileLineBreaks(file, part);
  }
  WriteAll(file, kFileLineBreak);
  std::fclose(file);
}

}  // namespace

std::size_t ParseDebugFormat(std::string_view format,
                             std::array<FormatSegment, kSegmentTableSize>& table) noexcept {
  if (format.find(kDirectiveMark) == std::string_view::npos) {
    return 0;
  }
  std::size_t count = 0;
  std::size_t position = 0;
  FormatSegment beyondTable;
  while (position < format.size()) {
    FormatSegment& segment = count < table.size() ? table[count] : beyondTable;
    position = ReadPiece(format, position, segment);
    ++count;
  }
  return count;
}

void BuildDebugLine(std::string_view format, std::span<const DebugArgument> arguments,
                    DebugLine& line) noexcept {
  line.length = 0;
  line.text[0] = '\0';
  line.logFileName.fill('\0');
  std::memcpy(line.logFileName.data(), DebugLogFileName, std::strlen(DebugLogFileName));
  if (format.find(kDirectiveMark) == std::string_view::npos) {
    line.kind = DebugLineKind::Plain;
    return;
  }
  std::array<FormatSegment, kSegmentTableSize> table;
  const std::size_t pieces = ParseDebugFormat(format, table);
  if (pieces > kMaxFormatPieces) {
    line.kind = DebugLineKind::TooManyPieces;
    return;
  }
  line.kind = DebugLineKind::Directives;
  BoundedText text(line.text.data(), line.text.size(), line.length);
  text.Append(kDebugPrefix);
  ArgumentList list(arguments);
  for (std::size_t i = 0; i < pieces; ++i) {
    AppendPiece(table[i], list, text, line.logFileName);
  }
}

void DebugPrintfArguments(const char* format, std::span<const DebugArgument> arguments) noexcept {
  const std::string_view formatText = format != nullptr ? format : "";
  DebugLine line;
  BuildDebugLine(formatText, arguments, line);
  switch (line.kind) {
    case DebugLineKind::Plain: {
      WriteConsole(kDebugPrefix);
      WriteConsole(formatText);
      AppendToLog(line.logFileName.data(), {kDebugPrefix, formatText});
      return;
    }
    case DebugLineKind::TooManyPieces:
      WriteConsole(kTooManyPiecesMessage);
      return;
    case DebugLineKind::Directives:
      WriteConsole(line.Text());
      DebugLogAppend(line.logFileName.data(), line.Text());
      WaitForOneCharacter();
      std::fflush(stdout);
      DebugLogAppend(line.logFileName.data(), "\n");
      return;
  }
}

void DebugLogAppend(const char* fileName, std::string_view text) noexcept {
  AppendToLog(fileName, {text});
}

const char* FormatDecimal(std::int32_t value, std::span<char, kDecimalTextSize> output,
                          std::int32_t minimumDigits, Signedness signedness) noexcept {
  std::size_t length = 0;
  auto put = [&](char c) { output[length++] = c; };
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  if (signedness == Signedness::Signed && value < 0) {
    put('-');
    magnitude = 0U - magnitude;
  }
  if (magnitude == 0 && minimumDigits <= 0) {
    put('0');
  }
  std::uint32_t place = 1'000'000'000;
  bool started = false;
  for (std::int32_t position = kDecimalDigitPositions; position >= 1; --position) {
    const auto digit = static_cast<char>(magnitude / place);
    magnitude %= place;
    place /= 10;
    started = started || digit != 0 || position <= minimumDigits;
    if (started) {
      put(static_cast<char>('0' + digit));
    }
  }
  output[length] = '\0';
  return output.data();
}

}  // namespace diag
