// kesta-driver end to end: the built program runs a batch job in a run directory of its own
// against a printer on a plain line (the printer simulator on a pseudo-terminal), behind the
// multiplexer of the framed link (the link simulator on a pseudo-terminal) and behind the
// network interface (the link simulator on a loopback TCP port). Each run is checked by its
// exit status, its report byte for byte, the file of known devices and the copies in "$$$";
// a second run finds the device it recorded; a failed run names its code and text; a run that
// starts suspended waits with its connection open until kesta-supervisor resumes it, then
// reports its commands to the supervising process as its settings ask. A FIFO or a device
// among the run's files fails that file's open at once instead of holding the run, and a
// symbolic link among the files it writes is refused rather than followed. Each example job of
// packaging/examples/batch runs as its README tells and writes the report the README shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "driver/control/control_channel.h"
#include "platform/linux/unique_fd.h"
#include "platform/message_queue.h"
#include "program_run.h"
#include "test_support.h"
#include "tools/link-sim/link_simulator.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using programtest::kWendalLine;
using programtest::PlainPrinter;
using programtest::ReadFile;
using programtest::WendalBehindTheLink;
using programtest::WriteFile;

constexpr int kPrinterCom = 21;
constexpr int kMultiplexerCom = 22;
constexpr int kGuardMs = 10000;  // far beyond any wait that works
constexpr std::uint32_t kMessage = 0xCAFE;
constexpr std::uint32_t kDriverId = 77;
constexpr int kMessageLines = 6;

constexpr const char* kFromDevice = "Wendal II gen. ver. 03 (identyfikator odczytany z urzadzenia)";
constexpr const char* kFromFile =
    "Wendal II gen. ver. 03 (identyfikator odczytany z urzadzenia i pliku ECRTBUF.TXT)";
// The report's data lines of a run with the device's three commands (254, 113, 192) and the
// input file's three header lines.
constexpr const char* kCounterLines = "$3\r\n$0\r\n$0\r\n$3\r\n$0\r\n$?\r\n";

// What the program tells on standard error of a job that failed with these codes: the code
// with its meaning, and the message file's text where the file has one.
constexpr const char* kInputFailed = "kesta-driver: 6: the input file cannot be opened\n";
constexpr const char* kInputFailedWithText =
    "kesta-driver: 6: the input file cannot be opened\n"
    "kesta-driver: the message file says: komunikat 6\n";
constexpr const char* kSettingsFailed =
    "kesta-driver: 54: the driver's settings file cannot be opened or is invalid, or the "
    "supervising process sent an unknown command\n";
constexpr const char* kConfigurationFailed =
    "kesta-driver: 7: the configuration file cannot be opened\n";
constexpr const char* kReportFailed = "kesta-driver: 9: the report file cannot be opened\n";
constexpr const char* kIdentifierFileFailed =
    "kesta-driver: 59: device identification failed: the file of known devices cannot be "
    "opened\n";

// A child process with its standard output and error in one pipe.
testsupport::ChildProcess StartProgram(std::vector<std::string> arguments) {
  return testsupport::ChildProcess(std::move(arguments),
                                   testsupport::ChildPipes{.joinStandardError = true});
}

std::pair<std::string, int> RunDriver(const std::string& input) {
  return StartProgram({KESTA_DRIVER_PROGRAM, "job", input}).Finish();
}

// A settings file of the values of its data lines, in their order.
void WriteSettings(const std::vector<std::string>& values) {
  std::string settings;
  for (const std::string& value : values) settings += "$" + value + "\r\n";
  WriteFile("SETTINGS.TXT", settings);
}

// A run directory of its own as the current directory.
class RunDirectory : public programtest::OwnDirectory {
 protected:
  RunDirectory() : OwnDirectory("kesta-driver") {}
};

// The run directory with the job's files: the configuration line of the printer, an input file
// for printer 1 with its three header lines and no data, a message file, and the copy
// directory.
class DriverProgram : public RunDirectory {
 protected:
  void SetUp() override {
    RunDirectory::SetUp();
    WriteFile("JOB.IN", "#1\r\n#\r\n#\r\n");
    std::string messages;  // line n holds the text of code n
    for (int code = 1; code <= kMessageLines; ++code) {
      messages += std::to_string(code) + "\tkomunikat " + std::to_string(code) + "\r\n";
    }
    WriteFile("KOMENT.TXT", messages);
    fs::create_directory("$$$");
  }

