// The loader's word on a port that failed, for a user who does not watch the dialogue: where
// standard error is not the terminal the dialogue is shown on (a file, a pipe), one English
// line there names the COM number, the device (or why there is none) and the system's reason,
// with the remedy for the usual causes. The dialogue itself stays as it is.
#pragma once

#include <cstdint>

namespace loader {

// Writes the line for COM `comNumber`, whose presence check or opening has just failed.
void ReportPortFailure(std::uint8_t comNumber);

}  // namespace loader
