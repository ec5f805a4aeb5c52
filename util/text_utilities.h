// The small text functions that the data files, the configuration and the report share: texts
// live in 256-byte stores (TextStore, at most 255 characters and the terminating zero), and
// every function here keeps a text inside its store, whatever it is given. Paths are split with
// "/" and "\" both as directory separators, so that paths written for the system's original
// platform and Linux paths alike name their directories.
//
// Process-wide stores (the head of SplitAtLastChar) make these functions for one thread at a
// time, as the whole driver is.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/validators.h"

namespace util {

// Whether the character separates directories in a path ("/" or "\").
bool IsDirectorySeparator(char c) noexcept;
// Sets all 256 bytes of the store to 0.
void ClearText(char* text) noexcept;
// Appends the character; a text that already holds 255 characters stays unchanged.
void AppendChar(char* text, char character) noexcept;
// Puts the character in front of the text; a text that already holds 255 characters stays
// unchanged.
void PrependChar(char character, char* text) noexcept;
// Appends `tail` as far as the store has room; false when it was cut.
bool AppendText(char* text, std::string_view tail) noexcept;
// `text` followed by the three others, each as far as the store has room.
void ConcatTexts(char* text, const char* first, const char* second, const char* third) noexcept;
// Copies `source` into the store, cut to 255 characters; false when it was cut.
bool CopyIntoStore(char* store, std::string_view source) noexcept;

// Turns the ASCII letters of the text to upper case; every other byte (Windows-1250 letters
// among them) stays as it is.
void UpperCaseText(char* text) noexcept;
// Cuts at the first ";", trims blanks and tabs at both ends, turns ASCII letters to upper case.
void NormaliseLine(char* text) noexcept;
// Exact, case-sensitive equality of the two texts (each read to at most 255 characters).
bool TextsEqual(const char* first, const char* second) noexcept;
bool TextHasChar(const char* text, char character) noexcept;
// Keeps the characters `first` to `last` (from 1) of the text; empty when first is 0, past the
// end or above last; last is lowered to the length.
void SubText(char* text, std::uint8_t first, std::uint8_t last) noexcept;
// Takes the head of the text up to its last `character` (with the character when `keep`),
// leaving the rest in the text; the head is returned in a shared store that the next call
// overwrites. Without the character, or when the head would be empty, the head is empty and
// the text is unchanged.
const char* SplitAtLastChar(char* text, char character, bool keep) noexcept;

// The parts of a path, each in a store: drive "D:", directory "\DIR\" or "/dir/", name "FILE",
// extension ".TXT".
struct PathParts {
  TextStore drive{};
  TextStore directory{};
  TextStore name{};
  TextStore extension{};
};
inline constexpr std::uint8_t kPathHasDrive = 16;
inline constexpr std::uint8_t kPathHasDirectory = 8;
inline constexpr std::uint8_t kPathHasName = 4;
inline constexpr std::uint8_t kPathHasExtension = 2;

// Splits a path (at most 255 characters are read) and returns the mask of the parts it has.
std::uint8_t SplitPath(const char* path, PathParts& parts) noexcept;
// True when the names and extensions of the two paths are equal without regard to ASCII case;
// drives and directories are not compared.
bool SameFileName(const char* first, const char* second) noexcept;

// The length of a text read to at most 255 characters (a longer one counts 255).
std::size_t TextLength(const char* text) noexcept;
// The text as a view of at most 255 characters.
std::string_view TextView(const char* text) noexcept;

}  // namespace util
