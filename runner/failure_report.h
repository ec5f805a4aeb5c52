// What kesta-driver tells on standard error about a job that failed: the code and its meaning,
// the reason the system gave where it gave one (the COM port that could not be used, with the
// same device-and-hint line as the loader's, or the network peer with the system's text), and
// the job's own text for the code from its message file.
#pragma once

#include <cstdint>
#include <string>

namespace runner {

// The lines for the job's final code `code` (not 0), each ending with a line end; read right
// after the job, while the driver's state still shows how the job reached its printer.
std::string FailureReport(std::uint8_t code);

// A Windows-1250 text as UTF-8 for display: ASCII and the Polish letters as they are, any
// other byte above ASCII as "?".
std::string DisplayText(std::string_view windows1250);

}  // namespace runner
