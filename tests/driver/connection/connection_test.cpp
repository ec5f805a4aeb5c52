// Opening and closing the connection on real lines: the parity step, keep-open, the channel
// steps of every channel mode (lines of a local port, datagrams to a device server, the bytes
// and speed change of the command-addressed multiplexers), a missing port, and network mode's
// refused address.
#include <gtest/gtest.h>
#include <chrono>
#include <optional>
#include <thread>

#include "driver/connection/connection.h"
#include "driver/line/line.h"
#include "driver/state/driver_state.h"
#include "netserver/socket_layer.h"
#include "platform/comm/comm_device.h"
#include "test_support.h"
#include "tools/device-server-sim/device_server_simulator.h"
#include "varnodrv.h"
#include "wait_until.h"
#include "winseria.h"

namespace {

using namespace std::chrono_literals;
using drivertest::LineKind;
using platform::virtual_pair::VirtualNullModem;
using Bytes = std::vector<std::uint8_t>;

// The virtual line, the driver's port number and the direct `InitializePort` calls must all name
// the same port.
constexpr int kLineCom = 5;

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    // `Driver` is one global object shared by the tests. The reset comes first so that the port
    // and speed set below it stay in place.
    drivertest::ResetDriver();
    driver::Driver.PortNumber = kLineCom;
    driver::Driver.LineSpeed = 38400;
  }
  void TearDown() override {
    drivertest::ResetDriver();
    drivertest::WriteRegistry("");
  }

  // The port functions take a slot, not a port number. Asking for the selected one each time
  // spares the tests any assumption about which slot is in use.
  static std::uint8_t SelectedSlot() {
    std::uint8_t slot = 0;
    GetComSelector(&slot);
    return slot;
  }

  // Asks the port itself, so a test sees what really took effect and not what the driver noted
  // down. Needs an open port, since the handle comes from the selected slot.
  static platform::LineSettings PortSettings() {
    platform::LineSettings settings;
    platform::GetLineSettings(static_cast<platform::DeviceHandle>(GetCOMHandle(SelectedSlot())),
                              settings);
    return settings;
  }

  // As a member it exists before `SetUp` and until after `TearDown`, so the port is there for
  // everything the driver does in a test.
  drivertest::TestLine line_{LineKind::VirtualPair, kLineCom};
};

TEST_F(ConnectionTest, MissingPortLeavesTheConnectionClosedWithoutError) {
  // The fixture's line is on port 5, so port 9 has nothing behind it.
  driver::Driver.PortNumber = 9;
  // A leftover code shows that opening clears the error even when the port is missing.
  driver::Driver.DriverError = 23;
  driver::OpenConnection();
  EXPECT_FALSE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
}

TEST_F(ConnectionTest, OpensAndClosesTheLocalPort) {
  // Starts as false so that the true expected below can only come from the opening.
  driver::Driver.SpeedAnnouncePending = false;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_TRUE(driver::Driver.SpeedAnnouncePending);
  EXPECT_EQ(GetSpeed(SelectedSlot()), 38400);
  driver::CloseConnection();
  EXPECT_FALSE(driver::Driver.PortOpen);
  EXPECT_EQ(GetCOMHandle(SelectedSlot()), WINSERIA_INVALID_HANDLE);
}

struct ParityCase {
  // 0 is none, 1 odd and 2 even parity; any other code leaves the port's parity alone.
  std::uint8_t parityMode;
  std::optional<std::uint8_t> portParity;  // nothing: as the port opened
};

// "Code2_PortParity2", as a test name can hold it.
void PrintTo(const ParityCase& c, std::ostream* os) {
  *os << "Code" << int(c.parityMode) << "_";
  if (c.portParity) {
    *os << "PortParity" << int(*c.portParity);
  } else {
    *os << "ParityAsOpened";
  }
}

// `ConnectionTest` is already a `testing::Test`, so the parameter comes in through
// `WithParamInterface`; `TestWithParam` would bring in a second `Test` base.
class ParityTest : public ConnectionTest, public testing::WithParamInterface<ParityCase> {};

