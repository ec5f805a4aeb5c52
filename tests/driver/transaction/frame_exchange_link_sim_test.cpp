// Whole printer commands through the driver's framed link against the link simulator, with
// the printer simulator behind it: over TCP to the network interface (with the announcement of
// the line settings once per opening) and over the virtual null-modem pair to the multiplexer
// on a chosen channel; and the simulator's faults, which the driver's recovery must overcome
// or end with a code, never by hanging.
#include <gtest/gtest.h>

#include <chrono>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"
#include "driver/transaction/command_engine.h"
#include "network_interface.h"
#include "test_support.h"
#include "tools/link-sim/link_simulator.h"

namespace {

using namespace std::chrono_literals;
using linksim::Bytes;
using linksim::LinkFault;
using Modem = platform::virtual_pair::VirtualNullModem;

constexpr int kMultiplexerCom = 9;
// The loader's first half-block: command 1, ACK, 130 data bytes, a status byte.
constexpr std::uint8_t kHalfBlockCode = 1;
constexpr std::uint8_t kHalfBlockData = 130;
constexpr std::uint16_t kFirstBlockAddress = 0x0100;
constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kHalf = 128;
constexpr std::uint8_t kServiceLineSettings = 9;
constexpr std::size_t kServiceTypeField = 5;
constexpr std::size_t kControlField = 1;
constexpr std::uint8_t kCommandFrameBit = 0x20;

int CountAnnouncements(const std::vector<Bytes>& requests) {
  int count = 0;
  for (const Bytes& request : requests) {
    count += (request[kControlField] & kCommandFrameBit) == 0 &&
             request[kServiceTypeField] == kServiceLineSettings;
  }
  return count;
}

// Sends block 0 as the loader does: its first half (address and 128 bytes) through the
// dispatch, its second half (128 bytes and the CRC, high byte first) as a continuation.
Bytes SendFirstBlock() {
  Bytes block(kBlockSize);
  for (std::size_t k = 0; k < block.size(); ++k) {
    block[k] = static_cast<std::uint8_t>(k * 3 + 1);
  }
  auto data = driver::Driver.CommandBuffer.begin() + 258;
  data[0] = static_cast<std::uint8_t>(kFirstBlockAddress >> 8);
  data[1] = static_cast<std::uint8_t>(kFirstBlockAddress & 0xFF);
  std::copy(block.begin(), block.begin() + kHalf, data + 2);
  // The block's CRC covers the address and the 256 bytes.
  std::uint16_t crc = printersim::Crc16Arc(&*data, kHalfBlockData);
  crc = printersim::Crc16Arc(block.data() + kHalf, kHalf, crc);
  driver::DispatchCommand(kHalfBlockCode, 1, kHalfBlockData, 1);
  if (driver::Driver.DriverError != 0) {
    return block;
  }
  std::copy(block.begin() + kHalf, block.end(), data);
  data[kHalf] = static_cast<std::uint8_t>(crc >> 8);
  data[kHalf + 1] = static_cast<std::uint8_t>(crc & 0xFF);
  driver::RunTransaction(driver::TransactionMode::Continuation, 0, 0, kHalfBlockData, 1);
  return block;
}

// The printer behind the link stored the block as sent, and its answer is in CommandBuffer.
void ExpectBlockStored(const printersim::PrinterSimulator& printer, const Bytes& block) {
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Driver.CommandBuffer[2], printersim::kBlockStored);
  const auto state = printer.State();
  ASSERT_TRUE(state.blockReceived[0]);
  EXPECT_EQ(Bytes(state.image.begin(), state.image.begin() + kBlockSize), block);
}

class NetworkInterfaceTest : public testing::Test {
 protected:
  void Serve(std::vector<LinkFault> faults = {}) {
    drivertest::ResetDriver();
    linksim::LinkOptions options;
    options.faults = std::move(faults);
    sim_ = drivertest::ServeNetworkInterface(std::move(options));
    drivertest::UseNetworkInterface(sim_->Port());
    driver::Driver.LinkRetryLimit = 2;
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
  }
  void TearDown() override {
    drivertest::ResetDriver();
    sim_.reset();
  }

  std::unique_ptr<linksim::LinkSimulator> sim_;
};

