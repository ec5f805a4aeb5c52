// A batch run's end: a whole set-up and finish through the library for every error code of the
// set-up, each report checked byte for byte; the forms of the result line; the report that
// cannot be written (18, and the fallback report that is deleted, not the file at the report
// path); the copies in "$$$", appended by a second run and ended at an empty line; the date and
// time texts; the message file that ships with the driver, a line for every code.
#include "util/run_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "driver/control/control_channel.h"
#include "driver/state/driver_state.h"
#include "platform/numbered_file.h"
#include "run_directory_fixture.h"
#include "test_support.h"
#include "util/data_file.h"
#include "util/driver_configuration.h"
#include "util/driver_paths.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace {

using namespace util;
namespace fs = std::filesystem;

constexpr const char* kConfigLine = "$1\tCOM3:9600:MUX0:1\t5\tKASA\r\n";
constexpr const char* kFullHeader = "#1\r\n#\r\n#\r\n";

// A message file whose line n carries the text of code n; `text` for the code `own`.
std::string MessageFile(int own = 0, const std::string& text = "") {
  std::string content;
  for (int code = 1; code <= 70; ++code) {
    content += std::to_string(code) + "\t" +
               (code == own ? text : "komunikat " + std::to_string(code)) + "\r\n";
  }
  return content;
}

// A line of the run's own as it is written: cut to what fits one store with CR LF.
std::string Cut(const std::string& line) { return line.substr(0, 253); }

class Run : public utiltest::RunDirectory {
 protected:
  void SetUp() override {
    drivertest::TestDirectory();  // no COM number reaches a port of the machine
    utiltest::RunDirectory::SetUp();
  }

  // The run as the program that runs the driver makes it.
  void RunJob(const std::string& parameter, bool connect = false,
              const std::string& runName = "job") {
    driver::Driver.ConnectAfterConfiguration = connect;
    ResetDriverState();
    driver::Driver.ParameterTexts[kRunNameText] = runName;
    driver::Driver.ParameterTexts[kInputPathText] = parameter;
    before_ = Stamp();
    ReadDriverSettings();
    if (driver::DriverOk()) StartDriverRun();
    FinishRun();
    after_ = Stamp();
  }

  // The copy header line of the last run named "job" (the minute it started, unless it ended in
  // another one and the copy shows that).
  std::string CopyHeader(const std::string& copy, const std::string& runName = "job") const {
    for (const std::string& stamp : {before_, after_}) {
      std::string header = ";*** " + stamp + " " + runName + " *** ";
      header[header.find('\t')] = ' ';
      header = Cut(header) + "\r\n";
      if (copy.starts_with(header) || copy.find("\n" + header) != std::string::npos) return header;
    }
    return "(no header of this run)";
  }

  static std::string Stamp() {
    std::string stamp = DateText();
    return stamp + "\t" + TimeText();
  }

  // The report of a run: its header texts around the result line, and the five counts.
  std::string Report(const std::string& first, const std::string& result, const std::string& third,
                     std::uint32_t inputLines) const {
    return "#" + first + "\r\n#" + result + "\r\n#" + third + "\r\n$0\r\n$0\r\n$0\r\n$" +
           std::to_string(inputLines) + "\r\n$0\r\n$?\r\n";
  }

  // The first header text of the printer line of kConfigLine, at either moment of the run.
  bool IsFirstHeaderText(const std::string& text, const std::string& input) const {
    for (const std::string& stamp : {before_, after_}) {
      if (text == "1\tCOM3:9600:MUX0:1\t5\t" + stamp + "\tjob\tWIN 8.57 ev1\t" + input) return true;
    }
    return false;
  }

  std::string before_;
  std::string after_;
};

