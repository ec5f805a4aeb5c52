// The batch run's set-up: the settings file line by line, the own files, the opening of the
// run's files, the input file's header and the configuration line of its printer.
#include "util/driver_configuration.h"

#include <algorithm>
#include <string>

#include "driver/connection/connection.h"
#include "driver/control/control_channel.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/command_dispatch.h"
#include "platform/ascii.h"
#include "util/data_file.h"
#include "util/device_identification.h"
#include "util/driver_paths.h"
#include "util/run_errors.h"
#include "util/run_report.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace util {

namespace {

constexpr std::string_view kComPrefix = "COM";
constexpr std::string_view kMuxPrefix = "MUX";
constexpr std::uint32_t kHighestPortNumber = 255;
constexpr std::uint32_t kHighestLineSpeed = 115200;
constexpr std::uint8_t kHighestPrinterNumber = 99;
constexpr std::uint8_t kLowestPrinterNumber = 1;
constexpr std::size_t kAccessCodeLength = 8;
// Modes 2 and 5 run the local line at this speed and on this channel of the multiplexer or
// network peer; the printer's own line runs at the configured speed.
constexpr std::int32_t kLinkLineSpeed = 19200;
constexpr std::uint8_t kLinkChannelNumber = 2;
constexpr std::array<std::uint32_t, 2> kFramedSpeeds{9600, 19200};
constexpr std::string_view kIdentifierFromFile = " (identyfikator z pliku ";
constexpr std::string_view kDefaultIdentifier = "Varno (identyfikator domyslny)";
// The kinds of framed link a configuration names; the driver treats both alike.
constexpr std::string_view kFramedLinkKinds = "PT";

// The fields of configuration lines and of the settings file.
enum : std::uint8_t {
  kPrinterField = 1,
  kPortField = 2,
  kTimeoutField = 3,
  kIdentifierField = 4,
  kLinkField = 5,
};

constexpr std::uint8_t kSettingsValueField = 1;

TextStore TabField(const char* line, std::uint8_t number) noexcept {
  TextStore field{};
  NapisZawieraDana(line, number, field.data());
  return field;
}

TextStore ColonPart(const char* text, std::uint8_t number) noexcept {
  TextStore part{};
  ColonField(text, number, part.data());
  return part;
}

bool IsIn(std::uint32_t value, std::span<const std::uint32_t> allowed) noexcept {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

void SetPath(TextStore& path, std::string_view directory, std::string_view name) noexcept {
  CopyIntoStore(path.data(), directory);
  AppendText(path.data(), name);
}

void SetAllPaths(std::string_view directory) noexcept {
  SetPath(Util.ConfigPath, directory, kDefaultConfigName);
  SetPath(Util.ReportPath, directory, kDefaultReportName);
  SetPath(Util.MessagePath, directory, kDefaultMessageName);
  SetPath(Util.ModelConfigPath, directory, kDefaultModelConfigName);
  SetPath(Util.IdentifierPath, directory, kDefaultIdentifierName);
}

void SetOwnFileNames() noexcept {
  const std::array<const TextStore*, kOwnFileCount - 1> paths{
      &Util.ConfigPath, &Util.ReportPath, &Util.MessagePath, &Util.ModelConfigPath,
      &Util.IdentifierPath};
  for (std::size_t i = 0; i < paths.size(); ++i) Util.OwnFileNames[i] = *paths[i];
  CopyIntoStore(Util.OwnFileNames[kOwnFileCount - 1].data(), kWorkingCopyName);
}

std::string& ParameterText(std::size_t number) noexcept {
  return driver::Driver.ParameterTexts[number];
}

// "COM" and a decimal number 1 to 255 without leading zeros.
bool ParsePortName(const TextStore& part) noexcept {
  std::string_view text = TextView(part.data());
  if (!text.starts_with(kComPrefix)) return false;
  text.remove_prefix(kComPrefix.size());
  if (text.empty() || text.front() == '0' || text.size() > 3) return false;
  std::uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number > kHighestPortNumber) return false;
  driver::Driver.PortNumber = static_cast<std::uint8_t>(number);
  return true;
}

// "MUX" and one digit 0 to 5: the channel mode and what it implies.
bool ParseChannelMode(const TextStore& part) noexcept {
  const std::string_view text = TextView(part.data());
  if (text.size() != kMuxPrefix.size() + 1 || !text.starts_with(kMuxPrefix)) return false;
  const char digit = text.back();
  if (digit < '0' || digit >= static_cast<char>('0' + driver::kChannelModeCount)) return false;
  driver::Driver.ChannelMode = static_cast<std::uint8_t>(digit - '0');
  driver::Driver.FramedMode = driver::Driver.ChannelMode == driver::kChannelModeFramed;
  driver::Driver.NetworkMode = driver::Driver.ChannelMode == driver::kChannelModeNetwork;
  driver::Driver.ParityMode =
      driver::Driver.FramedMode ? driver::kParityModeNone : driver::kParityModeEven;
  return true;
}

// The line behind a multiplexer or network peer: the printer's speed must be one the link
// carries; the local line then runs at the link's own speed and channel.
bool ApplyLinkLine() noexcept {
  if (!driver::Driver.FramedMode && !driver::Driver.NetworkMode) return true;
  // A network interface carries the speeds that the line settings announcement can name.
  const bool carried =
      driver::Driver.FramedMode
          ? IsIn(static_cast<std::uint32_t>(driver::Driver.LineSpeed), kFramedSpeeds)
          : driver::NetworkSpeedCode(driver::Driver.LineSpeed).has_value();
  if (!carried) return false;
  driver::Driver.PrinterBaud = driver::Driver.LineSpeed;
  driver::Driver.LinkChannel = driver::Driver.ChannelNumber;
  driver::Driver.LineSpeed = kLinkLineSpeed;
  driver::Driver.ChannelNumber = kLinkChannelNumber;
  return true;
}

bool ParseWord(const TextStore& text, std::uint16_t& value) noexcept {
  std::uint32_t word = 0;
  if (!PoprawnaLiczbaTypuWord(text.data(), &word)) return false;
  value = static_cast<std::uint16_t>(word);
  return true;
}

bool ParseAccessCode(const TextStore& text) noexcept {
  driver::Driver.LinkAccessCode = TextView(text.data());
  return driver::Driver.LinkAccessCode.size() == kAccessCodeLength;
}

// ---- The settings file

// Reads the settings file's next data line and gives its field 1 (empty when missing).
bool ReadSettingsValue(TextStore& value) noexcept {
  TextStore line{};
  std::uint8_t status = 0;
  if (!OdczytanoZPlikuLinieDanych(Util.SettingsFileHandle, line.data(), &status)) return false;
  value = TabField(line.data(), kSettingsValueField);
  return true;
}

// Line 1: the terminator's bytes, joined by ":". A byte 0 cannot stand in the terminator's text
// store and an empty terminator would end no line, so both are refused like a value that is no
// byte.
bool ReadTerminatorLine(TextStore& terminator) noexcept {
  TextStore value{};
  ReadSettingsValue(value);
  for (std::uint8_t number = 1;; ++number) {
    const TextStore part = ColonPart(value.data(), number);
    if (part[0] == '\0') break;
    std::uint8_t byte = 0;
    if (!PoprawnaLiczbaTypuByte(part.data(), &byte) || byte == 0) return false;
    if (TextLength(terminator.data()) >= kMaxTextLength) return false;
    AppendChar(terminator.data(), static_cast<char>(byte));
  }
  return terminator[0] != '\0';
}

bool ReadSettingsPath(TextStore& path) noexcept {
  TextStore value{};
  if (!ReadSettingsValue(value) || value[0] == '\0') return false;
  path = value;
  return true;
}

bool ReadSettingsBoolean(bool& setting) noexcept {
  TextStore value{};
  std::uint8_t flag = 0;
  if (!ReadSettingsValue(value) || !PoprawnaLiczbaTypuBoolean(value.data(), &flag)) return false;
  setting = flag != 0;
  return true;
}

bool ReadSettingsInterval(std::uint32_t& setting) noexcept {
  TextStore value{};
  std::uint32_t interval = 0;
  if (!ReadSettingsValue(value) ||
      !PoprawnaLiczbaZPodanegoZakresu(value.data(), 0, driver::kMaxReportInterval, &interval)) {
    return false;
  }
  setting = interval;
  return true;
}

// Lines 2 to 13, each in force as soon as it is read.
bool ReadSettingsLines() noexcept {
  for (TextStore* path : {&Util.ConfigPath, &Util.ReportPath, &Util.MessagePath,
                          &Util.ModelConfigPath, &Util.IdentifierPath}) {
    if (!ReadSettingsPath(*path)) return false;
  }
  TextStore control{};
  return ReadSettingsValue(control) && ParseControlField(control.data()) &&
         ReadSettingsBoolean(driver::Control.VerboseLog) &&
         ReadSettingsBoolean(driver::Control.Suspended) &&
         ReadSettingsBoolean(Util.ShowFileNames) &&
         ReadSettingsInterval(driver::Control.CounterInterval) &&
         ReadSettingsInterval(driver::Control.InputLinesInterval) &&
         ReadSettingsInterval(driver::Control.OutputLinesInterval);
}

// Line 14, optional: the output file's sharing. Only the end of the file may stand in its place.
bool ReadShareModeLine() noexcept {
  Util.OutputShareMode = OutputSharing::None;
  TextStore line{};
  std::uint8_t status = 0;
  if (!OdczytanoZPlikuLinieDanych(Util.SettingsFileHandle, line.data(), &status)) {
    return status == kLineStatusEnd && Moje_feof(Util.SettingsFileHandle);
  }
  std::uint8_t mode = 0;
  const TextStore value = TabField(line.data(), kSettingsValueField);
  if (!PoprawnaLiczbaTypuByte(value.data(), &mode) || mode > kHighestOutputSharing) return false;
  Util.OutputShareMode = static_cast<OutputSharing>(mode);
  return true;
}

// The whole settings file; the terminator goes into force only when every line was accepted.
bool ReadSettingsFile(const char* path) noexcept {
  driver::RaiseError(kErrorSettingsFile);
  if (!OtwartoPlik(&Util.SettingsFileHandle, path, kOpenRead)) return false;
  TextStore terminator{};
  if (!ReadTerminatorLine(terminator)) {
    ZamknieciePliku(&Util.SettingsFileHandle);
    return false;
  }
  if (!ReadSettingsLines() || !ReadShareModeLine()) return false;
  driver::RaiseError(driver::kErrorNone);
  Util.LineTerminator = terminator;
  return true;
}

// Without a settings file the own files stand in the current directory when KONFIG.TXT is
// there, else in the input file's directory, its case kept as it stands.
void FindOwnFilesBesideInput() noexcept {
  std::int32_t probe = kClosedHandle;
  TextStore name{};
  CopyIntoStore(name.data(), kDefaultConfigName);
  if (OtwartoPlik(&probe, name.data(), kOpenRead)) {
    ZamknieciePliku(&probe);
    SetAllPaths({});
    return;
  }
  const std::string& input = ParameterText(kInputPathText);
  const auto separator = std::find_if(input.rbegin(), input.rend(), IsDirectorySeparator);
  SetAllPaths(
      std::string_view(input).substr(0, static_cast<std::size_t>(input.rend() - separator)));
}

// Parameter text 1 holds the input path and, behind a ";", the settings path.
void SplitParameterText() noexcept {
  TextStore whole{};
  CopyIntoStore(whole.data(), ParameterText(kInputPathText));
  TextStore part{};
  SemicolonField(whole.data(), 2, part.data());
  ParameterText(kSettingsPathText) = TextView(part.data());
  SemicolonField(whole.data(), 1, part.data());
  ParameterText(kInputPathText) = TextView(part.data());
}

// A header line of the input file; a missing one ends the set-up with 10, or 11 when a line of
// another kind stands in its place.
bool ReadHeaderLineOrFail(TextStore& line) noexcept {
  std::uint8_t status = 0;
  if (OdczytanoZPlikuLinieNaglowka(Util.InputFileHandle, line.data(), &status)) return true;
  driver::RaiseError(status == kLineStatusOtherKind ? kErrorHeaderLineMisplaced
                                                    : kErrorHeaderLineMissing);
  return false;
}

bool OpenReadOnly(std::int32_t& handle, const TextStore& path) noexcept {
  return OtwartoPlik(&handle, path.data(), kOpenRead) != 0;
}

// The first header text: the printer's line, the date and time, the run and the input file.
void BuildFirstHeaderText(const char* line) noexcept {
  char* text = Util.HeaderTexts[0].data();
  for (std::uint8_t field : {kPrinterField, kPortField, kTimeoutField}) {
    AppendText(text, TextView(TabField(line, field).data()));
    AppendChar(text, kTabSeparator);
  }
  AppendText(text, TextView(DateText()));
  AppendChar(text, kTabSeparator);
  AppendText(text, TextView(TimeText()));
  AppendChar(text, kTabSeparator);
  AppendText(text, ParameterText(kRunNameText));
  AppendChar(text, kTabSeparator);
  AppendText(text, kDriverVersionText);
  AppendChar(text, kTabSeparator);
  AppendText(text, ParameterText(kInputPathText));
}

void BuildHeaderTexts(const char* line) noexcept {
  for (TextStore& text : Util.HeaderTexts) ClearText(text.data());
  BuildFirstHeaderText(line);
  char* third = Util.HeaderTexts[2].data();
  CopyIntoStore(third, TextView(Util.ConfigIdentifierText.data()));
  if (driver::Driver.FramedMode || driver::Driver.NetworkMode) {
    AppendChar(third, kTabSeparator);
    AppendText(third, TextView(TabField(line, kLinkField).data()));
  }
}

// The printer's line: every field in order, the earlier settings staying when a later one fails.
bool TakePrinterLine(const char* line) noexcept {
  std::uint32_t timeout = 0;
  if (!ParsePortField(TabField(line, kPortField).data()) ||
      !PoprawnaLiczbaTypuWord(TabField(line, kTimeoutField).data(), &timeout) ||
      !ParseIdentifierField(line) || !ParseFramedField(line) || !ParseNetworkField(line)) {
    return false;
  }
  driver::RaiseError(driver::kErrorNone);
  driver::Driver.WriteTimeout = static_cast<std::int32_t>(timeout);
  driver::Driver.ReadTimeout = static_cast<std::int32_t>(timeout);
  BuildHeaderTexts(line);
  return true;
}

}  // namespace