TEST_F(NetworkInterfaceTest, HalfBlockReachesThePrinterAfterOneAnnouncementPerOpening) {
  Serve();
  ExpectBlockStored(sim_->Printer(1), SendFirstBlock());
  EXPECT_EQ(sim_->LineSettings(), (std::array<std::uint8_t, 2>{0x2B, 0x00}));
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(CountAnnouncements(sim_->Requests()), 1);
  driver::CloseConnection();
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(CountAnnouncements(sim_->Requests()), 2);
  EXPECT_EQ(sim_->Connections(), 2);
  // The device type answer: ACK, then the bytes that replace it from position 2.
  const auto sent = sim_->Printer(1).State().exchanges.back().sent;
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(
      Bytes(driver::Driver.CommandBuffer.begin() + 2, driver::Driver.CommandBuffer.begin() + 5),
      Bytes(sent.begin() + 1, sent.end()));
}

struct FaultCase {
  const char* name;
  LinkFault fault;
};

class NetworkFaultTest : public NetworkInterfaceTest,
                         public testing::WithParamInterface<FaultCase> {};

// Faults the recovery overcomes: the block still reaches the printer and is stored.
TEST_P(NetworkFaultTest, RecoveryCompletesTheCommand) {
  Serve({GetParam().fault});
  driver::Driver.SpeedAnnouncePending = false;
  ExpectBlockStored(sim_->Printer(1), SendFirstBlock());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NetworkFaultTest,
    testing::Values(FaultCase{"DamagedCrcOnce", {LinkFault::Kind::DamagedCrc, 0, 1}},
                    FaultCase{"NoiseBeforeThePreamble", {LinkFault::Kind::Noise, 3, 1}},
                    FaultCase{"DamagedFirstPreambleByte", {LinkFault::Kind::DamagedPreamble, 0, 1}},
                    FaultCase{"ReplyInTwoParts", {LinkFault::Kind::TwoParts, 0, 1}},
                    FaultCase{"LengthOutOfRangeOnce", {LinkFault::Kind::Length, 4, 1}},
                    FaultCase{"AccessCodeAsked", {LinkFault::Kind::Status, 0x10, 1}},
                    FaultCase{"RepeatAsked", {LinkFault::Kind::Status, 0x01, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  LinkFault fault;
  driver::ErrorCode error;
};

class NetworkEndTest : public NetworkInterfaceTest, public testing::WithParamInterface<EndCase> {};

// Faults that stay: the command ends with the code of what remains, within a few time-outs.
TEST_P(NetworkEndTest, CommandEndsWithACode) {
  Serve({GetParam().fault});
  driver::Driver.SpeedAnnouncePending = false;
  const auto start = std::chrono::steady_clock::now();
  SendFirstBlock();
  EXPECT_EQ(driver::Driver.DriverError, GetParam().error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NetworkEndTest,
    testing::Values(
        EndCase{"DamagedCrcAlways", {LinkFault::Kind::DamagedCrc, 0, linksim::kForever}, 34},
        EndCase{"AccessCodeAskedAlways", {LinkFault::Kind::Status, 0x10, linksim::kForever}, 39},
        EndCase{"PeerTransmitTimeOut", {LinkFault::Kind::Status, 0x05, 1}, 20},
        EndCase{"LengthOutOfRangeAlways", {LinkFault::Kind::Length, 251, linksim::kForever}, 34},
        EndCase{"Silence", {LinkFault::Kind::Silence, 0, 1}, 64},
        EndCase{"ClosedInTheMiddleOfAReply", {LinkFault::Kind::CloseMidReply, 0, 1}, 64}),
    [](const auto& info) { return std::string(info.param.name); });

// The multiplexer on the virtual pair: the command goes to the printer of the frame's channel.
TEST(MultiplexerTest, HalfBlockReachesThePrinterOfItsChannel) {
  drivertest::TestDirectory();
  Modem modem;
  modem.BindCom(kMultiplexerCom, Modem::End::A);
  linksim::LinkSimulator sim({});
  std::string error;
  ASSERT_TRUE(sim.AttachVirtualEnd(modem, Modem::End::B, error)) << error;
  ASSERT_TRUE(sim.Start());
  drivertest::ResetDriver();
  driver::Driver.PortNumber = kMultiplexerCom;
  driver::Driver.LineSpeed = 19200;
  driver::Driver.ParityMode = 0;
  driver::Driver.FramedMode = true;
  driver::Driver.PrinterBaud = 19200;
  driver::Driver.LinkChannel = 3;
  driver::Driver.LinkReadTimeout = 1;
  driver::Driver.LinkWriteTimeout = 1;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  ExpectBlockStored(sim.Printer(3), SendFirstBlock());
  EXPECT_TRUE(sim.Printer(1).State().exchanges.empty());
  EXPECT_EQ(CountAnnouncements(sim.Requests()), 0);
  drivertest::ResetDriver();
  sim.Stop();
  modem.Unbind(kMultiplexerCom);
}

}  // namespace
