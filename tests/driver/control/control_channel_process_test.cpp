// The control channel across processes: a driver process (control_driver_program) on a
// pseudo-terminal that the printer simulator serves, supervised by this test program through
// the driver's supervisor role and by kesta-supervisor, all through the real message queues.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "control_answer.h"
#include "driver/control/control_channel.h"
#include "platform/linux/unique_fd.h"
#include "platform/message_queue.h"
#include "test_support.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

using platform::UniqueFd;

// The table's shared driver holds one printer's port for the whole program, the other tests'
// drivers take turns on the other.
constexpr int kTablePrinterCom = 5;
constexpr int kPrinterCom = 6;
constexpr std::uint32_t kMessage = 0xBEEF;
constexpr int kGuardMs = 10000;  // far beyond any wait that works
constexpr uid_t kOtherUser = 65534;

using drivertest::Answer;

// The driver's commands go on descriptor 3, its output comes on a pipe.
using Process = testsupport::ChildProcess;

std::vector<std::string> Supervisor(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), KESTA_SUPERVISOR_PROGRAM);
  return arguments;
}

// A printer on a pseudo-terminal linked as COM `com`, for every test of the program.
printersim::PrinterSimulator& MakePrinter(int com) {
  auto* made = new printersim::PrinterSimulator(printersim::SimulatorOptions{});
  std::string error;
  if (!made->AttachPseudoTerminal(drivertest::DosDevicesDirectory(), com, error) ||
      !made->Start()) {
    throw std::runtime_error("no printer simulator: " + error);
  }
  return *made;
}

printersim::PrinterSimulator& Printer() {
  static printersim::PrinterSimulator& printer = MakePrinter(kPrinterCom);
  return printer;
}

printersim::PrinterSimulator& TablePrinter() {
  static printersim::PrinterSimulator& printer = MakePrinter(kTablePrinterCom);
  return printer;
}

// Whether another program could take the port now: the driver holds it with an exclusive lock.
bool PortIsFree() {
  const UniqueFd device(::open(Printer().SubordinatePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  return device.Valid() && ::flock(device.Get(), LOCK_EX | LOCK_NB) == 0;
}

void Post(std::uint32_t id, char letter) {
  ASSERT_TRUE(driver::PostControlMessage(driver::ControlRole::Supervisor, id,
                                         static_cast<std::uint8_t>(letter), 0));
}

// The next answer of any driver, waiting for it.
std::optional<Answer> NextAnswer() {
  for (;;) {
    std::uint32_t from = 0;
    std::uint32_t value = 0;
    const std::uint8_t code =
        driver::ReceiveControlMessage(driver::ControlRole::Supervisor, &from, &value);
    if (code != 0) return Answer{from, static_cast<char>(code), value};
    if (!platform::WaitMessage(kGuardMs)) return std::nullopt;
  }
}

// The answers already here (a driver's posts are done when it reports its command).
std::vector<Answer> Answers() {
  std::vector<Answer> answers;
  std::uint32_t from = 0;
  std::uint32_t value = 0;
  while (const std::uint8_t code =
             driver::ReceiveControlMessage(driver::ControlRole::Supervisor, &from, &value)) {
    answers.push_back({from, static_cast<char>(code), value});
  }
  return answers;
}

// A driver process on COM `com`, not yet connected.
std::unique_ptr<Process> LaunchDriver(std::uint32_t id, const std::vector<std::string>& more,
                                      int com) {
  std::vector<std::string> arguments{
      CONTROL_DRIVER_PROGRAM,   "--com", std::to_string(com), "--message",
      std::to_string(kMessage), "--id",  std::to_string(id)};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return std::make_unique<Process>(arguments, testsupport::ChildPipes{.commands = true});
}

// A driver process, connected and announced; its AVAILABLE is taken.
std::unique_ptr<Process> StartDriver(std::uint32_t id, std::vector<std::string> more = {},
                                     int com = kPrinterCom) {
  auto process = LaunchDriver(id, more, com);
  EXPECT_TRUE(process->Tell("open"));
  EXPECT_EQ(process->Line(), "open 0 1");
  EXPECT_TRUE(process->Tell("announce"));
  EXPECT_EQ(process->Line(), "announced");
  EXPECT_EQ(NextAnswer(), (Answer{id, 'A', 0}));
  return process;
}

class ControlProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    drivertest::TestDirectory();
    Printer();
    TablePrinter();
    // This process is the supervisor: its queue must exist before it posts.
    driver::SetControlMessage(kMessage);
    ASSERT_TRUE(platform::HasMessageQueue());
    Answers();  // what earlier tests' drivers said is not for this one
  }
  void TearDown() override { driver::SetControlMessage(0); }
};