TEST_P(ParityTest, AppliesOnlyTheKnownParityCodes) {
  // Opens the port without the driver to learn the parity it has by itself, which is what the
  // unknown codes must leave. It is closed again so that the driver does its own opening.
  ASSERT_EQ(InitializePort(kLineCom, 38400, 3, 3), 0);
  const std::uint8_t asOpened = PortSettings().parity;
  UnInitializePort();
  driver::Driver.ParityMode = GetParam().parityMode;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(PortSettings().parity, GetParam().portParity.value_or(asOpened));
}

// The names come from `PrintTo`, so its text must be unique per row and free of signs a test name
// cannot hold; code 7 becomes "Code7_ParityAsOpened".
INSTANTIATE_TEST_SUITE_P(Codes, ParityTest,
                         testing::Values(ParityCase{0, platform::kNoParity},
                                         ParityCase{1, platform::kOddParity},
                                         ParityCase{2, platform::kEvenParity},
                                         ParityCase{7, std::nullopt}, ParityCase{3, std::nullopt}),
                         testing::PrintToStringParamName());

TEST_F(ConnectionTest, UnknownParityCodeLeavesTheParityTheFormerStepSet) {
  driver::Driver.ParityMode = 1;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  ASSERT_EQ(PortSettings().parity, platform::kOddParity);
  // The port now holds odd parity, set by code 1. An unknown code must neither change it nor bring
  // back the parity of the opening.
  for (std::uint8_t unknown : {3, 7, 255}) {
    driver::Driver.ParityMode = unknown;
    driver::ApplyParity();
    EXPECT_EQ(PortSettings().parity, platform::kOddParity) << int(unknown);
  }
}

TEST_F(ConnectionTest, LinePrimitivesTellTheirFaultsByLineFault) {
  // Small timeouts, because two of the steps below are meant to run into them.
  driver::Driver.ReadTimeout = 1;
  driver::Driver.WriteTimeout = 1;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  line_.Read(0, 0ms);
  // The far end has sent nothing, so the read gives up and sets the fault. The next read finds a
  // byte, and the fault must be cleared by that success.
  driver::LineReadByte();
  EXPECT_TRUE(driver::Driver.LineFault);
  ASSERT_TRUE(line_.Write({0x33}));
  EXPECT_EQ(driver::LineReadByte(), 0x33);
  EXPECT_FALSE(driver::Driver.LineFault);
  driver::LineWriteByte(0x44);
  EXPECT_FALSE(driver::Driver.LineFault);
  driver::WaitTransmitDone();
  EXPECT_FALSE(driver::Driver.LineFault);
  EXPECT_EQ(line_.Read(1, 1s), Bytes{0x44});
  // CTS held low keeps the byte from leaving, so the write times out and sets the fault.
  line_.Modem()->OverrideLine(VirtualNullModem::End::A, platform::MS_CTS_ON, false);
  driver::LineWriteByte(0x55);
  EXPECT_TRUE(driver::Driver.LineFault);
  // None of them raises a code of its own.
  EXPECT_EQ(driver::Driver.DriverError, 0);
}

TEST_F(ConnectionTest, KeptConnectionSurvivesCloseAndReopenAtItsOldSpeed) {
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  // Turning the setting on neither opens nor closes anything; it makes the later `CloseConnection`
  // leave the port open.
  UstawieniePozostawiacOtwartyPortSzeregowy(1);
  EXPECT_TRUE(driver::Driver.KeepPortOpen);
  EXPECT_TRUE(driver::Driver.PortOpen);
  driver::CloseConnection();
  EXPECT_TRUE(driver::Driver.PortOpen);
  // Reopening a kept port clears the old error but does not touch the port, so the new 9600 is not
  // applied and the speed stays 38400.
  driver::Driver.LineSpeed = 9600;
  driver::Driver.DriverError = 23;
  driver::OpenConnection();
  EXPECT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(GetSpeed(SelectedSlot()), 38400);
  // Turning the setting off closes the port at once, without a further `CloseConnection`.
  UstawieniePozostawiacOtwartyPortSzeregowy(0);
  EXPECT_FALSE(driver::Driver.KeepPortOpen);
  EXPECT_FALSE(driver::Driver.PortOpen);
  EXPECT_EQ(GetCOMHandle(SelectedSlot()), WINSERIA_INVALID_HANDLE);
}

