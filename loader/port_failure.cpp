// The port failure line of port_failure.h, told by the COM layer's report of its last open.
#include "loader/port_failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/comm/comm_device.h"

namespace loader {
namespace {

// True when standard error is the terminal that standard output (the dialogue) is shown on:
// the operator reads the dialogue there, and a line of another language would only get in
// the way.
bool ErrorsShownWithDialogue() {
  if (!::isatty(STDERR_FILENO) || !::isatty(STDOUT_FILENO)) return false;
  struct stat errors {};
  struct stat dialogue {};
  if (::fstat(STDERR_FILENO, &errors) != 0 || ::fstat(STDOUT_FILENO, &dialogue) != 0) return false;
  return errors.st_rdev == dialogue.st_rdev;
}

std::string FailureLine(std::uint8_t comNumber) {
  platform::ComOpenReport report;
  if (platform::LastComOpen(report) && report.comNumber == comNumber)
    return platform::ExplainComOpen(report);
  // A port this layer did not open by its number (an end of the virtual pair in a test).
  return "COM" + std::to_string(comNumber) + ": the port could not be opened";
}

}  // namespace

void ReportPortFailure(std::uint8_t comNumber) {
  if (ErrorsShownWithDialogue()) return;
  const std::string line = "kesta-loader: " + FailureLine(comNumber) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace loader
