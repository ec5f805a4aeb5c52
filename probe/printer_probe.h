// What kesta-probe asks the printer, through the driver as any of its clients would: it opens
// the connection the options describe, then reads each item on its own (a failed item leaves
// its code on its line and the next starts from DriverError 0), and closes the connection.
// Every line is "name<TAB>value":
//   presence     CODE PRESENCESTATUS NAME  the presence check on the handshake lines
//   type         the device's type code in decimal
//   identifier   the device's identifier
//   description  the one-line description of its model, generation and version
//   number       the device's number as it gives it (xx when that is no number 0 to 255)
//   status       CODE PRESENCESTATUS NAME  the status query, which includes the presence check
//   text         the stored text asked for, bytes below 0x20, 0x7F and "\" written as \xHH
// A value that could not be read is "error CODE"; a connection that cannot be made gives the
// one line "connection<TAB>error CODE". The driver's state is process-wide: one probe at a
// time.
#pragma once

#include <functional>
#include <string_view>

#include "probe/probe_options.h"

namespace probe {

// Every item could be read; one could not; the command line was bad.
inline constexpr int kExitRead = 0;
inline constexpr int kExitNotRead = 1;
inline constexpr int kExitUsage = 2;

// Receives each line (without its line break) as soon as it is read.
using LineSink = std::function<void(std::string_view line)>;
// Receives the reason, in words, when the connection cannot be made.
using ProblemSink = std::function<void(std::string_view problem)>;

// Runs the probe the options describe; kExitRead when every item was read and the presence
// and status lines carry code 0.
int RunProbe(const ProbeOptions& options, const LineSink& emit, const ProblemSink& problem);

// The name of what a presence check or a status query found, from the code and
// PresenceStatus they left.
std::string_view ConditionName(std::uint8_t code, std::int32_t presenceStatus, bool status);

}  // namespace probe
