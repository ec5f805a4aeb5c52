// A batch run's set-up, step by step: the parameter text's split, the own files beside
// KONFIG.TXT or the input file, the settings file line by line (every invalid value 54, the
// terminator in force only after the whole file), the control field, the port and link fields
// of a configuration line, the configuration lookup (13, 14, 16) with the working copy's
// fallback, and the input file's name checks.
#include "util/driver_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "driver/control/control_channel.h"
#include "driver/state/driver_state.h"
#include "run_directory_fixture.h"
#include "util/data_file.h"
#include "util/driver_paths.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace {

using namespace util;

std::string Text(const TextStore& store) { return std::string(TextView(store.data())); }

// Data lines with CR LF, one per value.
std::string DataLines(const std::vector<std::string>& values) {
  // The leading $ marks a data line. An empty value therefore still gives a line, "$" and CR LF,
  // which is not the same as a missing line.
  std::string content;
  for (const std::string& value : values) content += "$" + value + "\r\n";
  return content;
}

// The value at index i is data line i + 1, and the cases below address lines by that number: 1 the
// terminator's byte codes, 2 to 6 the paths, 7 the control message and process id, 8 to 10 the
// flags, 11 to 13 the intervals, 14 the share mode. 16777215 is the largest interval accepted;
// 16777216 is refused.
const std::vector<std::string> kValidSettings{
    "13:10", "cfg.txt", "rap.txt", "kom.txt", "mod.txt", "ecr.txt",  "1234:77",
    "1",     "1",       "0",       "5",       "6",       "16777215", "1"};

// The functions under test take their input from the global driver and util state and leave their
// results there, so the helpers fill that state and the tests read it back instead of using return
// values.
class Configuration : public utiltest::RunDirectory {
 protected:
  // The whole parameter text goes into the input path's slot; ReadDriverSettings splits it at the
  // semicolon and leaves just the input's name there. A text without a semicolon names no settings
  // file, and the own files then get their default names.
  void ReadSettings(const std::string& parameter) {
    driver::Driver.ParameterTexts[kInputPathText] = parameter;
    ReadDriverSettings();
  }
  // Opens the configuration for tests that call ReadConfigLine directly, which reads from the
  // handle. ConfigPath is set as well because the identifier text quotes it. A failed ASSERT_TRUE
  // returns from this helper alone, so the calling test would still run on.
  void OpenConfig(const std::string& content) {
    WriteFile("KONFIG.TXT", content);
    CopyIntoStore(Util.ConfigPath.data(), "KONFIG.TXT");
    ASSERT_TRUE(OtwartoPlik(&Util.ConfigFileHandle, "KONFIG.TXT", kOpenRead));
  }
};

// Each field set here gets a value that differs from its reset value, so a field the reset skips
// fails its check. That is why the two flags that reset to true are set to false first.
TEST_F(Configuration, ResetPutsTheRunStateBack) {
  for (std::string& text : driver::Driver.ParameterTexts) text = "x";
  for (TextStore& text : Util.HeaderTexts) CopyIntoStore(text.data(), "h");
  // The handles are bare numbers with no file opened for them here; the test is about the reset
  // putting kClosedHandle in their place.
  Util.InputFileHandle = 3;
  Util.SettingsFileHandle = 4;
  driver::Driver.DriverError = 54;
  Util.LineEndedWithTerminator = false;
  driver::Driver.DeviceTypeCode = 0x74;
  driver::Driver.TransactionCount = 9;
  driver::Driver.CommandBuffer[driver::kHeaderLineCountPosition] = 3;
  driver::Control.InputDataLineCount = 5;
  driver::Control.OutputLinesInterval = 6;
  driver::Control.VerboseLog = true;
  Util.ShowFileNames = false;
  ResetDriverState();
  for (const std::string& text : driver::Driver.ParameterTexts) EXPECT_EQ(text, "");
  for (const TextStore& text : Util.HeaderTexts) EXPECT_EQ(Text(text), "");
  EXPECT_EQ(Util.InputFileHandle, kClosedHandle);
  EXPECT_EQ(Util.SettingsFileHandle, kClosedHandle);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_TRUE(Util.LineEndedWithTerminator);
  EXPECT_EQ(driver::Driver.DeviceTypeCode, 0);
  EXPECT_EQ(driver::Driver.TransactionCount, 0U);
  EXPECT_EQ(driver::Driver.CommandBuffer[driver::kHeaderLineCountPosition], 0);
  EXPECT_EQ(driver::Control.InputDataLineCount, 0U);
  EXPECT_EQ(driver::Control.OutputLinesInterval, 0U);
  EXPECT_FALSE(driver::Control.VerboseLog);
  EXPECT_TRUE(Util.ShowFileNames);
  EXPECT_EQ(driver::GetControlMessage(), 0U);
}

