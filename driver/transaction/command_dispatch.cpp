// Command dispatch: the once-per-opening announcement of the printer line's speed and parity
// in network mode, then the command itself as a new transaction, counted whatever its outcome.
#include "driver/transaction/command_dispatch.h"

#include <algorithm>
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

// Bits 0 to 2 of the line settings byte: the speeds a network interface carries.
constexpr std::array kSpeedCodes{
    SpeedCode{.baudRate = 9600, .code = 0},  SpeedCode{.baudRate = 19200, .code = 1},
    SpeedCode{.baudRate = 28800, .code = 2}, SpeedCode{.baudRate = 38400, .code = 3},
    SpeedCode{.baudRate = 57600, .code = 4}, SpeedCode{.baudRate = 115200, .code = 5},
};

struct ParityBits {
  std::uint8_t parityMode;
  std::uint8_t bits;
};

// Bits 3 and 4 of the line settings byte.
constexpr std::array kParityBits{
    ParityBits{.parityMode = kParityModeNone, .bits = 0},
    ParityBits{.parityMode = kParityModeOdd, .bits = 24},
    ParityBits{.parityMode = kParityModeEven, .bits = 8},
};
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

std::optional<std::uint8_t> NetworkSpeedCode(std::int32_t printerBaud) noexcept {
  const auto entry =
      std::find_if(kSpeedCodes.begin(), kSpeedCodes.end(),
                   [printerBaud](const SpeedCode& e) { return e.baudRate == printerBaud; });
  if (entry == kSpeedCodes.end()) {
    return std::nullopt;
  }
  return entry->code;
}

std::optional<std::uint8_t> LineSettingsByte(std::int32_t printerBaud,
                                             std::uint8_t parityMode) noexcept {
  const auto parity =
      std::find_if(kParityBits.begin(), kParityBits.end(),
                   [parityMode](const ParityBits& e) { return e.parityMode == parityMode; });
  const auto speed = NetworkSpeedCode(printerBaud);
  if (parity == kParityBits.end() || !speed) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*speed + parity->bits + kLineSettingsMarker);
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
