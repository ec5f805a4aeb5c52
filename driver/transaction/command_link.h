// The link the command engine speaks through, one per link mode. In plain mode every byte of
// the dialogue goes over the local port; in framed and network mode the whole command travels
// in one request frame and the answer bytes come from the delivered reply, so the engine's
// byte output writes nothing there. The engine takes the link once when a transaction starts,
// and each of its byte primitives takes it when it is called on its own.
#pragma once

#include <cstdint>

#include "driver/transaction/transaction_mode.h"

namespace driver {

// What one command brings to the link before its answers are read.
struct CommandShape {
  TransactionMode mode;
  std::uint8_t code;
  std::uint8_t r;
  std::uint8_t s;
  std::uint8_t t;
  std::uint8_t recordLength;  // 0: no record check
  bool statusNotPlain;
};

class CommandLink {
 public:
  // Hands one byte of the prefix or the data to the link; false when it could not be written.
  virtual bool SendByte(std::uint8_t value) const noexcept = 0;
  // The next answer byte; false when none came (DriverError holds the reason).
  virtual bool ReceiveByte(std::uint8_t& value) const noexcept = 0;
  // Carries the command to the printer after its prefix; false with DriverError set.
  virtual bool Exchange(const CommandShape& command) const noexcept = 0;
  // Waits until the data have left, for a command with no final answer; false on failure.
  virtual bool WaitDataSent() const noexcept = 0;
  // Whether the two bytes behind status 122 still wait on the line to be read.
  virtual bool BytesFollowStatus122() const noexcept = 0;

 protected:
  ~CommandLink() = default;
};

// The link of the link mode in force (FramedMode, NetworkMode).
const CommandLink& ActiveCommandLink() noexcept;

}  // namespace driver
