// The dialogue in its order. The texts are the system's own and stay as they are (they are
// ASCII, so their Windows-1250 bytes need no conversion). Every driver setting other than the
// port number and the line speed keeps its initial value.
//
// The command line may give the port (and its device) instead of the prompt and leave out the
// key waits; without options the dialogue is exactly the operator's.
//
// End of input (a closed terminal, a pipe that has run dry) ends the program at once with its
// usual status: at the prompt it is taken as the end of the dialogue, and in the final key
// waits it counts as the key, so the loader never waits for input that cannot come.
#include "loader/dialogue.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "loader/block_transfer.h"
#include "loader/firmware_image.h"
#include "loader/port_failure.h"
#include "loader/verdicts.h"
#include "platform/comm/comm_device.h"
#include "winseria.h"

namespace loader {
namespace {

constexpr const char* SystemName = "Windows";
constexpr const char* ProductName = "firmware";

constexpr const char* BannerText = "Program dla %s do aktualizacji %s w drukarce KESTA\n";
constexpr const char* VersionText = "Program zaktualizuje %s do wersji %s z dnia %s\n\n";
constexpr const char* PortPromptText =
    "\nPodaj numer portu COM do ktorego podlaczono drukarke (0-wyjscie z programu): ";
constexpr const char* NoSuchPortText = "\nW tym komputerze nie ma portu COM%d!\n";
constexpr const char* CannotOpenText = "\nNie mozna zainicjowac portu COM%d!\n";
constexpr const char* TransferText = "\n\nTrwa aktualizacja %s: 0%%";
constexpr const char* SuccessText = "\n\nAktualizacja %s zakonczona sukcesem!";
constexpr const char* ErrorText = "\n\nBlad nr %d: ";
constexpr const char* ProgressText = "%u%%";

// The transfer line ends with the figure "0" and "%"; the figures are written over the "0".
constexpr std::int32_t kProgressFigureWidthAtStart = 2;

void Print(platform::Console& console, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void Print(platform::Console& console, const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length > 0) {
    console.Write(std::string_view(text, std::min(static_cast<std::size_t>(length),
                                                  sizeof text - 1)));  // cut, never overrun
  }
}

enum class PortChoice { Chosen, Quit, Absent };

// The checks of a port number, typed or given: 0 ends the program, an absent port is named.
PortChoice CheckPort(platform::Console& console) {
  if (driver::Driver.PortNumber == 0) {
    return PortChoice::Quit;
  }
  if (SerialPortPresent(driver::Driver.PortNumber) != 0) {
    return PortChoice::Chosen;
  }
  Print(console, NoSuchPortText, driver::Driver.PortNumber);
  ReportPortFailure(driver::Driver.PortNumber);
  return PortChoice::Absent;
}

// The port prompt, repeated until a present port is given; Quit for 0 and for end of input.
PortChoice AskForPort(platform::Console& console) {
  for (;;) {
    Print(console, "%s", PortPromptText);
    std::int32_t number = 0;
    const platform::ConsoleNumber read = console.ReadInteger(number);
    if (read == platform::ConsoleNumber::EndOfInput) {
      return PortChoice::Quit;
    }
    if (read == platform::ConsoleNumber::NotANumber) {
      // The character at which the reading stopped is dropped.
      if (console.ReadKey() == platform::kConsoleEndOfInput) {
        return PortChoice::Quit;
      }
      continue;
    }
    driver::Driver.PortNumber = static_cast<std::uint8_t>(number);
    const PortChoice choice = CheckPort(console);
    if (choice != PortChoice::Absent) {
      return choice;
    }
  }
}

// The port of the command line, without the prompt: an absent one ends the program, since
// nobody is there to type another.
PortChoice GivenPort(platform::Console& console, const LoaderOptions& options) {
  driver::Driver.PortNumber = options.port.value_or(kDeviceAloneComNumber);
  return CheckPort(console);
}

bool PortGiven(const LoaderOptions& options) {
  return options.port.has_value() || !options.device.empty();
}

// The status of a way out: the dialogue's own one, or under --no-wait the outcome's.
int EndStatus(const LoaderOptions& options, int outcome) {
  return options.noWait ? outcome : kLoaderExitStatus;
}

// Drops one key (normally the Enter held back after the port number), then waits for a key
// without reading it. End of input counts as the key; under --no-wait there is no wait. A port
// of the command line leaves no Enter behind, so there one key is read and ends the wait.
void WaitForFinalKey(platform::Console& console, const LoaderOptions& options) {
  if (options.noWait) {
    return;
  }
  if (console.ReadKey() == platform::kConsoleEndOfInput || PortGiven(options)) {
    return;
  }
  console.WaitForKey();
}

void TransferWithProgress(platform::Console& console) {
  Print(console, TransferText, ProductName);
  const std::int32_t progressColumn = console.Column() - kProgressFigureWidthAtStart;
  TransferFirmware(FirmwareImage, [&console, progressColumn](std::uint32_t blockIndex) {
    console.MoveTo(progressColumn, console.Row());
    Print(console, ProgressText, ProgressFigure(blockIndex));
  });
}

void WriteVerdict(platform::Console& console) {
  if (driver::Driver.DriverError == driver::MapErrorCode(driver::kErrorNone)) {
    Print(console, SuccessText, ProductName);
    return;
  }
  Print(console, ErrorText, driver::Driver.DriverError);
  console.Write(VerdictText(driver::Driver.DriverError));
  ReportVerdict(driver::Driver.DriverError);
}

}  // namespace

int RunLoader(platform::Console& console, const LoaderOptions& options) {
  console.Clear();
  Print(console, BannerText, SystemName, ProductName);
  Print(console, VersionText, ProductName, FirmwareVersion, FirmwareDate);
  // --device: the device, bound to the COM number for this run alone.
  platform::ComDeviceBinding deviceBinding;
  std::string problem;
  if (!options.device.empty() &&
      !deviceBinding.Bind(options.port.value_or(kDeviceAloneComNumber), options.device, problem)) {
    std::fprintf(stderr, "kesta-loader: %s\n", problem.c_str());
    return EndStatus(options, kExitNoPort);
  }
  const PortChoice choice = PortGiven(options) ? GivenPort(console, options) : AskForPort(console);
  if (choice != PortChoice::Chosen) {
    return EndStatus(options, kExitNoPort);
  }

  driver::Driver.LineSpeed = kLoaderLineSpeed;
  driver::OpenConnection();
  deviceBinding.Release();
  if (!driver::Driver.PortOpen) {
    Print(console, CannotOpenText, driver::Driver.PortNumber);
    ReportPortFailure(driver::Driver.PortNumber);
    WaitForFinalKey(console, options);
    return EndStatus(options, kExitNoPort);
  }

  TransferWithProgress(console);
  WriteVerdict(console);
  driver::CloseConnection();
  WaitForFinalKey(console, options);
  return EndStatus(options, driver::Driver.DriverError);
}

}  // namespace loader
