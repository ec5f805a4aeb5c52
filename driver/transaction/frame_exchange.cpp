// The frame exchange of framed and network mode is not built yet. Until it is, every request
// for it fails with 36 (an exchange of a kind the driver does not carry out), so a command in
// those modes stops before anything is sent and no reply is ever made up. Plain mode, the only
// mode the driver's settings can reach without its configuration files, never comes here.
#include "driver/transaction/frame_exchange.h"

#include "driver/state/driver_state.h"

namespace driver {

namespace {
constexpr ErrorIndex kErrorExchangeNotCarriedOut = 36;
}  // namespace

void RunFrameExchange(TransactionMode, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, bool,
                      std::uint8_t, bool) noexcept {
  RaiseError(kErrorExchangeNotCarriedOut);
}

bool NextReplyDataByte(std::uint8_t& value) noexcept {
  // No reply has been delivered, so there is no byte to hand out.
  value = 0;
  RaiseError(kErrorNoFurtherAnswerByte);
  return false;
}

void SendLineSettings(std::uint8_t, std::uint8_t) noexcept {
  RaiseError(kErrorExchangeNotCarriedOut);
}

}  // namespace driver
