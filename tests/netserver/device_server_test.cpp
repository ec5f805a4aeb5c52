// The device-server command channel against the device-server simulator: the exact datagram
// sequences of channel and speed changes, refusals and silence, and the choice between device
// server and local port by the registry entry of the port in use.
#include <gtest/gtest.h>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "driver/state/driver_state.h"
#include "netserver/device_server.h"
#include "netserver/socket_layer.h"
#include "test_support.h"
#include "tools/device-server-sim/device_server_simulator.h"
#include "winseria.h"

namespace {

using namespace std::chrono_literals;
using Datagrams = std::vector<std::string>;

// Each test calls the command channel and then compares three things: the returned flag,
// driver::Driver.DriverError and the datagrams the simulator recorded, in order. SelectChannel and
// SelectSpeed take no address, so OpenServerPort first enters the simulator's address in the
// registry for COM 7 and then opens the port. The tests of DeviceServerSetup pass the address
// directly and open no port. A success leaves error 0; a refusal gives 65 and a missing reply 64.
constexpr int kServerPortCom = 7;

class DeviceServerTest : public testing::Test {
 protected:
  void SetUp() override {
    drivertest::ResetDriver();
    address_ = drivertest::OwnLoopbackAddress();
    ASSERT_TRUE(simulator_.Start(address_)) << simulator_.LastFailure();
  }
  void TearDown() override {
    UnInitializePort();
    // COM 7's entry must not outlive the test: LocalPortSelectsWithoutDatagrams counts on there
    // being none.
    drivertest::WriteRegistry("");
  }

  // Opens COM 7 on a virtual pair at `speed` as a virtual port of the simulated server.
  void OpenServerPort(std::int32_t speed) {
    drivertest::RegisterDeviceServerPort(kServerPortCom, address_);
    // A fatal assertion leaves only this helper, not the calling test, so after a failed open the
    // test still runs on and reports its own mismatches too.
    ASSERT_EQ(InitializePort(kServerPortCom, static_cast<std::uint32_t>(speed), 3, 3), 0);
  }

  // Every check leaves the command channel closed and the library reference given back.
  void ExpectChannelClosed() {
    EXPECT_FALSE(netserver::Sockets.SocketSlots[netserver::Sockets.CurrentSocketSlot].Valid());
    EXPECT_EQ(netserver::Sockets.NetUserCount, 0);
  }

