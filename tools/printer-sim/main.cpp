// kesta-printer-sim: the KESTA printer on a pseudo-terminal linked as comN in a dosdevices
// directory, or offered over RFC 2217 on a loopback address, for scripts, the demo and
// integrators without a printer. It prints "ready" when the link exists or the port listens,
// serves until SIGTERM/SIGINT (or, with --exit-when-done, until the line is gone or the image is
// complete and the program has closed its port or connection), writes the received image and
// prints its verdict.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "tools/printer-sim/printer_simulator.h"
#include "tools/simulator_program/command_line.h"
#include "tools/simulator_program/ending_signals.h"
#include "tools/simulator_program/line_log.h"
#include "tools/simulator_program/loopback_address.h"

namespace {

using printersim::DeviceProfile;
using printersim::PrinterSimulator;
using printersim::SimulatorOptions;

constexpr int kExitOk = 0;
constexpr int kExitMismatch = 1;  // --expect: the image differs or is incomplete
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;                  // the line could not be set up
constexpr long kWatchIntervalNs = 100'000'000;  // how often --exit-when-done looks
// How long --exit-when-done waits, once the image is complete, for the program to let go of
// the port: far beyond a program's closing, even on a loaded machine.
constexpr auto kCloseGrace = std::chrono::seconds(10);

#ifndef KESTA_PROGRAM_VERSION
#error "KESTA_PROGRAM_VERSION names the program's version"
#endif

constexpr const char* kUsageLine =
    "usage: kesta-printer-sim --com N [--dosdevices DIR] | --rfc2217 ADDRESS:PORT [options] "
    "(--help lists them)";
constexpr const char* kVersion = "kesta-printer-sim " KESTA_PROGRAM_VERSION "\n";

constexpr const char* kUsage =
    R"(usage: kesta-printer-sim --com N | --rfc2217 ADDRESS:PORT [options]
  --dosdevices DIR     directory for the link comN (default: $KESTA_DOSDEVICES)
  --com N              COM number (1..255) of the link
  --rfc2217 ADDR:PORT  serve the printer over RFC 2217 (Telnet) instead, on a loopback
                       address (port 0: any free one); the line settings a client makes
                       are printed and logged
  --image FILE         write the received image here (when complete, and on exit)
  --expect FILE        compare the received image with FILE at exit
  --fault RULES        fault script, e.g. "block=5:answer=1x4;cmd=254:nak" (repeatable)
  --pace MODE          pace the line: follow[:8E1] or BAUD[:FRAME], e.g. 38400:8E1
  --log FILE|-         wire log in hex (- : standard error)
  --ready-file FILE    written with the port's path (rfc2217://ADDRESS:PORT over the
                       network) once the link exists or the port listens
  --exit-when-done     end when the line is gone, or the image is complete and the
                       program has closed its port or connection (at most 10 s later)
  --resync-ms MS       drop a command whose data stop for MS (default 2000)
 device profile:
  --profile FAMILY     a device of the family: korvel bastin quenda torrik wendal sprawdzarka
                       grisel havlo-one havlo-two havlo-three programator varno (the options
                       below, given after it, change single answers)
  --type N --device-version N --letter C|0 --no-254 --identifier TEXT --number TEXT
  --status CMD=VALUE   status byte of 155, 148, 149 or 150
  --pending A,B        the two bytes of 102
  --text N=TEXT        text N of 157 (kind 0, 40 characters)
  --short-text N=TEXT  text N of 157 (kind 1, 20 characters)
  --text-kind N=KIND   the kind byte that text N answers with (2 and above: no known kind)
  --help               this text
  --version            the program's version
)";

struct NetworkAddress {
  std::string host;
  std::uint16_t port = 0;
};

struct Settings {
  SimulatorOptions sim;
  std::string dosdevices;
  int com = 0;
  std::optional<NetworkAddress> rfc2217;
  std::string expect;
  std::string logPath;
  std::string readyFile;
  bool exitWhenDone = false;
};

bool ToNumber(std::string_view text, unsigned long max, unsigned long& value) {
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  value = std::strtoul(copy.c_str(), &end, 0);
  return *end == '\0' && value <= max && copy[0] != '-';
}

bool ToByte(std::string_view text, std::uint8_t& byte) {
  unsigned long value = 0;
  if (!ToNumber(text, 0xFF, value)) return false;
  byte = static_cast<std::uint8_t>(value);
  return true;
}

