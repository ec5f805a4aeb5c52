// The command links of the three link modes: the plain one over the line primitives of the
// local port, and the frame link that framed and network mode share, since the frame exchange
// itself tells the multiplexer's port from the network interface's TCP connection.
#include "driver/transaction/command_link.h"

#include "driver/line/line.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/frame_exchange.h"

namespace driver {

namespace {

class PlainLink final : public CommandLink {
 public:
  bool SendByte(std::uint8_t value) const noexcept override {
    LineWriteByte(value);
    return !Driver.LineFault;
  }

  bool ReceiveByte(std::uint8_t& value) const noexcept override {
    value = LineReadByte();
    if (Driver.LineFault) {
      RaiseError(kErrorReceiveTimeout);
      return false;
    }
    return true;
  }

  bool Exchange(const CommandShape&) const noexcept override { return true; }

  bool WaitDataSent() const noexcept override {
    WaitTransmitDone();
    return !Driver.LineFault;
  }

  bool BytesFollowStatus122() const noexcept override { return true; }
};

// The prefix and the data travel in the request frame, so sending them here writes nothing
// and cannot fail; a reply holds only what the peer put in it.
class FrameLink final : public CommandLink {
 public:
  bool SendByte(std::uint8_t) const noexcept override { return true; }

  bool ReceiveByte(std::uint8_t& value) const noexcept override { return NextReplyDataByte(value); }

  bool Exchange(const CommandShape& command) const noexcept override {
    RunFrameExchange(command.mode, command.code, command.r, command.s, command.t,
                     command.recordLength != 0, command.recordLength, command.statusNotPlain);
    return DriverOk();
  }

  bool WaitDataSent() const noexcept override { return true; }

  bool BytesFollowStatus122() const noexcept override { return false; }
};

constexpr PlainLink kPlainLink;
constexpr FrameLink kFrameLink;

}  // namespace

const CommandLink& ActiveCommandLink() noexcept {
  if (Driver.FramedMode || Driver.NetworkMode) {
    return kFrameLink;
  }
  return kPlainLink;
}

}  // namespace driver