  // The configuration naming the printer's line as `portField`, with the link's field.
  static void Configure(const std::string& portField, const std::string& linkField = "") {
    programtest::WriteConfiguration(portField, linkField);
  }

  // The report of the run: its first header line checked apart (it holds the date and time).
  static void ExpectReport(const std::string& portField, const std::string& thirdHeader) {
    const std::string report = ReadFile("RAPORT.TXT");
    const std::size_t firstEnd = report.find("\r\n");
    ASSERT_NE(firstEnd, std::string::npos) << report;
    const std::string first = report.substr(0, firstEnd);
    EXPECT_TRUE(first.starts_with("#1\t" + portField + "\t1\t")) << first;
    EXPECT_TRUE(first.ends_with("\tjob\tWIN 8.57 ev1\tJOB.IN")) << first;
    EXPECT_EQ(report.substr(firstEnd + 2),
              "#0\t; program zakonczony bezblednie\r\n#" + thirdHeader + "\r\n" + kCounterLines);
  }
};

TEST_F(DriverProgram, IdentifiesThePrinterOnAPlainLineAndFindsItTheSecondTime) {
  const auto printer = PlainPrinter(kPrinterCom);
  const std::string port = "COM" + std::to_string(kPrinterCom) + ":9600:MUX0:1";
  Configure(port);
  const auto [output, status] = RunDriver("JOB.IN");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
  ExpectReport(port, kFromDevice);
  EXPECT_EQ(ReadFile("ECRTBUF.TXT"), kWendalLine);
  EXPECT_EQ(ReadFile("$$$/JOB.RAP").find(ReadFile("RAPORT.TXT")) != std::string::npos, true);
  for (const char* copy : {"$$$/JOB.IN", "$$$/JOB.KON"}) EXPECT_TRUE(fs::exists(copy)) << copy;

  const auto [again, againStatus] = RunDriver("JOB.IN");
  EXPECT_EQ(againStatus, 0) << again;
  ExpectReport(port, kFromFile);
  EXPECT_EQ(ReadFile("ECRTBUF.TXT"), kWendalLine);
}

// The file of known devices far down a directory: the second run, which finds the device
// there, names the file in the report's third header line, which is cut to fit its line; the
// job succeeds both times.
TEST_F(DriverProgram, ALongPathOfTheFileOfKnownDevicesCostsNoRunItsReport) {
  const auto printer = PlainPrinter(kPrinterCom);
  const std::string port = "COM" + std::to_string(kPrinterCom) + ":9600:MUX0:1";
  Configure(port);
  const std::string directory(180, 'd');
  const std::string identifiers = directory + "/ECRTBUF.TXT";
  fs::create_directory(directory);
  WriteSettings({"13:10", "KONFIG.TXT", "RAPORT.TXT", "KOMENT.TXT", "MODKONF.TXT", identifiers, "0",
                 "0", "0", "1", "0", "0", "0"});
  const auto [output, status] = RunDriver("JOB.IN;SETTINGS.TXT");
  EXPECT_EQ(status, 0) << output;
  ExpectReport(port, kFromDevice);
  const auto [again, againStatus] = RunDriver("JOB.IN;SETTINGS.TXT");
  EXPECT_EQ(againStatus, 0) << again;
  const std::string fromFile =
      "Wendal II gen. ver. 03 (identyfikator odczytany z urzadzenia i pliku " + identifiers + ")";
  ExpectReport(port, fromFile.substr(0, 252));
  EXPECT_EQ(ReadFile(identifiers), kWendalLine);
}

TEST_F(DriverProgram, IdentifiesThePrinterBehindTheMultiplexer) {
  linksim::LinkSimulator link(WendalBehindTheLink());
  std::string error;
  ASSERT_TRUE(link.AttachPseudoTerminal(drivertest::DosDevicesDirectory(), kMultiplexerCom, error))
      << error;
  ASSERT_TRUE(link.Start());
  const std::string port = "COM" + std::to_string(kMultiplexerCom) + ":19200:MUX2:3";
  const std::string linkField = "P:ABCDEFGH:1:2:3";
  Configure(port, linkField);
  const auto [output, status] = RunDriver("JOB.IN");
  EXPECT_EQ(status, 0) << output;
  ExpectReport(port, std::string(kFromDevice) + "\t" + linkField);
  EXPECT_EQ(ReadFile("ECRTBUF.TXT"), kWendalLine);
  EXPECT_EQ(link.Printer(3).State().exchanges.size(), 3U);
}

