// The run's end: the message lookup, the result line, the report with its fallback, the file
// copies and the date and time texts.
#include "util/run_report.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "driver/connection/connection.h"
#include "driver/control/control_channel.h"
#include "driver/state/driver_state.h"
#include "platform/local_time.h"
#include "util/data_file.h"
#include "util/driver_configuration.h"
#include "util/driver_paths.h"
#include "util/run_errors.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace util {

namespace {

constexpr char kUnknownTail = '?';
constexpr std::uint8_t kMessageTextField = 2;
constexpr std::string_view kCopyHeaderStart = ";*** ";
constexpr std::string_view kCopyHeaderEnd = " *** ";
// Copies go to "$$$/<base>.<tag>"; the base of a run without an input file is "$$$" too.
constexpr std::string_view kCopyBaseWithoutInput = "$$$";
constexpr char kCopySeparator = '/';

TextStore DateTimeStore{};

// The file an error concerns, by its code.
enum class FileOfError { None, Input, Settings, Config, Report, Identifier };

FileOfError FileOf(driver::ErrorCode code) noexcept {
  if (code >= kErrorIdentifierFileFirst && code <= kErrorIdentifierFileLast) {
    return FileOfError::Identifier;
  }
  switch (code) {
    case kErrorInputNamedLikeOwnFile:
    case kErrorInputFileOpen:
    case kErrorHeaderLineMissing:
    case kErrorHeaderLineMisplaced:
      return FileOfError::Input;
    case kErrorOutputHeaderWrite:
      return FileOfError::Settings;
    case kErrorConfigFileOpen:
    case kErrorConfigWithoutData:
    case kErrorPrinterNotConfigured:
    case kErrorConfigLineInvalid:
      return FileOfError::Config;
    case kErrorReportFileOpen:
    case kErrorReportWrite:
      return FileOfError::Report;
    default:
      return FileOfError::None;
  }
}

std::string FileTextOf(driver::ErrorCode code) {
  switch (FileOf(code)) {
    case FileOfError::Input:
      return driver::Driver.ParameterTexts[kInputPathText];
    case FileOfError::Settings:
      return driver::Driver.ParameterTexts[kSettingsPathText];
    case FileOfError::Config:
      return std::string(TextView(Util.ConfigPath.data()));
    case FileOfError::Report:
      return std::string(TextView(Util.ReportPath.data()));
    case FileOfError::Identifier:
      return std::string(TextView(Util.IdentifierPath.data()));
    case FileOfError::None:
      break;
  }
  return {};
}

}  // namespace

std::string MessageTextOf(driver::ErrorCode code) {
  std::int32_t handle = kClosedHandle;
  if (!OtwartoPlik(&handle, Util.MessagePath.data(), kOpenRead)) return {};
  std::string text;
  TextStore line{};
  for (unsigned number = 1; ReadRawLine(handle, line.data()); ++number) {
    if (number != code) continue;
    TextStore field{};
    NapisZawieraDana(line.data(), kMessageTextField, field.data());
    text = TextView(field.data());
    break;
  }
  ZamknieciePliku(&handle);
  return text;
}

