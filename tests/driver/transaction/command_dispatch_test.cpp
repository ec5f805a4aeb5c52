// Command dispatch: DriverError cleared before the command, every command counted whatever its
// outcome, and the line settings announcement, which only network mode makes.
#include <gtest/gtest.h>
#include <chrono>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/command_dispatch.h"
#include "driver/transaction/command_engine.h"
#include "frame_peer_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using drivertest::LineKind;
using drivertest::ScriptedPrinter;
using Bytes = std::vector<std::uint8_t>;

constexpr int kLineCom = 6;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;

class DispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    drivertest::ResetDriver();
    driver::Driver.PortNumber = kLineCom;
    driver::Driver.LineSpeed = 19200;
    driver::Driver.ReadTimeout = 1;
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
  }
  void TearDown() override { drivertest::ResetDriver(); }

  drivertest::TestLine line_{LineKind::VirtualPair, kLineCom};
};

TEST_F(DispatchTest, EarlierErrorIsClearedBeforeTheCommand) {
  driver::Driver.DriverError = 65;
  ScriptedPrinter printer(line_, {{2, {kAck, 7}}});
  driver::DispatchCommand(255, 2, 0, 0);
  EXPECT_EQ(printer.Finish(), (Bytes{0x1B, 255}));
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Driver.CommandBuffer[2], 7);
}

TEST_F(DispatchTest, EveryCommandIsCountedWhateverItsOutcome) {
  {
    ScriptedPrinter printer(line_, {{2, {kAck, 0x74}}});
    driver::DispatchCommand(255, 2, 0, 0);
  }
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Driver.TransactionCount, 1U);
  {
    ScriptedPrinter printer(line_, {{2, {kNak}}});
    driver::DispatchCommand(254, 4, 0, 0);
  }
  EXPECT_EQ(driver::Driver.DriverError, 24);
  EXPECT_EQ(driver::Driver.TransactionCount, 2U);
  driver::DispatchCommand(91, 2, 0, 0);  // nobody answers
  EXPECT_EQ(driver::Driver.DriverError, 21);
  EXPECT_EQ(driver::Driver.TransactionCount, 3U);
}

// What a replaced command step saw; the step stands in for a supervising process's one.
struct SeenCommand {
  std::uint8_t code, r, s, t, errorOnEntry;
};
std::vector<SeenCommand> seenCommands;

void RecordingStep(std::uint8_t code, std::uint8_t r, std::uint8_t s, std::uint8_t t) noexcept {
  seenCommands.push_back({code, r, s, t, driver::Driver.DriverError});
  driver::RunAndCountCommand(code, r, s, t);
}

TEST_F(DispatchTest, AReplacedCommandStepRunsEveryCommandUntilThePlainStepIsBack) {
  seenCommands.clear();
  driver::Driver.DriverError = 65;
  driver::SetCommandStep(RecordingStep);
  {
    ScriptedPrinter printer(line_, {{2, {kAck, 7}}});
    driver::DispatchCommand(255, 2, 0, 0);
    EXPECT_EQ(printer.Finish(), (Bytes{0x1B, 255}));
  }
  driver::SetCommandStep(nullptr);
  {
    ScriptedPrinter printer(line_, {{2, {kAck, 8}}});
    driver::DispatchCommand(254, 2, 0, 0);
    EXPECT_EQ(printer.Finish(), (Bytes{0x1B, 254}));
  }
  ASSERT_EQ(seenCommands.size(), 1U);
  EXPECT_EQ(seenCommands[0].code, 255);
  EXPECT_EQ(seenCommands[0].r, 2);
  EXPECT_EQ(seenCommands[0].errorOnEntry, 0);  // the dispatch has cleared DriverError first
  EXPECT_EQ(driver::Driver.TransactionCount, 2U);
  EXPECT_EQ(driver::Driver.CommandBuffer[2], 8);
}

TEST_F(DispatchTest, PlainModeNeverAnnouncesTheLineSettings) {
  driver::Driver.PrinterBaud = 38400;
  ScriptedPrinter printer(line_, {{2, {kAck, 1}}});
  driver::DispatchCommand(91, 2, 0, 0);
  EXPECT_EQ(printer.Finish(), (Bytes{0x1B, 91}));
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_TRUE(driver::Driver.SpeedAnnouncePending);
  EXPECT_EQ(line_.Read(1, 100ms), Bytes{});
}

