// The kesta-link-sim program as a child process against the driver: the multiplexer on a
// pseudo-terminal that the driver opens as a COM number in framed mode, and the network
// interface on a loopback TCP port in network mode; a whole printer command each, the frame
// log, faults from the command line, and --expect passing and failing.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "child_process.h"
#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"
#include "test_support.h"
#include "tools/link-sim/link_simulator.h"

namespace {

using namespace std::chrono_literals;
using linksim::Bytes;

constexpr int kMultiplexerCom = 14;
constexpr std::uint8_t kChannel = 2;
constexpr std::uint8_t kCommandFrame = 0x20;
constexpr std::uint8_t kSpeed19200 = 0x08;
constexpr std::uint8_t kEsc = 0x1B;
constexpr int kStatusMismatch = 1;
constexpr int kStatusUsage = 2;
constexpr int kStatusFailed = 3;
constexpr auto kExitWait = 5s;
constexpr int kReadyWaitMs = 5000;
constexpr int kRestWaitMs = 1000;
constexpr std::size_t kBitsPerByte = 10;  // 8N1
// The line settings announcement for channel 1 at 38400 baud, even parity, as it goes out.
const Bytes kAnnouncement{'V',  'A',  'R',  'N',  'O',  0x80, 0x8C, 0x80, 0x80,
                          0x80, 0x80, 0x89, 0xAB, 0xB0, 0x80, 0xCE, 0xA7};

// The device type query's request frame on a channel, with its speed bit.
Bytes DeviceTypeFrame(std::uint8_t control) {
  const auto& query = driver::kDeviceTypeQuery;
  return linksim::BuildRequest({control, query.r, query.t, 0, kEsc, query.code});
}

std::string HexLine(const Bytes& frame) {
  std::ostringstream line;
  line << std::hex << std::uppercase;
  for (std::uint8_t byte : frame) {
    line << (byte < 0x10 ? " 0" : " ") << unsigned{byte};
  }
  return line.str();
}

// The answer of the simulated printer with its default profile: ACK, type, version, letter.
void ExpectDeviceTypeAnswer() {
  ASSERT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(
      Bytes(driver::Driver.CommandBuffer.begin() + 2, driver::Driver.CommandBuffer.begin() + 5),
      (Bytes{0x74, 3, 'A'}));
}

class LinkSimProgram : public testing::Test {
 protected:
  void SetUp() override { drivertest::ResetDriver(); }
  ~LinkSimProgram() override { drivertest::ResetDriver(); }

  std::string File(const std::string& name) const {
    return drivertest::TestDirectory() + "/link-" + name;
  }

  void WriteExpectation(const std::vector<Bytes>& frames) {
    std::ofstream out(File("expect"));
    out << "# request frames\n";
    for (const Bytes& frame : frames) out << '>' << HexLine(frame) << '\n';
  }

  // Starts the program with its standard output on a pipe and returns its first line (where
  // it is ready), waiting for it at most a few seconds.
  std::string Start(std::vector<std::string> args) {
    args.insert(args.begin(), KESTA_LINK_SIM_PROGRAM);
    program_.emplace(std::move(args));
    return program_->Line(kReadyWaitMs).value_or("");
  }

  // Ends the program with SIGTERM; its exit status and the rest of its output.
  int Stop(std::string& rest) {
    program_->Signal(SIGTERM);
    const int status = WaitForExit();
    for (auto line = program_->Line(kRestWaitMs); line && !line->empty();
         line = program_->Line(kRestWaitMs)) {
      rest += *line + "\n";
    }
    return status;
  }

  // The exit status, or -1 when the program has not ended within a few seconds.
  int WaitForExit() { return program_->WaitForExit(kExitWait); }

  void UseNetworkInterface(const std::string& ready) {
    const std::size_t colon = ready.rfind(':');
    ASSERT_NE(colon, std::string::npos) << ready;
    drivertest::UseNetworkInterface(static_cast<std::uint16_t>(std::stoi(ready.substr(colon + 1))));
    driver::Driver.LinkRetryLimit = 2;
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
  }

