// Key presses on the printer's keypad, sent as if the operator typed them: one key per command
// 249 (the key code and its bitwise complement), with a pause of 100 ms after a key where the
// printer needs time to act on it, and the sequences built of keys (a number typed in decimal,
// the escape keys, the start sequence, a text typed as its character codes). They are
// operations for a client of the driver; each runs on the caller's thread and blocks it for its
// pauses. A failed key ends a sequence with its code in DriverError; a character that is no key
// ends it with DriverError as it was.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace driver {

// One key of the printer's keypad: the character that names it and the code the printer knows
// it by. The codes follow the keypad's layout, not the characters' codes.
struct KeypadKey {
  std::uint8_t character;
  std::uint8_t code;
};

inline constexpr std::uint8_t kKeyCarriageReturn = 13;
inline constexpr std::uint8_t kKeyEscape = 27;
inline constexpr std::uint8_t kKeyMenu = 0x01;

// The only characters PressKey accepts.
inline constexpr std::array<KeypadKey, 13> KeyCodeTable{{
    {'0', 0x0E},
    {'1', 0x0C},
    {'2', 0x14},
    {'3', 0x0D},
    {'4', 0x12},
    {'5', 0x0B},
    {'6', 0x13},
    {'7', 0x09},
    {'8', 0x11},
    {'9', 0x0A},
    {kKeyCarriageReturn, 0x16},
    {kKeyEscape, 0x15},
    {kKeyMenu, 0x4D},
}};

// The key code of a character of KeyCodeTable; nothing for any other character.
std::optional<std::uint8_t> KeyCodeOf(std::uint8_t character) noexcept;

// Presses one key (command 249) and, when `pause` is set and the printer took it, waits
// 100 ms. False for a character outside KeyCodeTable: nothing is sent and DriverError is not
// touched. Otherwise true when DriverError is 0.
bool PressKey(std::uint8_t character, bool pause) noexcept;
// Types `value` as three decimal digits ("007") and a carriage return; `pause` goes with the
// carriage return only. False at the first key that fails.
bool TypeByteValue(std::uint8_t value, bool pause) noexcept;
// The escape key ten times, each with its pause.
bool PressEscapeKeys() noexcept;
// The escape keys, then the byte 0x01, "7" and carriage return, each with its pause.
bool PressStartSequence() noexcept;
// Selects item `item` (0 to 9: its digit, "1" and carriage return, each with its pause), then
// types every character of `text` by its code (Windows-1250) with TypeByteValue and pause. An
// item above 9 has no key: false with nothing sent. An empty text presses only the three keys.
bool TypeTextCodes(std::uint8_t item, std::string_view text) noexcept;

}  // namespace driver