void ResetDriverState() noexcept {
  // What a run starts from; the line settings, the paths and the output settings are kept.
  const UtilState& initial = InitialUtilState();
  driver::Driver.ParameterTexts = driver::DriverState{}.ParameterTexts;
  Util.HeaderTexts = initial.HeaderTexts;
  ResetReportTailText();
  Util.InputFileHandle = initial.InputFileHandle;
  Util.OutputFileHandle = initial.OutputFileHandle;
  Util.ConfigFileHandle = initial.ConfigFileHandle;
  Util.ReportFileHandle = initial.ReportFileHandle;
  Util.IdentifierFileHandle = initial.IdentifierFileHandle;
  Util.SettingsFileHandle = initial.SettingsFileHandle;
  driver::RaiseError(driver::kErrorNone);
  Util.LineEndedWithTerminator = initial.LineEndedWithTerminator;
  // The device identification's record, with the type code that the driver core reads of it.
  ZerowanieSzczegolowychDanychOTypieUrzadzenia(&Util.ConnectedDevice);
  driver::Driver.CommandBuffer[driver::kHeaderLineCountPosition] = 0;
  Util.ShowFileNames = initial.ShowFileNames;
  // The counters (the transaction count among them), report intervals, control settings and the
  // channel itself.
  driver::ResetControlChannel();
}

