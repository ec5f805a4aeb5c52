// The device-server command channel: the opening sequence, the channel pairs and the speed
// commands, each sent as one UDP datagram to the server's command port and acknowledged by
// one byte; and the choice between device server and local port for channel and speed.
#include "netserver/device_server.h"

#include <array>
#include <string>
#include <utility>

#include "driver/state/driver_state.h"
#include "netserver/socket_layer.h"
#include "winseria.h"

namespace netserver {

namespace {

constexpr std::string_view kOpeningReset = "R";
constexpr std::string_view kOpeningFirst = "PS11";
constexpr std::string_view kOpeningSecond = "PS31";

struct ChannelPair {
  std::string_view first;
  std::string_view second;
};

// Channels 1 to 4, the same four that a local port selects with its DTR and RTS lines.
constexpr std::uint8_t kFirstDeviceServerChannel = 1;
constexpr std::array<ChannelPair, 4> kChannelPairs{{
    {"PS00", "PS11"},
    {"PS00", "PS10"},
    {"PS01", "PS11"},
    {"PS01", "PS10"},
}};

struct SpeedCommand {
  std::int32_t baudRate;
  std::string_view command;
};

constexpr std::array<SpeedCommand, 12> kSpeedCommands{{
    {150, "PBR8"},
    {300, "PBR9"},
    {600, "PBR10"},
    {1200, "PBR0"},
    {2400, "PBR1"},
    {4800, "PBR2"},
    {9600, "PBR3"},
    {19200, "PBR4"},
    {28800, "PBR11"},
    {38400, "PBR5"},
    {57600, "PBR6"},
    {115200, "PBR7"},
}};

// Sends one command and waits for its acknowledgement.
bool ExchangeCommand(std::string_view command) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(command.data());
  if (!NetSend(bytes, static_cast<std::uint8_t>(command.size()))) {
    return false;
  }
  std::uint8_t reply = 0;
  if (!NetReceiveByte(reply)) {
    return false;
  }
  return reply == kDeviceServerAcknowledgement;
}

void RaiseOtherUnlessSet() noexcept {
  if (driver::DriverOk()) {
    driver::RaiseError(driver::kErrorNetworkOther);
  }
}

// The port in use: its COM number, its speed and the device-server address of that port
// (empty for a local port).
struct PortInUse {
  std::uint8_t comNumber = 0;
  std::int32_t speed = 0;
  std::string deviceServerAddress;
};

PortInUse QueryPortInUse() noexcept {
  PortInUse port;
  std::uint8_t slot = 0;
  GetComSelector(&slot);
  GetCOMNumber(slot, &port.comNumber);
  port.speed = GetSpeed(slot);
  if (const char* address = PIPAdress(port.comNumber); address != nullptr) {
    port.deviceServerAddress = address;
  }
  return port;
}

}  // namespace

std::optional<std::string_view> SpeedCommandOf(std::int32_t baudRate) noexcept {
  for (const SpeedCommand& entry : kSpeedCommands) {
    if (entry.baudRate == baudRate) {
      return entry.command;
    }
  }
  return std::nullopt;
}

bool DeviceServerCommands(std::string_view first, std::string_view second,
                          std::string_view third) noexcept {
  for (std::string_view command : {first, second, third}) {
    if (command.empty()) {
      continue;
    }
    if (!ExchangeCommand(command)) {
      // A refusal leaves DriverError at 0 and so ends as 65; a failed send or receive
      // keeps its own, more precise code.
      RaiseOtherUnlessSet();
      return false;
    }
  }
  return true;
}

bool DeviceServerCommands(std::string_view first, std::string_view second) noexcept {
  return DeviceServerCommands(first, second, {});
}

bool DeviceServerCommands(std::string_view first) noexcept {
  return DeviceServerCommands(first, {}, {});
}

bool DeviceServerSetup(std::string_view address, std::uint8_t channel, std::int32_t baudRate,
                       bool setChannel) noexcept {
  if (!NetConnect(SocketKindUdp, address, kDeviceServerCommandPort, driver::Driver.WriteTimeout)) {
    RaiseOtherUnlessSet();
    return false;
  }
  bool result = DeviceServerCommands(kOpeningReset, kOpeningFirst, kOpeningSecond);
  if (result && setChannel) {
    const bool known = channel >= kFirstDeviceServerChannel &&
                       channel < kFirstDeviceServerChannel + kChannelPairs.size();
    result = false;
    if (known) {
      const ChannelPair& pair = kChannelPairs[channel - kFirstDeviceServerChannel];
      result = DeviceServerCommands(pair.first, pair.second);
    }
  }
  if (result) {
    if (const auto command = SpeedCommandOf(baudRate); command) {
      result = DeviceServerCommands(*command);
    } else {
      // No speed command: the result stays that of the channel pair (false when no
      // channel was asked for).
      result = setChannel;
    }
  }
  if (result) {
    result = NetDisconnect();
  } else {
    NetDisconnect();
  }
  if (!result) {
    RaiseOtherUnlessSet();
  }
  return result;
}

bool SelectChannel(std::uint8_t channel) noexcept {
  const PortInUse port = QueryPortInUse();
  if (!port.deviceServerAddress.empty()) {
    const std::uint8_t serverChannel = channel == 0 ? kFirstDeviceServerChannel : channel;
    return DeviceServerSetup(port.deviceServerAddress, serverChannel, port.speed, true);
  }
  // A local port selects the channel with its lines; its answer does not count.
  UstawKanalWinseria(channel);
  return true;
}

bool SelectSpeed(std::int32_t baudRate) noexcept {
  const PortInUse port = QueryPortInUse();
  if (!port.deviceServerAddress.empty()) {
    return DeviceServerSetup(port.deviceServerAddress, 0, baudRate, false);
  }
  return ChangeSpeedWinseria(static_cast<std::uint32_t>(baudRate)) != 0;
}

}  // namespace netserver
