// kesta-device-server-sim: a serial device server's command port on the command line. It
// binds to an address (and port, 65535 unless given), prints every datagram it receives and
// answers "A" (or, for a command named by --refuse, another byte; by --silent, nothing)
// until it is interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tools/device-server-sim/device_server_simulator.h"

namespace {

volatile std::sig_atomic_t Interrupted = 0;

void OnSignal(int) { Interrupted = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: kesta-device-server-sim ADDRESS [--port N] [--refuse COMMAND BYTE]... "
               "[--silent COMMAND]...\n"
               "  answers every datagram with \"A\"; --refuse answers COMMAND with BYTE "
               "(decimal) instead, --silent leaves it unanswered\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return Usage();
  }
  tools::DeviceServerSimulator simulator;
  std::uint16_t port = tools::DeviceServerSimulator::kCommandPort;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (option == "--silent" && i + 1 < argc) {
      simulator.ScriptReply(argv[++i], std::nullopt);
    } else if (option == "--refuse" && i + 2 < argc) {
      const std::string command = argv[++i];
      const auto byte = static_cast<std::uint8_t>(std::strtoul(argv[++i], nullptr, 10));
      simulator.ScriptReply(command, std::vector<std::uint8_t>{byte});
    } else {
      return Usage();
    }
  }
  if (!simulator.Start(argv[1], port)) {
    std::fprintf(stderr, "%s\n", simulator.LastFailure().c_str());
    return 1;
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
  return 0;
}
