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

// Channel 0 leaves a local port's lines alone and is channel 1 on a device server.
constexpr std::uint8_t kNoChannel = 0;

// Mode 3's multiplexer listens at this speed for its command ESC, 0x01, channel.
constexpr std::int32_t kChannelCommandSpeed = 9600;
constexpr std::uint8_t kChannelCommandCode = 0x01;
// Mode 4's multiplexer takes this byte followed by the channel.
constexpr std::uint8_t kChannelSelectByte = 254;

constexpr std::int32_t kSpeedWithoutParity = 9600;
constexpr std::int32_t kSpeedWithEvenParity = 19200;

constexpr std::int32_t kInitializeSuccess = 0;

// The connection's own state, with its value at program start.
struct ConnectionState {
  // OpenConnection is taking its steps on the opened link.
  bool openingUnderWay = false;
};
ConnectionState Connection;

bool LinkIsTcp() noexcept { return Driver.NetworkMode; }

void OpenLink() noexcept {
  if (Driver.FramedMode) {
    Driver.PortOpen =
        InitializePort(Driver.PortNumber, static_cast<std::uint32_t>(Driver.LineSpeed),
                       Driver.LinkWriteTimeout, Driver.LinkReadTimeout) == kInitializeSuccess;
    return;
  }
  if (LinkIsTcp()) {
    Driver.PortOpen = netserver::NetConnect(netserver::SocketKindTcp, Driver.ServerAddress,
                                            Driver.ServerPort, Driver.LinkReadTimeout);
    return;
  }
  Driver.PortOpen =
      InitializePort(Driver.PortNumber, static_cast<std::uint32_t>(Driver.LineSpeed),
                     static_cast<std::uint16_t>(Driver.WriteTimeout),
                     static_cast<std::uint16_t>(Driver.ReadTimeout)) == kInitializeSuccess;
}

// Drains the port; false (with 52) when it cannot.
bool DrainForChannelStep() noexcept {
  WaitTransmitDone();
  if (Driver.LineFault) {
    RaiseError(kErrorChannelSelection);
    return false;
  }
  return true;
}

bool WriteForChannelStep(std::uint8_t value) noexcept {
  LineWriteByte(value);
  if (Driver.LineFault) {
    RaiseError(kErrorChannelSelection);
    return false;
  }
  return true;
}

void FinishChannelStep() noexcept {
  if (Driver.LineFault || !DriverOk()) {
    RaiseError(kErrorChannelSelection);
  }
}

// The multiplexer addressed by a command: ESC, 0x01 and the channel at 9600 baud with RTS
// raised, then back to the line speed.
void SelectChannelByCommand() noexcept {
  if (!DrainForChannelStep()) {
    return;
  }
  const std::int32_t keptSpeed = Driver.LineSpeed;
  Driver.LineSpeed = kChannelCommandSpeed;
  ApplyLineSpeed();
  if (!DriverOk()) {
    return;
  }
  SetRtsState(true);
  Driver.CommandBuffer[kCommandDataFirst] = Driver.ChannelNumber;
  DispatchCommand(kChannelCommandCode, 0, 1, 0);
  if (!DrainForChannelStep()) {
    return;
  }
  SetRtsState(false);
  Driver.LineSpeed = keptSpeed;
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
  if (!WriteForChannelStep(kChannelSelectByte) || !WriteForChannelStep(Driver.ChannelNumber) ||
      !DrainForChannelStep()) {
    return;
  }
  SetRtsState(false);
  FinishChannelStep();
}

}  // namespace

void OpenConnection() noexcept {
  Driver.DriverError = MapErrorCode(kErrorNone);
  Driver.SpeedAnnouncePending = true;
  if (Driver.PortOpen && Driver.KeepPortOpen) {
    return;
  }
  CloseConnection();
  ApplyCtsHandshake();
  OpenLink();
  if (!DriverOk()) {
    CloseConnection();
    return;
  }
  if (Driver.PortOpen && !LinkIsTcp()) {
    // An opening made by "r" inside another one's channel selection leaves that one under way.
    const bool outerOpening = Connection.openingUnderWay;
    Connection.openingUnderWay = true;
    ApplyParity();
    SelectLineChannel();
    Connection.openingUnderWay = outerOpening;
    if (!DriverOk()) {
      CloseConnection();
    }
  }
}

bool OpeningUnderWay() noexcept { return Connection.openingUnderWay; }

void CloseConnection() noexcept {
  if (!Driver.PortOpen || Driver.KeepPortOpen) {
    return;
  }
  ClearLine();
  if (LinkIsTcp()) {
    netserver::NetDisconnect();
  } else {
    UnInitializePort();
  }
  Driver.PortOpen = false;
}

void OpenConnectionBySpeed() noexcept {
  if (Driver.LineSpeed == kSpeedWithoutParity) {
    Driver.ParityMode = kParityModeNone;
  } else if (Driver.LineSpeed == kSpeedWithEvenParity) {
    Driver.ParityMode = kParityModeEven;
  }
  Driver.CtsHandshake = false;
  OpenConnection();
}

void ApplyLineSpeed() noexcept { netserver::SelectSpeed(Driver.LineSpeed); }

void ApplyParity() noexcept {
  if (Driver.ParityMode <= kParityModeEven) {
    ChangeParity(Driver.ParityMode);
  }
}

void SetRtsState(bool on) noexcept {
  if (on) {
    SetRTSLine();
  } else {
    ClearRTSLine();
  }
}

void ApplyCtsHandshake() noexcept { UstawCTS(Driver.CtsHandshake ? 1 : 0); }

void SelectLineChannel() noexcept {
  switch (Driver.ChannelMode) {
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
      netserver::SelectChannel(Driver.ChannelNumber);
      return;
  }
}

}  // namespace driver

extern "C" KESTA_EXPORT void UstawieniePozostawiacOtwartyPortSzeregowy(std::uint8_t flag) {
  driver::Driver.KeepPortOpen = flag != 0;
  driver::CloseConnection();
}
