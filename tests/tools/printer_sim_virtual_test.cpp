// The printer simulator on one end of the in-process virtual null-modem pair, the way the
// driver's tests use it: the program's end is opened through the platform's COM devices.
#include <gtest/gtest.h>

#include "platform/comm/comm_device.h"
#include "platform/comm/virtual/virtual_null_modem.h"
#include "printer_sim_fixture.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using platform::virtual_pair::VirtualNullModem;
using simtest::Bytes;

// Runs a simulator on end B of an in-process modem pair and talks to it through a platform device
// opened on end A. SetUp attaches and starts the simulator before it opens the port, so the device
// is already there when a test begins. Write and Read each make one transfer with a fresh
// completion event, and the two-second timeouts set on the port bound them.
class VirtualDevice : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.AttachVirtualEnd(modem_, VirtualNullModem::End::B, error)) << error;
    ASSERT_TRUE(sim_.Start());
    port_ = platform::OpenCommDevice(modem_.DevicePath(VirtualNullModem::End::A), false);
    ASSERT_NE(port_, platform::kInvalidDevice);
    platform::CommTimeouts timeouts;
    timeouts.readTotalConstant = 2000;
    timeouts.writeTotalConstant = 2000;
    ASSERT_TRUE(platform::SetTimeouts(port_, timeouts));
  }
  // TearDown also runs when SetUp stopped at a failed assertion, so the port may never have been
  // opened.
  void TearDown() override {
    if (port_ != platform::kInvalidDevice) platform::CloseDevice(port_);
  }

  void Write(const Bytes& bytes) {
    platform::AsyncTransfer transfer;
    transfer.completion = platform::CreateEvent(true, false);
    std::uint32_t sent = 0;
    ASSERT_TRUE(platform::StartWrite(port_, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                     sent, transfer));
    // A failed assertion here leaves only Write; the test body goes on.
    ASSERT_EQ(sent, bytes.size());
  }
  Bytes Read(std::size_t count) {
    Bytes bytes(count);
    platform::AsyncTransfer transfer;
    transfer.completion = platform::CreateEvent(true, false);
    std::uint32_t got = 0;
    if (!platform::StartRead(port_, bytes.data(), static_cast<std::uint32_t>(count), got,
                             transfer)) {
      return {};
    }
    // Cut to what arrived, so a short read fails the test's comparison instead of showing padding
    // zeros.
    bytes.resize(got);
    return bytes;
  }

  // Declared before sim_, so it is destroyed after the simulator attached to it.
  VirtualNullModem modem_;
  printersim::PrinterSimulator sim_{printersim::SimulatorOptions{}};
  platform::DeviceHandle port_ = platform::kInvalidDevice;
};

TEST_F(VirtualDevice, AnswersABlockAndHoldsItsLinesOn) {
  // A powered printer: its RTS and DTR are the program's CTS, DSR and carrier.
  std::uint32_t modem = 0;
  ASSERT_TRUE(platform::GetModemStatus(port_, modem));
  EXPECT_NE(modem & platform::MS_CTS_ON, 0u);
  EXPECT_NE(modem & platform::MS_DSR_ON, 0u);

  const Bytes image = simtest::TestImage();
  const simtest::BlockHalves block = simtest::MakeBlock(image, 0);
  // Each step waits for its one-byte answer before the next is sent: 0x06 to the request, then
  // 0x00 to each half. The block's flag is checked only after the second half is answered.
  Write({0x1B, 0x01});
  EXPECT_EQ(Read(1), Bytes{0x06});
  Write(block.first);
  EXPECT_EQ(Read(1), Bytes{0x00});
  Write(block.second);
  EXPECT_EQ(Read(1), Bytes{0x00});
  EXPECT_TRUE(sim_.State().blockReceived[0]);

  Write({0x1B, 254});
  EXPECT_EQ(Read(4), (Bytes{0x06, 0x74, 0x03, 'A'}));
}

}  // namespace