  std::string address_;
  tools::DeviceServerSimulator simulator_;
  // Built with the fixture, before SetUp, so the virtual pair for COM 7 is there before a test
  // opens the port.
  drivertest::TestLine line_{drivertest::LineKind::VirtualPair, kServerPortCom};
};

struct ChannelCase {
  std::uint8_t channel;
  // The rate the port is opened with, not an argument of SelectChannel. It decides the closing PBR
  // command: 9600 ends in PBR3, 115200 in PBR7.
  std::int32_t portSpeed;
  Datagrams sent;
  bool result;
  int error;
};

// "Channel3_Speed115200", as a test name can hold it.
void PrintTo(const ChannelCase& c, std::ostream* os) {
  *os << "Channel" << int(c.channel) << "_Speed" << c.portSpeed;
}

class SelectChannelTest : public DeviceServerTest,
                          public testing::WithParamInterface<ChannelCase> {};

TEST_P(SelectChannelTest, SendsTheSequenceOfTheChannel) {
  const ChannelCase& c = GetParam();
  OpenServerPort(c.portSpeed);
  EXPECT_EQ(netserver::SelectChannel(c.channel), c.result);
  EXPECT_EQ(driver::Driver.DriverError, c.error);
  EXPECT_EQ(simulator_.Datagrams(), c.sent);
  ExpectChannelClosed();
}

// R, PS11 and PS31 open every sequence; a PS0x and a PS1x command then pick the channel, so
// channel 3 gives PS01, PS11 and channel 4 gives PS01, PS10. Channels 0 and 1 share one pair. At
// 14400 no PBR command exists, yet the change of channel still succeeds without one. Channel 5 is
// refused only after the opening commands have gone out.
INSTANTIATE_TEST_SUITE_P(
    Channels, SelectChannelTest,
    testing::Values(ChannelCase{0, 9600, {"R", "PS11", "PS31", "PS00", "PS11", "PBR3"}, true, 0},
                    ChannelCase{1, 38400, {"R", "PS11", "PS31", "PS00", "PS11", "PBR5"}, true, 0},
                    ChannelCase{2, 14400, {"R", "PS11", "PS31", "PS00", "PS10"}, true, 0},
                    ChannelCase{3, 115200, {"R", "PS11", "PS31", "PS01", "PS11", "PBR7"}, true, 0},
                    ChannelCase{4, 28800, {"R", "PS11", "PS31", "PS01", "PS10", "PBR11"}, true, 0},
                    ChannelCase{5, 9600, {"R", "PS11", "PS31"}, false, 65}),
    testing::PrintToStringParamName());

struct SpeedCase {
  std::int32_t speed;
  Datagrams sent;
  bool result;
  int error;
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << "Speed" << c.speed; }

class SelectSpeedTest : public DeviceServerTest, public testing::WithParamInterface<SpeedCase> {};

TEST_P(SelectSpeedTest, SendsTheOpeningSequenceAndTheSpeedCommand) {
  // No row asks for 9600, so a PBR3 among the datagrams would mean that the port's own rate was
  // sent instead of the requested one.
  OpenServerPort(9600);
  EXPECT_EQ(netserver::SelectSpeed(GetParam().speed), GetParam().result);
  EXPECT_EQ(driver::Driver.DriverError, GetParam().error);
  EXPECT_EQ(simulator_.Datagrams(), GetParam().sent);
  ExpectChannelClosed();
}

// Unlike a channel change, a speed change to 14400 fails with 65, since the speed command is its
// whole purpose. The three opening commands are sent even then.
INSTANTIATE_TEST_SUITE_P(Speeds, SelectSpeedTest,
                         testing::Values(SpeedCase{38400, {"R", "PS11", "PS31", "PBR5"}, true, 0},
                                         SpeedCase{150, {"R", "PS11", "PS31", "PBR8"}, true, 0},
                                         SpeedCase{600, {"R", "PS11", "PS31", "PBR10"}, true, 0},
                                         SpeedCase{14400, {"R", "PS11", "PS31"}, false, 65}),
                         testing::PrintToStringParamName());

TEST(SpeedCommandTest, CoversTheTwelveRatesOnly) {
  // The numbers do not follow the order of the rates: 1200 to 115200 run from 0 to 7 with 28800
  // left out, while 150, 300, 600 and 28800 take 8 to 11.
  const std::pair<std::int32_t, const char*> table[] = {
      {150, "PBR8"},    {300, "PBR9"},   {600, "PBR10"},  {1200, "PBR0"},
      {2400, "PBR1"},   {4800, "PBR2"},  {9600, "PBR3"},  {19200, "PBR4"},
      {28800, "PBR11"}, {38400, "PBR5"}, {57600, "PBR6"}, {115200, "PBR7"}};
  for (const auto& [baud, command] : table) {
    EXPECT_EQ(netserver::SpeedCommandOf(baud), std::string_view(command)) << baud;
  }
  // These rates must give an empty result rather than the nearest command; -9600 checks that the
  // sign is not dropped on the way to 9600.
  for (std::int32_t other : {0, 110, 14400, 56000, 230400, -9600}) {
    EXPECT_FALSE(netserver::SpeedCommandOf(other)) << other;
  }
}

struct RefusalCase {
  const char* refused;
  std::uint8_t reply;
  // Ends with the refused command itself: it has been sent by the time its reply is judged, and
  // nothing may follow it.
  Datagrams sent;
};

// "PS31_Reply0": the refused command and the reply that refuses it.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.refused << "_Reply";
  // Test names may hold only letters, digits and underscores, so other reply bytes are written as
  // decimal numbers.
  if (std::isalnum(c.reply) != 0) {
    *os << static_cast<char>(c.reply);
  } else {
    *os << int(c.reply);
  }
}

class RefusalTest : public DeviceServerTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, StopsAtTheRefusedCommandWith65) {
  simulator_.ScriptReply(GetParam().refused, std::vector<std::uint8_t>{GetParam().reply});
  // Channel 2 at 38400 would send R, PS11, PS31, PS00, PS10, PBR5 in full; each row cuts that
  // sequence off at a different place.
  EXPECT_FALSE(netserver::DeviceServerSetup(address_, 2, 38400, true));
  EXPECT_EQ(driver::Driver.DriverError, 65);
  EXPECT_EQ(simulator_.Datagrams(), GetParam().sent);
  ExpectChannelClosed();
}