struct ErrorCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::string parameter;
  bool connect;
  int code;
  std::string result;
  std::uint32_t inputLines;
  bool configured;  // the printer's line was taken: the header texts are built
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class SetUpErrors : public Run, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SetUpErrors, EndInAReportWithTheirResultLine) {
  const ErrorCase c = GetParam();
  WriteFile("KOMENT.TXT", MessageFile());
  for (const auto& [path, content] : c.files) {
    fs::create_directories(fs::path(path).parent_path().empty() ? "."
                                                                : fs::path(path).parent_path());
    WriteFile(path, content);
  }
  RunJob(c.parameter, c.connect);
  EXPECT_EQ(driver::Driver.DriverError, c.code);
  for (std::int32_t handle :
       {Util.InputFileHandle, Util.OutputFileHandle, Util.ConfigFileHandle, Util.ReportFileHandle,
        Util.IdentifierFileHandle, Util.SettingsFileHandle}) {
    EXPECT_EQ(handle, kClosedHandle);
  }
  EXPECT_FALSE(driver::Driver.PortOpen);
  const std::string report = ReadFile("RAPORT.TXT");
  if (!c.configured) {
    EXPECT_EQ(report, Report("", c.result, "", c.inputLines));
    return;
  }
  const std::string first = report.substr(1, report.find("\r\n") - 1);
  EXPECT_TRUE(IsFirstHeaderText(first, c.parameter)) << first;
  EXPECT_EQ(report, Report(first, c.result, "KASA (identyfikator z pliku KONFIG.TXT)", 3));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SetUpErrors,
    ::testing::Values(
        ErrorCase{"Success",
                  {{"KONFIG.TXT", kConfigLine}, {"job.txt", kFullHeader}},
                  "job.txt",
                  false,
                  0,
                  "0\t; program zakonczony bezblednie",
                  3,
                  true},
        ErrorCase{
            "NoInput", {{"KONFIG.TXT", kConfigLine}}, "", false, 1, "1\t; komunikat 1", 0, false},
        ErrorCase{"InputNamedLikeOwnFile",
                  {{"KONFIG.TXT", kConfigLine}},
                  "jobs/konfig.txt",
                  false,
                  2,
                  "2\t; komunikat 2 (jobs/konfig.txt)",
                  0,
                  false},
        ErrorCase{"InputMissing",
                  {{"KONFIG.TXT", kConfigLine}},
                  "missing.txt",
                  false,
                  6,
                  "6\t; komunikat 6 (missing.txt)",
                  0,
                  false},
        ErrorCase{"NoConfiguration",
                  {{"job.txt", kFullHeader}},
                  "job.txt",
                  false,
                  7,
                  "7\t; komunikat 7 (KONFIG.TXT)",
                  0,
                  false},
        ErrorCase{"HeaderMissing",
                  {{"KONFIG.TXT", kConfigLine}, {"job.txt", ""}},
                  "job.txt",
                  false,
                  10,
                  "10\t; komunikat 10 (job.txt)",
                  0,
                  false},
        ErrorCase{"HeaderAfterDataLine",
                  {{"KONFIG.TXT", kConfigLine}, {"job.txt", "$x\r\n#1\r\n"}},
                  "job.txt",
                  false,
                  11,
                  "11\t; komunikat 11 (job.txt)",
                  1,
                  false},
        ErrorCase{"PrinterNumberNotAByte",
                  {{"KONFIG.TXT", kConfigLine}, {"job.txt", "#abc\r\n"}},
                  "job.txt",
                  false,
                  11,
                  "11\t; komunikat 11 (job.txt)",
                  1,
                  false},
        ErrorCase{"EmptyConfiguration",
                  {{"KONFIG.TXT", ""}, {"job.txt", kFullHeader}},
                  "job.txt",
                  false,
                  13,
                  "13\t; komunikat 13 (KONFIG.TXT)",
                  1,
                  false},
        ErrorCase{"PrinterNotConfigured",
                  {{"KONFIG.TXT", "$2\tCOM3:9600:MUX0:1\t5\r\n"}, {"job.txt", kFullHeader}},
                  "job.txt",
                  false,
                  14,
                  "14\t; komunikat 14 (KONFIG.TXT)",
                  1,
                  false},
        ErrorCase{"PrinterLineInvalid",
                  {{"KONFIG.TXT", "$1\tCOM3:9600:MUX1:5\t5\r\n"}, {"job.txt", kFullHeader}},
                  "job.txt",
                  false,
                  16,
                  "16\t; komunikat 16 (KONFIG.TXT)",
                  1,
                  false},
        ErrorCase{"PrinterNumberOutOfRange",
                  {{"KONFIG.TXT", kConfigLine}, {"job.txt", "#100\r\n#\r\n#\r\n"}},
                  "job.txt",
                  false,
                  19,
                  "19\t; komunikat 19",
                  1,
                  false},
        // Without its settings the run knows no message file.
        ErrorCase{"SettingsFileMissing",
                  {{"KONFIG.TXT", kConfigLine}, {"job.txt", kFullHeader}},
                  "job.txt;none.set",
                  false,
                  54,
                  "54",
                  0,
                  false},
        ErrorCase{"ConnectionNotOpened",
                  {{"KONFIG.TXT", kConfigLine}, {"job.txt", kFullHeader}},
                  "job.txt",
                  true,
                  62,
                  "62\t; komunikat 62",
                  3,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Run, ReportThatCannotBeOpenedIsLeftOut) {
  WriteFile("KONFIG.TXT", kConfigLine);
  WriteFile("job.txt", kFullHeader);
  fs::create_directory("RAPORT.TXT");
  RunJob("job.txt");
  EXPECT_EQ(driver::Driver.DriverError, 9);
  EXPECT_TRUE(fs::is_directory("RAPORT.TXT"));
  EXPECT_EQ(std::distance(fs::directory_iterator("RAPORT.TXT"), fs::directory_iterator()), 0);
}

// ---- The result line

struct ResultCase {
  const char* name;
  int code;
  std::string messages;
  bool showFileNames;
  std::string result;
};

void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class ResultLines : public Run, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultLines, TakeTheMessageAndTheFile) {
  const ResultCase c = GetParam();
  WriteFile("kom.txt", c.messages);
  CopyIntoStore(Util.MessagePath.data(), "kom.txt");
  CopyIntoStore(Util.ConfigPath.data(), "cfg/K.TXT");
  Util.ShowFileNames = c.showFileNames;
  driver::Driver.DriverError = static_cast<driver::ErrorCode>(c.code);
  FinishRun();
  EXPECT_EQ(std::string(Util.HeaderTexts[1].data()), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ResultLines,
    ::testing::Values(
        ResultCase{"NoError", 0, "", true, "0\t; program zakonczony bezblednie"},
        ResultCase{"MessageAndFile", 14, MessageFile(), true, "14\t; komunikat 14 (cfg/K.TXT)"},
        ResultCase{"FileNotShownNoMessage", 14, "", false, "14\t;"},
        ResultCase{"NoFileNoMessage", 33, "", true, "33"},
        ResultCase{"EmptyLineEndsTheLookup", 5, "1\ta\r\n2\tb\r\n\r\n4\td\r\n5\te\r\n", true, "5"},
        ResultCase{"BeforeTheEmptyLine", 2, "1\ta\r\n2\tb\r\n\r\n", true, "2\t; b"},
        ResultCase{"LineWithoutText", 2, "1\ta\r\n2\r\n", true, "2"},
        ResultCase{"FileWithoutText", 13,
                   "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11\r\n12\r\n13\r\n", true,
                   "13\t; (cfg/K.TXT)"},
        ResultCase{"MessageWithoutFile", 33, MessageFile(), false, "33\t; komunikat 33"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reports that cannot be written

// The settings of a run whose report goes to `report`; no copies, the default own files.
std::string SettingsNamingReport(const std::string& report) {
  std::string content = "$13:10\r\n$KONFIG.TXT\r\n$" + report + "\r\n";
  for (const char* value :
       {"KOMENT.TXT", "MODKONF.TXT", "ECRTBUF.TXT", "0", "0", "0", "1", "0", "0", "0"}) {
    content += std::string("$") + value + "\r\n";
  }
  return content;
}

// Files of this process cannot grow while it lives: every write fails (EFBIG), as on a full disk.
class NoFileGrowth : public utiltest::FileSizeLimit {
 public:
  NoFileGrowth() : FileSizeLimit(0) {}
};

TEST_F(Run, ReportThatCannotBeWrittenGives18AndIsDeleted) {
  WriteFile("KONFIG.TXT", kConfigLine);
  WriteFile("job.txt", kFullHeader);
  {
    const NoFileGrowth full;
    RunJob("job.txt");
  }
  EXPECT_EQ(driver::Driver.DriverError, 18);
  EXPECT_FALSE(Exists("RAPORT.TXT"));
}

// A run that failed keeps its own error when its report cannot be written, and the report file.
TEST_F(Run, ReportOfAFailedRunThatCannotBeWrittenKeepsTheRunsError) {
  WriteFile("KONFIG.TXT", "$2\tCOM3:9600:MUX0:1\t5\r\n");
  WriteFile("job.txt", kFullHeader);
  {
    const NoFileGrowth full;
    RunJob("job.txt");
  }
  EXPECT_EQ(driver::Driver.DriverError, 14);
  EXPECT_TRUE(Exists("RAPORT.TXT"));
}

// The fallback report RAPORT.TXT was the one written: that file is deleted when its writing
// fails, and the file at the report path, which another program holds, stays.
TEST_F(Run, FailedFallbackReportDeletesItselfNotTheReportPath) {
  WriteFile("KONFIG.TXT", kConfigLine);
  WriteFile("held.txt", "kept");
  WriteFile("set.txt", SettingsNamingReport("held.txt"));
  const int holder =
      platform::FileOpen("held.txt", platform::FileAccess::ReadWrite,
                         platform::FileCreation::OpenExisting, platform::FileSharing::Exclusive);
  ASSERT_GE(holder, 0);
  {
    const NoFileGrowth full;
    RunJob("missing.txt;set.txt");
  }
  EXPECT_EQ(driver::Driver.DriverError, 6);
  EXPECT_FALSE(Exists("RAPORT.TXT"));
  EXPECT_EQ(ReadFile("held.txt"), "kept");
  platform::FileClose(holder);
}

// ---- Copies

TEST_F(Run, CopiesAreAppendedInTheCopyDirectory) {
  fs::create_directory("$$$");
  fs::create_directory("jobs");
  WriteFile("KONFIG.TXT", kConfigLine);
  WriteFile("jobs/ORDER.TXT", std::string(kFullHeader) + "$a\r\n\r\n$after the empty line\r\n");
  WriteFile("set.txt", SettingsNamingReport("RAPORT.TXT"));
  RunJob("jobs/ORDER.TXT;set.txt");
  ASSERT_EQ(driver::Driver.DriverError, 0);
  const std::string header = CopyHeader(ReadFile("$$$/ORDER.IN"));
  const std::string in = header + kFullHeader + "$a\r\n";
  const std::string report = ReadFile("RAPORT.TXT");
  EXPECT_EQ(ReadFile("$$$/ORDER.IN"), in);
  EXPECT_EQ(ReadFile("$$$/ORDER.RAP"), header + report);
  EXPECT_EQ(ReadFile("$$$/ORDER.KON"), header + kConfigLine);
  EXPECT_EQ(ReadFile("$$$/ORDER.SER"), header + SettingsNamingReport("RAPORT.TXT"));
  EXPECT_FALSE(Exists("$$$/ORDER.OUT"));

  RunJob("jobs/ORDER.TXT;set.txt");
  const std::string again =
      CopyHeader(ReadFile("$$$/ORDER.IN").substr(in.size())) + kFullHeader + "$a\r\n";
  EXPECT_EQ(ReadFile("$$$/ORDER.IN"), in + again);
  EXPECT_EQ(std::distance(fs::directory_iterator("$$$"), fs::directory_iterator()), 4);
}

// A path with backslashes names its directories as well: the copy's base is the name alone.
TEST_F(Run, CopyBaseIsTheInputsNameWhateverItsSeparators) {
  fs::create_directory("$$$");
  WriteFile("KONFIG.TXT", kConfigLine);
  WriteFile("..\\ORDER.TXT", kFullHeader);
  RunJob("..\\ORDER.TXT");
  ASSERT_EQ(driver::Driver.DriverError, 0);
  EXPECT_TRUE(Exists("$$$/ORDER.IN"));
  EXPECT_TRUE(Exists("$$$/ORDER.RAP"));
  EXPECT_TRUE(Exists("$$$/ORDER.KON"));
  EXPECT_EQ(std::distance(fs::directory_iterator("$$$"), fs::directory_iterator()), 3);
}

TEST_F(Run, NoCopiesWithoutTheCopyDirectory) {
  WriteFile("KONFIG.TXT", kConfigLine);
  WriteFile("job.txt", kFullHeader);
  RunJob("job.txt");
  EXPECT_FALSE(Exists("$$$"));
}

// ---- Long texts of the run's own

// The lines of a file, each without its CR LF.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t end = content.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

struct LongTextCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::string runName;
  std::string input;
  bool connect;
  int code;
  std::string result;  // the whole result line, before it is cut
  std::string first;   // how the first header line begins
};

void PrintTo(const LongTextCase& c, std::ostream* out) { *out << c.name; }

class LongTexts : public Run, public ::testing::WithParamInterface<LongTextCase> {};

// The run builds its header texts, its result line and the copies' header lines up to the
// 255 characters of a store: each is written cut to fit with its terminator, and the job ends
// as it would with short texts, its report and copies whole.
TEST_P(LongTexts, AreCutInTheReportAndTheCopiesAndChangeNoOutcome) {
  const LongTextCase c = GetParam();
  fs::create_directory("$$$");
  WriteFile("KONFIG.TXT", kConfigLine);
  WriteFile("KOMENT.TXT", MessageFile());
  WriteFile(c.input, kFullHeader);
  for (const auto& [path, content] : c.files) WriteFile(path, content);
  RunJob(c.input, c.connect, c.runName);
  EXPECT_EQ(driver::Driver.DriverError, c.code);

  const std::vector<std::string> report = Lines(ReadFile("RAPORT.TXT"));
  ASSERT_EQ(report.size(), 9U) << ReadFile("RAPORT.TXT");
  EXPECT_TRUE(report[0].starts_with(c.first)) << report[0];
  EXPECT_EQ(report[1], Cut("#" + c.result));
  for (const std::string& line : report) EXPECT_LE(line.size(), 253U) << line;

  const std::string copy = ReadFile("$$$/" + fs::path(c.input).stem().string() + ".IN");
  EXPECT_EQ(copy, CopyHeader(copy, c.runName) + kFullHeader);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LongTexts,
    ::testing::Values(
        // The input path ends the first header text, which no longer fits its line.
        LongTextCase{"InputPath",
                     {},
                     "job",
                     std::string(195, 'j') + ".txt",
                     false,
                     0,
                     "0\t; program zakonczony bezblednie",
                     "#1\tCOM3:9600:MUX0:1\t5\t"},
        // The run's name stands in the first header text and in the copies' header lines.
        LongTextCase{"RunName",
                     {},
                     std::string(230, 'r'),
                     "job.txt",
                     true,
                     62,
                     "62\t; komunikat 62",
                     "#1\tCOM3:9600:MUX0:1\t5\t"},
        // A message of the message file fills the result line.
        LongTextCase{"Message",
                     {{"KONFIG.TXT", "$2\tCOM3:9600:MUX0:1\t5\r\n"},
                      {"KOMENT.TXT", MessageFile(14, std::string(237, 'm'))}},
                     "job",
                     "job.txt",
                     false,
                     14,
                     "14\t; " + std::string(237, 'm') + " (KONFIG.TXT)",
                     "#"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy holds every line that the readers take, up to 255 characters, each with its terminator.
TEST_F(Run, CopiesKeepTheLongestLinesTheReadersTake) {
  fs::create_directory("$$$");
  WriteFile("KONFIG.TXT", kConfigLine);
  const std::string lines = std::string(kFullHeader) + "$" + std::string(254, 'a') + "\r\n$" +
                            std::string(253, 'b') + "\r\n$c\r\n";
  WriteFile("job.txt", lines);
  RunJob("job.txt");
  ASSERT_EQ(driver::Driver.DriverError, 0);
  const std::string copy = ReadFile("$$$/job.IN");
  EXPECT_EQ(copy, CopyHeader(copy) + lines);
}

// ---- Date and time

TEST(DateAndTime, TwoDigitsForMonthDayHourAndMinute) {
  EXPECT_STREQ(DateTextOf(2008, 3, 5), "2008.03.05");
  EXPECT_STREQ(DateTextOf(2026, 12, 31), "2026.12.31");
  EXPECT_STREQ(TimeTextOf(9, 7), "09:07");
  EXPECT_STREQ(TimeTextOf(23, 59), "23:59");
  const std::string date = DateText();
  ASSERT_EQ(date.size(), 10U);
  EXPECT_EQ(date[4], '.');
  EXPECT_EQ(date[7], '.');
  EXPECT_EQ(std::string(TimeText()).size(), 5U);
}

// ---- The message file that ships with the driver

// The texts' room: the result line holds the code, a tab, ";", a blank, the text and, with
// file names shown, the file in parentheses; the rest of the line is the file's.
constexpr std::size_t kMessageRoom = 64;
// The highest internal error number and so the highest code of the driver's error table.
constexpr driver::ErrorIndex kHighestErrorIndex = 111;

// The shipped file's lines, cut at CR LF as the lookup reads them.
std::vector<std::string> ShippedLines() {
  std::ifstream in(KESTA_MESSAGE_FILE, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = content.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(content.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The lookup reads a copy in the run's directory: it opens its file unshared, and test
// programs running side by side would otherwise hold the shipped one against each other.
class ShippedMessageFile : public Run, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Run::SetUp();
    std::filesystem::copy_file(KESTA_MESSAGE_FILE, directory_ / "KOMENT.TXT");
    CopyIntoStore(Util.MessagePath.data(), "KOMENT.TXT");
  }
};

// Line n is "n", a tab and the text of code n; the lookup finds that text, and it fits.
TEST_P(ShippedMessageFile, GivesEachCodeItsLine) {
  const int code = GetParam();
  const std::vector<std::string> lines = ShippedLines();
  ASSERT_GE(lines.size(), static_cast<std::size_t>(code));
  const std::string& line = lines[code - 1];
  const std::string number = std::to_string(code) + "\t";
  ASSERT_TRUE(line.starts_with(number)) << line;
  const std::string text = MessageTextOf(static_cast<driver::ErrorCode>(code));
  EXPECT_EQ(text, line.substr(number.size()));
  EXPECT_FALSE(text.empty());
  EXPECT_LE(text.size(), kMessageRoom) << text;
}

INSTANTIATE_TEST_SUITE_P(EveryCode, ShippedMessageFile,
                         ::testing::Range(1, driver::MapErrorCode(kHighestErrorIndex) + 1));

// One line for every number up to the highest code and no more, none of them empty (an empty
// line would end the lookup for every code after it).
TEST(ShippedMessageFileLines, RunFromOneToTheHighestCode) {
  const std::vector<std::string> lines = ShippedLines();
  EXPECT_EQ(lines.size(), driver::MapErrorCode(kHighestErrorIndex));
  for (const std::string& line : lines) EXPECT_FALSE(line.empty());
}

}  // namespace
