// kesta-device-server-sim: a serial device server's command port on the command line. It
// binds to a loopback address (and port, 65535 unless given), prints every datagram it receives and
// answers "A" (or, for a command named by --refuse, another byte; by --silent, nothing)
// until it is interrupted. --help and --version tell about it; a bad command line ends with
// status 2 and a one-line usage.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tools/device-server-sim/device_server_simulator.h"
#include "tools/simulator_program/command_line.h"
#include "tools/simulator_program/loopback_address.h"

namespace {

#ifndef KESTA_PROGRAM_VERSION
#error "KESTA_PROGRAM_VERSION names the program's version"
#endif

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsageLine =
    "usage: kesta-device-server-sim ADDRESS [--port N] [--refuse COMMAND BYTE]... "
    "[--silent COMMAND]...";
constexpr const char* kHelp =
    "  answers every datagram with \"A\"; --refuse answers COMMAND with BYTE (decimal)\n"
    "  instead, --silent leaves it unanswered; --port binds N instead of 65535\n"
    "  --help     this text\n"
    "  --version  the program's version\n";
constexpr const char* kVersion = "kesta-device-server-sim " KESTA_PROGRAM_VERSION "\n";

volatile std::sig_atomic_t Interrupted = 0;

void OnSignal(int) { Interrupted = 1; }

const std::string kUsage = std::string(kUsageLine) + "\n" + kHelp;
const toolcli::ProgramTexts kTexts{"kesta-device-server-sim", kUsage.c_str(), kUsageLine, kVersion};

int BadUsage(const std::string& reason) {
  toolcli::ReportBadUsage(kTexts, reason);
  return kExitUsage;
}

// A decimal number of at most `max`, the whole text.
bool ToNumber(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && value <= max;
}

// Reads the options behind the address into the simulator; the usage status, or kExitOk.
int ReadOptions(int argc, char** argv, tools::DeviceServerSimulator& simulator,
                std::uint16_t& port) {
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const int values = option == "--refuse" ? 2 : (option == "--port" || option == "--silent");
    if (values == 0) {
      return BadUsage("unknown option " + option);
    }
    if (i + values >= argc) {
      return BadUsage(option + " needs " + (values == 2 ? "two values" : "a value"));
    }
    unsigned long number = 0;
    if (option == "--port") {
      if (!ToNumber(argv[++i], 0xFFFF, number) || number == 0) {
        return BadUsage("bad port " + std::string(argv[i]));
      }
      port = static_cast<std::uint16_t>(number);
    } else if (option == "--silent") {
      simulator.ScriptReply(argv[++i], std::nullopt);
    } else {
      const std::string command = argv[++i];
      if (!ToNumber(argv[++i], 0xFF, number)) {
        return BadUsage("bad byte " + std::string(argv[i]));
      }
      simulator.ScriptReply(command, std::vector<std::uint8_t>{static_cast<std::uint8_t>(number)});
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  toolcli::AnswerInformationRequest(kTexts, first);
  if (argc < 2 || first.starts_with("-")) {
    return BadUsage(argc < 2 ? "an address is needed" : "unknown option " + first);
  }
  if (!toolcli::IsLoopbackAddress(first)) {
    return BadUsage("not a loopback address (127.x.y.z): " + first);
  }
  tools::DeviceServerSimulator simulator;
  std::uint16_t port = tools::DeviceServerSimulator::kCommandPort;
  if (const int status = ReadOptions(argc, argv, simulator, port); status != kExitOk) {
    return status;
  }
  if (!simulator.Start(argv[1], port)) {
    std::fprintf(stderr, "%s\n", simulator.LastFailure().c_str());
    return kExitFailed;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening on %s:%u\n", argv[1], static_cast<unsigned>(port));
  std::fflush(stdout);
  std::size_t shown = 0;
  while (Interrupted == 0) {
    simulator.WaitForDatagrams(shown + 1, std::chrono::milliseconds(200));
    const auto datagrams = simulator.Datagrams();
    for (; shown < datagrams.size(); ++shown) {
      std::printf("%s\n", datagrams[shown].c_str());
    }
    std::fflush(stdout);
  }
  return kExitOk;
}
