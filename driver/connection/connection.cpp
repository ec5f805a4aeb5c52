// Opening and closing the printer connection and the steps after opening (parity, line channel
// by channel mode); the channel bytes of the multiplexers go out through the line floor.
#include "driver/connection/connection.h"

#include "driver/line/line.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/command_dispatch.h"
#include "netserver/device_server.h"
#include "netserver/socket_layer.h"
#include "varnodrv.h"
#include "winseria.h"

namespace driver {

namespace {

// Kinds of line multiplexing (ChannelMode).
constexpr std::uint8_t kChannelModeNone = 0;
constexpr std::uint8_t kChannelModeByCommand = 3;
constexpr std::uint8_t kChannelModeByTwoBytes = 4;

// Channel 0 leaves a local port's lines alone and is channel 1 on a device server.
constexpr std::uint8_t kNoChannel = 0;

// Mode 3's multiplexer listens at this speed for its command ESC, 0x01, channel.
constexpr std::int32_t kChannelCommandSpeed = 9600;
constexpr std::uint8_t kChannelCommandCode = 0x01;
// Mode 4's multiplexer takes this byte followed by the channel.
constexpr std::uint8_t kChannelSelectByte = 254;

// ParityMode values that the port takes; others leave its parity unchanged.
constexpr std::uint8_t kParityNone = 0;
constexpr std::uint8_t kParityEven = 2;
constexpr std::int32_t kSpeedWithoutParity = 9600;
constexpr std::int32_t kSpeedWithEvenParity = 19200;

constexpr std::int32_t kInitializeSuccess = 0;

// OpenConnection is taking its steps on the opened link.
bool openingUnderWay = false;

bool LinkIsTcp() noexcept { return NetworkMode; }

void OpenLink() noexcept {
  if (FramedMode) {
    PortOpen = InitializePort(PortNumber, static_cast<std::uint32_t>(LineSpeed), LinkWriteTimeout,
                              LinkReadTimeout) == kInitializeSuccess;
    return;
  }
  if (LinkIsTcp()) {
    PortOpen =
        netserver::NetConnect(netserver::SocketKindTcp, ServerAddress, ServerPort, LinkReadTimeout);
    return;
  }
  PortOpen = InitializePort(PortNumber, static_cast<std::uint32_t>(LineSpeed),
                            static_cast<std::uint16_t>(WriteTimeout),
                            static_cast<std::uint16_t>(ReadTimeout)) == kInitializeSuccess;
}

// Drains the port; false (with 52) when it cannot.
bool DrainForChannelStep() noexcept {
  WaitTransmitDone();
  if (LineFault) {
    RaiseError(kErrorChannelSelection);
    return false;
  }
  return true;
}

bool WriteForChannelStep(std::uint8_t value) noexcept {
  LineWriteByte(value);
  if (LineFault) {
    RaiseError(kErrorChannelSelection);
    return false;
  }
  return true;
}

void FinishChannelStep() noexcept {
  if (LineFault || !DriverOk()) {
    RaiseError(kErrorChannelSelection);
  }
}

// The multiplexer addressed by a command: ESC, 0x01 and the channel at 9600 baud with RTS
// raised, then back to the line speed.
void SelectChannelByCommand() noexcept {
  if (!DrainForChannelStep()) {
    return;
  }
  const std::int32_t keptSpeed = LineSpeed;
  LineSpeed = kChannelCommandSpeed;
  ApplyLineSpeed();
  if (!DriverOk()) {
    return;
  }
  SetRtsState(true);
  CommandBuffer[kCommandDataFirst] = ChannelNumber;
  DispatchCommand(kChannelCommandCode, 0, 1, 0);
  if (!DrainForChannelStep()) {
    return;
  }
  SetRtsState(false);
  LineSpeed = keptSpeed;
  ApplyLineSpeed();
  if (!DriverOk()) {
    return;
  }
  FinishChannelStep();
}

// The multiplexer addressed by two bytes at the current speed with RTS raised.
void SelectChannelByTwoBytes() noexcept {
  if (!DrainForChannelStep()) {
    return;
  }
  SetRtsState(true);
  if (!WriteForChannelStep(kChannelSelectByte) || !WriteForChannelStep(ChannelNumber) ||
      !DrainForChannelStep()) {
    return;
  }
  SetRtsState(false);
  FinishChannelStep();
}

}  // namespace

void OpenConnection() noexcept {
  DriverError = MapErrorCode(kErrorNone);
  SpeedAnnouncePending = true;
  if (PortOpen && KeepPortOpen) {
    return;
  }
  CloseConnection();
  ApplyCtsHandshake();
  OpenLink();
  if (!DriverOk()) {
    CloseConnection();
    return;
  }
  if (PortOpen && !LinkIsTcp()) {
    // An opening made by "r" inside another one's channel selection leaves that one under way.
    const bool outerOpening = openingUnderWay;
    openingUnderWay = true;
    ApplyParity();
    SelectLineChannel();
    openingUnderWay = outerOpening;
    if (!DriverOk()) {
      CloseConnection();
    }
  }
}

bool OpeningUnderWay() noexcept { return openingUnderWay; }

void CloseConnection() noexcept {
  if (!PortOpen || KeepPortOpen) {
    return;
  }
  ClearLine();
  if (LinkIsTcp()) {
    netserver::NetDisconnect();
  } else {
    UnInitializePort();
  }
  PortOpen = false;
}

void OpenConnectionBySpeed() noexcept {
  if (LineSpeed == kSpeedWithoutParity) {
    ParityMode = kParityNone;
  } else if (LineSpeed == kSpeedWithEvenParity) {
    ParityMode = kParityEven;
  }
  CtsHandshake = false;
  OpenConnection();
}

void ApplyLineSpeed() noexcept { netserver::SelectSpeed(LineSpeed); }

void ApplyParity() noexcept {
  constexpr std::uint8_t kHighestParityCode = 2;
  if (ParityMode <= kHighestParityCode) {
    ChangeParity(ParityMode);
  }
}

void SetRtsState(bool on) noexcept {
  if (on) {
    SetRTSLine();
  } else {
    ClearRTSLine();
  }
}

void ApplyCtsHandshake() noexcept { UstawCTS(CtsHandshake ? 1 : 0); }

void SelectLineChannel() noexcept {
  switch (ChannelMode) {
    case kChannelModeNone:
      netserver::SelectChannel(kNoChannel);
      return;
    case kChannelModeByCommand:
      SelectChannelByCommand();
      return;
    case kChannelModeByTwoBytes:
      SelectChannelByTwoBytes();
      return;
    default:
      netserver::SelectChannel(ChannelNumber);
      return;
  }
}

}  // namespace driver

extern "C" KESTA_EXPORT void UstawieniePozostawiacOtwartyPortSzeregowy(std::uint8_t flag) {
  driver::KeepPortOpen = flag != 0;
  driver::CloseConnection();
}
