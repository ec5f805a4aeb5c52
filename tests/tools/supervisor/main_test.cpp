// kesta-supervisor across processes: a real kesta-driver, started suspended under a program
// name longer than the kernel's short name, waits with its connection to a printer simulator
// open; the built supervisor lists it with its whole name, the identifier of its messages and
// its run name, and addresses it by process id.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "tools/printer-sim/printer_simulator.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPrinterCom = 23;
constexpr std::uint32_t kMessage = 0xD00D;
constexpr std::uint32_t kDriverId = 31337;  // not the driver's process id
constexpr const char* kRunName = "night-shift";
// Longer than the 15 characters of the kernel's short name.
constexpr const char* kLongProgram = "kesta-driver-of-the-night-shift";
constexpr int kGuardMs = 10000;  // far beyond any wait that works
constexpr std::chrono::milliseconds kGuard{kGuardMs};

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::pair<std::string, int> Supervisor(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), KESTA_SUPERVISOR_PROGRAM);
  return testsupport::ChildProcess(std::move(arguments)).Finish();
}

std::vector<std::string> SendToPid(pid_t pid, const char* letter) {
  return {"send", "--message", std::to_string(kMessage), "--pid", std::to_string(pid), letter};
}

// A run directory as the current directory with a suspended job's files: the configuration of
// a printer on a plain line, an input for it, and settings that switch the channel on with the
// driver's identifier and start the run suspended.
class SupervisorProgram : public testing::Test {
 protected:
  void SetUp() override {
    drivertest::TestDirectory();
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "kesta-supervisor-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    fs::current_path(directory_);
    WriteFile("JOB.IN", "#1\r\n#\r\n#\r\n");
    WriteFile("KONFIG.TXT", "$1\tCOM" + std::to_string(kPrinterCom) + ":9600:MUX0:1\t1\tKASA\r\n");
    std::string settings;
    for (const std::string& value :
         {std::string("13:10"), std::string("KONFIG.TXT"), std::string("RAPORT.TXT"),
          std::string("KOMENT.TXT"), std::string("MODKONF.TXT"), std::string("ECRTBUF.TXT"),
          std::to_string(kMessage) + ":" + std::to_string(kDriverId), std::string("0"),
          std::string("1"), std::string("1"), std::string("0"), std::string("0"),
          std::string("0")}) {
      settings += "$" + value + "\r\n";
    }
    WriteFile("SETTINGS.TXT", settings);
    fs::create_directory("$$$");
    fs::copy_file(KESTA_DRIVER_PROGRAM, kLongProgram);
    printer_ = std::make_unique<printersim::PrinterSimulator>(printersim::SimulatorOptions{});
    std::string error;
    ASSERT_TRUE(
        printer_->AttachPseudoTerminal(drivertest::DosDevicesDirectory(), kPrinterCom, error) &&
        printer_->Start())
        << error;
  }
  void TearDown() override {
    printer_.reset();
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  // The suspended driver, once the supervisor's listing knows its identifier.
  std::unique_ptr<testsupport::ChildProcess> StartSuspendedDriver() {
    auto driver = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{(directory_ / kLongProgram).string(), kRunName,
                                 "JOB.IN;SETTINGS.TXT"},
        testsupport::ChildPipes{.joinStandardError = true});
    const std::string line = ListLineOf(driver->Pid());
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Supervisor({"list"}).first.find(line) != std::string::npos; }, kGuard))
        << Supervisor({"list"}).first;
    return driver;
  }

  static std::string ListLineOf(pid_t pid) {
    return std::to_string(pid) + " " + kLongProgram + " " + std::to_string(kDriverId) + " " +
           kRunName + "\n";
  }

  fs::path directory_;
  fs::path previous_;
  std::unique_ptr<printersim::PrinterSimulator> printer_;
};

TEST_F(SupervisorProgram, ListsTheWholeProgramNameTheIdentifierAndTheRunNameOfADriver) {
  const auto driver = StartSuspendedDriver();
  const auto [listing, status] = Supervisor({"list"});
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find(ListLineOf(driver->Pid())), std::string::npos) << listing;

  // "b" ends the suspended run (56); its queue then leaves the listing.
  EXPECT_EQ(Supervisor(SendToPid(driver->Pid(), "b")).first, std::to_string(kDriverId) + " B 0\n");
  EXPECT_EQ(driver->FinishWithin(kGuardMs).second, 1);
  EXPECT_EQ(Supervisor({"list"}).first.find(std::to_string(driver->Pid()) + " "),
            std::string::npos);
}

TEST_F(SupervisorProgram, SendsToADriverByItsProcessId) {
  const auto driver = StartSuspendedDriver();
  const auto [answer, status] = Supervisor(SendToPid(driver->Pid(), "a"));
  EXPECT_EQ(status, 0) << answer;
  EXPECT_EQ(answer, std::to_string(kDriverId) + " A 0\n");
  EXPECT_EQ(Supervisor(SendToPid(driver->Pid(), "b")).second, 0);
  EXPECT_EQ(driver->FinishWithin(kGuardMs).second, 1);
}

struct RefusedSend {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* reason;
};

void PrintTo(const RefusedSend& c, std::ostream* out) { *out << c.name; }

class SupervisorRefusals : public testing::TestWithParam<RefusedSend> {};

TEST_P(SupervisorRefusals, NamesWhyItCannotSend) {
  const RefusedSend& c = GetParam();
  std::vector<std::string> arguments{KESTA_SUPERVISOR_PROGRAM};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  const auto [output, status] =
      testsupport::ChildProcess(arguments, testsupport::ChildPipes{.joinStandardError = true})
          .Finish();
  EXPECT_EQ(status, c.status) << output;
  EXPECT_NE(output.find(c.reason), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Send, SupervisorRefusals,
    testing::Values(
        // Process 1 never has a queue of this user's drivers.
        RefusedSend{"PidWithoutQueue",
                    {"send", "--message", "7", "--pid", "1", "a"},
                    1,
                    "process 1 has no live queue"},
        RefusedSend{"BothAddresses",
                    {"send", "--message", "7", "--to", "5", "--pid", "9", "a"},
                    2,
                    "one of --to ID and --pid PID is needed"},
        RefusedSend{"NoAddress",
                    {"send", "--message", "7", "a"},
                    2,
                    "one of --to ID and --pid PID is needed"},
        RefusedSend{
            "PidZero", {"send", "--message", "7", "--pid", "0", "a"}, 2, "bad value 0 of --pid"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