// "N=TEXT" -> number and text.
bool NumberedText(std::string_view text, std::uint8_t& number, std::string& rest) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || !ToByte(text.substr(0, eq), number)) return false;
  rest = std::string(text.substr(eq + 1));
  return true;
}

bool SetStatus(DeviceProfile& profile, std::string_view text) {
  std::uint8_t command = 0;
  std::string value;
  std::uint8_t byte = 0;
  if (!NumberedText(text, command, value) || !ToByte(value, byte)) return false;
  const std::map<std::uint8_t, std::uint8_t*> slots = {{155, &profile.status155},
                                                       {148, &profile.status148},
                                                       {149, &profile.status149},
                                                       {150, &profile.status150}};
  const auto slot = slots.find(command);
  if (slot == slots.end()) return false;
  *slot->second = byte;
  return true;
}

bool SetPending(DeviceProfile& profile, std::string_view text) {
  const std::size_t comma = text.find(',');
  return comma != std::string_view::npos && ToByte(text.substr(0, comma), profile.pending102[0]) &&
         ToByte(text.substr(comma + 1), profile.pending102[1]);
}

bool SetText(DeviceProfile& profile, std::string_view text, std::uint8_t kind) {
  std::uint8_t number = 0;
  std::string characters;
  if (!NumberedText(text, number, characters)) return false;
  profile.texts[number] = printersim::PrinterText{kind, characters};
  return true;
}

// "N=KIND": the kind byte of text N, its characters kept (blanks when it has none yet).
bool SetTextKind(DeviceProfile& profile, std::string_view text) {
  std::uint8_t number = 0;
  std::string kind;
  std::uint8_t value = 0;
  if (!NumberedText(text, number, kind) || !ToByte(kind, value)) return false;
  profile.texts[number].kind = value;
  return true;
}

// The identity of a family's device; the statuses, pending bytes and texts stay as they are.
bool SetFamilyProfile(DeviceProfile& profile, std::string_view name, std::string& error) {
  const std::optional<DeviceProfile> family = printersim::FamilyProfile(name);
  if (!family) {
    error = "the families are";
    // Appended piece by piece: an optimised g++ 12 sees a false overlap in " " + string.
    for (std::string_view known : printersim::FamilyProfileNames()) error.append(" ").append(known);
    return false;
  }
  profile.typeCode = family->typeCode;
  profile.version = family->version;
  profile.versionLowBits = family->versionLowBits;
  profile.letter = family->letter;
  profile.knowsCommand254 = family->knowsCommand254;
  profile.identifier = family->identifier;
  profile.deviceNumber = family->deviceNumber;
  return true;
}

bool SetLetter(DeviceProfile& profile, std::string_view text) {
  if (text == "0") {
    profile.letter = 0;
    return true;
  }
  if (text.size() != 1) return false;
  profile.letter = static_cast<std::uint8_t>(text[0]);
  return true;
}

// "ADDRESS:PORT" with a loopback address: the simulators offer their devices to this machine
// only.
bool SetNetworkAddress(std::optional<NetworkAddress>& target, std::string_view text,
                       std::string& error) {
  const std::size_t colon = text.rfind(':');
  unsigned long port = 0;
  if (colon == std::string_view::npos || !ToNumber(text.substr(colon + 1), 0xFFFF, port)) {
    error = "ADDRESS:PORT is needed";
    return false;
  }
  const std::string host(text.substr(0, colon));
  if (!toolcli::IsLoopbackAddress(host)) {
    error = "not a loopback address (127.0.0.0/8)";
    return false;
  }
  target = NetworkAddress{host, static_cast<std::uint16_t>(port)};
  return true;
}

bool AddFaults(SimulatorOptions& sim, std::string_view text, std::string& error) {
  const auto rules = printersim::ParseFaultScript(text, error);
  if (!rules) return false;
  sim.faults.insert(sim.faults.end(), rules->begin(), rules->end());
  return true;
}

const toolcli::ProgramTexts kTexts{"kesta-printer-sim", kUsage, kUsageLine, kVersion};

