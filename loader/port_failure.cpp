// The port failure line of port_failure.h, told by the COM layer's report of its last open.
#include "loader/port_failure.h"

#include <string>

#include "platform/comm/comm_device.h"
#include "platform/console.h"

namespace loader {
namespace {

std::string FailureLine(std::uint8_t comNumber) {
  platform::ComOpenReport report;
  if (platform::LastComOpen(report) && report.comNumber == comNumber)
    return platform::ExplainComOpen(report);
  // A port this layer did not open by its number (an end of the virtual pair in a test).
  return "COM" + std::to_string(comNumber) + ": the port could not be opened";
}

}  // namespace

void ReportPortFailure(std::uint8_t comNumber) {
  // The operator who reads the dialogue on the terminal would only be put off by a line of
  // another language there.
  if (platform::StandardErrorIsDialogueTerminal()) return;
  platform::WriteStandardError("kesta-loader: " + FailureLine(comNumber) + "\n");
}

}  // namespace loader
