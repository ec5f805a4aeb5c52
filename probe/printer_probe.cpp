// The probe's steps: the connection (a configuration line read as a batch job reads it, or a
// plain line with the options' speed and parity), the items in a fixed order, and the names
// of the conditions the presence check and the status query find.
#include "probe/printer_probe.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "driver/connection/connection.h"
#include "driver/presence/printer_presence.h"
#include "driver/presence/printer_text.h"
#include "driver/state/driver_state.h"
#include "platform/comm/comm_device.h"
#include "util/device_identification.h"
#include "util/driver_configuration.h"
#include "util/run_errors.h"
#include "util/text_utilities.h"
#include "util/util_state.h"
#include "varnodrv.h"

namespace probe {

namespace {

// A code of the driver and the name of the condition it stands for.
template <typename Code>
struct CodeName {
  Code code;
  std::string_view name;
};

// The name of the first entry whose code `matches` takes, if any.
template <typename Code, std::size_t Count, typename Matches>
std::optional<std::string_view> NameOf(const std::array<CodeName<Code>, Count>& names,
                                       Matches matches) {
  for (const CodeName<Code>& entry : names) {
    if (matches(entry.code)) return entry.name;
  }
  return std::nullopt;
}

// The presence statuses, each by the condition it stands for.
constexpr std::array<CodeName<std::int32_t>, 8> kPresenceNames{{
    {driver::kPresenceNoHandshake, "no-handshake"},
    {driver::kPresenceNoCarrier, "no-carrier"},
    {driver::kPresenceOffLine, "155-bit0-clear"},
    {driver::kPresence155Bit2, "155-bit2-set"},
    {driver::kPresence149Bit6, "149-bit6-set"},
    {driver::kPresence148Bit1, "148-bit1-set"},
    {driver::kPresence149Bit0, "149-bit0-set"},
    {driver::kPresence148Bit3, "148-bit3-set"},
}};

// The status conditions that raise an error code of their own instead of a presence status.
constexpr std::array<CodeName<driver::ErrorIndex>, 5> kErrorNames{{
    {driver::kErrorPrinterStop47, "149-bit2-set"},
    {driver::kErrorPrinterAnswered1, "148-bit4-set"},
    {driver::kErrorPrinterStop48, "149-bit1-set"},
    {driver::kErrorPrinterError123, "102-pending"},
    {driver::kErrorPrinterError127, "150-bit6-clear"},
}};

constexpr std::string_view kPresentName = "present";
constexpr std::string_view kReadyName = "ready";
constexpr std::string_view kCommandFailedName = "command-failed";

constexpr char kSeparator = '\t';
constexpr std::string_view kNotANumber = "xx";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

std::string ErrorValue() { return "error " + std::to_string(driver::Driver.DriverError); }

// Each item starts from success, as if it were the first operation of the connection.
void StartItem() { driver::RaiseError(driver::kErrorNone); }

class Items {
 public:
  explicit Items(const LineSink& emit) : emit_(emit) {}

  void Line(std::string_view name, std::string_view value) {
    std::string line(name);
    line += kSeparator;
    line += value;
    emit_(line);
  }
  // A value read, or the error its operation left.
  void Item(std::string_view name, bool read, std::string_view value) {
    allRead_ = allRead_ && read;
    Line(name, read ? std::string(value) : ErrorValue());
  }
  // A value that was read but is not what was asked for.
  void Unread(std::string_view name, std::string_view value) {
    allRead_ = false;
    Line(name, value);
  }
  // The outcome of a presence check or a status query: read when the printer is there and
  // ready.
  void Outcome(std::string_view name, bool status) {
    const std::uint8_t code = driver::Driver.DriverError;
    const std::int32_t presence = driver::Presence.PresenceStatus;
    allRead_ = allRead_ && code == 0;
    Line(name, std::to_string(code) + " " + std::to_string(presence) + " " +
                   std::string(ConditionName(code, presence, status)));
  }
  bool AllRead() const { return allRead_; }

