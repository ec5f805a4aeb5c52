// Helpers for the COM device tests (comm_fixture.h).
#include "comm_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/event.h"
#include "platform/last_error.h"

namespace comm_test {

// Builds the surroundings of a COM device test: a temporary directory announced through the
// environment, a pseudo-terminal linked into it, and the port opened through that link.
// PtyPortTest::SetUp keeps to this order because the link must exist before the open. The transfer
// and settings helpers use no fixture state, so tests without a pseudo-terminal can call them too.
DosDevicesDir::DosDevicesDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kesta-dosdevices-XXXXXX");
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  path_ = pattern;
  ::setenv("KESTA_DOSDEVICES", path_.c_str(), 1);
}

DosDevicesDir::~DosDevicesDir() {
  ::unsetenv("KESTA_DOSDEVICES");
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

platform::AsyncTransfer NewTransfer() {
  platform::AsyncTransfer transfer;
  transfer.completion = platform::CreateEvent(true, false);
  return transfer;
}

bool Completed(const platform::AsyncTransfer& transfer, std::chrono::milliseconds limit) {
  // The result is the index of the signalled event, and with one event in the list only 0 means
  // success.
  return platform::WaitForEvents({transfer.completion},
                                 static_cast<std::uint32_t>(limit.count())) == 0;
}

platform::CommTimeouts UnitTimeouts(std::uint32_t writeMs, std::uint32_t readMs) {
  platform::CommTimeouts timeouts;
  // An interval of 0 would mean no interval time-out at all. The maximum, together with a total of
  // 0, makes a read return at once.
  timeouts.readInterval = readMs == 0 ? platform::kMaxTimeout : readMs;
  timeouts.readTotalConstant = readMs;
  timeouts.writeTotalConstant = writeMs;
  return timeouts;
}

platform::LineSettings UnitSettings(std::uint32_t baud, bool ctsFlow) {
  platform::LineSettings settings;
  settings.baudRate = baud;
  settings.parity = platform::kEvenParity;
  settings.flags = platform::kFlagBinary | platform::kFlagParityCheck |
                   platform::kFlagAbortOnError | (ctsFlow ? platform::kFlagOutxCtsFlow : 0);
  return settings;
}

void PtyPortTest::SetUp() {
  pty_ = platform::PseudoTerminal::Create();
  ASSERT_NE(pty_, nullptr);
  ASSERT_TRUE(pty_->LinkAs(dir_.Path(), kComNumber));
  const platform::DeviceHandle handle =
      platform::OpenCommDevice("\\\\.\\COM" + std::to_string(kComNumber), true);
  ASSERT_NE(handle, platform::kInvalidDevice) << platform::LastError();
  port_.Reset(handle);
}

std::string PtyPortTest::ReadFromDevice(std::size_t count, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count) {
    // Worked out anew on each pass, so that `limit` bounds the whole call however many pieces the
    // bytes come in. On expiry the caller gets what has arrived so far.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    char buffer[4096];
    const long n = pty_->Read(buffer, std::min(sizeof buffer, count - got.size()),
                              static_cast<int>(left.count()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace comm_test
