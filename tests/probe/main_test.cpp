// kesta-probe end to end: the built program asks a printer on a plain line (the printer
// simulator on a pseudo-terminal, reached by its COM number, by --device, or by a printer of a
// configuration file), behind the multiplexer of the framed link and behind the network
// interface (the link simulator on a pseudo-terminal and on a loopback TCP port). Each run is
// checked by its lines, its exit status and the files it leaves: a pseudo-terminal has no
// modem lines, so its presence and status lines carry their code and the other items are still
// read; the file of known devices is written only when it is named; a bad command line ends
// with status 2 and the usage.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "program_run.h"
#include "test_support.h"
#include "tools/link-sim/link_simulator.h"
#include "tools/printer-sim/printer_simulator.h"

namespace {

namespace fs = std::filesystem;
using programtest::kWendalLine;
using programtest::ReadFile;
using programtest::WendalBehindTheLink;
using programtest::WriteFile;

constexpr int kPrinterCom = 31;
constexpr int kMultiplexerCom = 32;
constexpr int kExitRead = 0;
constexpr int kExitNotRead = 1;
constexpr int kExitUsage = 2;

// The lines of the Wendal device of the simulators, up to its status; on a pseudo-terminal the
// presence check finds no handshake, and the status query stops there.
constexpr const char* kNoHandshake = "57 256 no-handshake";
std::string WendalLines(const std::string& presence) {
  return "presence\t" + presence +
         "\ntype\t116\nidentifier\tABC 12345678\ndescription\tWendal II gen. ver. 03\n"
         "number\t07\nstatus\t" +
         presence + "\n";
}

// The program's standard output and exit status; standard error goes to ERRORS.TXT.
std::pair<std::string, int> RunProbe(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), KESTA_PROBE_PROGRAM);
  return testsupport::ChildProcess(std::move(arguments),
                                   testsupport::ChildPipes{.errorFile = "ERRORS.TXT"})
      .Finish();
}

// The line settings the program set last, from its trace (KESTA_TRACE) in TRACE.TXT.
std::pair<std::string, int> RunTracedProbe(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"/usr/bin/env", "KESTA_TRACE=TRACE.TXT"});
  arguments.insert(arguments.begin() + 2, KESTA_PROBE_PROGRAM);
  return testsupport::ChildProcess(std::move(arguments),
                                   testsupport::ChildPipes{.errorFile = "ERRORS.TXT"})
      .Finish();
}
std::string LastLineSettings() {
  const std::string trace = ReadFile("TRACE.TXT");
  const std::size_t line = trace.rfind(" line ");
  if (line == std::string::npos) return "";
  return trace.substr(line + 1, trace.find(" cts", line) - line - 1);
}

// Every file of the current directory but the program's standard error.
std::vector<std::string> FilesLeft() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name != "ERRORS.TXT") names.push_back(name);
  }
  return names;
}

// A directory of its own as the current directory, with no file in it.
class ProbeProgram : public programtest::OwnDirectory {
 protected:
  ProbeProgram() : OwnDirectory("kesta-probe") {}

  // A printer on a pseudo-terminal linked as COM kPrinterCom.
  void StartPrinter(printersim::DeviceProfile profile = *printersim::FamilyProfile("wendal"),
                    const std::string& faults = "") {
    printer_ = programtest::PlainPrinter(kPrinterCom, std::move(profile), faults);
  }

  static void Configure(const std::string& portField, const std::string& linkField = "") {
    programtest::WriteConfiguration(portField, linkField);
  }

  std::unique_ptr<printersim::PrinterSimulator> printer_;
};

const std::string kPort = std::to_string(kPrinterCom);

TEST_F(ProbeProgram, ReadsEveryItemOfAPlainLineAndShowsThePresenceWithItsCode) {
  printersim::DeviceProfile profile = *printersim::FamilyProfile("wendal");
  profile.texts[4] = {1, "NAGLOWEK\tA\\B"};
  StartPrinter(profile);
  const auto [output, status] = RunTracedProbe({"--port", kPort, "--text", "4"});
  EXPECT_EQ(status, kExitNotRead);
  // Kind 1: 20 characters, a TAB and the backslash shown so that the line keeps its layout.
  EXPECT_EQ(output, WendalLines(kNoHandshake) + "text\tNAGLOWEK\\x09A\\x5CB        \n");
  EXPECT_EQ(FilesLeft(), std::vector<std::string>{"TRACE.TXT"}) << "no file unless asked";
  // The plain line's defaults: 9600 baud, even parity.
  EXPECT_EQ(LastLineSettings(), "line 9600 8E1");
}