TEST_F(DriverProgram, IdentifiesThePrinterBehindTheNetworkInterface) {
  linksim::LinkSimulator link(WendalBehindTheLink());
  std::string error;
  const std::string address = drivertest::OwnLoopbackAddress();
  ASSERT_TRUE(link.ListenTcp(address, error)) << error;
  ASSERT_TRUE(link.Start());
  const std::string port = "COM1:38400:MUX5:1";
  const std::string linkField =
      "N:0:" + address + ":" + std::to_string(link.Port()) + ":ABCDEFGH:1:2";
  Configure(port, linkField);
  const auto [output, status] = RunDriver("JOB.IN");
  EXPECT_EQ(status, 0) << output;
  ExpectReport(port, std::string(kFromDevice) + "\t" + linkField);
  EXPECT_EQ(ReadFile("ECRTBUF.TXT"), kWendalLine);
  EXPECT_EQ(link.Printer(1).State().exchanges.size(), 3U);
}

TEST_F(DriverProgram, AFailedRunNamesItsCodeAndTextAndEndsWithStatus1) {
  Configure("COM1:9600:MUX0:1");
  const auto [output, status] = RunDriver("MISSING.IN");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output, kInputFailedWithText);
  fs::remove("KOMENT.TXT");
  const auto [alone, aloneStatus] = RunDriver("MISSING.IN");
  EXPECT_EQ(aloneStatus, 1);
  EXPECT_EQ(alone, kInputFailed);
  const auto [usage, usageStatus] = StartProgram({KESTA_DRIVER_PROGRAM, "job"}).Finish();
  EXPECT_EQ(usageStatus, 2);
  EXPECT_NE(usage.find("usage: kesta-driver RUN_NAME INPUT[;SETTINGS]"), std::string::npos);
}

// ---- A failed connection named with the system's reason

constexpr int kMissingCom = 23;  // no link in the test's dosdevices directory

// The loader's line for COM `com` on standard error, its prefix taken off.
std::string LoaderPortLine(int com) {
  auto [told, status] =
      testsupport::ChildProcess(
          {KESTA_LOADER_PROGRAM, "--port", std::to_string(com), "--no-wait"},
          testsupport::ChildPipes{.joinStandardError = true, .outputFile = "/dev/null"})
          .Finish();
  EXPECT_NE(status, 0) << told;
  const std::string prefix = "kesta-loader: ";
  EXPECT_TRUE(told.starts_with(prefix)) << told;
  return told.substr(std::min(prefix.size(), told.size()));
}

// A COM port that cannot be used: the code, its meaning and the loader's own device-and-hint
// line for the port, then the message file's text.
TEST_F(DriverProgram, AMissingComPortIsNamedAsTheLoaderNamesIt) {
  const std::string port = "COM" + std::to_string(kMissingCom) + ":9600:MUX0:1";
  Configure(port);
  const std::string loaderLine = LoaderPortLine(kMissingCom);
  EXPECT_NE(loaderLine.find("com" + std::to_string(kMissingCom)), std::string::npos) << loaderLine;
  const auto [output, status] = RunDriver("JOB.IN");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output,
            "kesta-driver: 62: the connection to the printer did not open\n"
            "kesta-driver: " +
                loaderLine);
}

// A TCP peer that refuses the connection: the address, the port and the system's own words.
TEST_F(DriverProgram, ARefusedNetworkConnectionNamesThePeerAndTheSystemsReason) {
  const std::string address = drivertest::OwnLoopbackAddress();
  std::uint16_t port = 0;
  // Bound but not listening: a connect is refused, and no other process can take the port.
  const UniqueFd bound = drivertest::BoundOnLoopback(address, port);
  ASSERT_TRUE(bound.Valid());
  Configure("COM1:38400:MUX5:1", "N:0:" + address + ":" + std::to_string(port) + ":ABCDEFGH:1:2");
  const auto [output, status] = RunDriver("JOB.IN");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output,
            "kesta-driver: 65: the network connection failed\n"
            "kesta-driver: network: the connection to " +
                address + " port " + std::to_string(port) + " failed: " +
                std::strerror(ECONNREFUSED) + " (errno " + std::to_string(ECONNREFUSED) + ")\n");
}

