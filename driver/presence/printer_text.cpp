// Reading a stored text of the printer with command 157.
#include "driver/presence/printer_text.h"

#include <algorithm>

#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"

namespace driver {
namespace {

constexpr std::uint8_t kLongTextKind = 0;
constexpr std::uint8_t kShortTextKind = 1;
constexpr std::size_t kLongTextLength = 40;
constexpr std::size_t kShortTextLength = 20;
// The kind byte lands at the first answer position, the characters behind it.
constexpr std::size_t kTextKindPosition = kAnswerAreaFirst;
// Characters therefore start at position 3: a long text fills positions 3 to 42, a short one 3 to
// 22.
constexpr std::size_t kTextFirstCharacter = kAnswerAreaFirst + 1;

}  // namespace

bool ReadPrinterText(std::uint8_t number, PrinterTextStore& text, std::size_t& length) noexcept {
  // Must be stored before the dispatch, which takes the command's one data byte from this
  // position.
  Driver.CommandBuffer[kCommandDataFirst] = number;
  DispatchCommand(kTextQuery);
  // Cleared ahead of the error check, so a failed read also leaves an empty text; the zeros behind
  // at most 40 copied characters end the text.
  text.fill(0);
  length = 0;
  if (!DriverOk()) {
    return false;
  }
  const std::uint8_t kind = Driver.CommandBuffer[kTextKindPosition];
  if (kind != kLongTextKind && kind != kShortTextKind) {
    // The command itself succeeded here, so DriverError is still 0 and needs a code of its own.
    RaiseError(kErrorUnexpectedAnswer);
    return false;
  }
  length = kind == kLongTextKind ? kLongTextLength : kShortTextLength;
  const auto first = Driver.CommandBuffer.begin() + kTextFirstCharacter;
  std::transform(first, first + static_cast<std::ptrdiff_t>(length), text.begin(),
                 [](std::uint8_t byte) { return static_cast<char>(byte); });
  return true;
}

bool ReadPrinterText(std::uint8_t number, PrinterTextStore& text) noexcept {
  std::size_t length = 0;
  return ReadPrinterText(number, text, length);
}

bool PrinterTextMatches(std::uint8_t number, std::string_view expected) noexcept {
  PrinterTextStore text{};
  // The view built from data() stops at the first zero byte, while padding blanks count: "AB" does
  // not match "AB" followed by 18 blanks.
  return ReadPrinterText(number, text) && std::string_view(text.data()) == expected;
}

}  // namespace driver
