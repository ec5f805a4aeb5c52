// The byte and line steps on the local port, over the serial port unit's flat functions, and
// the clearing of the TCP connection through the socket layer.
#include "driver/line/line.h"

#include "driver/state/driver_state.h"
#include "netserver/socket_layer.h"
#include "winseria.h"

namespace driver {

namespace {
// What the unit's WriteByte and ReadByte return for a byte that went through.
constexpr std::int32_t kTransferSuccess = 1;
}  // namespace

void LineWriteByte(std::uint8_t value) noexcept {
  Driver.LineFault = WriteByte(value) != kTransferSuccess;
}

std::uint8_t LineReadByte() noexcept {
  std::uint8_t value = 0;
  Driver.LineFault = ReadByte(&value) != kTransferSuccess;
  return value;
}

void WaitTransmitDone() noexcept { Driver.LineFault = CharSent() == 0; }

void ClearLine() noexcept {
  // A reply that came after its command had given up waiting would otherwise be read as the
  // next command's answer: on the TCP connection nothing else takes it off.
  if (Driver.NetworkMode) {
    netserver::NetDiscardReceived();
    return;
  }
  ClearPort();
}

}  // namespace driver
