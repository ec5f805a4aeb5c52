// The loader's options. A COM number is read as the prompt reads a typed one (decimal, octal
// after a leading 0, hexadecimal after 0x, its low eight bits counting), but the whole argument
// must be the number: on a command line nothing is held back for a next read. An option given
// twice is refused, since which of the two was meant cannot be known.
#include "loader/options.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "loader/firmware_image.h"

#ifndef KESTA_PROGRAM_VERSION
#error "KESTA_PROGRAM_VERSION names the program's version"
#endif

namespace loader {
namespace {

constexpr std::string_view kUsageLine =
    "usage: kesta-loader [-p|--port N|PATH] [--device PATH] [--no-wait] [--trace FILE] [--list] "
    "[-h|--help] [--version]";

constexpr std::string_view kHelpBody = R"(
Brings the firmware of a KESTA receipt printer to the version built into the program.
Without options it asks for the COM number and waits for a key at the end (exit status 1).

  -p, --port N     the COM number, without the prompt (0 ends the program, as typed);
                   a path instead of N (one with a /) is taken as --device PATH
  --device PATH    the Linux device for this run, as if a dosdevices link comN named it
                   (N from --port, else 1); the prompt is not shown
  --no-wait        no key waits; exit status 0 after success, the error's number after a
                   failed update, 255 when no port was given or it is missing or cannot be
                   opened or initialised
  --trace FILE     write the diagnostic trace to FILE (as KESTA_TRACE=FILE does)
  --list           list the COM numbers that resolve here, their devices and whether this
                   user may open them (no port is opened), and end
  -h, --help       this text
  --version        the program's version and the firmware version and date built in

An option's value may follow it or stand after "=" (--port=3); each option is given once.
When standard error is not the dialogue's terminal, a failed update and a port that fails
also give one English line there: the number, what it means and what to check.

COM numbers name Linux devices through $KESTA_DOSDEVICES (else /etc/kesta/dosdevices):
its link comN names the device; without a link COMn is /dev/ttyS<n-1>.
)";

enum class Option : std::uint8_t { Port, Device, NoWait, Trace, List };

struct OptionName {
  std::string_view name;
  std::string_view shortName;  // empty: none
  Option option;
  bool takesValue;
};

constexpr OptionName kOptionNames[] = {
    {"--port", "-p", Option::Port, true},     {"--device", {}, Option::Device, true},
    {"--no-wait", {}, Option::NoWait, false}, {"--trace", {}, Option::Trace, true},
    {"--list", {}, Option::List, false},
};

// A --port value that is no COM number but names a file: it has a directory part.
bool NamesAPath(std::string_view value) { return value.find('/') != std::string_view::npos; }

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

const OptionName* FindOption(std::string_view name) {
  for (const OptionName& option : kOptionNames) {
    if (name == option.name || (!option.shortName.empty() && name == option.shortName)) {
      return &option;
    }
  }
  return nullptr;
}

// The device of --device or of a --port path; a second one is a repeated option.
std::string SetDevice(std::string_view value, ParsedOptions& parsed) {
  if (value.empty()) return "--device needs a path";
  if (!parsed.options.device.empty()) return "the device is given twice";
  parsed.options.device = value;
  return {};
}

// Applies one option with its value; returns what was wrong, empty when nothing.
std::string Apply(const OptionName& option, std::string_view value, ParsedOptions& parsed) {
  switch (option.option) {
    case Option::Port: {
      std::uint8_t port = 0;
      if (ReadComNumber(value, port)) {
        parsed.options.port = port;
        return {};
      }
      if (NamesAPath(value)) return SetDevice(value, parsed);
      return "--port takes a number or a device's path, not " + std::string(value);
    }
    case Option::Device:
      return SetDevice(value, parsed);
    case Option::NoWait:
      parsed.options.noWait = true;
      return {};
    case Option::Trace:
      if (value.empty()) return "--trace needs a file";
      parsed.options.trace = value;
      return {};
    case Option::List:
      parsed.request = OptionsRequest::List;
      return {};
  }
  return {};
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
  std::set<Option> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--help" || word == "-h") {
      parsed.request = OptionsRequest::Help;
      return parsed;
    }
    if (word == "--version") {
      parsed.request = OptionsRequest::Version;
      return parsed;
    }
    // "--name=value" holds its value; a short option never does.
    const std::size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string_view::npos;
    const std::string_view name = word.substr(0, equals);
    const OptionName* option = FindOption(name);
    if (option == nullptr) {
      return Bad("unknown option " + std::string(word));
    }
    if (!given.insert(option->option).second) {
      return Bad(std::string(option->name) + " is given twice");
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      if (!option->takesValue) return Bad(std::string(name) + " takes no value");
      value = word.substr(equals + 1);
    } else if (option->takesValue) {
      if (i + 1 == argc) return Bad(std::string(name) + " needs a value");
      value = argv[++i];
    }
    if (std::string problem = Apply(*option, value, parsed); !problem.empty()) {
      return Bad(std::move(problem));
    }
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
