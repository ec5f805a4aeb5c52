// The printer simulator on one end of the in-process virtual null-modem pair, the way the
// driver's tests use it: the program's end is opened through the platform's COM devices.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/comm/comm_device.h"
#include "platform/comm/virtual/virtual_null_modem.h"
#include "printer_sim_fixture.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using platform::virtual_pair::VirtualNullModem;
using simtest::Bytes;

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
  void TearDown() override {
    if (port_ != platform::kInvalidDevice) platform::CloseDevice(port_);
  }

  void Write(const Bytes& bytes) {
    platform::AsyncTransfer transfer;
    transfer.completion = platform::CreateEvent(true, false);
    std::uint32_t sent = 0;
    ASSERT_TRUE(platform::StartWrite(port_, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                     sent, transfer));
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
    bytes.resize(got);
    return bytes;
  }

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

// The program's end, waiting on its own comm events until its modem status shows `bit` as
// `on`; false when `limit` passes first.
bool WaitForLine(platform::DeviceHandle port, std::uint32_t bit, bool on,
                 std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  platform::SetEventMask(port, platform::EV_CTS | platform::EV_DSR | platform::EV_RLSD);
  platform::AsyncTransfer wait;
  wait.completion = platform::CreateEvent(true, false);
  while (Clock::now() < deadline) {
    // The wait starts before the lines are read, so that a change in between ends it.
    std::uint32_t events = 0;
    const bool ended = platform::StartEventWait(port, events, wait);
    std::uint32_t lines = 0;
    const bool shown = platform::GetModemStatus(port, lines) && ((lines & bit) != 0) == on;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!ended && (shown || platform::WaitForEvents({wait.completion},
                                                    static_cast<std::uint32_t>(left)) != 0)) {
      // A new mask ends the pending wait, which is then collected.
      platform::SetEventMask(port, 0);
      platform::GetTransferResult(port, wait, events, true);
      return shown;
    }
    if (shown) return true;
    if (!ended) platform::GetTransferResult(port, wait, events, false);
  }
  return false;
}

struct HandshakeCase {
  const char* name;
  printersim::Handshake handshake;
  bool dsrFollowsRts;
  bool dsr;  // where DSR does not follow RTS
  bool carrier;
};

class VirtualHandshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(VirtualHandshake, ShowsTheDevicesLinesAtTheProgramsEnd) {
  using platform::MS_CTS_ON;
  using platform::MS_DSR_ON;
  using platform::MS_RLSD_ON;
  constexpr auto kLimit = std::chrono::seconds(2);
  const HandshakeCase& c = GetParam();
  VirtualNullModem modem;
  printersim::SimulatorOptions options;
  options.handshake = c.handshake;
  printersim::PrinterSimulator sim(options);
  std::string error;
  ASSERT_TRUE(sim.AttachVirtualEnd(modem, VirtualNullModem::End::B, error)) << error;
  ASSERT_TRUE(sim.Start());
  // An opened end raises its RTS, which a device whose DSR follows it answers. The others set
  // their lines when they attached, before the program's end opened.
  const platform::DeviceHandle port =
      platform::OpenCommDevice(modem.DevicePath(VirtualNullModem::End::A), true);
  ASSERT_NE(port, platform::kInvalidDevice);
  if (c.dsrFollowsRts) {
    EXPECT_TRUE(WaitForLine(port, MS_DSR_ON, true, kLimit));
    ASSERT_TRUE(platform::LineFunction(port, platform::kClearRts));
    EXPECT_TRUE(WaitForLine(port, MS_DSR_ON, false, kLimit));
    ASSERT_TRUE(platform::LineFunction(port, platform::kSetRts));
    EXPECT_TRUE(WaitForLine(port, MS_DSR_ON, true, kLimit));
  }
  std::uint32_t lines = 0;
  ASSERT_TRUE(platform::GetModemStatus(port, lines));
  if (!c.dsrFollowsRts) {
    EXPECT_EQ((lines & MS_DSR_ON) != 0, c.dsr);
  }
  // The carrier and CTS never follow RTS.
  EXPECT_EQ((lines & MS_RLSD_ON) != 0, c.carrier);
  EXPECT_NE(lines & MS_CTS_ON, 0u);
  platform::CloseDevice(port);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, VirtualHandshake,
    testing::Values(
        HandshakeCase{"LinesOn", printersim::Handshake::LinesOn, false, true, true},
        HandshakeCase{"DsrFollowsRts", printersim::Handshake::DsrFollowsRts, true, true, true},
        HandshakeCase{"DsrOff", printersim::Handshake::DsrOff, false, false, false},
        HandshakeCase{"NoCarrier", printersim::Handshake::NoCarrier, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
