// The unit's exported port functions (other than WriteByte and ReadByte, which live with the
// byte hand-over, and PIPAdress, which lives with the device-server lookup). Each acts on the port
// object in the slot that ComSelector selects; an empty slot, and slot 0, which does not exist,
// touch no port. No function lets an exception out.
#include "serial/flat_port_api.h"

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/comm/comm_device.h"
#include "platform/last_error.h"
#include "platform/tick_count.h"
#include "serial/error_record.h"
#include "serial/settings_value.h"
#include "serial/tcomm.h"
#include "serial/unit_state.h"
#include "serial/unit_texts.h"
#include "winseria.h"

namespace winseria {
namespace {

// Pauses that let the line settle.
constexpr std::uint32_t kParityPauseMs = 50;
constexpr std::uint32_t kSpeedPauseMs = 10;
constexpr std::uint32_t kChannelPauseMs = 1;

// The presence probe opens "\\.\Com<n>".
constexpr std::string_view kPresenceProbeName = "Com";

std::string PresenceProbePath(std::uint8_t portNumber) {
  return std::string(platform::kLocalDevicePrefix) + std::string(kPresenceProbeName) +
         std::to_string(portNumber);
}

// The pause after a flush for the last character to leave the line.
struct CharacterPause {
  std::int32_t baudRate;
  std::uint32_t pauseMs;
};
constexpr std::array<CharacterPause, 7> kCharacterPauses{
    {{300, 64}, {600, 32}, {1200, 16}, {2400, 8}, {4800, 4}, {9600, 2}, {14400, 2}}};
constexpr std::uint32_t kDefaultCharacterPauseMs = 1;

// A line channel is chosen by DTR and RTS, set by two line functions in this order.
struct ChannelLines {
  std::uint32_t first;
  std::uint32_t second;
};
constexpr std::array<ChannelLines, 4> kChannelLines{{{platform::kClearDtr, platform::kSetRts},
                                                     {platform::kSetDtr, platform::kSetRts},
                                                     {platform::kClearDtr, platform::kClearRts},
                                                     {platform::kSetDtr, platform::kClearRts}}};
constexpr std::uint8_t kFirstChannel = 1;

constexpr std::uint32_t kModemStatusBits =
    platform::MS_CTS_ON | platform::MS_DSR_ON | platform::MS_RING_ON | platform::MS_RLSD_ON;

constexpr std::int32_t kAlreadyInitialised = 5;
// The code IsError hands out when it has no buffer to copy the text into.
constexpr std::int32_t kCodeNoBuffer = -1;

std::uint8_t AsBool(bool value) { return value ? 1 : 0; }

// Slot 0 selects no port: initialising it touches none and fails like a missing port object.
std::int32_t RefuseMissingSlot() {
  ReportError(kTextPortNotOpen, kCodePortNotOpen);
  return kCodePortNotOpen;
}

// A port whose Open failed after the device was opened would stay open with its threads while
// nobody could close it; it is closed again, and the failure's text and code are kept.
void CloseKeepingError(TComm& port) {
  const ErrorRecord failure = CurrentError();
  port.Close();
  ReportError(failure.text, failure.code);
}

std::int32_t InitializeSelected(std::uint8_t portNumber, std::uint32_t baudRate,
                                std::uint16_t writeSeconds, std::uint16_t readSeconds) {
  if (Unit.PortInitialised && IsOpen(SelectedPort())) {
    ReportError(kTextAlreadyInitialised, kAlreadyInitialised);
    return kAlreadyInitialised;
  }
  std::unique_ptr<TComm>& slot = Ports()[Unit.ComSelector];
  slot = std::make_unique<TComm>();
  TComm& port = *slot;
  std::int32_t result = port.Configure(portNumber, baudRate, writeSeconds, readSeconds);
  if (result == 0) result = port.Open();
  Unit.PortInitialised = true;
  if (result != 0 && port.IsOpen()) CloseKeepingError(port);
  return result;
}

std::int32_t LineCall(std::uint32_t function) {
  TComm* port = SelectedPort();
  if (port == nullptr) return 0;
  return AsBool(platform::LineFunction(port->Handle, function));
}

bool SelectChannel(std::uint8_t channel) {
  TComm* port = SelectedPort();
  if (port == nullptr || channel < kFirstChannel ||
      channel >= kFirstChannel + kChannelLines.size()) {
    return false;
  }
  const ChannelLines& lines = kChannelLines[channel - kFirstChannel];
  return platform::LineFunction(port->Handle, lines.first) &&
         platform::LineFunction(port->Handle, lines.second);
}

std::int32_t ClearSelectedPort() {
  TComm* port = SelectedPort();
  if (port == nullptr) return 0;
  std::int32_t result = port->PurgeOutput();
  if (result == 0) result = port->PurgeInput();
  return result;
}

}  // namespace

std::uint32_t CharSentPauseMs(std::int32_t baudRate) {
  for (const CharacterPause& entry : kCharacterPauses) {
    if (entry.baudRate == baudRate) return entry.pauseMs;
  }
  return kDefaultCharacterPauseMs;
}

}  // namespace winseria

using namespace winseria;