// The port itself is opened at the speed, with the parity chosen and without CTS flow control,
// and carries the far end's bytes.
TEST_F(ConnectionTest, OpeningBySpeedChoosesParityAndDropsTheHandshake) {
  struct SpeedCase {
    std::int32_t speed;
    std::uint8_t parity;
    std::optional<std::uint8_t> portParity;  // nothing: as the port opened
  };
  // The parity the port has by itself, needed for the 38400 row, whose code 7 changes nothing.
  ASSERT_EQ(InitializePort(kLineCom, 38400, 3, 3), 0);
  const std::uint8_t asOpened = PortSettings().parity;
  UnInitializePort();
  // The speed alone picks the parity code: 9600 gives 0 (none), 19200 gives 2 (even) and 38400
  // gives 7 (left as opened).
  const SpeedCase cases[] = {
      {9600, 0, platform::kNoParity}, {19200, 2, platform::kEvenParity}, {38400, 7, std::nullopt}};
  for (const auto& [speed, parity, portParity] : cases) {
    // Both start at values the opening has to replace: the code at 7, which differs from the
    // result for 9600 and 19200, and the handshake switched on.
    driver::Driver.ParityMode = 7;
    driver::Driver.CtsHandshake = true;
    driver::Driver.LineSpeed = speed;
    driver::OpenConnectionBySpeed();
    EXPECT_TRUE(driver::Driver.PortOpen) << speed;
    EXPECT_EQ(driver::Driver.ParityMode, parity) << speed;
    EXPECT_FALSE(driver::Driver.CtsHandshake);
    EXPECT_EQ(GetSpeed(SelectedSlot()), speed);
    const platform::LineSettings settings = PortSettings();
    EXPECT_EQ(settings.baudRate, static_cast<std::uint32_t>(speed));
    EXPECT_EQ(settings.parity, portParity.value_or(asOpened)) << speed;
    // The driver's own flag is not enough: the port must have CTS flow control off as well, or a
    // low CTS could still hold bytes back.
    EXPECT_EQ(settings.flags & platform::kFlagOutxCtsFlow, 0u) << speed;
    ASSERT_TRUE(line_.Write({0x3C}));
    EXPECT_EQ(driver::LineReadByte(), 0x3C) << speed;
    EXPECT_FALSE(driver::Driver.LineFault) << speed;
    // Closed each round so that the next speed gets a real opening; a port left open would not
    // show it.
    driver::CloseConnection();
  }
}

// The two lines form the channel number: RTS is on for channels 1 and 2, DTR for 2 and 4.
struct LineChannelCase {
  std::uint8_t channel;
  bool dtr;
  bool rts;
};

// "Channel1_DtrOff_RtsOn", as a test name can hold it.
void PrintTo(const LineChannelCase& c, std::ostream* os) {
  *os << "Channel" << int(c.channel) << (c.dtr ? "_DtrOn" : "_DtrOff")
      << (c.rts ? "_RtsOn" : "_RtsOff");
}

class LocalChannelTest : public ConnectionTest,
                         public testing::WithParamInterface<LineChannelCase> {};

TEST_P(LocalChannelTest, LocalPortSelectsTheChannelByItsLines) {
  driver::Driver.ChannelMode = 1;
  driver::Driver.ChannelNumber = GetParam().channel;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  // Both lines are read at the driver's end of the virtual pair, so the test sees the real levels
  // and not a note kept by the driver.
  EXPECT_EQ(line_.Modem()->DtrOf(VirtualNullModem::End::A), GetParam().dtr);
  EXPECT_EQ(line_.Modem()->RtsOf(VirtualNullModem::End::A), GetParam().rts);
}

INSTANTIATE_TEST_SUITE_P(Channels, LocalChannelTest,
                         testing::Values(LineChannelCase{1, false, true},
                                         LineChannelCase{2, true, true},
                                         LineChannelCase{3, false, false},
                                         LineChannelCase{4, true, false}),
                         testing::PrintToStringParamName());

