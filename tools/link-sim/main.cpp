// kesta-link-sim: the multiplexer of the framed link on a pseudo-terminal linked as comN in a
// dosdevices directory, or the network interface on a TCP port of a loopback address, each
// with simulated printers behind it, for scripts, demos and integrators without the devices.
// It prints where it is ready, serves until SIGTERM/SIGINT/SIGHUP, then prints how many
// request frames came and, with --expect, whether they were the expected ones.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/link-sim/link_simulator.h"
#include "tools/simulator_program/command_line.h"
#include "tools/simulator_program/ending_signals.h"
#include "tools/simulator_program/line_log.h"
#include "tools/simulator_program/loopback_address.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitMismatch = 1;  // --expect: other frames came
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;  // the line, the port, the log or the expectation failed
constexpr unsigned long kMaxCom = 255;
constexpr unsigned long kMaxPort = 65535;
constexpr unsigned long kMaxBaud = 4'000'000;

#ifndef KESTA_PROGRAM_VERSION
#error "KESTA_PROGRAM_VERSION names the program's version"
#endif

constexpr const char* kUsageLine =
    "usage: kesta-link-sim (--com N [--dosdevices DIR] | --listen ADDRESS[:PORT]) [options] "
    "(--help lists them)";
// The macro must expand to a string literal: the compiler joins it with its neighbours into one
// text, which fails for a bare number or name.
constexpr const char* kVersion = "kesta-link-sim " KESTA_PROGRAM_VERSION "\n";

constexpr const char* kUsage =
    R"(usage: kesta-link-sim (--com N | --listen ADDRESS[:PORT]) [options]
 the multiplexer, channels 1 to 8, on a pseudo-terminal:
  --com N              COM number (1..255) of the link comN
  --dosdevices DIR     directory for the link (default: $KESTA_DOSDEVICES)
  --pace BAUD          each byte both ways takes its wire time at BAUD, 8N1 (e.g. 19200)
 the network interface, one printer:
  --listen ADDRESS[:PORT]  a loopback address (127.x.y.z); without a port the system chooses
 both:
  --fault RULES        fault script, e.g. "crc:always", "noise=3;status=0x10" (repeatable)
  --log FILE|-         every frame both ways in hex (- : standard error)
  --expect FILE        compare the request frames received with FILE at exit
  --help               this text
  --version            the program's version
)";

// What the command line asks for. A com of 0 and an empty address each mean that the option was
// not given, and ParseArguments relies on this to see which device is wanted.
struct Settings {
  linksim::LinkOptions link;
  std::string dosdevices;
  int com = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string logPath;
  std::string expectPath;
};

bool SetListen(Settings& settings, std::string_view text) {
  const std::size_t colon = text.find(':');
  settings.address = std::string(text.substr(0, colon));
  // Only a loopback address is a listening place; anything else is a bad command line.
  if (!toolcli::IsLoopbackAddress(settings.address)) return false;
  if (colon == std::string_view::npos) return true;
  unsigned long port = 0;
  if (!linksim::ParseNumber(text.substr(colon + 1), kMaxPort, port)) return false;
  settings.port = static_cast<std::uint16_t>(port);
  return true;
}

// A number 1 to `max`, the whole text.
bool ReadPositive(std::string_view text, unsigned long max, unsigned long& value) {
  // Zero is refused because it has its own meaning in the settings: com 0 is "no --com" and
  // paceBaud 0 is "not paced".
  return linksim::ParseNumber(text, max, value) && value != 0;
}

const toolcli::ProgramTexts kTexts{"kesta-link-sim", kUsage, kUsageLine, kVersion};

// Each handler stores one option's value in the Settings it is handed and returns false to refuse
// the value. The handlers capture nothing, so one table, built at the first call, is enough.
const toolcli::OptionTable<Settings>& Options() {
  static const toolcli::OptionTable<Settings> options = {
      {},
      {
          {"--com",
           [](Settings& s, std::string_view v, std::string&) {
             unsigned long com = 0;
             if (!ReadPositive(v, kMaxCom, com)) return false;
             s.com = static_cast<int>(com);
             return true;
           }},
          {"--listen",
           [](Settings& s, std::string_view v, std::string&) { return SetListen(s, v); }},
          {"--pace",
           [](Settings& s, std::string_view v, std::string&) {
             unsigned long baud = 0;
             if (!ReadPositive(v, kMaxBaud, baud)) return false;
             s.link.paceBaud = static_cast<std::uint32_t>(baud);
             return true;
           }},
          {"--fault",
           [](Settings& s, std::string_view v, std::string& error) {
             const auto faults = linksim::ParseLinkFaults(v, error);
             if (!faults) return false;
             // Repeated options add their rules in command line order. The simulator takes the
             // first rule with a count other than 0, so a rule that is never used up keeps those
             // behind it from acting.
             s.link.faults.insert(s.link.faults.end(), faults->begin(), faults->end());
             return true;
           }},
          {"--dosdevices", [](Settings& s, std::string_view v,
                              std::string&) { return toolcli::StoreNonEmpty(s.dosdevices, v); }},
          {"--log", [](Settings& s, std::string_view v,
                       std::string&) { return toolcli::StoreNonEmpty(s.logPath, v); }},
          {"--expect", [](Settings& s, std::string_view v,
                          std::string&) { return toolcli::StoreNonEmpty(s.expectPath, v); }},
      },
  };
  return options;
}