// With KESTA_TRACE, a job in network mode traces its connection: the connect with its outcome,
// the frames both ways in hex under the peer's address, and the close.
TEST_F(DriverProgram, TheTraceShowsTheNetworkConnectionItsBytesAndItsClose) {
  linksim::LinkSimulator link(WendalBehindTheLink());
  std::string error;
  const std::string address = drivertest::OwnLoopbackAddress();
  ASSERT_TRUE(link.ListenTcp(address, error)) << error;
  ASSERT_TRUE(link.Start());
  Configure("COM1:38400:MUX5:1",
            "N:0:" + address + ":" + std::to_string(link.Port()) + ":ABCDEFGH:1:2");
  const fs::path trace = directory_ / "trace.log";
  ::setenv("KESTA_TRACE", trace.c_str(), 1);
  const auto [output, status] = RunDriver("JOB.IN");
  ::unsetenv("KESTA_TRACE");
  ASSERT_EQ(status, 0) << output;

  const std::string peer = "tcp " + address + ":" + std::to_string(link.Port()) + " ";
  std::vector<std::string> lines;  // the connection's lines, after the time stamps and pid
  std::istringstream traced(ReadFile(trace));
  for (std::string line; std::getline(traced, line);) {
    const std::size_t at = line.find(peer);
    if (at != std::string::npos) lines.push_back(line.substr(at + peer.size()));
  }
  ASSERT_GE(lines.size(), 4U) << ReadFile(trace);
  EXPECT_EQ(lines.front(), "connect: ok");
  EXPECT_EQ(lines.back(), "closed");
  // Every frame both ways begins with the preamble "VARNO".
  constexpr const char* kPreamble = " 56 41 52 4E 4F";
  const auto sent = std::ranges::count_if(
      lines, [&](const std::string& l) { return l.starts_with(std::string("tx") + kPreamble); });
  const auto received = std::ranges::count_if(
      lines, [&](const std::string& l) { return l.starts_with(std::string("rx") + kPreamble); });
  EXPECT_GE(sent, 3) << ReadFile(trace);
  EXPECT_GE(received, 3) << ReadFile(trace);
}

// A line of the input counts its zero bytes toward its bound: a megabyte of them before the
// header is an over-long first line, and the run ends with 10 at once.
TEST_F(DriverProgram, AnInputOfZerosEndsWith10) {
  Configure("COM1:9600:MUX0:1");
  WriteFile("JOB.IN", std::string(std::size_t{1} << 20, '\0') + ReadFile("JOB.IN"));
  const auto [output, status] = RunDriver("JOB.IN");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output,
            "kesta-driver: 10: a header line of the input file is missing (it needs three)\n");
}

// ---- Files of the run that are no regular files, and symbolic links among them

struct PlantedCase {
  const char* name;
  const char* planted;  // the path, in the run directory, of what is put there (or none)
  const char* input;    // the program's second argument
  int status;
  const char* output;
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

// Runs the job on the printer of a plain line, the settings file holding what the input holds
// (the cases plant their own where they need it).
class PlantedFiles : public DriverProgram, public testing::WithParamInterface<PlantedCase> {
 protected:
  void SetUp() override {
    DriverProgram::SetUp();
    printer_ = PlainPrinter(kPrinterCom);
    Configure("COM" + std::to_string(kPrinterCom) + ":9600:MUX0:1");
    WriteFile("SETTINGS.TXT", ReadFile("JOB.IN"));
  }
  void TearDown() override {
    printer_.reset();
    DriverProgram::TearDown();
  }
  // The run must end within the guard with the case's status and output.
  static void ExpectRun(const PlantedCase& c) {
    const auto [output, status] =
        StartProgram({KESTA_DRIVER_PROGRAM, "job", c.input}).FinishWithin(kGuardMs);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_EQ(output, c.output);
  }