// IN.TXT is not created, yet the error stays 0: reading the settings does not need the input file
// to exist.
TEST_F(Configuration, ParameterTextNamesInputAndSettings) {
  WriteFile("SET.TXT", DataLines(kValidSettings));
  ReadSettings("IN.TXT;SET.TXT");
  EXPECT_EQ(driver::Driver.ParameterTexts[kInputPathText], "IN.TXT");
  EXPECT_EQ(driver::Driver.ParameterTexts[kSettingsPathText], "SET.TXT");
  EXPECT_EQ(driver::Driver.DriverError, 0);
}

TEST_F(Configuration, SettingsFileSetsEveryLine) {
  WriteFile("set.txt", DataLines(kValidSettings));
  ReadSettings("in.txt;set.txt");
  ASSERT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Text(Util.ConfigPath), "cfg.txt");
  EXPECT_EQ(Text(Util.ReportPath), "rap.txt");
  EXPECT_EQ(Text(Util.MessagePath), "kom.txt");
  EXPECT_EQ(Text(Util.ModelConfigPath), "mod.txt");
  EXPECT_EQ(Text(Util.IdentifierPath), "ecr.txt");
  EXPECT_EQ(driver::Control.ConfiguredControlMessage, 1234U);
  EXPECT_EQ(driver::Control.DriverProcessId, 77U);
  EXPECT_TRUE(driver::Control.VerboseLog);
  EXPECT_TRUE(driver::Control.Suspended);
  EXPECT_FALSE(Util.ShowFileNames);
  EXPECT_EQ(driver::Control.CounterInterval, 5U);
  EXPECT_EQ(driver::Control.InputLinesInterval, 6U);
  EXPECT_EQ(driver::Control.OutputLinesInterval, 16777215U);
  EXPECT_EQ(Util.OutputShareMode, OutputSharing::ReadOnly);
  EXPECT_EQ(Text(Util.LineTerminator), "\r\n");
  const std::vector<std::string> own{"cfg.txt", "rap.txt", "kom.txt",
                                     "mod.txt", "ecr.txt", "KONFIG.$$$"};
  for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(Text(Util.OwnFileNames[i]), own[i]);
}

