// The driver's batch job as kesta-driver runs it: the run's set-up from its name and its input
// and settings paths, the identification of the device it reaches, and the run's end with its
// report, whatever happened before. The job runs in the current directory, where its files are.
#pragma once

#include <cstdint>
#include <string>

namespace runner {

// Runs one job and returns the final DriverError (0: the job succeeded).
std::uint8_t RunDriverJob(const std::string& runName, const std::string& inputAndSettings);

}  // namespace runner