TEST_F(ProbeProgram, FindsTheDeviceByItsPathAndTakesTheLineSettingsGiven) {
  StartPrinter();
  const std::string device = printer_->SubordinatePath();
  const auto [output, status] =
      RunTracedProbe({"--device=" + device, "--speed", "19200", "--parity=none"});
  EXPECT_EQ(status, kExitNotRead);
  EXPECT_EQ(output, WendalLines(kNoHandshake));
  EXPECT_EQ(LastLineSettings(), "line 19200 8N1");
}

// The identification searches the file named and appends a device seen the first time.
TEST_F(ProbeProgram, RecordsANewDeviceOnlyInTheFileOfKnownDevicesNamed) {
  StartPrinter();
  const auto [output, status] = RunProbe({"--port", kPort, "--identifier-file", "KNOWN.TXT"});
  EXPECT_EQ(status, kExitNotRead);
  EXPECT_EQ(output, WendalLines(kNoHandshake));
  EXPECT_EQ(ReadFile("KNOWN.TXT"), kWendalLine);
  const auto [again, againStatus] = RunProbe({"--port", kPort, "--identifier-file=KNOWN.TXT"});
  EXPECT_EQ(again, WendalLines(kNoHandshake));
  EXPECT_EQ(ReadFile("KNOWN.TXT"), kWendalLine);
}

// An item the printer does not answer carries the driver's code; the items after it are read.
TEST_F(ProbeProgram, AnItemThatFailsKeepsItsCodeAndTheOthersAreRead) {
  StartPrinter(*printersim::FamilyProfile("wendal"), "cmd=192:nak;cmd=157:at=final:answer=5");
  const auto [output, status] = RunProbe({"--port", kPort, "--text", "0"});
  EXPECT_EQ(status, kExitNotRead);
  const std::string lines = WendalLines(kNoHandshake);
  const std::string withoutNumber = lines.substr(0, lines.find("number\t"));
  EXPECT_EQ(output,
            withoutNumber + "number\terror 24\nstatus\t" + kNoHandshake + "\ntext\terror 105\n");
}

TEST_F(ProbeProgram, AConnectionThatCannotBeMadeIsItsOnlyLine) {
  const auto [output, status] = RunProbe({"--port", kPort});
  EXPECT_EQ(status, kExitNotRead);
  EXPECT_EQ(output, "connection\terror 62\n");
  EXPECT_NE(ReadFile("ERRORS.TXT").find("COM" + kPort), std::string::npos) << "names the port";
}

TEST_F(ProbeProgram, TakesThePlainLineOfAPrinterOfTheConfiguration) {
  StartPrinter();
  Configure("COM" + kPort + ":19200:MUX0:1");
  const auto [output, status] = RunProbe({"--config", "KONFIG.TXT", "--printer", "1"});
  EXPECT_EQ(status, kExitNotRead);
  EXPECT_EQ(output, WendalLines(kNoHandshake));
  EXPECT_EQ(FilesLeft(), std::vector<std::string>{"KONFIG.TXT"});
}

// A printer the configuration lacks, or a line it cannot take, ends as a batch job would.
TEST_F(ProbeProgram, APrinterTheConfigurationCannotGiveIsNamedByItsCode) {
  Configure("COM" + kPort + ":19200:MUX0:1");
  EXPECT_EQ(RunProbe({"--config", "KONFIG.TXT", "--printer", "2"}),
            std::make_pair(std::string("connection\terror 14\n"), kExitNotRead));
  Configure("COM" + kPort + ":19200:MUX2:1");  // framed mode needs its link field
  EXPECT_EQ(RunProbe({"--config", "KONFIG.TXT", "--printer", "1"}),
            std::make_pair(std::string("connection\terror 16\n"), kExitNotRead));
  EXPECT_EQ(RunProbe({"--config", "MISSING.TXT", "--printer", "1"}).first, "connection\terror 7\n");
}