const toolcli::OptionTable<Settings>& Options() {
  static const toolcli::OptionTable<Settings> options = {
      {
          {"--exit-when-done", [](Settings& s) { s.exitWhenDone = true; }},
          {"--no-254", [](Settings& s) { s.sim.profile.knowsCommand254 = false; }},
      },
      {
          {"--rfc2217", [](Settings& s, std::string_view v,
                           std::string& error) { return SetNetworkAddress(s.rfc2217, v, error); }},
          {"--dosdevices", [](Settings& s, std::string_view v,
                              std::string&) { return toolcli::StoreNonEmpty(s.dosdevices, v); }},
          {"--com",
           [](Settings& s, std::string_view v, std::string&) {
             unsigned long n = 0;
             if (!ToNumber(v, 255, n) || n == 0) return false;
             s.com = static_cast<int>(n);
             return true;
           }},
          {"--image", [](Settings& s, std::string_view v,
                         std::string&) { return toolcli::StoreNonEmpty(s.sim.imagePath, v); }},
          {"--expect", [](Settings& s, std::string_view v,
                          std::string&) { return toolcli::StoreNonEmpty(s.expect, v); }},
          {"--fault",
           [](Settings& s, std::string_view v, std::string& e) { return AddFaults(s.sim, v, e); }},
          {"--pace",
           [](Settings& s, std::string_view v, std::string& e) {
             const auto pacing = printersim::ParsePacing(v, e);
             if (pacing) s.sim.pacing = *pacing;
             return pacing.has_value();
           }},
          {"--log", [](Settings& s, std::string_view v,
                       std::string&) { return toolcli::StoreNonEmpty(s.logPath, v); }},
          {"--ready-file", [](Settings& s, std::string_view v,
                              std::string&) { return toolcli::StoreNonEmpty(s.readyFile, v); }},
          {"--resync-ms",
           [](Settings& s, std::string_view v, std::string&) {
             unsigned long ms = 0;
             if (!ToNumber(v, 3'600'000, ms) || ms == 0) return false;
             s.sim.resyncMs = static_cast<int>(ms);
             return true;
           }},
          {"--profile",
           [](Settings& s, std::string_view v, std::string& error) {
             return SetFamilyProfile(s.sim.profile, v, error);
           }},
          {"--type", [](Settings& s, std::string_view v,
                        std::string&) { return ToByte(v, s.sim.profile.typeCode); }},
          {"--device-version", [](Settings& s, std::string_view v,
                                  std::string&) { return ToByte(v, s.sim.profile.version); }},
          {"--letter", [](Settings& s, std::string_view v,
                          std::string&) { return SetLetter(s.sim.profile, v); }},
          {"--identifier",
           [](Settings& s, std::string_view v, std::string&) {
             s.sim.profile.identifier = v;
             return true;
           }},
          {"--number",
           [](Settings& s, std::string_view v, std::string&) {
             s.sim.profile.deviceNumber = v;
             return true;
           }},
          {"--status", [](Settings& s, std::string_view v,
                          std::string&) { return SetStatus(s.sim.profile, v); }},
          {"--pending", [](Settings& s, std::string_view v,
                           std::string&) { return SetPending(s.sim.profile, v); }},
          {"--text", [](Settings& s, std::string_view v,
                        std::string&) { return SetText(s.sim.profile, v, 0); }},
          {"--short-text", [](Settings& s, std::string_view v,
                              std::string&) { return SetText(s.sim.profile, v, 1); }},
          {"--text-kind", [](Settings& s, std::string_view v,
                             std::string&) { return SetTextKind(s.sim.profile, v); }},
      },
  };
  return options;
}

// Parses the command line; nullopt (with the reason printed) on a usage error.
std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  if (const char* env = std::getenv("KESTA_DOSDEVICES")) settings.dosdevices = env;
  if (!toolcli::ReadOptions(argc, argv, kTexts, Options(), settings)) return std::nullopt;
  if (settings.rfc2217) {
    if (settings.com == 0) return settings;
    toolcli::ReportBadUsage(kTexts, "--com and --rfc2217 exclude each other");
    return std::nullopt;
  }
  if (settings.com == 0 || settings.dosdevices.empty()) {
    toolcli::ReportBadUsage(kTexts, "--com and a dosdevices directory, or --rfc2217, are needed");
    return std::nullopt;
  }
  return settings;
}

