// The port failure line of port_failure.h, told by the COM layer's report of its last open.
#include "loader/port_failure.h"

#include <string>

#include "platform/comm/comm_device.h"
#include "platform/console.h"

namespace loader {

void ReportPortFailure(std::uint8_t comNumber) {
  // The operator who reads the dialogue on the terminal would only be put off by a line of
  // another language there.
  if (platform::StandardErrorIsDialogueTerminal()) return;
  platform::WriteStandardError("kesta-loader: " + platform::ExplainComFailure(comNumber) + "\n");
}

}  // namespace loader
