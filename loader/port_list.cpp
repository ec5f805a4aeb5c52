// The lines of port_list.h: "COMn: LINK -> TARGET (BY-ID NAME): STATE", the fallback device as
// "COMn: DEVICE (no link, the fallback): STATE", and one line when nothing resolves.
#include "loader/port_list.h"

namespace loader {
namespace {

// A redirected port 3 becomes \\tsclient\COM3 on the output, a local one COM3; the doubled
// backslashes are only the literal's escapes.
std::string Name(const platform::ComPortListing& port) {
  return (port.redirected ? "\\\\tsclient\\COM" : "COM") + std::to_string(port.comNumber);
}

// An empty link alone marks the fallback. With link "com3" and target "/dev/ttyS4" the result is
// "com3 -> /dev/ttyS4"; a serial id, when there is one, follows in either case.
std::string Where(const platform::ComPortListing& port) {
  std::string where = port.link.empty() ? port.target + " (no link, the fallback)"
                                        : port.link + " -> " + port.target;
  if (!port.serialId.empty()) where += " (" + port.serialId + ")";
  return where;
}

// The reason is shown only for a missing port and for one without access; the other states drop
// it.
std::string State(const platform::ComPortListing& port) {
  switch (port.state) {
    case platform::ComPortState::kUsable:
      return "present, this user may open it";
    case platform::ComPortState::kMissing:
      return "missing, " + port.reason;
    case platform::ComPortState::kNoAccess:
      return "present, but this user may not open it, " + port.reason;
    case platform::ComPortState::kNotSerial:
      return "not a serial device";
    case platform::ComPortState::kNotChecked:
      return "a network port, not checked here";
  }
  // Reached only by a state without a case above; its line would then end after the colon.
  return {};
}

}  // namespace

std::string PortListText(const platform::ComPortList& list) {
  // An empty list still yields a line, so --list prints something and main returns success either
  // way.
  if (list.ports.empty()) {
    std::string line = "no COM number resolves here: no link comN in " + list.directory;
    if (!list.directoryReason.empty()) line += " (" + list.directoryReason + ")";
    return line + "\n";
  }
  std::string text;
  // Lines keep the order of list.ports; nothing is sorted or merged here.
  for (const platform::ComPortListing& port : list.ports) {
    text += Name(port) + ": " + Where(port) + ": " + State(port) + "\n";
  }
  return text;
}

}  // namespace loader