TEST_F(ConnectionTest, ChannelOutsideTheLinesStillOpensALocalPort) {
  driver::Driver.ChannelMode = 1;
  // No combination of the two lines stands for channel 7, yet this raises no error and the port
  // stays open.
  driver::Driver.ChannelNumber = 7;
  driver::OpenConnection();
  EXPECT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
}

// The multiplexers addressed by bytes, on an open port whose RTS is down: the printer's end
// holds CTS low, so the first byte waits while the test looks at RTS and the port's speed;
// then it lets the bytes through.
class AddressedChannelTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // Has to be longer than the time the other thread holds CTS low, or the first byte would fail
    // instead of waiting.
    driver::Driver.WriteTimeout = 5;
    // The tests choose their channel mode only after this opening and then call
    // `SelectLineChannel` themselves, so the selection can be watched on its own.
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
    // Fetched once here so that the second thread can ask for the port's settings without looking
    // up the slot.
    device_ = static_cast<platform::DeviceHandle>(GetCOMHandle(SelectedSlot()));
    line_.Read(0, 0ms);  // the far end is open before any byte comes
    // RTS starts low, so seeing it high later proves that the selection raised it.
    ClearRTSLine();
    ASSERT_FALSE(line_.Modem()->RtsOf(VirtualNullModem::End::A));
  }

  // End A is the driver's side, so this sets the CTS that the driver's writes see.
  void HoldCts(std::optional<bool> on) {
    line_.Modem()->OverrideLine(VirtualNullModem::End::A, platform::MS_CTS_ON, on);
  }

  // Plays the multiplexer on its own thread while the driver selects on the main thread.
  Bytes SelectWhileHeld(std::size_t count) {
    // CTS goes low before the thread starts and before the driver writes, so no byte can slip out
    // early.
    HoldCts(false);
    std::thread multiplexer([this] {
      // The wait has a limit, and CTS is released in any case. If RTS never rises, the test fails
      // on its expectations and does not hang.
      testsupport::WaitUntil([this] { return line_.Modem()->RtsOf(VirtualNullModem::End::A); }, 5s);
      rtsWhileHeld_ = line_.Modem()->RtsOf(VirtualNullModem::End::A);
      // Looks for a byte sent too early. One taken here would also be missing from the bytes
      // returned at the end.
      bytesBeforeRts_ = line_.Read(1, 5ms).size();
      platform::LineSettings settings;
      platform::GetLineSettings(device_, settings);
      speedWhileHeld_ = settings.baudRate;
      HoldCts(true);
    });
    driver::SelectLineChannel();
    // The thread's findings are plain members without a lock. They may be read only after this
    // join, which also keeps the two threads from reading the line at the same time.
    multiplexer.join();
    return line_.Read(count, 2s);
  }

  platform::DeviceHandle device_ = platform::kInvalidDevice;
  bool rtsWhileHeld_ = false;
  std::size_t bytesBeforeRts_ = 0;
  std::uint32_t speedWhileHeld_ = 0;
};

TEST_F(AddressedChannelTest, TwoByteModeWrites254AndTheChannelWhileRtsIsRaised) {
  driver::Driver.ChannelMode = 4;
  driver::Driver.ChannelNumber = 3;
  const Bytes received = SelectWhileHeld(2);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_TRUE(rtsWhileHeld_);
  EXPECT_EQ(bytesBeforeRts_, 0U);
  EXPECT_EQ(speedWhileHeld_, 38400U);
  // The fixed 254 comes first, then the channel number, both at the unchanged line speed.
  // Afterwards RTS must be down again and no further byte may follow.
  EXPECT_EQ(received, (Bytes{254, 3}));
  EXPECT_FALSE(line_.Modem()->RtsOf(VirtualNullModem::End::A));
  EXPECT_EQ(line_.Read(1, 200ms), Bytes{});
}

