// kesta-probe: asks one printer, through the driver, whether it is there, what it is and what
// state it is in, and prints one item a line for scripts (probe/printer_probe.h).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "probe/printer_probe.h"
#include "probe/probe_options.h"

#ifndef KESTA_PROGRAM_VERSION
#error "KESTA_PROGRAM_VERSION names the program's version"
#endif

namespace {

// Goes to standard error under the parser's message; the full text below goes to standard output.
constexpr const char* kUsageLine =
    "usage: kesta-probe --config KONFIG.TXT --printer N | --port N | --device PATH "
    "(--help tells more)";
// The pieces join at compile time, so KESTA_PROGRAM_VERSION must be a quoted string literal.
constexpr const char* kVersion = "kesta-probe " KESTA_PROGRAM_VERSION "\n";
// A raw string, so line breaks and indentation print as they stand. Ranges, defaults and exit
// statuses are written out by hand: a changed limit in the parser or a changed exit constant needs
// the same change here.
constexpr const char* kUsage = R"(usage: kesta-probe --config KONFIG.TXT --printer N [options]
       kesta-probe --port N | --device PATH [--speed BAUD] [--parity none|odd|even] [options]
Asks one KESTA printer whether it is there, what it is and what state it is in, and prints one
item a line as NAME<TAB>VALUE: presence, type, identifier, description, number, status and,
with --text, text. The presence and status lines are CODE PRESENCESTATUS CONDITION; an item that
cannot be read is "error CODE"; a connection that cannot be made gives "connection<TAB>error
CODE" alone.
  --config FILE          a configuration file (KONFIG.TXT) ...
  --printer N            ... and the printer (1 to 99) whose port and link fields it reads,
                         as a batch job does: plain, framed or network mode
  --port N               the COM port N (1 to 255) in plain mode
  --device PATH          the device in plain mode (as COM N with --port, else as COM1)
  --speed BAUD           the plain line's speed (default 9600)
  --parity P             none, odd or even (default even)
  --text KIND            also read the printer's stored text number KIND (0 to 255)
  --identifier-file FILE the file of known devices that the identification searches and
                         appends a new device to; without it no file is read or written
  --help                 this text
  --version              the program's version
Options take their value as the next argument or after "=" and may be given once each.
Exit status: 0 every item was read and the printer is present and ready; 1 an item could not
be read or the presence or status line carries a code other than 0; 2 a bad command line.
)";

// The view need not end in a zero byte, so it is written by its length; the line break, which the
// sink's caller leaves out, is added here.
void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // A technician watching the probe sees each item as soon as it is read.
  std::fflush(stdout);
}

// Standard error keeps these words apart from the item lines on standard output. The precision in
// %.*s stops the read at the view's end, and printf takes it as an int, hence the cast.
void PrintProblem(std::string_view problem) {
  std::fprintf(stderr, "kesta-probe: %.*s\n", static_cast<int>(problem.size()), problem.data());
}

}  // namespace

int main(int argc, char** argv) {
  // The temporary vector lives until the call returns, long enough for the parser, which only
  // refers to it; the result holds its own copies.
  const probe::ParsedOptions parsed =
      probe::ParseProbeOptions(std::vector<std::string>(argv + 1, argv + argc));
  // Tested before help and version, so --help beside an unknown option still ends with status 2.
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "kesta-probe: %s\n%s\n", parsed.error.c_str(), kUsageLine);
    return probe::kExitUsage;
  }
  if (parsed.options.help) {
    std::fputs(kUsage, stdout);
    return probe::kExitRead;
  }
  if (parsed.options.version) {
    std::fputs(kVersion, stdout);
    return probe::kExitRead;
  }
  return probe::RunProbe(parsed.options, PrintLine, PrintProblem);
}