  std::string address_ = drivertest::OwnLoopbackAddress();
  std::optional<testsupport::ChildProcess> program_;
};

TEST_F(LinkSimProgram, MultiplexerOnAComNumberRunsAFramedCommandOnItsChannel) {
  const Bytes frame = DeviceTypeFrame(kCommandFrame | kSpeed19200 | (kChannel - 1));
  WriteExpectation({frame});
  const std::string com = std::to_string(kMultiplexerCom);
  const std::string dosdevices = drivertest::DosDevicesDirectory();
  const std::string ready = Start({"--dosdevices", dosdevices, "--com", com, "--pace", "19200",
                                   "--log", File("log"), "--expect", File("expect")});
  ASSERT_EQ(ready.rfind("ready: " + dosdevices + "/com" + com + " -> /dev/pts/", 0), 0U) << ready;
  driver::Driver.PortNumber = kMultiplexerCom;
  driver::Driver.LineSpeed = 19200;
  driver::Driver.ParityMode = 0;
  driver::Driver.FramedMode = true;
  driver::Driver.PrinterBaud = 19200;
  driver::Driver.LinkChannel = kChannel;
  driver::Driver.LinkReadTimeout = 1;
  driver::Driver.LinkWriteTimeout = 1;
  driver::OpenConnection();
  ASSERT_TRUE(driver::Driver.PortOpen);
  const auto start = std::chrono::steady_clock::now();
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ExpectDeviceTypeAnswer();
  driver::CloseConnection();
  std::string rest;
  EXPECT_EQ(Stop(rest), 0) << rest;
  EXPECT_EQ(rest, "request frames received: 1\nidentical: 1 frames\n");
  std::ifstream log(File("log"));
  std::string request, reply;
  std::getline(log, request);
  std::getline(log, reply);
  EXPECT_EQ(request, ">" + HexLine(frame));
  EXPECT_EQ(reply.rfind("< 56 41 52 4E 4F", 0), 0U) << reply;
  // Paced at 19200 baud, the exchange lasts at least the wire time of both frames.
  const std::size_t wireBytes = (request.size() + reply.size() - 2) / 3;
  EXPECT_GE(elapsed, std::chrono::microseconds(wireBytes * kBitsPerByte * 1'000'000 / 19200));
}

TEST_F(LinkSimProgram,
       NetworkInterfaceTakesTheAnnouncementAndTheCommandAndTellsAnotherExpectation) {
  // Expected without the announcement: the first frame differs.
  WriteExpectation({DeviceTypeFrame(kCommandFrame)});
  const std::string ready = Start({"--listen", address_, "--expect", File("expect")});
  ASSERT_EQ(ready.rfind("listening: " + address_ + ":", 0), 0U) << ready;
  UseNetworkInterface(ready);
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  ExpectDeviceTypeAnswer();
  driver::CloseConnection();
  std::string rest;
  EXPECT_EQ(Stop(rest), kStatusMismatch) << rest;
  EXPECT_EQ(rest,
            "request frames received: 2\nframe 1 differs at byte 6: expected 81, received 80\n");
}

TEST_F(LinkSimProgram, RefusesABadCommandLineAndANonLoopbackAddress) {
  const std::string com = std::to_string(kMultiplexerCom);
  const std::string dosdevices = drivertest::DosDevicesDirectory();
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, kStatusUsage},
      {{"--dosdevices", dosdevices, "--com", "0"}, kStatusUsage},
      {{"--dosdevices", dosdevices, "--com", com, "--listen", address_}, kStatusUsage},
      {{"--listen", address_, "--fault", "status=8"}, kStatusUsage},
      {{"--listen", address_ + ":70000"}, kStatusUsage},
      {{"--listen", address_, "--bogus", "1"}, kStatusUsage},
      {{"--listen", "192.0.2.1"}, kStatusUsage},
      {{"--listen", "0.0.0.0"}, kStatusUsage},
      {{"--listen", "0.0.0.0:9100"}, kStatusUsage},
      {{"--listen", address_, "--expect", File("missing")}, kStatusFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Start(c.args), "");
    EXPECT_EQ(WaitForExit(), c.status) << testing::PrintToString(c.args);
  }
  EXPECT_FALSE(std::filesystem::exists(dosdevices + "/com" + com));
}

// A port is decimal or 0x-hex: a leading 0 marks no octal number.
TEST_F(LinkSimProgram, ReadsAPortWithALeadingZeroAsDecimal) {
  for (const char* port : {"01234", "0x4d2"}) {
    EXPECT_EQ(Start({"--listen", address_ + ":" + port}), "listening: " + address_ + ":1234");
    std::string rest;
    EXPECT_EQ(Stop(rest), 0) << rest;
  }
}

struct FaultCase {
  const char* name;
  const char* script;
  driver::ErrorCode error;
};

class LinkSimProgramFault : public LinkSimProgram, public testing::WithParamInterface<FaultCase> {};

// A fault script from the command line: the recovery overcomes it, or the command ends with a
// code within a few time-outs.
TEST_P(LinkSimProgramFault, ActsOnTheCommandsReply) {
  const std::string ready = Start({"--listen", address_, "--fault", GetParam().script});
  ASSERT_EQ(ready.rfind("listening: ", 0), 0U) << ready;
  UseNetworkInterface(ready);
  const auto start = std::chrono::steady_clock::now();
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  EXPECT_EQ(driver::Driver.DriverError, GetParam().error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  if (GetParam().error == 0) ExpectDeviceTypeAnswer();
  std::string rest;
  EXPECT_EQ(Stop(rest), 0) << rest;
}

INSTANTIATE_TEST_SUITE_P(Scripts, LinkSimProgramFault,
                         testing::Values(FaultCase{"DamagedCrcOnce", "crc", 0},
                                         FaultCase{"DamagedCrcAlways", "crc:always", 34},
                                         FaultCase{"NoiseAndRepeatAsked", "noise=4;status=1", 0},
                                         FaultCase{"ReplyInTwoParts", "two-parts", 0},
                                         FaultCase{"ClosedInTheMiddle", "close", 64}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