namespace {

void BuildResultLine(driver::ErrorCode code, const std::string& message,
                     const std::string& fileText) {
  char* line = Util.HeaderTexts[1].data();
  ClearText(line);
  AppendText(line, std::to_string(code));
  if (message.empty() && fileText.empty()) return;
  AppendChar(line, kTabSeparator);
  AppendChar(line, kCommentMarker);
  if (!message.empty()) {
    AppendChar(line, ' ');
    AppendText(line, message);
  }
  if (Util.ShowFileNames && !fileText.empty()) {
    AppendText(line, " (");
    AppendText(line, fileText);
    AppendChar(line, ')');
  }
}

// One line of the report: its marker and the text, cut to what fits with the terminator (the
// report is the run's own; the header texts hold the run's name and paths, the result line a
// message and a path, and none of them may cost the run its report).
bool WriteReportLine(char marker, std::string_view text) noexcept {
  TextStore line{};
  line[0] = marker;
  AppendText(line.data(), text);
  return WriteOwnLine(Util.ReportFileHandle, TextView(line.data()));
}

void CloseRunFiles() noexcept {
  for (std::int32_t* handle :
       {&Util.InputFileHandle, &Util.OutputFileHandle, &Util.ConfigFileHandle,
        &Util.IdentifierFileHandle, &Util.SettingsFileHandle}) {
    if (*handle != kClosedHandle) ZamknieciePliku(handle);
  }
}

void WriteReport() noexcept {
  if (Util.ReportFileHandle != kClosedHandle) {
    // The set-up's report: a run without another error ends with 18 when it cannot be written,
    // and then the broken report goes; a run with an error keeps that error and what was written.
    if (!WriteReportBody() && driver::DriverOk()) driver::RaiseError(kErrorReportWrite);
    ZamknieciePliku(&Util.ReportFileHandle);
    if (driver::Driver.DriverError == kErrorReportWrite) DeleteFileByName(Util.ReportPath.data());
    return;
  }
  if (driver::Driver.DriverError == kErrorReportFileOpen) return;
  // The set-up never opened the report: it goes to ReportPath, else to RAPORT.TXT here.
  TextStore fallback{};
  CopyIntoStore(fallback.data(), kDefaultReportName);
  for (const TextStore* path : {&Util.ReportPath, &fallback}) {
    if (OtwartoPlik(&Util.ReportFileHandle, path->data(), kOpenRewrite)) {
      // A fallback report that cannot be written whole is deleted: the file written, whichever.
      const bool written = WriteReportBody();
      ZamknieciePliku(&Util.ReportFileHandle);
      if (!written) DeleteFileByName(path->data());
      return;
    }
  }
}

// Appends `source`, behind the header line, to the copy; the copy ends at the source's first
// line that reads as none (its end, an empty or over-long line) or at a failed write.
void AppendCopy(const char* source, const std::string& copy, const char* header) noexcept {
  if (source[0] == '\0') return;
  std::int32_t in = kClosedHandle;
  std::int32_t out = kClosedHandle;
  if (OtwartoPlik(&in, source, kOpenRead) && OtwartoPlik(&out, copy.c_str(), kOpenAppend) &&
      WriteOwnLine(out, TextView(header))) {
    TextStore line{};
    while (ReadRawLine(in, line.data()) && WriteWholeLine(out, line.data())) {
    }
  }
  if (in != kClosedHandle) ZamknieciePliku(&in);
  if (out != kClosedHandle) ZamknieciePliku(&out);
}

void WriteCopies() {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::path(kCopyDirectory), error)) return;
  TextStore header{};
  ConcatTexts(header.data(), kCopyHeaderStart.data(), DateText(), " ");
  AppendText(header.data(), TextView(TimeText()));
  AppendChar(header.data(), ' ');
  AppendText(header.data(), driver::Driver.ParameterTexts[kRunNameText]);
  AppendText(header.data(), kCopyHeaderEnd);

  const std::string& input = driver::Driver.ParameterTexts[kInputPathText];
  PathParts parts;
  SplitPath(input.c_str(), parts);
  const std::string base =
      input.empty() ? std::string(kCopyBaseWithoutInput) : std::string(TextView(parts.name.data()));
  const std::string prefix = std::string(kCopyDirectory) + kCopySeparator + base + ".";

  TextStore report = Util.ReportPath;
  if (report[0] == '\0') CopyIntoStore(report.data(), kDefaultReportName);
  const std::string& settings = driver::Driver.ParameterTexts[kSettingsPathText];
  struct Copy {
    const char* tag;
    const char* source;
  };
  const std::array<Copy, 5> copies{{{"IN", input.c_str()},
                                    {"OUT", ""},  // the output file is not copied
                                    {"RAP", report.data()},
                                    {"KON", Util.ConfigPath.data()},
                                    {"SER", settings.c_str()}}};
  for (const Copy& copy : copies) AppendCopy(copy.source, prefix + copy.tag, header.data());
}

}  // namespace

void ResetReportTailText() noexcept {
  ClearText(Util.ReportTailText.data());
  Util.ReportTailText[0] = kUnknownTail;
}

bool WriteReportBody() noexcept {
  for (const TextStore& text : Util.HeaderTexts) {
    if (!WriteReportLine(kHeaderMarker, TextView(text.data()))) return false;
  }
  const std::array<std::uint32_t, 5> counts{
      driver::Driver.TransactionCount, driver::Control.InputDataLineCount,
      driver::Control.OutputDataLineCount, driver::Control.InputLineCount,
      driver::Control.OutputLineCount};
  for (std::uint32_t count : counts) {
    if (!WriteReportLine(kDataMarker, std::to_string(count))) return false;
  }
  return WriteReportLine(kDataMarker, TextView(Util.ReportTailText.data()));
}

void FinishRun() noexcept {
  try {
    CloseRunFiles();
    const driver::ErrorCode code = driver::Driver.DriverError;
    const std::string message = code == 0 ? std::string(kResultTextNoError) : MessageTextOf(code);
    BuildResultLine(code, message, FileTextOf(code));
    WriteReport();
    WriteCopies();
  } catch (...) {
    // Only memory can run out here; the connection is closed all the same.
  }
  driver::CloseConnection();
}

const char* DateTextOf(unsigned year, unsigned month, unsigned day) noexcept {
  ClearText(DateTimeStore.data());
  std::snprintf(DateTimeStore.data(), DateTimeStore.size(), "%u.%02u.%02u", year, month, day);
  return DateTimeStore.data();
}

const char* TimeTextOf(unsigned hour, unsigned minute) noexcept {
  ClearText(DateTimeStore.data());
  std::snprintf(DateTimeStore.data(), DateTimeStore.size(), "%02u:%02u", hour, minute);
  return DateTimeStore.data();
}

const char* DateText() noexcept {
  const platform::LocalDateTime now = platform::LocalNow();
  return DateTextOf(now.year, now.month, now.day);
}

const char* TimeText() noexcept {
  const platform::LocalDateTime now = platform::LocalNow();
  return TimeTextOf(now.hour, now.minute);
}

}  // namespace util