// One change to the valid settings. An empty value and nullptr are different cases: the first
// keeps the line without content, the second cuts the file off before it.
struct SettingsCase {
  const char* name;
  std::size_t line;   // 1 to 14; 0 changes nothing
  const char* value;  // nullptr: the line and all after it are missing
  bool accepted;
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class SettingsLines : public Configuration, public ::testing::WithParamInterface<SettingsCase> {};

// Line 1 asks for LF alone, which goes into force only when the whole file is accepted.
TEST_P(SettingsLines, AreAcceptedOrRefusedWith54) {
  const SettingsCase c = GetParam();
  std::vector<std::string> values = kValidSettings;
  values[0] = "10";
  if (c.line > 0 && c.value == nullptr) values.resize(c.line - 1);
  if (c.line > 0 && c.value != nullptr) values[c.line - 1] = c.value;
  WriteFile("set.txt", DataLines(values));
  ReadSettings("in.txt;set.txt");
  EXPECT_EQ(driver::Driver.DriverError, c.accepted ? 0 : 54);
  EXPECT_EQ(Text(Util.LineTerminator), c.accepted ? "\n" : "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsLines,
    ::testing::Values(
        SettingsCase{"Valid", 0, "", true}, SettingsCase{"TerminatorNotAByte", 1, "13:256", false},
        SettingsCase{"TerminatorWord", 1, "CR", false},
        SettingsCase{"TerminatorZeroByte", 1, "13:0", false},
        SettingsCase{"TerminatorEmpty", 1, "", false},
        SettingsCase{"OnlyTheTerminatorLine", 2, nullptr, false},
        SettingsCase{"ConfigPathEmpty", 2, "", false},
        SettingsCase{"ReportPathEmpty", 3, "", false},
        SettingsCase{"MessagePathEmpty", 4, "", false},
        SettingsCase{"ModelPathEmpty", 5, "", false},
        SettingsCase{"IdentifierPathEmpty", 6, "", false},
        SettingsCase{"ControlNotANumber", 7, "x", false},
        SettingsCase{"DriverIdNotANumber", 7, "5:x", false},
        SettingsCase{"ControlWithoutId", 7, "5", true}, SettingsCase{"BooleanTwo", 8, "2", false},
        SettingsCase{"SuspendedTwo", 9, "2", false}, SettingsCase{"BooleanWord", 10, "yes", false},
        SettingsCase{"IntervalTooLarge", 11, "16777216", false},
        SettingsCase{"IntervalHex", 12, "$FFFFFF", true},
        SettingsCase{"InputIntervalWord", 12, "often", false},
        SettingsCase{"OutputIntervalTooLarge", 13, "$1000000", false},
        SettingsCase{"LastRequiredLineMissing", 13, nullptr, false},
        SettingsCase{"NoLine14", 14, nullptr, true}, SettingsCase{"ShareModeThree", 14, "3", false},
        SettingsCase{"ShareModeTwo", 14, "2", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Configuration, Line14OfAnotherKindIsRefused) {
  std::vector<std::string> values = kValidSettings;
  values.pop_back();
  WriteFile("set.txt", DataLines(values) + "#1\r\n");
  ReadSettings("in.txt;set.txt");
  EXPECT_EQ(driver::Driver.DriverError, 54);
}

// Settings are counted by data lines, not by lines of the file. The second comment stands between
// the seventh and eighth values, so a count that included it would shift the flags and intervals.
TEST_F(Configuration, CommentsAndEmptyLinesOfTheSettingsFileAreSkipped) {
  std::string content =
      ";settings\r\n\r\n" + DataLines({kValidSettings.begin(), kValidSettings.begin() + 7});
  content += ";flags\r\n" + DataLines({kValidSettings.begin() + 7, kValidSettings.end()});
  WriteFile("set.txt", content);
  ReadSettings("in.txt;set.txt");
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Text(Util.IdentifierPath), "ecr.txt");
}

// The handle must be back at kClosedHandle after the failed open, so that later code does not take
// it for an open file.
TEST_F(Configuration, MissingSettingsFileGives54) {
  ReadSettings("in.txt;none.txt");
  EXPECT_EQ(driver::Driver.DriverError, 54);
  EXPECT_EQ(Util.SettingsFileHandle, kClosedHandle);
}

// LF alone from the settings file ends every line written and read afterwards.
TEST_F(Configuration, LfTerminatorServesEveryLaterFile) {
  // The settings file is still written with CR LF; its "10" counts from the next file on. With LF
  // in force, "$x" CR LF is cut at the LF alone, so the CR stays in the text and the line reads as
  // "x\r".
  std::vector<std::string> values = kValidSettings;
  values[0] = "10";
  WriteFile("set.txt", DataLines(values));
  ReadSettings("in.txt;set.txt");
  ASSERT_EQ(driver::Driver.DriverError, 0);
  std::int32_t handle = kClosedHandle;
  ASSERT_TRUE(OtwartoPlik(&handle, "out.txt", kOpenRewrite));
  EXPECT_TRUE(ZapisanoDoPlikuLinieDanych(handle, "a"));
  ZamknieciePliku(&handle);
  EXPECT_EQ(ReadFile("out.txt"), "$a\n");
  WriteFile("in.txt", "$x\r\n$y\n");
  ASSERT_TRUE(OtwartoPlik(&handle, "in.txt", kOpenRead));
  TextStore line{};
  std::uint8_t status = 0;
  EXPECT_TRUE(OdczytanoZPlikuLinieDanych(handle, line.data(), &status));
  EXPECT_EQ(Text(line), "x\r");
  ZamknieciePliku(&handle);
}

// configHere says whether KONFIG.TXT exists in the run directory; configPath is the path expected
// in ConfigPath, from which the test also derives the expected directory.
struct OwnFilesCase {
  const char* name;
  const char* input;
  bool configHere;
  const char* configPath;
};

void PrintTo(const OwnFilesCase& c, std::ostream* out) { *out << c.name; }

class OwnFiles : public Configuration, public ::testing::WithParamInterface<OwnFilesCase> {};

TEST_P(OwnFiles, StandBesideKonfigOrTheInput) {
  const OwnFilesCase c = GetParam();
  if (c.configHere) WriteFile("KONFIG.TXT", "");
  ReadSettings(c.input);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Text(Util.ConfigPath), c.configPath);
  // 10 is the length of "KONFIG.TXT", so "/srv/Jobs/KONFIG.TXT" leaves "/srv/Jobs/" and a bare
  // name leaves an empty directory. Each configPath must end in that name for the cut to be right.
  const std::string directory(c.configPath, std::string(c.configPath).size() - 10);
  EXPECT_EQ(Text(Util.ReportPath), directory + "RAPORT.TXT");
  EXPECT_EQ(Text(Util.IdentifierPath), directory + "ECRTBUF.TXT");
  // The own names are kept without a directory, since the input's name is compared with them
  // wherever the input lies.
  EXPECT_EQ(Text(Util.OwnFileNames[5]), "KONFIG.$$$");
}

// A KONFIG.TXT in the run directory wins over the input's directory. Without it the own files go
// beside the input, with slash or backslash as the separator. The input directories need not
// exist, because the paths are only built here.
INSTANTIATE_TEST_SUITE_P(
    Settings, OwnFiles,
    ::testing::Values(
        OwnFilesCase{"KonfigHere", "/srv/Jobs/in.txt", true, "KONFIG.TXT"},
        OwnFilesCase{"BesideTheInput", "/srv/Jobs/in.txt", false, "/srv/Jobs/KONFIG.TXT"},
        OwnFilesCase{"BackslashDirectory", "D:\\Jobs\\in.txt", false, "D:\\Jobs\\KONFIG.TXT"},
        OwnFilesCase{"NoDirectory", "in.txt", false, "KONFIG.TXT"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty input name is not an error while the settings are read; CheckFileNames reports it
// afterwards with 1.
TEST_F(Configuration, WithoutAnInputTheDefaultNamesStand) {
  ReadSettings("");
  EXPECT_EQ(Text(Util.ConfigPath), "KONFIG.TXT");
  EXPECT_EQ(Text(Util.MessagePath), "KOMENT.TXT");
  EXPECT_EQ(Text(Util.ModelConfigPath), "MODKONF.TXT");
  CheckFileNames();
  EXPECT_EQ(driver::Driver.DriverError, 1);
}

// The comparison ignores case and the directory, and covers the working copy's name too. The
// extension counts, so konfig.dat is allowed beside KONFIG.TXT.
TEST_F(Configuration, InputNamedLikeAnOwnFileGives2) {
  for (const char* input : {"jobs/konfig.txt", "D:\\x\\Raport.txt", "konfig.$$$"}) {
    // Cleared by hand before each name, so the 2 left by one input cannot pass for the result of
    // the next.
    driver::Driver.DriverError = 0;
    ReadSettings(input);
    CheckFileNames();
    EXPECT_EQ(driver::Driver.DriverError, 2) << input;
  }
  driver::Driver.DriverError = 0;
  ReadSettings("jobs/konfig.dat");
  CheckFileNames();
  EXPECT_EQ(driver::Driver.DriverError, 0);
}

// ---- Configuration lines

struct PortCase {
  const char* field;
  bool valid;
  std::uint8_t port = 0;
  std::int32_t speed = 0;
  std::uint8_t mode = 0;
  std::uint8_t channel = 0;
  std::uint8_t parity = 0;
  std::int32_t printerBaud = 0;
  std::uint8_t linkChannel = 0;
};

void PrintTo(const PortCase& c, std::ostream* out) { *out << c.field; }

class PortFields : public Configuration, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortFields, SetTheLineOrAreRefused) {
  const PortCase c = GetParam();
  EXPECT_EQ(ParsePortField(c.field), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(driver::Driver.PortNumber, c.port);
  EXPECT_EQ(driver::Driver.LineSpeed, c.speed);
  EXPECT_EQ(driver::Driver.ChannelMode, c.mode);
  EXPECT_EQ(driver::Driver.ChannelNumber, c.channel);
  EXPECT_EQ(driver::Driver.ParityMode, c.parity);
  EXPECT_EQ(driver::Driver.FramedMode, c.mode == 2);
  EXPECT_EQ(driver::Driver.NetworkMode, c.mode == 5);
  EXPECT_EQ(driver::Driver.PrinterBaud, c.printerBaud);
  EXPECT_EQ(driver::Driver.LinkChannel, c.linkChannel);
}

// Modes 2 and 5 fix the line at 19200 and channel 2, and move the written speed and channel
// elsewhere: "COM1:9600:MUX2:8" gives LineSpeed 19200, PrinterBaud 9600, LinkChannel 8. Speed
// 38400 passes in mode 5 but not in mode 2. Outer blanks, case and text after a semicolon are
// ignored, while inner blanks, leading zeros (COM03, MUX01) and hexadecimal are refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, PortFields,
    ::testing::Values(PortCase{"COM3:9600:MUX0:1", true, 3, 9600, 0, 1, 2},
                      PortCase{" com3:9600:mux0:1 ; office", true, 3, 9600, 0, 1, 2},
                      PortCase{"COM255:115200:MUX1:4", true, 255, 115200, 1, 4, 2},
                      PortCase{"COM1:19200:MUX2:3", true, 1, 19200, 2, 2, 0, 19200, 3},
                      PortCase{"COM1:9600:MUX2:8", true, 1, 19200, 2, 2, 0, 9600, 8},
                      PortCase{"COM2:38400:MUX5:1", true, 2, 19200, 5, 2, 2, 38400, 1},
                      PortCase{"COM3:9600:MUX1:5", false}, PortCase{"COM3:9600:MUX0:1:X", false},
                      PortCase{"COM1:38400:MUX2:3", false}, PortCase{"COM1:14400:MUX5:1", false},
                      PortCase{"COM256:9600:MUX0:1", false}, PortCase{"COM03:9600:MUX0:1", false},
                      PortCase{"COM0:9600:MUX0:1", false}, PortCase{"COM3:0:MUX0:1", false},
                      PortCase{"COM3:115201:MUX0:1", false}, PortCase{"COM3:9600:MUX6:1", false},
                      PortCase{"COM3:9600:MUX0:0", false}, PortCase{"COM3: 9600:MUX0:1", false},
                      PortCase{"COM3:$2580:MUX0:1", false}, PortCase{"COM3:9600:MUX01:1", false},
                      PortCase{"COM3:9600::1", false}, PortCase{"LPT1:9600:MUX0:1", false},
                      PortCase{"", false}));

// The port field goes first because its MUX2 switches framed mode on, and ParseFramedField looks
// for a link field in that mode alone. The letter before the access code may be lower case; the X
// field differs from the accepted one in that letter and fails.
TEST_F(Configuration, FramedLinkField) {
  ASSERT_TRUE(ParsePortField("COM1:19200:MUX2:3"));
  EXPECT_TRUE(ParseFramedField("1\tx\t5\tid\tp:ABCDEFGH:7:9:4"));
  EXPECT_EQ(driver::Driver.LinkAccessCode, "ABCDEFGH");
  EXPECT_EQ(driver::Driver.LinkWriteTimeout, 9);
  EXPECT_EQ(driver::Driver.LinkReadTimeout, 9);
  EXPECT_EQ(driver::Driver.LinkRetryLimit, 4);
  EXPECT_FALSE(ParseFramedField("1\tx\t5\tid\tX:ABCDEFGH:7:9:4"));
  EXPECT_FALSE(ParseFramedField("1\tx\t5\tid"));
  EXPECT_FALSE(ParseFramedField("1\tx\t5\tid\tT:SHORT:7:9:4"));
  EXPECT_EQ(driver::Driver.LinkAccessCode, "SHORT") << "the code is stored before it is tested";
  EXPECT_FALSE(ParseFramedField("1\tx\t5\tid\tT:ABCDEFGH:7:9:256"));
}

// MUX5 selects network mode, so ParseFramedField returns true without a framed field in the line.
// The refused network fields each change one thing: a port above 65535, an access code of seven
// characters instead of eight, a missing last number.
TEST_F(Configuration, NetworkLinkField) {
  ASSERT_TRUE(ParsePortField("COM1:38400:MUX5:1"));
  EXPECT_TRUE(ParseFramedField("1\tx\t5\tid")) << "not framed";
  EXPECT_TRUE(ParseNetworkField("1\tx\t5\tid\tnet:1:192.0.2.7:5000:ABCDEFGH:8:3"));
  EXPECT_EQ(driver::Driver.ServerAddress, "192.0.2.7");
  EXPECT_EQ(driver::Driver.ServerPort, 5000);
  EXPECT_EQ(driver::Driver.LinkAccessCode, "ABCDEFGH");
  EXPECT_EQ(driver::Driver.LinkReadTimeout, 8);
  EXPECT_EQ(driver::Driver.LinkRetryLimit, 3);
  EXPECT_FALSE(ParseNetworkField("1\tx\t5\tid\tnet:1:192.0.2.7:70000:ABCDEFGH:8:3"));
  EXPECT_FALSE(ParseNetworkField("1\tx\t5\tid\tnet:1:192.0.2.7:5000:ABCDEFG:8:3"));
  EXPECT_FALSE(ParseNetworkField("1\tx\t5\tid\tnet:1:192.0.2.7:5000:ABCDEFGH:8"));
  // The mode comes from the port field parsed earlier, not from this line, whose second field is
  // just "x". The default text is in place even though the call returns false.
  EXPECT_FALSE(ParseIdentifierField("1\tx\t5")) << "modes 2 and 5 need an identifier";
  EXPECT_EQ(Text(Util.ConfigIdentifierText), "Varno (identyfikator domyslny)");
}

// Outside modes 2 and 5 the fourth field is optional. ConfigPath must be set before the call,
// since its text goes into the parentheses.
TEST_F(Configuration, IdentifierFieldNamesTheConfiguration) {
  CopyIntoStore(Util.ConfigPath.data(), "KONFIG.TXT");
  EXPECT_TRUE(ParseIdentifierField("1\tCOM1:9600:MUX0:1\t5\tKASA 1"));
  EXPECT_EQ(Text(Util.ConfigIdentifierText), "KASA 1 (identyfikator z pliku KONFIG.TXT)");
  EXPECT_TRUE(ParseIdentifierField("1\tCOM1:9600:MUX0:1\t5"));
  EXPECT_EQ(Text(Util.ConfigIdentifierText), "Varno (identyfikator domyslny)");
}

// The error is the code expected in DriverError after the lookup for printer 3; 0 means its line
// was found and accepted.
struct LookupCase {
  const char* name;
  std::string config;
  std::uint8_t error;
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class Lookup : public Configuration, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, FindsThePrinterOrFails) {
  Util.PrinterNumber = 3;
  OpenConfig(GetParam().config);
  ReadConfigLine();
  EXPECT_EQ(driver::Driver.DriverError, GetParam().error);
}

// 13 means the file has no data line, 14 that its data lines name other printers, 16 that a line
// could not be read. Reading stops at the first bad line: the "#3" before printer 3's valid line
// already gives 16. The timeout must fit 16 bits, so 65536 is one too many.
INSTANTIATE_TEST_SUITE_P(
    Lines, Lookup,
    ::testing::Values(
        LookupCase{"Found", ";printers\r\n$1\tCOM1:9600:MUX0:1\t5\r\n$3\tCOM3:9600:MUX0:1\t7\r\n",
                   0},
        LookupCase{"Empty", "", 13}, LookupCase{"OnlyComments", ";a\r\n\r\n", 13},
        LookupCase{"OtherPrinters", "$1\tCOM1:9600:MUX0:1\t5\r\n$2\tCOM2:9600:MUX0:1\t5\r\n", 14},
        LookupCase{"InvalidLine", "$3\tCOM3:9600:MUX0:1:X\t5\r\n", 16},
        LookupCase{"TimeoutNotAWord", "$3\tCOM3:9600:MUX0:1\t65536\r\n", 16},
        LookupCase{"PrinterNotAByte", "$x\tCOM3:9600:MUX0:1\t5\r\n", 16},
        LookupCase{"OtherKindBetween",
                   "$1\tCOM1:9600:MUX0:1\t5\r\n#3\r\n$3\tCOM3:9600:MUX0:1\t5\r\n", 16}),
    [](const auto& info) { return std::string(info.param.name); });

// The single timeout field, 7, serves both writing and reading. The run name and input path are
// set before the lookup because the first header text ends with them; the part between its checked
// start and end is left open.
TEST_F(Configuration, PrinterLineSetsTimeoutsAndHeaderTexts) {
  Util.PrinterNumber = 3;
  driver::Driver.ParameterTexts[kRunNameText] = "run";
  driver::Driver.ParameterTexts[kInputPathText] = "in.txt";
  OpenConfig("$3\tCOM3:9600:MUX0:1\t7\tKASA\r\n");
  ReadConfigLine();
  ASSERT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(driver::Driver.WriteTimeout, 7);
  EXPECT_EQ(driver::Driver.ReadTimeout, 7);
  const std::string first = Text(Util.HeaderTexts[0]);
  EXPECT_TRUE(first.starts_with("3\tCOM3:9600:MUX0:1\t7\t")) << first;
  EXPECT_TRUE(first.ends_with("\trun\tWIN 8.57 ev1\tin.txt")) << first;
  EXPECT_EQ(Text(Util.HeaderTexts[2]), "KASA (identyfikator z pliku KONFIG.TXT)");
}

// The link field follows the identifier text after a tab. That tab matters later: a device
// identification replaces the text before it with the device's description and keeps what follows.
TEST_F(Configuration, FramedPrinterLineCarriesItsLinkFieldInTheThirdHeaderText) {
  Util.PrinterNumber = 4;
  OpenConfig("$4\tCOM1:19200:MUX2:3\t5\tMUX\tP:ABCDEFGH:1:2:3\r\n");
  ReadConfigLine();
  ASSERT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Text(Util.HeaderTexts[2]), "MUX (identyfikator z pliku KONFIG.TXT)\tP:ABCDEFGH:1:2:3");
}

// The port tells which file supplied the printer's line: 4 is in KONFIG.TXT, 1 in the working
// copies.
struct WorkingCopyCase {
  const char* name;
  const char* workingCopy;
  const char* configPath;  // the configuration in use afterwards
  std::uint8_t port;
};

void PrintTo(const WorkingCopyCase& c, std::ostream* out) { *out << c.name; }

class WorkingCopy : public Configuration, public ::testing::WithParamInterface<WorkingCopyCase> {};

// The working copy KONFIG.$$$ is read first; when it lacks the printer, KONFIG.TXT is.
TEST_P(WorkingCopy, IsReadBeforeTheConfigurationFile) {
  const WorkingCopyCase c = GetParam();
  WriteFile("KONFIG.$$$", c.workingCopy);
  WriteFile("KONFIG.TXT", "$2\tCOM4:9600:MUX0:1\t6\r\n");
  // The test sets no printer number itself; the 2 in the input's first line is what the
  // configuration lookup searches for.
  WriteFile("in.txt", "#2\r\n#\r\n#\r\n");
  // No device stands behind these ports, so the run must not go on to connect.
  driver::Driver.ConnectAfterConfiguration = false;
  ReadSettings("in.txt");
  StartDriverRun();
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Text(Util.ConfigPath), c.configPath);
  // SavedConfigPath keeps KONFIG.TXT in each case, also when ConfigPath ends up naming the working
  // copy.
  EXPECT_EQ(Text(Util.SavedConfigPath), "KONFIG.TXT");
  EXPECT_EQ(driver::Driver.PortNumber, c.port);
}

// A copy without printer 2 and an empty copy would give 14 and 13 in a plain lookup. Here both
// lead on to KONFIG.TXT, and the run ends with error 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, WorkingCopy,
    ::testing::Values(
        WorkingCopyCase{"LacksThePrinter", "$1\tCOM1:9600:MUX0:1\t5\r\n", "KONFIG.TXT", 4},
        WorkingCopyCase{"Empty", "", "KONFIG.TXT", 4},
        WorkingCopyCase{"HasThePrinter", "$2\tCOM1:9600:MUX0:1\t5\r\n", "KONFIG.$$$", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
