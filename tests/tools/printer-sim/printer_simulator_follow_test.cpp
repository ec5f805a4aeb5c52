// Pacing that follows the speed the program set on its port: the program opens the
// simulator's link as COMn through the platform, sets a slow speed, and the device's answer
// takes the wire time of that speed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "platform/comm/comm_device.h"
#include "printer_sim_fixture.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using namespace std::chrono_literals;

TEST(FollowedPacing, TakesTheSpeedThatTheProgramSet) {
  simtest::TempDir dir;
  ASSERT_EQ(::setenv("KESTA_DOSDEVICES", dir.Path().c_str(), 1), 0);
  printersim::SimulatorOptions options;
  std::string error;
  options.pacing = *printersim::ParsePacing("follow:8E1", error);
  printersim::PrinterSimulator sim(options);
  ASSERT_TRUE(sim.AttachPseudoTerminal(dir.Path(), 12, error)) << error;
  ASSERT_TRUE(sim.Start());

  const platform::DeviceHandle port = platform::OpenCommDevice("\\\\.\\COM12", false);
  ASSERT_NE(port, platform::kInvalidDevice);
  platform::LineSettings line;
  ASSERT_TRUE(platform::GetLineSettings(port, line));
  line.baudRate = 1200;
  line.byteSize = 8;
  line.parity = platform::kEvenParity;
  ASSERT_TRUE(platform::SetLineSettings(port, line));
  platform::CommTimeouts timeouts;
  timeouts.readTotalConstant = 5000;
  ASSERT_TRUE(platform::SetTimeouts(port, timeouts));

  // 3 bytes in and 43 out at 1200 baud 8E1 (9.17 ms a byte): at least 420 ms on the wire.
  const auto asked = std::chrono::steady_clock::now();
  const simtest::Bytes request{0x1B, 157, 1};
  platform::AsyncTransfer write;
  write.completion = platform::CreateEvent(true, false);
  std::uint32_t done = 0;
  ASSERT_TRUE(platform::StartWrite(port, request.data(), 3, done, write));
  simtest::Bytes answer(43);
  platform::AsyncTransfer read;
  read.completion = platform::CreateEvent(true, false);
  ASSERT_TRUE(platform::StartRead(port, answer.data(), 43, done, read));
  EXPECT_EQ(done, 43u);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 380ms);
  platform::CloseDevice(port);
}

}  // namespace