void ReadDriverSettings() noexcept {
  if (ParameterText(kInputPathText).empty()) {
    SetAllPaths({});
    return;
  }
  SplitParameterText();
  const std::string settings = ParameterText(kSettingsPathText);
  if (!settings.empty()) {
    if (!ReadSettingsFile(settings.c_str())) return;
  } else {
    FindOwnFilesBesideInput();
  }
  SetOwnFileNames();
}

bool ParseControlField(const char* field) noexcept {
  const TextStore message = ColonPart(field, 1);
  if (!PoprawnaLiczbaTypuLong(message.data(), &driver::Control.ConfiguredControlMessage))
    return false;
  const TextStore identifier = ColonPart(field, 2);
  driver::Control.DriverProcessId = 0;
  if (identifier[0] == '\0') return true;
  return PoprawnaLiczbaTypuLong(identifier.data(), &driver::Control.DriverProcessId) != 0;
}

void CheckFileNames() noexcept {
  const std::string& input = ParameterText(kInputPathText);
  if (input.empty()) {
    driver::RaiseError(kErrorNoInputFile);
    return;
  }
  for (const TextStore& own : Util.OwnFileNames) {
    if (SameFileName(input.c_str(), own.data())) {
      driver::RaiseError(kErrorInputNamedLikeOwnFile);
      return;
    }
  }
}

