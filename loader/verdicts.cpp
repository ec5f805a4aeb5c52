// The verdict table of verdicts.h. Its rows are the errors a firmware update can end with:
// the printer's refusals of a block, the line's time-outs and wrong answers, the printer's own
// error numbers (published as 100 plus its number) and the failures of a COM port that a serial
// device server provides. Any other code still gets a line, from the last row.
#include "loader/verdicts.h"

#include <iterator>

#include "platform/console.h"

namespace loader {
namespace {

struct Verdict {
  std::uint8_t first;  // the codes first..last share the row
  std::uint8_t last;
  std::string_view text;  // the dialogue's; empty: the code has no text of its own
  std::string_view meaning;
  std::string_view check;  // what the user can look at
};

constexpr std::string_view kProgramPrefix = "kesta-loader: ";
constexpr std::string_view kLinePrefix = "verdict ";
constexpr std::string_view kOtherErrorText = "inny blad";

// The hints that several rows share.
constexpr std::string_view kCheckLine =
    "check the cable, the port, the printer's power and the port's speed";
constexpr std::string_view kCheckPrinterState =
    "check that the printer is in a state that takes a firmware update";
constexpr std::string_view kCheckDeviceServer =
    "check the network and the device server's address in the registry hive";
constexpr std::string_view kPrinterError =
    "the printer reported an error of its own (its number is the code less 100)";
constexpr std::string_view kCheckManual = "see the printer's manual for its error number";
constexpr std::string_view kNoText = "";

constexpr Verdict kVerdicts[] = {
    {1, 1, "blad sumy CRC", "the printer found a wrong checksum in one block four times",
     "check the cable and the line's noise, then run the update again"},
    {2, 2, "blad weryfikacji danych",
     "the printer could not verify the written data of one block four times",
     "run the update again; if it fails the same way, the printer needs service"},
    {20, 20, "timeout nadawania", "the bytes could not be sent within the port's time-out",
     "check the cable, the CTS line (hardware flow control) and the printer's power"},
    {21, 21, "timeout odbierania", "no answer within the port's time-out", kCheckLine},
    {23, 23, "niepoprawna odpowiedz z drukarki", "the printer gave an answer that does not fit",
     "check the port's speed and parity and that the device on the port is the printer"},
    {24, 24, "drukarka odpowiedziala NAK na sekwencje sterujaca",
     "the printer refused the command (NAK)", kCheckPrinterState},
    {26, 26, kNoText, "the printer answered 200 instead of the acknowledgement",
     kCheckPrinterState},
    {46, 46, kNoText, "the printer's answer had a wrong check byte", kCheckLine},
    {63, 63, kNoText, "the serial device server could not be sent to", kCheckDeviceServer},
    {64, 64, kNoText, "no answer from the serial device server within its time-out",
     "check the network, the device server and the printer behind it"},
    {65, 65, kNoText, "the connection to the serial device server failed", kCheckDeviceServer},
    {101, 118, kNoText, kPrinterError, kCheckManual},
    {200, 232, kNoText, kPrinterError, kCheckManual},
    {0, 255, kNoText, "the driver failed in a way the update does not name",
     "run it again with --trace FILE and look at the trace"},
};

// The first row that holds the code: the rows above the last are the codes with a meaning of
// their own, and the last one takes every other code.
const Verdict& Find(std::uint8_t code) {
  for (const Verdict& verdict : kVerdicts) {
    if (verdict.first <= code && code <= verdict.last) return verdict;
  }
  return kVerdicts[std::size(kVerdicts) - 1];
}

}  // namespace

std::string_view VerdictText(std::uint8_t errorCode) noexcept {
  const Verdict& verdict = Find(errorCode);
  return verdict.text.empty() ? kOtherErrorText : verdict.text;
}

std::string VerdictLine(std::uint8_t errorCode) {
  const Verdict& verdict = Find(errorCode);
  std::string line = std::string(kLinePrefix) + std::to_string(errorCode) + ": ";
  line += std::string(verdict.meaning) + "; " + std::string(verdict.check);
  return line;
}

void ReportVerdict(std::uint8_t errorCode) {
  if (platform::StandardErrorIsDialogueTerminal()) return;
  platform::WriteStandardError(std::string(kProgramPrefix) + VerdictLine(errorCode) + "\n");
}

}  // namespace loader
