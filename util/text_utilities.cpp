// The text store functions and the path splitting of the utility library.
#include "util/text_utilities.h"

#include <algorithm>
#include <cstring>

#include "platform/ascii.h"

namespace util {
namespace {

constexpr char kDriveMark = ':';
constexpr char kExtensionMark = '.';
constexpr char kBlank = ' ';

bool IsBlankOrTab(char c) noexcept { return c == kBlank || c == kTabSeparator; }

// Holds the head that SplitAtLastChar returns, so each call overwrites the previous result; a
// caller copies it if it must last.
TextStore SplitHead{};

// Moves the head of `rest` up to and including position `end - 1` into `part`.
void TakeHead(std::string_view& rest, std::size_t end, TextStore& part) noexcept {
  CopyIntoStore(part.data(), rest.substr(0, end));
  rest.remove_prefix(end);
}

}  // namespace

bool IsDirectorySeparator(char c) noexcept { return c == '\\' || c == '/'; }

void UpperCaseText(char* text) noexcept {
  for (; *text != '\0'; ++text) *text = platform::AsciiUpper(*text);
}

// The scan stops at kMaxTextLength, so a store that lost its terminator still gives a bounded
// length.
std::size_t TextLength(const char* text) noexcept { return strnlen(text, kMaxTextLength); }

std::string_view TextView(const char* text) noexcept { return {text, TextLength(text)}; }

// Zeroes a full store whatever the text's length, so the pointer must not lead to a smaller
// buffer.
void ClearText(char* text) noexcept { std::memset(text, 0, kTextStoreSize); }

void AppendChar(char* text, char character) noexcept {
  const std::size_t length = TextLength(text);
  if (length >= kMaxTextLength) return;
  text[length] = character;
  text[length + 1] = '\0';
}

void PrependChar(char character, char* text) noexcept {
  const std::size_t length = TextLength(text);
  if (length >= kMaxTextLength) return;
  // The moved length includes the terminator; source and target overlap, hence memmove.
  std::memmove(text + 1, text, length + 1);
  text[0] = character;
}

bool AppendText(char* text, std::string_view tail) noexcept {
  const std::size_t length = TextLength(text);
  // Cannot wrap below zero, since TextLength never exceeds kMaxTextLength.
  const std::size_t room = kMaxTextLength - length;
  const std::size_t taken = std::min(room, tail.size());
  if (taken > 0) std::memcpy(text + length, tail.data(), taken);  // an empty view may be null
  text[length + taken] = '\0';
  return taken == tail.size();
}

// Appends behind what the text already holds, so a caller wanting only the three parts clears it
// first.
void ConcatTexts(char* text, const char* first, const char* second, const char* third) noexcept {
  for (const char* tail : {first, second, third}) AppendText(text, TextView(tail));
}

bool CopyIntoStore(char* store, std::string_view source) noexcept {
  // The source may lie inside the store itself (a part of the text it replaces).
  const std::size_t taken = std::min(source.size(), kMaxTextLength);
  if (taken > 0) std::memmove(store, source.data(), taken);  // an empty view may be null
  // Zeroing the rest, not just terminating the text, lets SameFileName compare stores byte for
  // byte.
  std::memset(store + taken, 0, kTextStoreSize - taken);
  return taken == source.size();
}

void NormaliseLine(char* text) noexcept {
  std::string_view value = TextView(text);
  // Cutting before trimming also removes the blanks in front of the semicolon: " ab ; note"
  // becomes "AB". A line starting with a semicolon becomes empty.
  value = value.substr(0, value.find(kSemicolonSeparator));
  while (!value.empty() && IsBlankOrTab(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlankOrTab(value.back())) value.remove_suffix(1);
  CopyIntoStore(text, value);
  UpperCaseText(text);
}

bool TextsEqual(const char* first, const char* second) noexcept {
  return TextView(first) == TextView(second);
}

bool TextHasChar(const char* text, char character) noexcept {
  return TextView(text).find(character) != std::string_view::npos;
}

// Positions count from 1 and both ends are included: "ABCDE" with 2 and 3 leaves "BC", with 4 and
// 9 leaves "DE".
void SubText(char* text, std::uint8_t first, std::uint8_t last) noexcept {
  const std::size_t length = TextLength(text);
  if (first == 0 || first > length || first > last) {
    ClearText(text);
    return;
  }
  const std::size_t end = std::min<std::size_t>(last, length);
  CopyIntoStore(text, TextView(text).substr(first - 1U, end - first + 1U));
}

const char* SplitAtLastChar(char* text, char character, bool keep) noexcept {
  ClearText(SplitHead.data());
  const std::string_view whole = TextView(text);
  const std::size_t at = whole.rfind(character);
  // Without keep, a character at the very start counts as not found: the head is empty and the
  // text stays unchanged.
  if (at == std::string_view::npos || (!keep && at == 0)) return SplitHead.data();
  // The head is taken first, because `whole` views the text that the next line overwrites. With
  // ';', "a;b;c" gives the head "a;b;" if kept, else "a;b", and leaves "c".
  CopyIntoStore(SplitHead.data(), whole.substr(0, keep ? at + 1 : at));
  CopyIntoStore(text, whole.substr(at + 1));
  return SplitHead.data();
}

std::uint8_t SplitPath(const char* path, PathParts& parts) noexcept {
  TextStore copy{};
  // Copied before parts is reset, so the path may itself lie inside parts.
  CopyIntoStore(copy.data(), TextView(path));
  std::string_view rest = TextView(copy.data());
  parts = PathParts{};

  const std::size_t drive = rest.rfind(kDriveMark);
  if (drive != std::string_view::npos) TakeHead(rest, drive + 1, parts.drive);
  // The directory goes before the dot is sought, so a dot in a directory name starts no extension:
  // "C:\D.X\A.B.TXT" splits into "C:", "\D.X\", "A.B" and ".TXT".
  const auto separator = std::find_if(rest.rbegin(), rest.rend(), IsDirectorySeparator);
  if (separator != rest.rend()) {
    TakeHead(rest, static_cast<std::size_t>(rest.rend() - separator), parts.directory);
  }
  const std::size_t dot = rest.rfind(kExtensionMark);
  TakeHead(rest, dot == std::string_view::npos ? rest.size() : dot, parts.name);
  CopyIntoStore(parts.extension.data(), rest);

  std::uint8_t mask = 0;
  if (parts.drive[0] != '\0') mask += kPathHasDrive;
  if (parts.directory[0] != '\0') mask += kPathHasDirectory;
  if (parts.name[0] != '\0') mask += kPathHasName;
  if (parts.extension[0] != '\0') mask += kPathHasExtension;
  return mask;
}

// Drive and directory are ignored, as is ASCII case: "C:\A\x.txt" matches "X.TXT".
bool SameFileName(const char* first, const char* second) noexcept {
  PathParts a;
  PathParts b;
  SplitPath(first, a);
  SplitPath(second, b);
  UpperCaseText(a.name.data());
  UpperCaseText(a.extension.data());
  UpperCaseText(b.name.data());
  UpperCaseText(b.extension.data());
  return a.name == b.name && a.extension == b.extension;
}

}  // namespace util