void OpenDriverFiles() noexcept {
  if (!OtwartoPlik(&Util.InputFileHandle, ParameterText(kInputPathText).c_str(), kOpenRead)) {
    driver::RaiseError(kErrorInputFileOpen);
    return;
  }
  Util.SavedConfigPath = Util.ConfigPath;
  PathParts parts;
  SplitPath(Util.ConfigPath.data(), parts);
  CopyIntoStore(Util.ConfigPath.data(), TextView(parts.drive.data()));
  AppendText(Util.ConfigPath.data(), TextView(parts.directory.data()));
  AppendText(Util.ConfigPath.data(), kWorkingCopyName);
  if (!OpenReadOnly(Util.ConfigFileHandle, Util.ConfigPath)) {
    Util.ConfigPath = Util.SavedConfigPath;
    if (!OpenReadOnly(Util.ConfigFileHandle, Util.ConfigPath)) {
      driver::RaiseError(kErrorConfigFileOpen);
      return;
    }
  }
  if (!OtwartoPlik(&Util.ReportFileHandle, Util.ReportPath.data(), kOpenRewrite)) {
    driver::RaiseError(kErrorReportFileOpen);
  }
}

void ReadInputHeader() noexcept {
  TextStore line{};
  if (!ReadHeaderLineOrFail(line)) return;
  NormaliseLine(line.data());
  if (!PoprawnaLiczbaTypuByte(TabField(line.data(), kPrinterField).data(), &Util.PrinterNumber)) {
    driver::RaiseError(kErrorHeaderLineMisplaced);
    return;
  }
  if (Util.PrinterNumber < kLowestPrinterNumber || Util.PrinterNumber > kHighestPrinterNumber) {
    driver::RaiseError(kErrorPrinterNumberRange);
    return;
  }
  ReadConfigLine();
  const bool notFound = driver::Driver.DriverError == kErrorConfigWithoutData ||
                        driver::Driver.DriverError == kErrorPrinterNotConfigured;
  if (notFound && !TextsEqual(Util.ConfigPath.data(), Util.SavedConfigPath.data())) {
    // The working copy lacks the printer: the configuration file itself is read instead.
    ZamknieciePliku(&Util.ConfigFileHandle);
    if (OpenReadOnly(Util.ConfigFileHandle, Util.SavedConfigPath)) {
      Util.ConfigPath = Util.SavedConfigPath;
      driver::RaiseError(driver::kErrorNone);
      ReadConfigLine();
    }
  }
  if (!driver::DriverOk()) return;
  if (!ReadHeaderLineOrFail(line) || !ReadHeaderLineOrFail(line)) return;
  if (!driver::Driver.ConnectAfterConfiguration) return;
  driver::OpenConnection();
  if (driver::DriverOk() && !driver::Driver.PortOpen) driver::RaiseError(kErrorConnectionNotOpen);
}

