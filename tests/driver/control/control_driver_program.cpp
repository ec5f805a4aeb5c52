// A driver process under the control channel, for the tests that drive it from outside: it
// opens the connection through the driver and runs printer commands when told to, one line
// of file descriptor 3 each, and answers each on standard output:
//   open      OpenConnection          -> "open ERROR PORTOPEN"
//   announce  AnnounceDriver          -> "announced"
//   command   one status query 155    -> "done ERROR COUNT SUSPENDED PORTOPEN"
// It ends at "quit" or at the end of its commands. Standard input is left to the debug log's
// wait for a character.
// Options: --com N, --message N (the configured control message), --id ID, --counter K,
// --suspended (starts suspended), --verbose TEXT (the log on, TEXT as parameter text 0),
// --mode M and --channel C (the channel mode and the printer's channel).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/connection/connection.h"
#include "driver/control/control_channel.h"
#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"

namespace {

constexpr int kCommandDescriptor = 3;
constexpr std::int32_t kLineSpeed = 38400;
constexpr std::int32_t kReadTimeoutSeconds = 1;

std::uint32_t Number(const char* text) {
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

bool ReadOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--suspended") {
      driver::Control.Suspended = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (option == "--com") {
      driver::Driver.PortNumber = static_cast<std::uint8_t>(Number(value));
    } else if (option == "--message") {
      driver::Control.ConfiguredControlMessage = Number(value);
    } else if (option == "--id") {
      driver::Control.DriverProcessId = Number(value);
    } else if (option == "--counter") {
      driver::Control.CounterInterval = Number(value);
    } else if (option == "--mode") {
      driver::Driver.ChannelMode = static_cast<std::uint8_t>(Number(value));
    } else if (option == "--channel") {
      driver::Driver.ChannelNumber = static_cast<std::uint8_t>(Number(value));
    } else if (option == "--verbose") {
      driver::Control.VerboseLog = true;
      driver::Driver.ParameterTexts[0] = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  driver::Driver.LineSpeed = kLineSpeed;
  driver::Driver.ReadTimeout = kReadTimeoutSeconds;
  if (!ReadOptions(argc, argv)) {
    std::fprintf(stderr, "control driver: bad command line\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::FILE* commands = ::fdopen(kCommandDescriptor, "r");
  if (commands == nullptr) return 1;
  char line[64];
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    const std::string command(line, std::string(line).find_first_of("\r\n"));
    if (command == "open") {
      driver::OpenConnection();
      std::printf("open %d %d\n", driver::Driver.DriverError, driver::Driver.PortOpen);
    } else if (command == "announce") {
      driver::AnnounceDriver();
      std::printf("announced\n");
    } else if (command == "command") {
      driver::DispatchCommand(driver::kStatusQuery155);
      std::printf("done %d %u %d %d\n", driver::Driver.DriverError, driver::Driver.TransactionCount,
                  driver::Control.Suspended, driver::Driver.PortOpen);
    } else if (command == "quit") {
      break;
    }
  }
  driver::CloseConnection();
  return 0;
}