extern "C" {

int32_t InitializePort(uint8_t portNumber, uint32_t baudRate, uint16_t writeTimeoutSeconds,
                       uint16_t readTimeoutSeconds) {
  try {
    if (Unit.ComSelector < kFirstSlot) return RefuseMissingSlot();
    PatchPortSettings(portNumber);
    return InitializeSelected(portNumber, baudRate, writeTimeoutSeconds, readTimeoutSeconds);
  } catch (...) {
    return RefuseMissingSlot();
  }
}

int32_t pInitializePort(uint8_t portNumber, uint32_t baudRate, uint16_t writeTimeoutSeconds,
                        uint16_t readTimeoutSeconds, uint8_t parity) {
  try {
    Unit.DefaultParity = parity;
    if (Unit.ComSelector < kFirstSlot) return RefuseMissingSlot();
    return InitializeSelected(portNumber, baudRate, writeTimeoutSeconds, readTimeoutSeconds);
  } catch (...) {
    return RefuseMissingSlot();
  }
}

int32_t UnInitializePort(void) {
  try {
    TComm* port = SelectedPort();
    return port == nullptr ? 0 : port->Close();
  } catch (...) {
    return 0;
  }
}

uint8_t SerialPortPresent(uint8_t portNumber) {
  try {
    const platform::DeviceHandle probe =
        platform::OpenCommDevice(PresenceProbePath(portNumber), false);
    if (probe == platform::kInvalidDevice) return 0;
    platform::CloseDevice(probe);
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t ClearPort(void) {
  try {
    return ClearSelectedPort();
  } catch (...) {
    return 0;
  }
}

uint8_t TimeOut(void) { return AsBool(Unit.TimeoutFlag != 0); }

void UstawCTS(uint8_t flag) { Unit.CtsFlowControl = flag; }

uint8_t ModemStatus(void) {
  try {
    TComm* port = SelectedPort();
    std::uint32_t status = 0;
    if (port == nullptr || !platform::GetModemStatus(port->Handle, status)) return 0;
    return static_cast<uint8_t>(status & kModemStatusBits);
  } catch (...) {
    return 0;
  }
}

uint8_t CharSent(void) {
  try {
    TComm* port = SelectedPort();
    if (port == nullptr || !platform::FlushOutput(port->Handle)) return 0;
    platform::SleepMs(CharSentPauseMs(port->BaudRate));
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t SetDTRLine(void) { return LineCall(platform::kSetDtr); }
int32_t ClearDTRLine(void) { return LineCall(platform::kClearDtr); }
int32_t SetRTSLine(void) { return LineCall(platform::kSetRts); }
int32_t ClearRTSLine(void) { return LineCall(platform::kClearRts); }

uint8_t ChangeParity(uint8_t parity) {
  try {
    TComm* port = SelectedPort();
    if (port == nullptr) return 0;
    ClearSelectedPort();
    platform::SleepMs(kParityPauseMs);
    port->Parity = parity;
    const std::int32_t result = port->ApplySettings();
    platform::SleepMs(kParityPauseMs);
    return AsBool(result == 0);
  } catch (...) {
    return 0;
  }
}

uint8_t MsSetTimeouts(uint32_t writeTimeoutMs, uint32_t readTimeoutMs) {
  try {
    TComm* port = SelectedPort();
    return AsBool(port != nullptr && port->SetTimeoutsMs(writeTimeoutMs, readTimeoutMs) == 0);
  } catch (...) {
    return 0;
  }
}

uint8_t ChangeSpeedWinseria(uint32_t baudRate) {
  try {
    TComm* port = SelectedPort();
    if (port == nullptr) return 0;
    port->BaudRate = static_cast<std::int32_t>(baudRate);
    const std::int32_t result = port->ApplySettings();
    platform::SleepMs(kSpeedPauseMs);
    return AsBool(result == 0);
  } catch (...) {
    return 0;
  }
}

void SetComSelector(uint8_t slot) { Unit.ComSelector = slot; }

void GetComSelector(uint8_t* slot) {
  if (slot != nullptr) *slot = Unit.ComSelector;
}

void GetCOMNumber(uint8_t slot, uint8_t* comNumber) {
  if (comNumber == nullptr) return;
  const TComm* port = PortInSlot(slot);
  *comNumber = port == nullptr ? 0 : port->ComNumber;
}

WinseriaHandle GetCOMHandle(uint8_t slot) {
  const TComm* port = PortInSlot(slot);
  return port == nullptr ? 0 : static_cast<WinseriaHandle>(port->Handle);
}

int32_t GetSpeed(uint8_t slot) {
  const TComm* port = PortInSlot(slot);
  return port == nullptr ? 0 : port->BaudRate;
}

uint8_t UstawKanalWinseria(uint8_t channel) {
  bool result = false;
  try {
    result = SelectChannel(channel);
  } catch (...) {
    result = false;
  }
  platform::SleepMs(kChannelPauseMs);
  return AsBool(result);
}

uint8_t IsError(char** text, int32_t* code) {
  if (code == nullptr) return 0;  // nowhere to hand the code: the record stays as it is
  if (text == nullptr || *text == nullptr) {
    *code = kCodeNoBuffer;
    return 0;
  }
  try {
    *code = TakeError(*text);
  } catch (...) {
    *code = kCodeNoBuffer;
    return 0;
  }
  return AsBool(*code != 0);
}

}  // extern "C"