TEST_F(AddressedChannelTest, CommandModeSendsAt9600AndReturnsToTheLineSpeed) {
  driver::Driver.ChannelMode = 3;
  driver::Driver.ChannelNumber = 6;
  const Bytes received = SelectWhileHeld(3);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_TRUE(rtsWhileHeld_);
  EXPECT_EQ(bytesBeforeRts_, 0U);
  EXPECT_EQ(speedWhileHeld_, 9600U);
  // Two fixed bytes and then the channel number. They leave at 9600, and the line's 38400 comes
  // back after them.
  EXPECT_EQ(received, (Bytes{0x1B, 0x01, 6}));
  EXPECT_FALSE(line_.Modem()->RtsOf(VirtualNullModem::End::A));
  // The speed is kept in three places, and all must agree again: the driver's setting, the
  // device's own settings and the value `GetSpeed` reports.
  EXPECT_EQ(driver::Driver.LineSpeed, 38400);
  platform::LineSettings settings;
  ASSERT_TRUE(platform::GetLineSettings(device_, settings));
  EXPECT_EQ(settings.baudRate, 38400U);
  EXPECT_EQ(GetSpeed(SelectedSlot()), 38400);
}

TEST_F(ConnectionTest, TwoByteModeThatCannotWriteFailsWith52AndCloses) {
  // Set before the opening, so the port itself opens and only the first byte of the channel step
  // fails. The failure must then undo the opening.
  line_.Modem()->OverrideLine(VirtualNullModem::End::A, platform::MS_CTS_ON, false);
  driver::Driver.WriteTimeout = 1;
  driver::Driver.ChannelMode = 4;
  driver::Driver.ChannelNumber = 2;
  driver::OpenConnection();
  EXPECT_EQ(driver::Driver.DriverError, 52);
  EXPECT_FALSE(driver::Driver.PortOpen);
}

// The command of mode 3 goes out through dispatch: a write that CTS holds up fails the
// command itself, and that code stands.
TEST_F(ConnectionTest, CommandModeThatCannotWriteKeepsTheCommandsCodeAndCloses) {
  line_.Modem()->OverrideLine(VirtualNullModem::End::A, platform::MS_CTS_ON, false);
  driver::Driver.WriteTimeout = 1;
  driver::Driver.ChannelMode = 3;
  driver::Driver.ChannelNumber = 2;
  driver::OpenConnection();
  // 20 and not the 52 of the two-byte mode: the channel step must not replace a code the command
  // has already set.
  EXPECT_EQ(driver::Driver.DriverError, 20);
  EXPECT_FALSE(driver::Driver.PortOpen);
  // The change to 9600 must be undone after a failed command too, or the next opening would use
  // the wrong speed.
  EXPECT_EQ(driver::Driver.LineSpeed, 38400);
}

class DeviceServerPortTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    address_ = drivertest::OwnLoopbackAddress();
    // The simulator has to be listening before the port is opened, because the opening itself
    // talks to it. Data bytes still travel over the virtual line; only the control steps are
    // datagrams.
    ASSERT_TRUE(server_.Start(address_)) << server_.LastFailure();
    drivertest::RegisterDeviceServerPort(kLineCom, address_);
  }
  std::string address_;
  tools::DeviceServerSimulator server_;
};

TEST_F(DeviceServerPortTest, ChannelModeZeroSelectsChannelOneAndTheSpeed) {
  driver::OpenConnection();
  EXPECT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  // The last datagram sets the speed: PBR5 goes with 38400, PBR4 with 19200 and PBR3 with 9600 in
  // these tests. The pair before it selects the channel.
  EXPECT_EQ(server_.Datagrams(),
            (std::vector<std::string>{"R", "PS11", "PS31", "PS00", "PS11", "PBR5"}));
}