  std::unique_ptr<printersim::PrinterSimulator> printer_;
};

// A FIFO among the run's files (or a device as its input) fails that file's open at once, as
// a missing file does; the run ends, with that file's code where the file is one the run needs.
TEST_P(PlantedFiles, FailTheirOpenAtOnce) {
  const PlantedCase c = GetParam();
  if (c.planted != nullptr) {
    fs::remove(c.planted);
    ASSERT_EQ(::mkfifo(c.planted, 0600), 0) << c.planted;
  }
  ExpectRun(c);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PlantedFiles,
    testing::Values(
        PlantedCase{"Input", "JOB.IN", "JOB.IN", 1, kInputFailedWithText},
        PlantedCase{"Settings", "SETTINGS.TXT", "JOB.IN;SETTINGS.TXT", 1, kSettingsFailed},
        PlantedCase{"Configuration", "KONFIG.TXT", "JOB.IN", 1, kConfigurationFailed},
        // A working copy that cannot be read leaves the configuration file to be read.
        PlantedCase{"WorkingCopy", "KONFIG.$$$", "JOB.IN", 0, ""},
        PlantedCase{"Report", "RAPORT.TXT", "JOB.IN", 1, kReportFailed},
        PlantedCase{"IdentifierFile", "ECRTBUF.TXT", "JOB.IN", 1, kIdentifierFileFailed},
        // The message file only gives the code its text; the copies are left out.
        PlantedCase{"MessageFile", "KOMENT.TXT", "MISSING.IN", 1, kInputFailed},
        PlantedCase{"Copy", "$$$/JOB.RAP", "JOB.IN", 0, ""},
        PlantedCase{"DeviceAsInput", nullptr, "/dev/zero", 1, kInputFailedWithText}),
    [](const auto& info) { return std::string(info.param.name); });

class PlantedLinks : public PlantedFiles {};

// A symbolic link where the run creates, empties or appends to a file fails that open with the
// file's code and leaves the file it names as it was; a file the run only reads is read through
// its link.
TEST_P(PlantedLinks, NeverTurnAWriteToTheFileTheyName) {
  const PlantedCase c = GetParam();
  const fs::path target = directory_ / "ELSEWHERE.TXT";
  const std::string content = fs::exists(c.planted) ? ReadFile(c.planted) : "precious\r\n";
  WriteFile(target, content);
  fs::remove(c.planted);
  fs::create_symlink(target, c.planted);
  ExpectRun(c);
  EXPECT_EQ(ReadFile(target), content);
  EXPECT_TRUE(fs::is_symlink(c.planted));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PlantedLinks,
    testing::Values(
        PlantedCase{"Report", "RAPORT.TXT", "JOB.IN", 1, kReportFailed},
        // A run that failed before it opened its report writes none through the link either.
        PlantedCase{"FallbackReport", "RAPORT.TXT", "MISSING.IN", 1, kInputFailedWithText},
        PlantedCase{"IdentifierFile", "ECRTBUF.TXT", "JOB.IN", 1, kIdentifierFileFailed},
        PlantedCase{"Copy", "$$$/JOB.RAP", "JOB.IN", 0, ""},
        PlantedCase{"ConfigurationIsRead", "KONFIG.TXT", "JOB.IN", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Under the control channel

// The next message of the driver to this process's queue, waiting for it.
std::optional<std::pair<char, std::uint32_t>> NextAnswer() {
  for (;;) {
    std::uint32_t from = 0;
    std::uint32_t value = 0;
    const std::uint8_t code =
        driver::ReceiveControlMessage(driver::ControlRole::Supervisor, &from, &value);
    if (code != 0 && from == kDriverId) return std::pair{static_cast<char>(code), value};
    if (code == 0 && !platform::WaitMessage(kGuardMs)) return std::nullopt;
  }
}

// What kesta-supervisor prints of the driver's answer to `letter`.
std::string Supervise(const char* letter) {
  auto [answer, status] =
      StartProgram({KESTA_SUPERVISOR_PROGRAM, "send", "--message", std::to_string(kMessage), "--to",
                    std::to_string(kDriverId), letter})
          .Finish();
  EXPECT_EQ(status, 0) << answer;
  return answer;
}

TEST_F(DriverProgram, ARunThatStartsSuspendedWaitsUntilTheSupervisorResumesIt) {
  const auto printer = PlainPrinter(kPrinterCom);
  Configure("COM" + std::to_string(kPrinterCom) + ":9600:MUX0:1");
  // The settings: the own files, the channel with the driver's identifier, no verbose log,
  // started suspended, file names shown, COUNTER after every command, no line reports.
  WriteSettings({"13:10", "KONFIG.TXT", "RAPORT.TXT", "KOMENT.TXT", "MODKONF.TXT", "ECRTBUF.TXT",
                 std::to_string(kMessage) + ":" + std::to_string(kDriverId), "0", "1", "1", "1",
                 "0", "0"});
  driver::SetControlMessage(kMessage);  // this process hears what the driver tells
  ASSERT_TRUE(platform::HasMessageQueue());

  testsupport::ChildProcess run =
      StartProgram({KESTA_DRIVER_PROGRAM, "job", "JOB.IN;SETTINGS.TXT"});
  EXPECT_EQ(NextAnswer(), (std::pair{'A', std::uint32_t{0}}));  // the set-up announces it
  // A suspended driver answers at once, from the wait before its first printer command; the
  // set-up, which opens the connection, is then over.
  EXPECT_EQ(Supervise("a"), std::to_string(kDriverId) + " A 0\n");
  EXPECT_EQ(NextAnswer(), (std::pair{'A', std::uint32_t{0}}));
  // No printer command has gone out, and the set-up's connection holds the port.
  EXPECT_EQ(printer->State().counters.commands, 0U);
  const UniqueFd device(::open(printer->SubordinatePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(device.Valid());
  EXPECT_NE(::flock(device.Get(), LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(Supervise("r"), std::to_string(kDriverId) + " R 0\n");
  std::vector<std::pair<char, std::uint32_t>> answers;
  while (answers.size() < 4) {
    const auto answer = NextAnswer();
    if (!answer) break;
    answers.push_back(*answer);
  }
  EXPECT_EQ(answers,
            (std::vector<std::pair<char, std::uint32_t>>{{'R', 0}, {'C', 1}, {'C', 2}, {'C', 3}}));
  const auto [output, status] = run.Finish();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(ReadFile("ECRTBUF.TXT"), kWendalLine);
  driver::SetControlMessage(0);
}

// ---- The example jobs of packaging/examples/batch, run as their READMEs tell a user to

constexpr const char* kExampleRunName = "PRZYKLAD";
constexpr const char* kExampleFiles = "ZADANIE.IN;USTAWIENIA.TXT";
constexpr int kExampleCom = 1;  // the COM number the examples' port fields name
constexpr const char* kExampleInterface = "192.0.2.10:4001";  // the network example's peer
constexpr const char* kReadmeIndent = "    ";
constexpr const char* kFirstReportLine = "#1\t";
constexpr std::size_t kReportLineCount = 9;
// The first report line's date and time, which differ from run to run.
constexpr std::array<std::size_t, 2> kDateAndTimeFields{3, 4};
constexpr std::array<const char*, 3> kExamples{"plain", "framed", "network"};

// The command an example's README runs it with.
std::string ExampleCommand() {
  return std::string("kesta-driver ") + kExampleRunName + " \"" + kExampleFiles + "\"\n";
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end = text.find(separator); end != std::string::npos;
       end = text.find(separator, start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The report's lines with every digit of the first line's date and time shown as 9: the shape
// of the date and time is compared, not the day.
std::vector<std::string> WithDateAndTimeShapes(std::vector<std::string> lines) {
  if (lines.empty()) return lines;
  std::vector<std::string> fields = Split(lines.front(), "\t");
  for (std::size_t field : kDateAndTimeFields) {
    if (field >= fields.size()) return lines;
    for (char& c : fields[field]) c = (c >= '0' && c <= '9') ? '9' : c;
  }
  lines.front() = fields.front();
  for (std::size_t i = 1; i < fields.size(); ++i) lines.front() += "\t" + fields[i];
  return lines;
}

// The report as an example's README shows it: its lines indented, from the first header line on.
std::vector<std::string> ReportOfReadme(const std::string& readme) {
  const std::vector<std::string> lines = Split(readme, "\n");
  const std::string first = std::string(kReadmeIndent) + kFirstReportLine;
  auto at = std::find_if(lines.begin(), lines.end(),
                         [&first](const std::string& line) { return line.starts_with(first); });
  std::vector<std::string> report;
  for (; at != lines.end() && report.size() < kReportLineCount; ++at) {
    report.push_back(at->substr(std::string_view(kReadmeIndent).size()));
  }
  return report;
}

// The lines, each behind `indent` and ended by a line break.
std::string Joined(const std::vector<std::string>& lines, std::string_view indent) {
  std::string text;
  for (const std::string& line : lines) text += std::string(indent) + line + "\n";
  return text;
}

// An example job copied into the run directory, the way its README tells a user to use it.
class ExampleJob : public RunDirectory {
 protected:
  // Copies the example's directory; `from` in its configuration is written as `to` (and so in
  // the report its README shows), which is all the README asks a user to change there.
  void CopyExample(const std::string& example, const std::string& from = "",
                   const std::string& to = "") {
    fs::copy(fs::path(KESTA_EXAMPLES_DIR) / example, directory_, fs::copy_options::recursive);
    readme_ = ReadFile("README");
    if (from.empty()) return;
    std::string configuration = ReadFile("KONFIG.TXT");
    ASSERT_NE(configuration.find(from), std::string::npos) << configuration;
    ReplaceAll(configuration, from, to);
    WriteFile("KONFIG.TXT", configuration);
    ReplaceAll(readme_, from, to);
  }

  // Runs the README's command: status 0, nothing written, and the report the README shows.
  void ExpectRunAsTheReadmeShows() const {
    ASSERT_NE(readme_.find(kReadmeIndent + ExampleCommand()), std::string::npos) << readme_;
    const auto [output, status] =
        StartProgram({KESTA_DRIVER_PROGRAM, kExampleRunName, kExampleFiles}).Finish();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
    std::vector<std::string> report = Split(ReadFile("RAPORT.TXT"), "\r\n");
    ASSERT_EQ(report.back(), "");  // the last line ends with its terminator too
    report.pop_back();
    EXPECT_EQ(WithDateAndTimeShapes(report), WithDateAndTimeShapes(ReportOfReadme(readme_)));
  }

  std::string readme_;
};

// The README's worked examples and the man page's show each example's configuration line and
// its command as the example holds them, and the report of the plain example's README.
TEST(ExampleJobDocs, TheReadmeAndTheManPageShowTheExamplesAsTheyAre) {
  const std::vector<std::string> report =
      ReportOfReadme(ReadFile(fs::path(KESTA_EXAMPLES_DIR) / "plain" / "README"));
  ASSERT_EQ(report.size(), kReportLineCount);
  for (const char* document : {KESTA_README, KESTA_DRIVER_MAN_PAGE}) {
    const std::string text = ReadFile(document);
    EXPECT_NE(text.find(ExampleCommand()), std::string::npos) << document;
    for (const char* example : kExamples) {
      for (const std::string& line :
           Split(ReadFile(fs::path(KESTA_EXAMPLES_DIR) / example / "KONFIG.TXT"), "\r\n")) {
        if (line.starts_with("$")) {
          EXPECT_NE(text.find(line + "\n"), std::string::npos) << document << ": " << line;
        }
      }
    }
  }
  EXPECT_NE(ReadFile(KESTA_README).find(Joined(report, kReadmeIndent)), std::string::npos);
  EXPECT_NE(ReadFile(KESTA_DRIVER_MAN_PAGE).find(Joined(report, "")), std::string::npos);
}

TEST_F(ExampleJob, PlainRunsAsWrittenOnThePrinterLinkedAsCom1) {
  const auto printer = PlainPrinter(kExampleCom);
  CopyExample("plain");
  ExpectRunAsTheReadmeShows();
}

TEST_F(ExampleJob, FramedRunsAsWrittenOnTheMultiplexerLinkedAsCom1) {
  linksim::LinkSimulator link(WendalBehindTheLink());
  std::string error;
  ASSERT_TRUE(link.AttachPseudoTerminal(drivertest::DosDevicesDirectory(), kExampleCom, error))
      << error;
  ASSERT_TRUE(link.Start());
  CopyExample("framed");
  ExpectRunAsTheReadmeShows();
}

TEST_F(ExampleJob, NetworkRunsWithTheInterfacesAddressAndPortWrittenIn) {
  linksim::LinkSimulator link(WendalBehindTheLink());
  std::string error;
  const std::string address = drivertest::OwnLoopbackAddress();
  ASSERT_TRUE(link.ListenTcp(address, error)) << error;
  ASSERT_TRUE(link.Start());
  CopyExample("network", kExampleInterface, address + ":" + std::to_string(link.Port()));
  ExpectRunAsTheReadmeShows();
}

}  // namespace
