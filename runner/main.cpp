// kesta-driver RUN_NAME INPUT[;SETTINGS]: runs the driver's batch job in the current directory
// and ends with status 0 only when the job's final code is 0.
#include <cstdio>
#include <string_view>

#include "runner/driver_job.h"
#include "runner/failure_report.h"

#ifndef KESTA_PROGRAM_VERSION
#error "KESTA_PROGRAM_VERSION names the program's version"
#endif

namespace {

// Checks the command line, runs one job and turns its code into an exit status. Help and version
// requests end before any job starts and write to standard output, while usage errors and failure
// reports go to standard error. The job's code itself is shown as text only, so a job that ends
// with 62 still exits with 1.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsageLine =
    "usage: kesta-driver RUN_NAME INPUT[;SETTINGS] (--help tells more)";
constexpr const char* kVersion = "kesta-driver " KESTA_PROGRAM_VERSION "\n";
constexpr const char* kUsage = R"(usage: kesta-driver RUN_NAME INPUT[;SETTINGS]
Runs the KESTA driver's batch job in the current directory: reads the settings file (or finds
KONFIG.TXT and the driver's other files beside it or the input file), sets the run up from the
configuration and the input file's header, identifies the device the printer's line reaches,
and writes the report (RAPORT.TXT unless the settings name another file).
Exit status: 0 the job's code is 0; 1 another code, shown on standard error with its meaning,
the reason the system gave (the COM port, or the network peer with the system's text) and its
text from the message file (KOMENT.TXT); 2 a bad command line.
  --help     this text
  --version  the program's version
)";

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists. With a further argument,
  // "--help" is taken as a run name.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs(kVersion, stdout);
    return kExitOk;
  }
  if (argc != 3) {
    std::fprintf(stderr, "kesta-driver: a run name and an input file are needed\n%s\n", kUsageLine);
    return kExitUsage;
  }
  const std::uint8_t code = runner::RunDriverJob(argv[1], argv[2]);
  if (code == 0) return kExitOk;
  // This must follow the job, because the report reads the state the job left behind.
  std::fputs(runner::FailureReport(code).c_str(), stderr);
  return kExitFailed;
}