TEST_F(DeviceServerPortTest, ChannelSwitchModeSelectsItsChannelByDatagrams) {
  // Opened once without the driver to learn how DTR and RTS stand after a plain opening, which is
  // what they must still show at the end.
  ASSERT_EQ(InitializePort(kLineCom, 19200, 3, 3), 0);
  const bool dtrAsOpened = line_.Modem()->DtrOf(VirtualNullModem::End::A);
  const bool rtsAsOpened = line_.Modem()->RtsOf(VirtualNullModem::End::A);
  UnInitializePort();
  driver::Driver.ChannelMode = 1;
  driver::Driver.ChannelNumber = 4;
  driver::Driver.LineSpeed = 19200;
  driver::OpenConnection();
  EXPECT_TRUE(driver::Driver.PortOpen);
  // PS01 and PS10 select channel 4, where channel 1 has PS00 and PS11. The last digits follow the
  // DTR and RTS pattern of a local port: on and off for 4, off and on for 1.
  EXPECT_EQ(server_.Datagrams(),
            (std::vector<std::string>{"R", "PS11", "PS31", "PS01", "PS10", "PBR4"}));
  // The lines of a device server's port are not the channel switch.
  EXPECT_EQ(line_.Modem()->DtrOf(VirtualNullModem::End::A), dtrAsOpened);
  EXPECT_EQ(line_.Modem()->RtsOf(VirtualNullModem::End::A), rtsAsOpened);
}

TEST_F(DeviceServerPortTest, CommandModeChangesTheServersSpeedAroundTheCommand) {
  line_.Read(0, 0ms);
  driver::Driver.ChannelMode = 3;
  driver::Driver.ChannelNumber = 2;
  driver::OpenConnection();
  EXPECT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  // Two full rounds: the first ends in PBR3 for the command's 9600, the second in PBR5 to return
  // to 38400. No datagram carries the channel, since the command's bytes go over the line.
  EXPECT_EQ(server_.Datagrams(),
            (std::vector<std::string>{"R", "PS11", "PS31", "PBR3", "R", "PS11", "PS31", "PBR5"}));
  EXPECT_EQ(line_.Read(3, 2s), (Bytes{0x1B, 0x01, 2}));
}

TEST_F(DeviceServerPortTest, RefusedChannelClosesTheConnection) {
  // The answer to the very first datagram is a refusal, so no other may follow and the opened port
  // is closed again with code 65.
  server_.ScriptReply("R", std::vector<std::uint8_t>{'B'});
  driver::OpenConnection();
  EXPECT_EQ(driver::Driver.DriverError, 65);
  EXPECT_FALSE(driver::Driver.PortOpen);
  EXPECT_EQ(server_.Datagrams(), std::vector<std::string>{"R"});
}

TEST_F(ConnectionTest, NetworkModeOpensAndClosesItsTcpConnection) {
  const std::string address = drivertest::OwnLoopbackAddress();
  drivertest::StreamListener peer(address);
  driver::Driver.NetworkMode = true;
  driver::Driver.ServerAddress = address;
  // The listener tells its own port number, so the test depends on no fixed one being free.
  driver::Driver.ServerPort = peer.Port();
  driver::Driver.LinkReadTimeout = 1;
  // The slot holds no port object yet (0), or the closed port of an earlier connection (-1).
  const WinseriaHandle before = GetCOMHandle(SelectedSlot());
  ASSERT_TRUE(before == 0 || before == WINSERIA_INVALID_HANDLE) << before;
  driver::OpenConnection();
  EXPECT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  // The network layer's user count goes up with the opening and must be back at zero after the
  // close.
  EXPECT_EQ(netserver::Sockets.NetUserCount, 1);
  // No serial port is opened in network mode.
  EXPECT_EQ(GetCOMHandle(SelectedSlot()), before);
  driver::CloseConnection();
  EXPECT_FALSE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(netserver::Sockets.NetUserCount, 0);
}

TEST_F(ConnectionTest, NetworkModeWithoutAddressIsRefused) {
  driver::Driver.NetworkMode = true;
  // This address stands for none being set. The opening fails with 65 and must leave no user
  // counted in the network layer.
  driver::Driver.ServerAddress = "0.0.0.0";
  driver::Driver.ServerPort = 9100;
  driver::Driver.LinkReadTimeout = 1;
  driver::OpenConnection();
  EXPECT_FALSE(driver::Driver.PortOpen);
  EXPECT_EQ(driver::Driver.DriverError, 65);
  EXPECT_EQ(netserver::Sockets.NetUserCount, 0);
}

}  // namespace
