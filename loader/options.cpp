// The loader's options. A COM number is read as the prompt reads a typed one (decimal, octal
// after a leading 0, hexadecimal after 0x, its low eight bits counting), but the whole argument
// must be the number: on a command line nothing is held back for a next read.
#include "loader/options.h"

#include <cerrno>
#include <cstdlib>

#include "loader/firmware_image.h"

#ifndef KESTA_PROGRAM_VERSION
#error "KESTA_PROGRAM_VERSION names the program's version"
#endif

namespace loader {
namespace {

constexpr std::string_view kUsageLine =
    "usage: kesta-loader [--port N] [--device PATH] [--no-wait] [--help] [--version]";

constexpr std::string_view kHelpBody = R"(
Brings the firmware of a KESTA receipt printer to the version built into the program.
Without options it asks for the COM number and waits for a key at the end (exit status 1).

  --port N       the COM number, without the prompt (0 ends the program, as typed)
  --device PATH  the Linux device for this run, as if a dosdevices link comN named it
                 (N from --port, else 1); the prompt is not shown
  --no-wait      no key waits; exit status 0 after success, the error's number after a
                 failed update, 255 when no port was given or it is missing or cannot be
                 opened or initialised
  --help         this text
  --version      the program's version and the firmware version and date built in

COM numbers name Linux devices through $KESTA_DOSDEVICES (else /etc/kesta/dosdevices):
its link comN names the device; without a link COMn is /dev/ttyS<n-1>.
)";

bool ReadComNumber(std::string_view text, std::uint8_t& port) {
  if (text.empty() || text.front() == ' ' || text.front() == '\t') {
    return false;
  }
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), &end, 0);
  if (*end != '\0' || errno == ERANGE) {
    return false;
  }
  port = static_cast<std::uint8_t>(static_cast<unsigned long long>(value) & 0xFFU);
  return true;
}

ParsedOptions Bad(std::string problem) {
  ParsedOptions parsed;
  parsed.request = OptionsRequest::BadUsage;
  parsed.problem = std::move(problem);
  return parsed;
}

}  // namespace

ParsedOptions ParseOptions(int argc, const char* const* argv) {
  ParsedOptions parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help") {
      parsed.request = OptionsRequest::Help;
      return parsed;
    }
    if (name == "--version") {
      parsed.request = OptionsRequest::Version;
      return parsed;
    }
    if (name == "--no-wait") {
      parsed.options.noWait = true;
      continue;
    }
    if (name != "--port" && name != "--device") {
      return Bad("unknown option " + std::string(name));
    }
    if (i + 1 == argc) {
      return Bad(std::string(name) + " needs a value");
    }
    const std::string_view value = argv[++i];
    if (name == "--device") {
      if (value.empty()) {
        return Bad("--device needs a path");
      }
      parsed.options.device = value;
      continue;
    }
    std::uint8_t port = 0;
    if (!ReadComNumber(value, port)) {
      return Bad("--port takes a number, not " + std::string(value));
    }
    parsed.options.port = port;
  }
  return parsed;
}

std::string HelpText() { return std::string(kUsageLine) + "\n" + std::string(kHelpBody); }

std::string ProgramVersionText() {
  return std::string("kesta-loader ") + KESTA_PROGRAM_VERSION + "\nfirmware " + FirmwareVersion +
         " of " + FirmwareDate + "\n";
}

std::string_view UsageLine() { return kUsageLine; }

}  // namespace loader
