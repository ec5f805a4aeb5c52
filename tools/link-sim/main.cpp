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
  if (colon == std::string_view::npos) return !settings.address.empty();
  unsigned long port = 0;
  if (!linksim::ParseNumber(text.substr(colon + 1), kMaxPort, port)) return false;
  settings.port = static_cast<std::uint16_t>(port);
  return !settings.address.empty();
}

// Takes the value of an option; false for an option that is unknown or a bad value.
bool SetOption(Settings& settings, std::string_view name, std::string_view value,
               std::string& error) {
  if (name == "--com") {
    unsigned long com = 0;
    if (!linksim::ParseNumber(value, kMaxCom, com) || com == 0) return false;
    settings.com = static_cast<int>(com);
    return true;
  }
  if (name == "--listen") return SetListen(settings, value);
  if (name == "--pace") {
    unsigned long baud = 0;
    if (!linksim::ParseNumber(value, kMaxBaud, baud) || baud == 0) return false;
    settings.link.paceBaud = static_cast<std::uint32_t>(baud);
    return true;
  }
  if (name == "--fault") {
    const auto faults = linksim::ParseLinkFaults(value, error);
    if (!faults) return false;
    settings.link.faults.insert(settings.link.faults.end(), faults->begin(), faults->end());
    return true;
  }
  std::string* paths[] = {&settings.dosdevices, &settings.logPath, &settings.expectPath};
  const std::string_view names[] = {"--dosdevices", "--log", "--expect"};
  for (std::size_t k = 0; k < std::size(names); ++k) {
    if (name == names[k]) {
      *paths[k] = value;
      return !value.empty();
    }
  }
  error = "unknown option";
  return false;
}

std::nullopt_t BadUsage(const std::string& reason) {
  std::fprintf(stderr, "kesta-link-sim: %s\n%s\n", reason.c_str(), kUsageLine);
  return std::nullopt;
}

std::optional<Settings> ParseArguments(int argc, char** argv) {
  Settings settings;
  if (const char* env = std::getenv("KESTA_DOSDEVICES")) settings.dosdevices = env;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    }
    if (name == "--version") {
      std::fputs(kVersion, stdout);
      std::exit(kExitOk);
    }
    if (i + 1 == argc) {
      return BadUsage(std::string(name) +
                      (name.rfind("--", 0) == 0 ? " needs a value" : ": not an option"));
    }
    std::string error;
    if (!SetOption(settings, name, argv[i + 1], error)) {
      if (error == "unknown option") return BadUsage("unknown option " + std::string(name));
      return BadUsage("bad value for " + std::string(name) + ": " + argv[i + 1] +
                      (error.empty() ? "" : ": " + error));
    }
    ++i;
  }
  const bool multiplexer = settings.com != 0;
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

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != stderr) std::fclose(file);
  }
};
using LogFile = std::shared_ptr<std::FILE>;

// The frame log: each line written whole as it comes, so a reader following the file sees it
// at once.
LogFile OpenLog(const std::string& path) {
  if (path == "-") return LogFile(stderr, FileCloser{});
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return nullptr;
  std::setvbuf(file, nullptr, _IOLBF, 0);
  return LogFile(file, FileCloser{});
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
    std::printf("listening: %s:%u\n", settings.address.c_str(), unsigned{simulator.Port()});
  }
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
    expected = linksim::ReadExpectedFrames(settings->expectPath, error);
    if (!expected) return Fail(error);
  }
  if (!settings->logPath.empty()) {
    LogFile log = OpenLog(settings->logPath);
    if (!log) return Fail("cannot open the frame log " + settings->logPath);
    settings->link.log = [log](std::string_view line) {
      std::fprintf(log.get(), "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }

  // The signals are taken by sigwait only; the simulator's threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  linksim::LinkSimulator simulator(settings->link);
  if (!Attach(simulator, *settings, error) || !simulator.Start()) {
    return Fail(error.empty() ? "cannot start" : error);
  }
  SayReady(simulator, *settings);
  int signal = 0;
  sigwait(&signals, &signal);
  simulator.Stop();

  const auto frames = simulator.RequestFrames();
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
