// The control channel in the driver's process, through the real message queue: the supervisor's
// commands are datagrams posted into the driver's queue, and the driver's answers are read
// from a supervisor's queue socket in the runtime directory, before and after printer commands
// that a printer simulator behind the link simulator answers.
#include "driver/control/control_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "control_answer.h"
#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"
#include "network_interface.h"
#include "platform/linux/unique_fd.h"
#include "platform/message_queue.h"
#include "test_support.h"
#include "tools/link-sim/link_simulator.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

constexpr std::uint32_t kControlMessage = 0xC0DE;
constexpr int kAnswerWaitMs = 5000;
// A supervisor's queue under a process identifier that no process of the test has.
constexpr pid_t kSupervisorPid = 1;

using drivertest::Answer;

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// An answer of this driver.
Answer From(char code, std::uint32_t value) { return {driver::DriverIdentifier(), code, value}; }

// The supervisor's end: its queue socket takes what the driver posts, and it posts commands
// into the driver's queue.
class Supervisor {
 public:
  Supervisor() {
    const std::string dir = platform::OpenRuntimeDirectory().path;
    path_ = platform::MessageQueuePath(dir, kSupervisorPid);
    driverQueue_ = platform::MessageQueuePath(dir, ::getpid());
    ::unlink(path_.c_str());
    socket_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = Address(path_);
    if (::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("no supervisor socket");
    }
  }
  ~Supervisor() { ::unlink(path_.c_str()); }

  void Send(char letter, std::uint32_t identifier = driver::DriverIdentifier(),
            std::uint32_t number = kControlMessage) const {
    const platform::MessageDatagram datagram =
        platform::EncodeMessage({number, identifier, static_cast<std::uint8_t>(letter)});
    const sockaddr_un address = Address(driverQueue_);
    ASSERT_EQ(::sendto(socket_.Get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&address), sizeof address),
              12);
  }
  // Everything the driver has posted so far (its posts are done when its call returns).
  std::vector<Answer> Answers() const {
    std::vector<Answer> answers;
    platform::MessageDatagram datagram{};
    while (::recv(socket_.Get(), datagram.data(), datagram.size(), MSG_DONTWAIT) == 12) {
      const platform::Message message = *platform::DecodeMessage(datagram);
      EXPECT_EQ(message.number, kControlMessage);
      answers.push_back(
          {message.wParam, static_cast<char>(message.lParam & 0xFF), message.lParam >> 8});
    }
    return answers;
  }

 private:
  std::string path_;
  std::string driverQueue_;
  platform::UniqueFd socket_;
};

// The printer and the connection serve every test of the program: a printer simulator behind
// the link simulator's network interface on loopback TCP, which opens at once where a COM
// port takes the serial unit's pauses.
class PrinterConnection {
 public:
  PrinterConnection() : link_(drivertest::ServeNetworkInterface()) { drivertest::ResetDriver(); }
  const printersim::PrinterSimulator& Printer() const { return link_->Printer(1); }

  // The connection as each test starts: open, in network mode towards the simulator.
  void Open() {
    drivertest::UseNetworkInterface(link_->Port());
    driver::Driver.LinkRetryLimit = 2;
    if (!driver::Driver.PortOpen) driver::OpenConnection();
  }

 private:
  std::unique_ptr<linksim::LinkSimulator> link_;
};

PrinterConnection& SharedPrinter() {
  static PrinterConnection* connection = new PrinterConnection;
  return *connection;
}

class ControlChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    driver::ResetControlChannel();
    SharedPrinter().Open();
    ASSERT_TRUE(driver::Driver.PortOpen);
    driver::Driver.DriverError = 0;
    supervisor_ = std::make_unique<Supervisor>();
  }
  void TearDown() override { driver::ResetControlChannel(); }

  // Turns the channel on without the announcement's AVAILABLE.
  void ChannelOn() {
    driver::SetControlMessage(kControlMessage);
    ASSERT_TRUE(platform::HasMessageQueue());
  }
  // One printer command through the dispatch; true when it reached the printer.
  bool Command() {
    const printersim::PrinterSimulator& printer = SharedPrinter().Printer();
    const std::uint64_t before = printer.State().counters.commands;
    driver::DispatchCommand(driver::kStatusQuery155);
    return printer.WaitFor(
        [&](const printersim::Snapshot& s) { return s.counters.commands > before; },
        std::chrono::milliseconds(driver::DriverOk() ? kAnswerWaitMs : 0));
  }

  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(ControlChannelTest, OffPostsNothingMakesNoQueueAndStillCounts) {
  driver::Control.CounterInterval = 1;
  EXPECT_TRUE(Command());
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Driver.TransactionCount, 1u);
  EXPECT_FALSE(platform::HasMessageQueue());
  EXPECT_FALSE(driver::PostControlMessage(driver::ControlRole::Driver, 0, 'A', 0));
  EXPECT_TRUE(supervisor_->Answers().empty());
}