TEST_F(ProbeProgram, AsksThePrinterBehindTheMultiplexer) {
  linksim::LinkSimulator link(WendalBehindTheLink());
  std::string error;
  ASSERT_TRUE(link.AttachPseudoTerminal(drivertest::DosDevicesDirectory(), kMultiplexerCom, error))
      << error;
  ASSERT_TRUE(link.Start());
  Configure("COM" + std::to_string(kMultiplexerCom) + ":19200:MUX2:3", "P:ABCDEFGH:1:2:3");
  const auto [output, status] = RunProbe({"--config", "KONFIG.TXT", "--printer", "1"});
  EXPECT_EQ(status, kExitNotRead);
  EXPECT_EQ(output, WendalLines(kNoHandshake));
  EXPECT_EQ(link.Printer(3).State().exchanges.size(), 3U);  // 254, 113 and 192
}

TEST_F(ProbeProgram, AsksThePrinterBehindTheNetworkInterface) {
  linksim::LinkSimulator link(WendalBehindTheLink());
  std::string error;
  const std::string address = drivertest::OwnLoopbackAddress();
  ASSERT_TRUE(link.ListenTcp(address, error)) << error;
  ASSERT_TRUE(link.Start());
  Configure("COM1:38400:MUX5:1",
            "N:0:" + address + ":" + std::to_string(link.Port()) + ":ABCDEFGH:1:2");
  const auto [output, status] = RunProbe({"--config", "KONFIG.TXT", "--printer", "1", "--text=7"});
  EXPECT_EQ(status, kExitNotRead);
  // A network interface has no handshake lines for the probe to see; a text never set is 40
  // blanks.
  EXPECT_EQ(output, WendalLines(kNoHandshake) + "text\t" + std::string(40, ' ') + "\n");
  EXPECT_EQ(link.Printer(1).State().exchanges.size(), 4U);  // 254, 113, 192 and 157
}

// ---- The command line

struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
};
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class BadCommandLine : public ProbeProgram, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(BadCommandLine, EndsWithStatus2AndTheUsage) {
  const auto [output, status] = RunProbe(GetParam().arguments);
  EXPECT_EQ(status, kExitUsage);
  EXPECT_EQ(output, "");
  EXPECT_NE(ReadFile("ERRORS.TXT").find("usage: kesta-probe"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Probe, BadCommandLine,
    testing::Values(CommandLineCase{"Nothing", {}},
                    CommandLineCase{"ConfigWithoutPrinter", {"--config", "KONFIG.TXT"}},
                    CommandLineCase{"PrinterOutOfRange", {"--config", "K", "--printer", "100"}},
                    CommandLineCase{"ConfigBesidePort", {"--config=K", "--printer=1", "--port=1"}},
                    CommandLineCase{"RepeatedPort", {"--port", "1", "--port", "2"}},
                    CommandLineCase{"PortZero", {"--port", "0"}},
                    CommandLineCase{"SpeedNotANumber", {"--port", "1", "--speed", "fast"}},
                    CommandLineCase{"UnknownParity", {"--port", "1", "--parity", "mark"}},
                    CommandLineCase{"TextOutOfRange", {"--port", "1", "--text", "256"}},
                    CommandLineCase{"MissingValue", {"--port"}},
                    CommandLineCase{"UnknownOption", {"--port", "1", "--verbose"}},
                    CommandLineCase{"Operand", {"COM1"}}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

TEST_F(ProbeProgram, TellsItsUsageAndVersion) {
  const auto [help, helpStatus] = RunProbe({"--help"});
  EXPECT_EQ(helpStatus, kExitRead);
  EXPECT_TRUE(help.starts_with("usage: kesta-probe --config KONFIG.TXT --printer N")) << help;
  const auto [version, versionStatus] = RunProbe({"--version"});
  EXPECT_EQ(versionStatus, kExitRead);
  EXPECT_TRUE(version.starts_with("kesta-probe ")) << version;
}

}  // namespace