bool WriteReadyFile(const std::string& path, const std::string& port) {
  if (path.empty()) return true;
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Whether a program still holds the port: the system's programs hold it with an exclusive
// flock (and TIOCEXCL, which refuses this open to anyone but root).
bool ProgramHoldsPort(const std::string& port) {
  const platform::UniqueFd probe(::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!probe.Valid()) return errno == EBUSY;
  return ::flock(probe.Get(), LOCK_EX | LOCK_NB) != 0;
}

// Whether the work is over for --exit-when-done: the line is gone, or the image is complete
// and the program has let go of the port, or has kept it beyond the grace. Ending at once
// after the last answer would close the line under the program, and a pseudo-terminal's hang-up
// throws away the answer it has not read yet (a connection's close, the answers in flight).
class EndOfWork {
 public:
  bool Reached(const PrinterSimulator& simulator, const std::function<bool()>& programHolds) {
    if (!simulator.Running()) return true;
    if (!simulator.State().imageComplete) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!completed_) completed_ = now;
    return !programHolds() || now - *completed_ >= kCloseGrace;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> completed_;
};

// Waits for SIGTERM/SIGINT, or for the end of the work with --exit-when-done.
void WaitForEnd(const sigset_t& signals, const PrinterSimulator& simulator,
                const std::function<bool()>& programHolds, bool exitWhenDone) {
  EndOfWork end;
  while (true) {
    const timespec interval{0, kWatchIntervalNs};
    if (sigtimedwait(&signals, nullptr, &interval) > 0) return;
    if (exitWhenDone && end.Reached(simulator, programHolds)) return;
  }
}

// Prints a line on standard output at once (the device's thread tells the line settings
// while the main thread waits).
void Show(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// Sets up the simulator's line as the command line asks: `where` is the port's path or URL
// and `programHolds` tells whether a program holds it now; false with the reason in `error`.
bool AttachLine(PrinterSimulator& simulator, const Settings& settings, std::string& where,
                std::function<bool()>& programHolds, std::string& error) {
  if (settings.rfc2217) {
    if (!simulator.AttachRfc2217(settings.rfc2217->host, settings.rfc2217->port, error)) {
      return false;
    }
    where = "rfc2217://" + settings.rfc2217->host + ":" + std::to_string(simulator.ListeningPort());
    programHolds = [&simulator] { return simulator.ClientConnected(); };
    return true;
  }
  if (!simulator.AttachPseudoTerminal(settings.dosdevices, settings.com, error)) return false;
  where = simulator.SubordinatePath();
  programHolds = [where] { return ProgramHoldsPort(where); };
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = ParseArguments(argc, argv);
  if (!settings) return kExitUsage;
  std::string error;
  if (!settings->logPath.empty()) {
    settings->sim.wireLog = toolcli::OpenLineLog(settings->logPath);
    if (!settings->sim.wireLog) {
      std::fprintf(stderr, "kesta-printer-sim: cannot open the wire log %s\n",
                   settings->logPath.c_str());
      return kExitFailed;
    }
  }

  // Before the simulator's threads are made, so that they inherit the mask.
  const sigset_t signals = toolcli::BlockEndingSignals();

  settings->sim.lineSettings = [log = settings->sim.wireLog](std::string_view line) {
    Show(line);
    if (log) log(line);
  };
  PrinterSimulator simulator(settings->sim);
  std::string port;
  std::function<bool()> programHolds;
  if (!AttachLine(simulator, *settings, port, programHolds, error) || !simulator.Start()) {
    std::fprintf(stderr, "kesta-printer-sim: %s\n", error.empty() ? "cannot start" : error.c_str());
    return kExitFailed;
  }
  if (!WriteReadyFile(settings->readyFile, port)) {
    std::fprintf(stderr, "kesta-printer-sim: cannot write %s\n", settings->readyFile.c_str());
    return kExitFailed;
  }
  if (settings->rfc2217) {
    std::printf("ready: %s\n", port.c_str());
  } else {
    std::printf("ready: %s/com%d -> %s\n", settings->dosdevices.c_str(), settings->com,
                port.c_str());
  }
  std::fflush(stdout);

  WaitForEnd(signals, simulator, programHolds, settings->exitWhenDone);
  simulator.Stop();

  std::printf("%s\n", simulator.Verdict().c_str());
  int status = kExitOk;
  if (!settings->expect.empty()) {
    bool identical = false;
    const auto state = simulator.State();
    std::string comparison = printersim::CompareImage(state.image, settings->expect, identical);
    if (!state.imageComplete) {
      identical = false;
      comparison = "not compared: the image is incomplete";
    }
    std::printf("%s\n", comparison.c_str());
    if (!identical) status = kExitMismatch;
  }
  std::fflush(stdout);
  return status;
}