// One command of the supervisor before one printer command.
struct CommandCase {
  const char* name;
  char letter;
  bool otherIdentifier;
  std::optional<char> answer;
  std::uint32_t answerValue;
  std::uint8_t error;
  bool runs;
};

class SupervisorCommand : public ControlChannelTest,
                          public testing::WithParamInterface<CommandCase> {};

TEST_P(SupervisorCommand, IsAnsweredAndDecidesWhetherThePrinterCommandRuns) {
  const CommandCase& c = GetParam();
  ChannelOn();
  driver::Driver.TransactionCount = 5;
  driver::Control.InputDataLineCount = 0x1000000;  // beyond 24 bits: sent as 0xFFFFFF
  driver::Control.OutputDataLineCount = 42;
  supervisor_->Send(c.letter, driver::DriverIdentifier() + (c.otherIdentifier ? 1 : 0));
  EXPECT_EQ(Command(), c.runs);
  EXPECT_EQ(driver::Driver.DriverError, c.error);
  EXPECT_EQ(driver::Driver.TransactionCount, c.runs ? 6u : 5u);
  std::vector<Answer> expected;
  if (c.answer) expected.push_back(From(*c.answer, c.answerValue));
  EXPECT_EQ(supervisor_->Answers(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisorCommand,
    testing::Values(CommandCase{"available", 'a', false, 'A', 0, 0, true},
                    CommandCase{"counter", 'c', false, 'C', 5, 0, true},
                    CommandCase{"lines_clamped", 'l', false, 'L', 0xFFFFFF, 0, true},
                    CommandCase{"outlines", 'o', false, 'O', 42, 0, true},
                    CommandCase{"break", 'b', false, 'B', 0, 56, false},
                    CommandCase{"unknown", 'x', false, std::nullopt, 0, 54, false},
                    CommandCase{"wrong_case", 'C', false, std::nullopt, 0, 0, true},
                    CommandCase{"another_driver", 'c', true, std::nullopt, 0, 0, true}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(ControlChannelTest, TwoPendingCommandsAreAnsweredOneBeforeEachPrinterCommand) {
  ChannelOn();
  supervisor_->Send('c');
  supervisor_->Send('a');
  EXPECT_TRUE(Command());
  EXPECT_EQ(supervisor_->Answers(), std::vector<Answer>{From('C', 0)});
  EXPECT_TRUE(Command());
  EXPECT_EQ(supervisor_->Answers(), std::vector<Answer>{From('A', 0)});
}

TEST_F(ControlChannelTest, MessagesOfOtherNumbersGoToTheHandlerOneBelowAndOneAbove) {
  static std::vector<std::uint32_t> handled;
  handled.clear();
  platform::SetMessageHandler([](const platform::Message& m) { handled.push_back(m.number); });
  ChannelOn();
  for (std::uint32_t number : {kControlMessage - 1, kControlMessage - 2, kControlMessage + 1}) {
    supervisor_->Send('a', driver::DriverIdentifier(), number);
  }
  EXPECT_EQ(driver::PollSupervisor(), 0);
  EXPECT_EQ(handled, (std::vector<std::uint32_t>{kControlMessage - 1, kControlMessage + 1}));
  EXPECT_EQ(driver::PollSupervisor(), 0);
  EXPECT_EQ(handled.size(), 3u);
  platform::SetMessageHandler(nullptr);
}

// The highest number has none above it: the look above must not wrap round to every number and
// take the channel's own message away.
TEST_F(ControlChannelTest, TheHighestMessageNumberStillReceivesItsOwnMessages) {
  constexpr std::uint32_t kHighest = 0xFFFFFFFF;
  driver::SetControlMessage(kHighest);
  ASSERT_TRUE(platform::HasMessageQueue());
  supervisor_->Send('c', driver::DriverIdentifier(), kHighest);
  EXPECT_EQ(driver::PollSupervisor(), 'c');
}

TEST_F(ControlChannelTest, TheSupervisorRoleTakesUpperCaseFromAnyDriverAndClearsItsOutputs) {
  ChannelOn();
  supervisor_->Send('s', 99);
  supervisor_->Send('S', 99);
  std::uint32_t from = 7;
  std::uint32_t value = 7;
  EXPECT_EQ(driver::ReceiveControlMessage(driver::ControlRole::Supervisor, &from, &value), 'S');
  EXPECT_EQ(from, 99u);
  EXPECT_EQ(value, 0u);
  value = 7;
  EXPECT_EQ(driver::ReceiveControlMessage(driver::ControlRole::Supervisor, &from, &value), 0);
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(value, 0u);
}

TEST_F(ControlChannelTest, SuspendClosesTheConnectionAndResumeReopensIt) {
  ChannelOn();
  // Both wait before the command: the suspended driver's wait returns at once for "r".
  supervisor_->Send('s');
  supervisor_->Send('r');
  EXPECT_TRUE(Command());
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_FALSE(driver::Control.Suspended);
  EXPECT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(supervisor_->Answers(), (std::vector<Answer>{From('S', 0), From('R', 0)}));
  EXPECT_EQ(driver::Driver.TransactionCount, 1u);
}

TEST_F(ControlChannelTest, SuspendWhileSuspendedAnswersAgainAndClosesNothing) {
  ChannelOn();
  driver::Control.Suspended = true;  // as a driver that starts suspended, its connection still open
  supervisor_->Send('s');
  supervisor_->Send('b');
  EXPECT_FALSE(Command());
  EXPECT_EQ(driver::Driver.DriverError, 56);
  EXPECT_TRUE(driver::Driver.PortOpen);
  EXPECT_TRUE(driver::Control.Suspended);
  EXPECT_EQ(supervisor_->Answers(), (std::vector<Answer>{From('S', 0), From('B', 0)}));
}

TEST_F(ControlChannelTest, CounterEveryIntervalOfCommands) {
  ChannelOn();
  driver::Control.CounterInterval = 2;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Command());
  EXPECT_EQ(supervisor_->Answers(), (std::vector<Answer>{From('C', 2), From('C', 4)}));
}

TEST_F(ControlChannelTest, AnnounceTurnsTheChannelOnAndSaysAvailable) {
  driver::Control.ConfiguredControlMessage = kControlMessage;
  driver::Control.DriverProcessId = 4321;
  driver::AnnounceDriver();
  EXPECT_EQ(driver::GetControlMessage(), kControlMessage);
  EXPECT_TRUE(platform::HasMessageQueue());
  EXPECT_EQ(supervisor_->Answers(), (std::vector<Answer>{{4321, 'A', 0}}));
  supervisor_->Send('c', 4321);
  EXPECT_TRUE(Command());
  EXPECT_EQ(supervisor_->Answers(), (std::vector<Answer>{{4321, 'C', 0}}));
}

// The log lines go to the console and to debug.txt of the current directory, each followed by
// the wait for a character, which the closed standard input ends.
class ControlLogTest : public ControlChannelTest {
 protected:
  void SetUp() override {
    ControlChannelTest::SetUp();
    previous_ = std::filesystem::current_path();
    directory_ = drivertest::TestDirectory() + "/log";
    std::filesystem::create_directories(directory_);
    std::filesystem::current_path(directory_);
    std::filesystem::remove(directory_ + "/debug.txt");
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    ControlChannelTest::TearDown();
  }
  std::string Log() const {
    std::ifstream file(directory_ + "/debug.txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path previous_;
  std::string directory_;
};

TEST_F(ControlLogTest, EveryControlEventIsLoggedWithTheIdentTextAndTheRealProcessIdentifier) {
  driver::Control.VerboseLog = true;
  driver::Control.DriverIdentText = "DRV";
  driver::Driver.ParameterTexts[0] = "-1";
  driver::Control.ConfiguredControlMessage = kControlMessage;
  driver::Control.DriverProcessId = 4321;  // the log still names the real process
  driver::Control.CounterInterval = 1;
  driver::AnnounceDriver();
  supervisor_->Send('s', 4321);
  supervisor_->Send('r', 4321);
  EXPECT_TRUE(Command());
  supervisor_->Send('q', 4321);
  EXPECT_FALSE(Command());
  const std::string line = "***DEBUG*###DRIVER: DRV-1, PID=" + std::to_string(::getpid());
  // The text's own line break, the one behind the line, and those behind the wait.
  const std::string breaks = "\r\n\r\n\r\n\r\n";
  EXPECT_EQ(Log(), line + " poslal komunikat AVAILABLE do Serwera ###" + breaks + line +
                       " wykonal rozkaz SUSPEND Serwera ###" + breaks + line +
                       " wykonal rozkaz RESUME Serwera ###" + breaks + line +
                       " poslal komunikat COUNTER do Serwera ###" + breaks + line +
                       " odebral nieznany rozkaz Serwera ###" + breaks);
}

// Network mode against the link simulator's network interface on loopback TCP: reopening is a
// new connection that needs its own announcement of the line settings.
class NetworkControlTest : public testing::Test {
 protected:
  void SetUp() override {
    driver::ResetControlChannel();
    drivertest::ResetDriver();
    sim_ = drivertest::ServeNetworkInterface();
    drivertest::UseNetworkInterface(sim_->Port());
    driver::Driver.LinkRetryLimit = 2;
    driver::OpenConnection();
    ASSERT_TRUE(driver::Driver.PortOpen);
    supervisor_ = std::make_unique<Supervisor>();
    driver::SetControlMessage(kControlMessage);
    driver::DispatchCommand(driver::kDeviceTypeQuery);
    ASSERT_EQ(driver::Driver.DriverError, 0);
  }
  void TearDown() override {
    driver::ResetControlChannel();
    drivertest::ResetDriver();
  }

  std::unique_ptr<linksim::LinkSimulator> sim_;
  std::unique_ptr<Supervisor> supervisor_;
};

constexpr std::size_t kControlField = 1;
constexpr std::size_t kServiceTypeField = 5;
constexpr std::uint8_t kCommandFrameBit = 0x20;
constexpr std::uint8_t kServiceLineSettings = 9;

bool IsAnnouncement(const linksim::Bytes& request) {
  return (request[kControlField] & kCommandFrameBit) == 0 &&
         request[kServiceTypeField] == kServiceLineSettings;
}

TEST_F(NetworkControlTest, ResumeAnnouncesTheLineSettingsFirstOnTheNewConnection) {
  const std::size_t before = sim_->Requests().size();
  supervisor_->Send('s');
  supervisor_->Send('r');
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(sim_->Connections(), 2);
  const std::vector<linksim::Bytes> requests = sim_->Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_TRUE(IsAnnouncement(requests[before]));
  EXPECT_FALSE(IsAnnouncement(requests[before + 1]));
  EXPECT_EQ(supervisor_->Answers(), (std::vector<Answer>{From('S', 0), From('R', 0)}));
}

TEST_F(NetworkControlTest, AResumeWhoseReopeningFailsReturnsItsCodeStaysSuspendedAndSaysNothing) {
  {
    // The next connection goes to a port where nothing listens any more: it is refused.
    std::uint16_t closedPort = 0;
    drivertest::ListenOnLoopback(drivertest::OwnLoopbackAddress(), closedPort);
    driver::Driver.ServerPort = closedPort;
  }
  supervisor_->Send('s');
  supervisor_->Send('r');
  const std::uint32_t count = driver::Driver.TransactionCount;
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  EXPECT_NE(driver::Driver.DriverError, 0);
  EXPECT_TRUE(driver::Control.Suspended);
  EXPECT_EQ(driver::Driver.TransactionCount, count);
  EXPECT_EQ(supervisor_->Answers(), std::vector<Answer>{From('S', 0)});
}

// The failed resume left the connection closed with its announcement pending: the supervisor
// must still be heard before it, and its next "r" reopens and announces.
TEST_F(NetworkControlTest, AfterAFailedResumeTheNextResumeIsHeardReopensAndAnnounces) {
  const std::uint16_t reachable = driver::Driver.ServerPort;
  {
    std::uint16_t closedPort = 0;
    drivertest::ListenOnLoopback(drivertest::OwnLoopbackAddress(), closedPort);
    driver::Driver.ServerPort = closedPort;
  }
  supervisor_->Send('s');
  supervisor_->Send('r');
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  ASSERT_TRUE(driver::Control.Suspended);
  ASSERT_FALSE(driver::Driver.PortOpen);
  driver::Driver.ServerPort = reachable;
  const std::size_t before = sim_->Requests().size();
  supervisor_->Send('r');
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_FALSE(driver::Control.Suspended);
  EXPECT_TRUE(driver::Driver.PortOpen);
  EXPECT_EQ(sim_->Connections(), 2);
  const std::vector<linksim::Bytes> requests = sim_->Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_TRUE(IsAnnouncement(requests[before]));
  EXPECT_FALSE(IsAnnouncement(requests[before + 1]));
  EXPECT_EQ(supervisor_->Answers(), (std::vector<Answer>{From('S', 0), From('R', 0)}));
}

TEST(ComPortResume, AFailedOpeningLeavesTheCodeAtZeroAndTheResumeGoesOn) {
  driver::ResetControlChannel();
  drivertest::ResetDriver();
  driver::Driver.PortNumber = 99;  // no such port
  const Supervisor supervisor;
  driver::SetControlMessage(kControlMessage);
  driver::Control.Suspended = true;
  supervisor.Send('r');
  driver::DispatchCommand(driver::kStatusQuery155);
  EXPECT_FALSE(driver::Control.Suspended);
  EXPECT_FALSE(driver::Driver.PortOpen);
  EXPECT_NE(driver::Driver.DriverError, 0);  // the command itself found no port
  EXPECT_EQ(driver::Driver.TransactionCount, 1u);
  EXPECT_EQ(supervisor.Answers(), std::vector<Answer>{From('R', 0)});
  driver::ResetControlChannel();
}

}  // namespace