// The lower-case 'a' row shows that the accepting reply 'A' is compared exactly, and the PBR5 row
// that even the last command's reply counts.
INSTANTIATE_TEST_SUITE_P(
    Replies, RefusalTest,
    testing::Values(RefusalCase{"R", 'B', {"R"}}, RefusalCase{"R", 'a', {"R"}},
                    RefusalCase{"PS31", 0, {"R", "PS11", "PS31"}},
                    RefusalCase{"PS10", 'B', {"R", "PS11", "PS31", "PS00", "PS10"}},
                    RefusalCase{"PBR5", 'N', {"R", "PS11", "PS31", "PS00", "PS10", "PBR5"}}),
    testing::PrintToStringParamName());

TEST_F(DeviceServerTest, SilentServerFailsWithTheReceiveTimeout) {
  simulator_.ScriptReply("PS11", std::nullopt);
  // WriteTimeout serves here as the wait for a reply, in seconds. The bounds below allow for a
  // timer that ends slightly early and for a slow machine, but not for a second full round of
  // waits.
  driver::Driver.WriteTimeout = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(netserver::DeviceServerSetup(address_, 1, 9600, true));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(driver::Driver.DriverError, 64);
  EXPECT_EQ(simulator_.Datagrams(), (Datagrams{"R", "PS11"}));
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 4s);
  ExpectChannelClosed();
}

TEST_F(DeviceServerTest, ZeroReplyTimeoutFailsAtOnceAfterTheFirstCommand) {
  driver::Driver.WriteTimeout = 0;
  EXPECT_FALSE(netserver::DeviceServerSetup(address_, 1, 9600, true));
  EXPECT_EQ(driver::Driver.DriverError, 64);
  // With no wait for a reply, the call can return before the simulator has read R, so the test
  // waits for the datagram before it compares the list.
  EXPECT_TRUE(simulator_.WaitForDatagrams(1, 1s));
  EXPECT_EQ(simulator_.Datagrams(), Datagrams{"R"});
  ExpectChannelClosed();
}

TEST_F(DeviceServerTest, ServerWithoutAddressIsRefusedBeforeAnythingIsSent) {
  // The entry names COM7 but holds no address. The port therefore still counts as a device-server
  // port, and SelectChannel fails instead of falling back to the local lines.
  drivertest::WriteRegistry(
      "[HKEY_LOCAL_MACHINE\\ENUM\\ROOT\\*VSP\\0000]\r\n"
      "\"PortName\"=\"COM7\"\r\n\r\n");
  ASSERT_EQ(InitializePort(kServerPortCom, 9600, 3, 3), 0);
  EXPECT_FALSE(netserver::SelectChannel(1));
  EXPECT_EQ(driver::Driver.DriverError, 65);
  EXPECT_FALSE(simulator_.WaitForDatagrams(1, 100ms));
  ExpectChannelClosed();
}

TEST_F(DeviceServerTest, CommandFormsSkipEmptyTexts) {
  // Connecting by hand leaves out the opening R, PS11, PS31, so the recorded list holds just what
  // DeviceServerCommands sent.
  ASSERT_TRUE(netserver::NetConnect(netserver::SocketKindUdp, address_,
                                    netserver::kDeviceServerCommandPort, 2));
  // Six texts go in over the three calls and four datagrams come out, in call order; a skipped
  // text does not make the call fail.
  EXPECT_TRUE(netserver::DeviceServerCommands("", "PS00", ""));
  EXPECT_TRUE(netserver::DeviceServerCommands("PS01", "PS10"));
  EXPECT_TRUE(netserver::DeviceServerCommands("PBR5"));
  EXPECT_TRUE(netserver::NetDisconnect());
  EXPECT_EQ(simulator_.Datagrams(), (Datagrams{"PS00", "PS01", "PS10", "PBR5"}));
}

// A local port (no registry entry) takes the channel by its lines and the speed by the unit.
TEST_F(DeviceServerTest, LocalPortSelectsWithoutDatagrams) {
  ASSERT_EQ(InitializePort(kServerPortCom, 9600, 3, 3), 0);
  // Channel 5, refused on a device server, is accepted on a local port.
  EXPECT_TRUE(netserver::SelectChannel(5));
  EXPECT_TRUE(netserver::SelectChannel(0));
  EXPECT_TRUE(netserver::SelectSpeed(38400));
  // GetSpeed takes the selector of the open port, not its COM number, so the selector is fetched
  // first.
  std::uint8_t slot = 0;
  GetComSelector(&slot);
  EXPECT_EQ(GetSpeed(slot), 38400);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_FALSE(simulator_.WaitForDatagrams(1, 100ms));
}

}  // namespace