void ReadConfigLine() noexcept {
  bool readAny = false;
  for (;;) {
    TextStore line{};
    std::uint8_t status = 0;
    if (!OdczytanoZPlikuLinieDanych(Util.ConfigFileHandle, line.data(), &status)) {
      if (status == kLineStatusOtherKind) {
        driver::RaiseError(kErrorConfigLineInvalid);
      } else {
        driver::RaiseError(readAny ? kErrorPrinterNotConfigured : kErrorConfigWithoutData);
      }
      return;
    }
    readAny = true;
    driver::RaiseError(kErrorConfigLineInvalid);
    std::uint8_t printer = 0;
    if (!PoprawnaLiczbaTypuByte(TabField(line.data(), kPrinterField).data(), &printer)) return;
    if (printer != Util.PrinterNumber) {
      driver::RaiseError(driver::kErrorNone);
      continue;
    }
    TakePrinterLine(line.data());
    return;
  }
}

void StartDriverRun() noexcept {
  CheckFileNames();
  if (!driver::DriverOk()) return;
  OpenDriverFiles();
  if (!driver::DriverOk()) return;
  driver::AnnounceDriver();
  if (!driver::DriverOk()) return;
  ReadInputHeader();
}

bool ParsePortField(const char* field) noexcept {
  TextStore normal{};
  CopyIntoStore(normal.data(), TextView(field));
  NormaliseLine(normal.data());
  const TextStore port = ColonPart(normal.data(), 1);
  const TextStore speed = ColonPart(normal.data(), 2);
  const TextStore mode = ColonPart(normal.data(), 3);
  const TextStore channel = ColonPart(normal.data(), 4);
  if (!ParsePortName(port)) return false;
  std::uint32_t baud = 0;
  if (!PoprawnaLiczbaZPodanegoZakresu(speed.data(), 1, kHighestLineSpeed, &baud)) return false;
  driver::Driver.LineSpeed = static_cast<std::int32_t>(baud);
  if (!ParseChannelMode(mode)) return false;
  std::uint8_t number = 0;
  if (!PoprawnaLiczbaTypuByte(channel.data(), &number) || number == 0 ||
      number > driver::MaxChannelTable[driver::Driver.ChannelMode]) {
    return false;
  }
  driver::Driver.ChannelNumber = number;
  if (!ApplyLinkLine()) return false;
  // Rebuilt from the values read, the field must be what it was: no fifth part, no blanks, no
  // other number form.
  const std::string rebuilt = std::string(kComPrefix) + std::to_string(driver::Driver.PortNumber) +
                              ":" + std::to_string(baud) + ":" +
                              std::string(TextView(mode.data())) + ":" + std::to_string(number);
  return rebuilt == TextView(normal.data());
}