// Returning nullopt lets ParseArguments report the reason and give up in one statement.
std::nullopt_t BadUsage(const std::string& reason) {
  toolcli::ReportBadUsage(kTexts, reason);
  return std::nullopt;
}

std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  // Read before the options so that --dosdevices replaces it. The null test is needed because a
  // string cannot be made from a null pointer.
  if (const char* env = std::getenv("KESTA_DOSDEVICES")) settings.dosdevices = env;
  if (!toolcli::ReadOptions(argc, argv, kTexts, Options(), settings)) return std::nullopt;
  const bool multiplexer = settings.com != 0;
  // The two sides are equal when both options were given (true, true) or neither was (false,
  // false); just one of them makes them differ.
  if (multiplexer == !settings.address.empty()) {
    return BadUsage("one of --com and --listen is needed");
  }
  if (!multiplexer && settings.link.paceBaud != 0) {
    return BadUsage("--pace is for the multiplexer (--com)");
  }
  if (multiplexer && settings.dosdevices.empty()) {
    return BadUsage("--com needs a dosdevices directory");
  }
  return settings;
}

bool Attach(linksim::LinkSimulator& simulator, const Settings& settings, std::string& error) {
  if (settings.com != 0) {
    return simulator.AttachPseudoTerminal(settings.dosdevices, settings.com, error);
  }
  return simulator.ListenTcp(settings.address, error, settings.port);
}

void SayReady(const linksim::LinkSimulator& simulator, const Settings& settings) {
  if (settings.com != 0) {
    std::printf("ready: %s/com%d -> %s\n", settings.dosdevices.c_str(), settings.com,
                simulator.SubordinatePath().c_str());
  } else {
    // The port is asked of the simulator, not the settings, since a requested 0 has become a real
    // number by now.
    std::printf("listening: %s:%u\n", settings.address.c_str(), unsigned{simulator.Port()});
  }
  // Standard output to a pipe or file is buffered in full, and main blocks next; without the flush
  // a waiting script would not see the line.
  std::fflush(stdout);
}

int Fail(const std::string& reason) {
  std::fprintf(stderr, "kesta-link-sim: %s\n", reason.c_str());
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = ParseArguments(argc, argv);
  if (!settings) return kExitUsage;
  std::string error;
  std::optional<std::vector<linksim::Bytes>> expected;
  if (!settings->expectPath.empty()) {
    // Read before the line is opened, so an unreadable file ends the program before it says it is
    // ready.
    expected = linksim::ReadExpectedFrames(settings->expectPath, error);
    if (!expected) return Fail(error);
  }
  if (!settings->logPath.empty()) {
    // Must be set before the simulator is made, which takes its own copy of the link options. The
    // simulator calls it from its serving thread.
    settings->link.log = toolcli::OpenLineLog(settings->logPath);
    if (!settings->link.log) return Fail("cannot open the frame log " + settings->logPath);
  }

  // Before the simulator's threads are made, so that they inherit the mask.
  const sigset_t signals = toolcli::BlockEndingSignals();

  linksim::LinkSimulator simulator(settings->link);
  if (!Attach(simulator, *settings, error) || !simulator.Start()) {
    // Start gives no reason when it fails, hence the text for an empty error.
    return Fail(error.empty() ? "cannot start" : error);
  }
  SayReady(simulator, *settings);
  int signal = 0;
  // An ending signal that came since the mask was set is still pending, and sigwait takes it at
  // once.
  sigwait(&signals, &signal);
  // Joins the serving thread, so no frame can be added between the count and the comparison below.
  simulator.Stop();

  const auto frames = simulator.RequestFrames();
  // Counts damaged requests too: the simulator stores a frame before it checks the CRC.
  std::printf("request frames received: %zu\n", frames.size());
  int status = kExitOk;
  if (expected) {
    bool identical = false;
    std::printf("%s\n", linksim::CompareFrames(*expected, frames, identical).c_str());
    if (!identical) status = kExitMismatch;
  }
  std::fflush(stdout);
  return status;
}