// The driver shared by the table's cases, so that each case does not pay for an opening.
constexpr std::uint32_t kTableDriver = 4242;

Process& TableDriver() {
  static std::unique_ptr<Process> driver = StartDriver(kTableDriver, {}, kTablePrinterCom);
  return *driver;
}

// The child connects to the driver's queue while it may, then becomes another user and posts.
void PostAsAnotherUser(pid_t driverPid, char letter) {
  const std::string path =
      platform::MessageQueuePath(platform::OpenRuntimeDirectory().path, driverPid);
  const pid_t child = ::fork();
  if (child == 0) {
    const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const platform::MessageDatagram datagram =
        platform::EncodeMessage({kMessage, kTableDriver, static_cast<std::uint8_t>(letter)});
    const bool sent =
        ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 &&
        ::send(socket.Get(), datagram.data(), datagram.size(), 0) == 12;
    ::_exit(sent ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct TableCase {
  const char* name;
  char letter;
  std::uint32_t to;  // the identifier the command carries
  bool asAnotherUser;
  std::optional<char> answer;
  int error;
  bool runs;
};

class ControlTable : public ControlProcessTest, public testing::WithParamInterface<TableCase> {};

TEST_P(ControlTable, ADriverProcessAnswersAndRunsOrNot) {
  const TableCase& c = GetParam();
  if (c.asAnotherUser && ::geteuid() != 0) GTEST_SKIP() << "posting as another user needs root";
  Process& process = TableDriver();
  EXPECT_TRUE(process.Tell("command"));
  const std::string before = *process.Line();
  unsigned count = 0;
  ASSERT_EQ(std::sscanf(before.c_str(), "done 0 %u", &count), 1) << before;
  if (c.asAnotherUser) {
    PostAsAnotherUser(process.Pid(), c.letter);
  } else {
    Post(c.to, c.letter);
  }
  EXPECT_TRUE(process.Tell("command"));
  const unsigned expectedCount = c.runs ? count + 1 : count;
  EXPECT_EQ(process.Line(),
            "done " + std::to_string(c.error) + " " + std::to_string(expectedCount) + " 0 1");
  std::vector<Answer> expected;
  if (c.answer) expected.push_back({kTableDriver, *c.answer, 0});
  EXPECT_EQ(Answers(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlTable,
    testing::Values(TableCase{"available", 'a', kTableDriver, false, 'A', 0, true},
                    TableCase{"break", 'b', kTableDriver, false, 'B', 56, false},
                    TableCase{"unknown", 'x', kTableDriver, false, std::nullopt, 54, false},
                    TableCase{"wrong_case", 'A', kTableDriver, false, std::nullopt, 0, true},
                    TableCase{"another_driver", 'a', kTableDriver + 1, false, std::nullopt, 0,
                              true},
                    TableCase{"another_user", 'b', kTableDriver, true, std::nullopt, 0, true}),
    [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST_F(ControlProcessTest, TwoPendingCommandsAreAnsweredOneBeforeEachPrinterCommand) {
  Process& process = TableDriver();
  EXPECT_TRUE(process.Tell("command"));
  unsigned count = 0;
  ASSERT_EQ(std::sscanf(process.Line()->c_str(), "done 0 %u", &count), 1);
  Post(kTableDriver, 'c');
  Post(kTableDriver, 'a');
  EXPECT_TRUE(process.Tell("command"));
  EXPECT_EQ(process.Line(), "done 0 " + std::to_string(count + 1) + " 0 1");
  EXPECT_EQ(Answers(), (std::vector<Answer>{{kTableDriver, 'C', count}}));
  EXPECT_TRUE(process.Tell("command"));
  EXPECT_EQ(process.Line(), "done 0 " + std::to_string(count + 2) + " 0 1");
  EXPECT_EQ(Answers(), (std::vector<Answer>{{kTableDriver, 'A', 0}}));
}

TEST_F(ControlProcessTest, SuspendLetsAnotherProgramHaveThePortUntilResume) {
  constexpr std::uint32_t kId = 77;
  const std::unique_ptr<Process> process = StartDriver(kId);
  EXPECT_FALSE(PortIsFree());
  Post(kId, 's');
  EXPECT_TRUE(process->Tell("command"));
  EXPECT_EQ(NextAnswer(), (Answer{kId, 'S', 0}));
  EXPECT_TRUE(PortIsFree());
  EXPECT_EQ(process->Line(0), std::nullopt);  // the command waits while suspended
  Post(kId, 'r');
  EXPECT_EQ(process->Line(), "done 0 1 0 1");
  EXPECT_EQ(Answers(), (std::vector<Answer>{{kId, 'R', 0}}));
  EXPECT_FALSE(PortIsFree());
}

// Channel mode 3 on a pseudo-terminal that the test plays as the multiplexer and the printer
// behind it: the driver's channel selection is a dispatched command, ESC, 0x01 and the channel.
constexpr int kMultiplexedCom = 7;
constexpr std::uint8_t kChannel = 6;
const std::vector<std::string> kCommandMode{"--mode", "3", "--channel", std::to_string(kChannel)};
using Bytes = std::vector<std::uint8_t>;
const Bytes kSelectionBytes{0x1B, 0x01, kChannel};
const Bytes kStatusQueryBytes{0x1B, 155};
const drivertest::PrinterStep kChannelSelection{kSelectionBytes.size(), {}};
const drivertest::PrinterStep kStatusQuery{kStatusQueryBytes.size(), {0x01}};  // a ready printer

Bytes Joined(const std::vector<Bytes>& parts) {
  Bytes bytes;
  for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// The reopening's channel selection is the channel's own command: it must not wait, suspended
// still, for another message, and it is counted and reported as any command.
TEST_F(ControlProcessTest, ResumeInCommandModeReopensSelectsTheChannelAndGoesOn) {
  constexpr std::uint32_t kId = 303;
  drivertest::TestLine line(drivertest::LineKind::PseudoTerminal, kMultiplexedCom);
  drivertest::ScriptedPrinter multiplexer(line,
                                          {kChannelSelection, kChannelSelection, kStatusQuery});
  std::vector<std::string> options = kCommandMode;
  options.insert(options.end(), {"--counter", "1"});
  const std::unique_ptr<Process> process = StartDriver(kId, options, kMultiplexedCom);
  Post(kId, 's');
  Post(kId, 'r');
  EXPECT_TRUE(process->Tell("command"));
  EXPECT_EQ(process->Line(), "done 0 3 0 1");
  EXPECT_EQ(Answers(),
            (std::vector<Answer>{{kId, 'S', 0}, {kId, 'C', 2}, {kId, 'R', 0}, {kId, 'C', 3}}));
  EXPECT_EQ(multiplexer.Finish(), Joined({kSelectionBytes, kSelectionBytes, kStatusQueryBytes}));
}

// A driver that starts suspended waits in its first opening, whose channel selection is a
// printer command; "r" lets that opening go on: one selection, then the command.
TEST_F(ControlProcessTest, ADriverStartingSuspendedInCommandModeOpensOnResume) {
  constexpr std::uint32_t kId = 304;
  drivertest::TestLine line(drivertest::LineKind::PseudoTerminal, kMultiplexedCom);
  std::vector<std::string> options = kCommandMode;
  options.push_back("--suspended");
  const std::unique_ptr<Process> process = LaunchDriver(kId, options, kMultiplexedCom);
  EXPECT_TRUE(process->Tell("announce"));
  EXPECT_EQ(process->Line(), "announced");
  EXPECT_EQ(NextAnswer(), (Answer{kId, 'A', 0}));
  drivertest::ScriptedPrinter multiplexer(line, {kChannelSelection, kStatusQuery});
  EXPECT_TRUE(process->Tell("open"));
  EXPECT_EQ(process->Line(0), std::nullopt);  // the opening waits while suspended
  Post(kId, 'r');
  EXPECT_EQ(process->Line(), "open 0 1");
  EXPECT_EQ(Answers(), (std::vector<Answer>{{kId, 'R', 0}}));
  EXPECT_TRUE(process->Tell("command"));
  EXPECT_EQ(process->Line(), "done 0 2 0 1");
  EXPECT_EQ(multiplexer.Finish(), Joined({kSelectionBytes, kStatusQueryBytes}));
}

// Waits for the queue of process `pid` to appear in the runtime directory, watching it.
bool QueueAppears(int watch, pid_t pid) {
  const std::string name = std::to_string(pid) + ".sock";
  alignas(inotify_event) char events[4096];
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, kGuardMs) <= 0) return false;
    const ssize_t got = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && name == event->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

TEST_F(ControlProcessTest, KestaSupervisorSuspendsResumesAndSeesTheCounters) {
  constexpr std::uint32_t kId = 91;
  const std::string id = std::to_string(kId);
  const std::string message = std::to_string(kMessage);
  const std::unique_ptr<Process> process = StartDriver(kId, {"--suspended", "--counter", "1"});
  EXPECT_TRUE(process->Tell("command"));  // waits in the suspended driver's message wait

  const auto [answers, status] =
      Process(Supervisor({"send", "--message", message, "--to", id, "c", "s", "r"})).Finish();
  EXPECT_EQ(answers, id + " C 0\n" + id + " S 0\n" + id + " R 0\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(process->Line(), "done 0 1 0 1");

  const auto [listed, listStatus] = Process(Supervisor({"list"})).Finish();
  EXPECT_EQ(listStatus, 0);
  EXPECT_NE(listed.find(std::to_string(process->Pid()) + " control_driver"), std::string::npos)
      << listed;

  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(
      ::inotify_add_watch(watch.Get(), platform::OpenRuntimeDirectory().path.c_str(), IN_CREATE),
      0);
  Process watcher(Supervisor({"watch", "--message", message, "--count", "2", "--timeout", "10"}));
  ASSERT_TRUE(QueueAppears(watch.Get(), watcher.Pid()));
  EXPECT_TRUE(process->Tell("command"));
  EXPECT_EQ(process->Line(), "done 0 2 0 1");
  EXPECT_TRUE(process->Tell("command"));
  EXPECT_EQ(process->Line(), "done 0 3 0 1");
  const auto [seen, watchStatus] = watcher.Finish();
  EXPECT_EQ(watchStatus, 0);
  // "TIME ID C 2", "TIME ID C 3": the time stamp first, then what came.
  const std::size_t second = seen.find('\n');
  ASSERT_NE(second, std::string::npos) << seen;
  EXPECT_TRUE(seen.substr(0, second).ends_with("Z " + id + " C 2")) << seen;
  EXPECT_TRUE(seen.substr(second + 1).ends_with("Z " + id + " C 3\n")) << seen;
}

TEST_F(ControlProcessTest, KestaSupervisorReportsALetterNotAnsweredAndABadCommandLine) {
  const auto [answers, status] =
      Process(Supervisor({"send", "--message", "1", "--to", "3", "--timeout", "0.05", "a"}))
          .Finish();
  EXPECT_EQ(answers, "3 - timeout\n");
  EXPECT_EQ(status, 1);
  const auto [nothing, watchStatus] =
      Process(Supervisor({"watch", "--message", "1", "--count", "1", "--timeout", "0.05"}))
          .Finish();
  EXPECT_EQ(nothing, "");
  EXPECT_EQ(watchStatus, 1);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"send", "--message", "0", "--to", "1", "a"},
        {"send", "--message", "1", "a"},
        {"send", "--message", "1", "--to", "1", "A"},
        {"watch"},
        {"list", "extra"},
        {"talk"}}) {
    EXPECT_EQ(Process(Supervisor(bad)).Finish().second, 2) << bad[0];
  }
}

}  // namespace