 private:
  const LineSink& emit_;
  bool allRead_ = true;
};

// The printer's line of the configuration file, taken as a batch job takes it.
void ConfigureFromFile(const ProbeOptions& options) {
  util::Util.PrinterNumber = options.printer;
  util::CopyIntoStore(util::Util.ConfigPath.data(), options.configFile);
  if (OtwartoPlik(&util::Util.ConfigFileHandle, options.configFile.c_str(), util::kOpenRead) == 0) {
    driver::RaiseError(util::kErrorConfigFileOpen);
    return;
  }
  util::ReadConfigLine();
  ZamknieciePliku(&util::Util.ConfigFileHandle);
}

void ConfigurePlainLine(const ProbeOptions& options) {
  driver::Driver.PortNumber = options.ComNumber();
  driver::Driver.LineSpeed = options.speed;
  driver::Driver.ParityMode = options.parity;
}

// The reason a port could not be opened, where the platform kept one.
void ReportPortFailure(const ProblemSink& problem) {
  platform::ComOpenReport report;
  if (driver::Driver.NetworkMode || !platform::LastComOpen(report)) return;
  problem(platform::ExplainComOpen(report));
}

bool OpenProbeConnection(const ProbeOptions& options, const ProblemSink& problem) {
  StartItem();
  if (options.FromConfiguration()) {
    ConfigureFromFile(options);
  } else {
    ConfigurePlainLine(options);
  }
  if (!driver::DriverOk()) return false;
  driver::OpenConnection();
  if (driver::DriverOk() && !driver::Driver.PortOpen) {
    ReportPortFailure(problem);
    driver::RaiseError(util::kErrorConnectionNotOpen);
  }
  return driver::DriverOk();
}

// Identification as the batch job makes it, with the file of known devices only when one is
// named: without it the device is read and described, and nothing is written.
bool Identify(const ProbeOptions& options) {
  if (!options.identifierFile.empty()) {
    util::CopyIntoStore(util::Util.IdentifierPath.data(), options.identifierFile);
    return OdczytanieTypuUrzadzenia() != 0;
  }
  if (!util::ReadDeviceIdentity()) return false;
  util::DescribeConnectedDevice();
  return true;
}

// The characters as they came; those that would break the line or the layout written as \xHH.
std::string ShownText(const driver::PrinterTextStore& text, std::size_t length) {
  std::string shown;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= kFirstPrintable && c != kDelete && c != '\\') {
      shown.push_back(static_cast<char>(c));
      continue;
    }
    std::array<char, 5> escaped{};
    std::snprintf(escaped.data(), escaped.size(), "\\x%02X", c);
    shown += escaped.data();
  }
  return shown;
}

void ReadItems(const ProbeOptions& options, Items& items) {
  StartItem();
  driver::CheckPrinterPresence();
  items.Outcome("presence", false);

  StartItem();
  const bool identified = Identify(options);
  const DeviceRecord& device = util::Util.ConnectedDevice;
  items.Item("type", identified, util::TextView(device.TypeCodeText));
  items.Item("identifier", identified, util::TextView(device.IdentifierText));
  items.Item("description", identified, util::TextView(device.DescriptionText));

  StartItem();
  const bool numbered = OdczytanieNumeruUrzadzenia() != 0;
  if (numbered || !driver::DriverOk()) {
    items.Item("number", numbered, util::TextView(device.DeviceNumberText));
  } else {
    // The device answered, but with no number: the batch job records it as unknown.
    items.Unread("number", kNotANumber);
  }

  StartItem();
  driver::QueryPrinterStatus();
  items.Outcome("status", true);

  if (!options.text) return;
  StartItem();
  driver::PrinterTextStore text{};
  std::size_t length = 0;
  const bool read = driver::ReadPrinterText(*options.text, text, length);
  items.Item("text", read, ShownText(text, length));
}

}  // namespace

std::string_view ConditionName(std::uint8_t code, std::int32_t presenceStatus, bool status) {
  if (code == 0) return status ? kReadyName : kPresentName;
  const auto presence =
      NameOf(kPresenceNames, [presenceStatus](std::int32_t p) { return p == presenceStatus; });
  if (presence) return *presence;
  const auto error =
      NameOf(kErrorNames, [code](driver::ErrorIndex e) { return driver::MapErrorCode(e) == code; });
  return error.value_or(kCommandFailedName);
}

int RunProbe(const ProbeOptions& options, const LineSink& emit, const ProblemSink& problem) {
  Items items(emit);
  platform::ComDeviceBinding binding;
  std::string bindProblem;
  if (!options.device.empty() && !binding.Bind(options.ComNumber(), options.device, bindProblem)) {
    problem(bindProblem);
    return kExitNotRead;
  }
  if (!OpenProbeConnection(options, problem)) {
    items.Item("connection", false, {});
    driver::CloseConnection();
    return kExitNotRead;
  }
  ReadItems(options, items);
  driver::CloseConnection();
  return items.AllRead() ? kExitRead : kExitNotRead;
}

}  // namespace probe
