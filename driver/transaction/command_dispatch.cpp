// Command dispatch: the once-per-opening announcement of the printer line's speed and parity
// in network mode, then the command itself as a new transaction, counted whatever its outcome.
#include "driver/transaction/command_dispatch.h"

#include <array>

#include "driver/state/driver_state.h"
#include "driver/transaction/command_engine.h"
#include "driver/transaction/frame_exchange.h"

namespace driver {

namespace {

struct SpeedCode {
  std::int32_t baudRate;
  std::uint8_t code;
};

// Bits 0 to 2 of the line settings byte.
constexpr std::array<SpeedCode, 6> kSpeedCodes{{
    {9600, 0},
    {19200, 1},
    {28800, 2},
    {38400, 3},
    {57600, 4},
    {115200, 5},
}};

// Bits 3 and 4 by ParityMode 0 (none), 1 (odd), 2 (even).
constexpr std::array<std::uint8_t, 3> kParityBits{0, 24, 8};
// Bit 5 is always set.
constexpr std::uint8_t kLineSettingsMarker = 32;
// The second byte of the announcement.
constexpr std::uint8_t kLineSettingsSecondByte = 0;

CommandStep commandStep = RunAndCountCommand;

// A supervised step on a closed connection hears the channel first and announces after it:
// the connection is closed while the driver is suspended or after a failed resume, and only the
// supervisor's "r" opens it again, so an announcement made first would fail every command
// before the channel is looked at, and the driver could never be resumed.
bool StepAnnouncesItself() noexcept {
  return commandStep != RunAndCountCommand && !Driver.PortOpen;
}

}  // namespace

bool AnnounceLineSettings() noexcept {
  if (!Driver.NetworkMode || !Driver.SpeedAnnouncePending) {
    return true;
  }
  const auto settings = LineSettingsByte(Driver.PrinterBaud, Driver.ParityMode);
  if (!settings) {
    RaiseError(kErrorLineSettingsNotAnnounceable);
    return false;
  }
  // A code left by an earlier operation must not pass for a failed announcement.
  Driver.DriverError = MapErrorCode(kErrorNone);
  SendLineSettings(*settings, kLineSettingsSecondByte);
  if (!DriverOk()) {
    return false;
  }
  Driver.SpeedAnnouncePending = false;
  return true;
}

void RunAndCountCommand(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                        std::uint8_t t) noexcept {
  RunTransaction(TransactionMode::NewCommand, commandCode, r, s, t);
  ++Driver.TransactionCount;
}

void SetCommandStep(CommandStep step) noexcept {
  commandStep = step != nullptr ? step : RunAndCountCommand;
}

std::optional<std::uint8_t> LineSettingsByte(std::int32_t printerBaud,
                                             std::uint8_t parityMode) noexcept {
  if (parityMode >= kParityBits.size()) {
    return std::nullopt;
  }
  for (const SpeedCode& entry : kSpeedCodes) {
    if (entry.baudRate == printerBaud) {
      return static_cast<std::uint8_t>(entry.code + kParityBits[parityMode] + kLineSettingsMarker);
    }
  }
  return std::nullopt;
}

void DispatchCommand(std::uint8_t commandCode, std::uint8_t r, std::uint8_t s,
                     std::uint8_t t) noexcept {
  if (!StepAnnouncesItself() && !AnnounceLineSettings()) {
    return;
  }
  Driver.DriverError = MapErrorCode(kErrorNone);
  commandStep(commandCode, r, s, t);
}

void DispatchCommand(const PrinterCommand& command) noexcept {
  DispatchCommand(command.code, command.r, command.s, command.t);
}

}  // namespace driver
