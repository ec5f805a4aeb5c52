// The loader's command line, all of it optional, for use from scripts: the COM number without
// the prompt, a Linux device for this run, a run without key waits whose exit status tells
// the outcome, the trace, and the list of COM numbers. Without options the dialogue is the
// operator's, as it always was. Each option may be given once, in the forms "--port N",
// "--port=N" and "-p N"; a --port value that is no number but a path is a --device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loader {

struct LoaderOptions {
  std::optional<std::uint8_t> port;  // --port N: the low eight bits of N, as a typed number
  std::string device;                // --device PATH (or --port PATH): the device for that COM
  bool noWait = false;               // --no-wait: no key waits, the outcome in the exit status
  std::string trace;                 // --trace FILE: the diagnostic trace, as KESTA_TRACE=FILE
};

// List: the COM numbers that resolve here, without a dialogue (--list).
enum class OptionsRequest : std::uint8_t { Run, Help, Version, List, BadUsage };

struct ParsedOptions {
  OptionsRequest request = OptionsRequest::Run;
  LoaderOptions options;
  std::string problem;  // for BadUsage: what was wrong, in a few words
};

// The COM number a --device alone stands for.
inline constexpr std::uint8_t kDeviceAloneComNumber = 1;

// Exit statuses outside the dialogue. Under --no-wait the status is 0 after success and the
// verdict's number otherwise; kExitNoPort, which no verdict carries, says that nothing was
// sent: no port was given, or it is missing or cannot be opened or initialised. A bad command
// line ends with the same status, for the same reason (a verdict may be 2).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitNoPort = 255;

ParsedOptions ParseOptions(int argc, const char* const* argv);

// The texts of --help and --version and the one-line usage of a bad command line.
std::string HelpText();
std::string ProgramVersionText();
std::string_view UsageLine();

}  // namespace loader
