// Helpers for the COM device tests: a private dosdevices directory per test, a pseudo-terminal
// linked into it and opened as a COM port, and waits on transfers with a bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/comm/comm_device.h"
#include "platform/linux/pseudo_terminal.h"

namespace comm_test {

// A temporary directory set as $KESTA_DOSDEVICES for the test's lifetime.
class DosDevicesDir {
 public:
  DosDevicesDir();
  ~DosDevicesDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The port that the program side opens, closed at the end of the test.
class OpenPort {
 public:
  OpenPort() = default;
  explicit OpenPort(platform::DeviceHandle handle) : handle_(handle) {}
  ~OpenPort() { Close(); }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;
  platform::DeviceHandle Get() const { return handle_; }
  void Reset(platform::DeviceHandle handle) {
    Close();
    handle_ = handle;
  }
  void Close() {
    if (handle_ != platform::kInvalidDevice) platform::CloseDevice(handle_);
    handle_ = platform::kInvalidDevice;
  }

 private:
  platform::DeviceHandle handle_ = platform::kInvalidDevice;
};

// A transfer record with its own manual-reset completion event.
platform::AsyncTransfer NewTransfer();

// Waits up to `limit` for the record's event; true when it was signalled.
bool Completed(const platform::AsyncTransfer& transfer,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

// Time-outs with Windows' reading of seconds as the serial unit sets them: read interval and
// total constant `readMs` (0: interval "maximum", return at once), write constant `writeMs`.
platform::CommTimeouts UnitTimeouts(std::uint32_t writeMs, std::uint32_t readMs);

// Line settings with the flag word of the serial unit (binary, parity check, abort on error,
// and CTS output flow control when `ctsFlow`).
platform::LineSettings UnitSettings(std::uint32_t baud, bool ctsFlow);

// A pseudo-terminal linked as COM<number> in a private dosdevices directory and opened as an
// overlapped COM port.
class PtyPortTest : public ::testing::Test {
 protected:
  static constexpr int kComNumber = 7;
  void SetUp() override;

  // Reads from the device side until `count` bytes came or `limit` passed.
  std::string ReadFromDevice(std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(5));

  DosDevicesDir dir_;
  std::unique_ptr<platform::PseudoTerminal> pty_;
  OpenPort port_;
};

}  // namespace comm_test