bool ParseIdentifierField(const char* line) noexcept {
  const TextStore identifier = TabField(line, kIdentifierField);
  char* text = Util.ConfigIdentifierText.data();
  ClearText(text);
  if (identifier[0] != '\0') {
    ConcatTexts(text, identifier.data(), kIdentifierFromFile.data(), Util.ConfigPath.data());
    AppendChar(text, ')');
    return true;
  }
  CopyIntoStore(text, kDefaultIdentifier);
  return !driver::Driver.FramedMode && !driver::Driver.NetworkMode;
}

bool ParseFramedField(const char* line) noexcept {
  if (!driver::Driver.FramedMode) return true;
  const TextStore link = TabField(line, kLinkField);
  const char kind = platform::AsciiUpper(ColonPart(link.data(), 1)[0]);
  if (kind == '\0' || kFramedLinkKinds.find(kind) == std::string_view::npos) return false;
  if (!ParseAccessCode(ColonPart(link.data(), 2))) return false;
  std::uint16_t unused = 0;
  std::uint16_t timeout = 0;
  std::uint8_t retries = 0;
  if (!ParseWord(ColonPart(link.data(), 3), unused) ||
      !ParseWord(ColonPart(link.data(), 4), timeout)) {
    return false;
  }
  driver::Driver.LinkWriteTimeout = timeout;
  driver::Driver.LinkReadTimeout = timeout;
  if (!PoprawnaLiczbaTypuByte(ColonPart(link.data(), 5).data(), &retries)) return false;
  driver::Driver.LinkRetryLimit = retries;
  return true;
}

bool ParseNetworkField(const char* line) noexcept {
  if (!driver::Driver.NetworkMode) return true;
  const TextStore link = TabField(line, kLinkField);
  std::uint16_t unused = 0;
  if (link[0] == '\0' || ColonPart(link.data(), 1)[0] == '\0' ||
      !ParseWord(ColonPart(link.data(), 2), unused)) {
    return false;
  }
  const TextStore address = ColonPart(link.data(), 3);
  if (address[0] == '\0') return false;
  driver::Driver.ServerAddress = TextView(address.data());
  if (!ParseWord(ColonPart(link.data(), 4), driver::Driver.ServerPort)) return false;
  const TextStore code = ColonPart(link.data(), 5);
  if (TextLength(code.data()) != kAccessCodeLength) return false;
  driver::Driver.LinkAccessCode = TextView(code.data());
  std::uint8_t retries = 0;
  if (!ParseWord(ColonPart(link.data(), 6), driver::Driver.LinkReadTimeout) ||
      !PoprawnaLiczbaTypuByte(ColonPart(link.data(), 7).data(), &retries)) {
    return false;
  }
  driver::Driver.LinkRetryLimit = retries;
  return true;
}

}  // namespace util
