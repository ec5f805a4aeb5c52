// Key presses through command 249 and the key sequences built of them.
#include "driver/presence/keypad.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"

namespace driver {
namespace {

// How long the printer needs to act on a key before it takes the next.
constexpr std::chrono::milliseconds kKeyPause{100};
constexpr int kEscapePresses = 10;
constexpr std::uint8_t kDecimalDigits = 3;
constexpr std::uint8_t kDecimalBase = 10;
constexpr std::uint8_t kHighestItem = 9;

std::uint8_t DigitCharacter(std::uint8_t digit) noexcept {
  return static_cast<std::uint8_t>('0' + digit);
}

}  // namespace

std::optional<std::uint8_t> KeyCodeOf(std::uint8_t character) noexcept {
  const auto key =
      std::find_if(KeyCodeTable.begin(), KeyCodeTable.end(),
                   [character](const KeypadKey& k) { return k.character == character; });
  if (key == KeyCodeTable.end()) {
    return std::nullopt;
  }
  return key->code;
}

bool PressKey(std::uint8_t character, bool pause) noexcept {
  const std::optional<std::uint8_t> code = KeyCodeOf(character);
  if (!code) {
    return false;
  }
  Driver.CommandBuffer[kCommandDataFirst] = *code;
  Driver.CommandBuffer[kCommandDataFirst + 1] = static_cast<std::uint8_t>(~*code);
  DispatchCommand(kKeyPress);
  if (DriverOk() && pause) {
    std::this_thread::sleep_for(kKeyPause);
  }
  return DriverOk();
}

bool TypeByteValue(std::uint8_t value, bool pause) noexcept {
  std::array<std::uint8_t, kDecimalDigits> digits{};
  for (std::uint8_t i = kDecimalDigits; i-- > 0;) {
    digits[i] = DigitCharacter(value % kDecimalBase);
    value = static_cast<std::uint8_t>(value / kDecimalBase);
  }
  for (const std::uint8_t digit : digits) {
    if (!PressKey(digit, false)) {
      return false;
    }
  }
  return PressKey(kKeyCarriageReturn, pause);
}

bool PressEscapeKeys() noexcept {
  for (int i = 0; i < kEscapePresses; ++i) {
    if (!PressKey(kKeyEscape, true)) {
      return false;
    }
  }
  return true;
}

bool PressStartSequence() noexcept {
  return PressEscapeKeys() && PressKey(kKeyMenu, true) && PressKey('7', true) &&
         PressKey(kKeyCarriageReturn, true);
}

bool TypeTextCodes(std::uint8_t item, std::string_view text) noexcept {
  // Only 0 to 9 have a digit key: "0" + item in eight bits would be another key for a larger
  // item (the menu key's 0x01 for item 209), so such an item is refused, as a character that is
  // no key is, before anything is sent.
  if (item > kHighestItem) return false;
  if (!PressKey(DigitCharacter(item), true) || !PressKey('1', true) ||
      !PressKey(kKeyCarriageReturn, true)) {
    return false;
  }
  for (const char character : text) {
    if (!TypeByteValue(static_cast<std::uint8_t>(character), true)) {
      return false;
    }
  }
  return true;
}

}  // namespace driver