// Network mode, the connection just opened: line settings that cannot be announced stop the
// command before it is counted or sent, and the announcement stays pending.
TEST(NetworkDispatchTest, UnannounceableLineSettingsStopTheCommand) {
  const std::pair<std::int32_t, std::uint8_t> cases[] = {{14400, 2}, {38400, 7}, {0, 0}};
  for (const auto& [baud, parity] : cases) {
    drivertest::ResetDriver();
    driver::Driver.NetworkMode = true;
    driver::Driver.PrinterBaud = baud;
    driver::Driver.ParityMode = parity;
    driver::DispatchCommand(255, 2, 0, 0);
    EXPECT_EQ(driver::Driver.DriverError, 16) << baud << " " << int(parity);
    EXPECT_EQ(driver::Driver.TransactionCount, 0U);
    EXPECT_TRUE(driver::Driver.SpeedAnnouncePending);
  }
  drivertest::ResetDriver();
}

// Framed mode announces nothing: the first thing on the line is the command's own frame.
TEST_F(DispatchTest, FramedModeSendsTheCommandFrameAndNoAnnouncement) {
  line_.Read(0, 0ms);  // the far end, once open, gives the driver its carrier
  driver::Driver.FramedMode = true;
  driver::Driver.PrinterBaud = 38400;
  driver::Driver.LinkChannel = 1;
  driver::DispatchCommand(255, 2, 0, 0);
  EXPECT_EQ(driver::Driver.DriverError, 33);  // nobody answers
  EXPECT_EQ(driver::Driver.TransactionCount, 1U);
  const Bytes wire = line_.Read(64, 200ms);
  ASSERT_EQ(wire.size(), 16U);
  const Bytes fields = drivertest::Unpack(Bytes(wire.begin() + 5, wire.end()));
  EXPECT_EQ(Bytes(fields.begin() + 1, fields.begin() + 7), (Bytes{0x20, 2, 0, 0, 0x1B, 255}));
  EXPECT_TRUE(driver::Driver.SpeedAnnouncePending);
}

// An announcement that finds no connection fails with the socket layer's code; the command is
// not run and the announcement stays pending.
TEST(NetworkDispatchTest, AnnouncementWithoutConnectionStaysPending) {
  drivertest::ResetDriver();
  driver::Driver.NetworkMode = true;
  driver::Driver.PrinterBaud = 38400;
  driver::Driver.ParityMode = 2;
  driver::Driver.DriverError = 64;
  driver::DispatchCommand(255, 2, 0, 0);
  EXPECT_EQ(driver::Driver.DriverError, 65);
  EXPECT_EQ(driver::Driver.TransactionCount, 0U);
  EXPECT_TRUE(driver::Driver.SpeedAnnouncePending);
  drivertest::ResetDriver();
}

struct SettingsCase {
  std::int32_t baud;
  std::uint8_t parity;
  std::optional<std::uint8_t> byte;
};

// "Baud38400_Parity2_Byte43", as a test name can hold it.
void PrintTo(const SettingsCase& c, std::ostream* os) {
  *os << "Baud" << c.baud << "_Parity" << int(c.parity) << "_";
  if (c.byte) {
    *os << "Byte" << int(*c.byte);
  } else {
    *os << "NoByte";
  }
}

class LineSettingsByteTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(LineSettingsByteTest, CodesSpeedParityAndTheMarkerBit) {
  EXPECT_EQ(driver::LineSettingsByte(GetParam().baud, GetParam().parity), GetParam().byte);
}

INSTANTIATE_TEST_SUITE_P(Table, LineSettingsByteTest,
                         testing::Values(SettingsCase{38400, 2, 0x2B}, SettingsCase{9600, 0, 0x20},
                                         SettingsCase{115200, 1, 0x3D},
                                         SettingsCase{19200, 0, 0x21}, SettingsCase{28800, 2, 0x2A},
                                         SettingsCase{57600, 1, 0x3C}, SettingsCase{9600, 1, 0x38},
                                         SettingsCase{14400, 0, std::nullopt},
                                         SettingsCase{230400, 2, std::nullopt},
                                         SettingsCase{9600, 3, std::nullopt},
                                         SettingsCase{9600, 255, std::nullopt}),
                         testing::PrintToStringParamName());

}  // namespace
