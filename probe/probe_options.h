// kesta-probe's command line: where the printer is (a printer of a configuration file, as a
// batch job reads its port and link fields, or a COM port or device in plain mode with its
// speed and parity), which text of the printer to read, and the file of known devices that the
// identification may search and append to. The parse only checks the form of the options; the
// driver tells whether the connection they describe can be made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/state/driver_state.h"

namespace probe {

inline constexpr std::int32_t kDefaultSpeed = 9600;
// The COM number that a --device alone is bound to.
inline constexpr std::uint8_t kDeviceAloneComNumber = 1;

struct ProbeOptions {
  bool help = false;
  bool version = false;
  // --config FILE --printer N: the printer's line of a configuration file.
  std::string configFile;
  std::uint8_t printer = 0;
  // --port N and/or --device PATH: a plain line.
  std::optional<std::uint8_t> port;
  std::string device;
  std::int32_t speed = kDefaultSpeed;
  std::uint8_t parity = driver::kParityModeEven;  // as a port field gives it
  // --text KIND: the number of the printer's stored text to read.
  std::optional<std::uint8_t> text;
  // --identifier-file FILE: the file of known devices; none is read or written without it.
  std::string identifierFile;

  bool FromConfiguration() const { return !configFile.empty(); }
  // The COM number the plain line is reached by.
  std::uint8_t ComNumber() const { return port.value_or(kDeviceAloneComNumber); }
};

struct ParsedOptions {
  ProbeOptions options;
  std::string error;  // empty when the command line is good
};

ParsedOptions ParseProbeOptions(const std::vector<std::string>& arguments);

}  // namespace probe
