// The registry side of the unit over a temporary hive file: the "Settings" pre-step of a
// port's initialisation and the device-server address lookup of PIPAdress, in both layouts.
// Covers device_server_lookup.cpp besides settings_value.cpp.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/registry/registry.h"
#include "serial/device_server_lookup.h"
#include "serial/error_record.h"
#include "serial/settings_value.h"
#include "serial_fixture.h"
#include "winseria.h"

namespace {

// Each test that needs the hive writes a whole hive file as text, calls the unit, then checks the
// returned address or reads the hive back, through the registry client or as raw bytes. All of
// them share one environment, built on the first call here and kept until the process ends.
// WriteHive goes through this function, so the environment variables are set before the unit looks
// for its hive. A test must therefore write its hive before it calls the unit, which also replaces
// whatever the test before it left.
const serial_test::TestEnvironment& Environment() {
  static const serial_test::TestEnvironment environment;
  return environment;
}

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

// Truncates, so no key of an earlier test survives. The stream closes on return, which flushes the
// text before the unit opens the file.
void WriteHive(const std::string& body) {
  std::ofstream file(Environment().Hive(), std::ios::binary | std::ios::trunc);
  file << kHeader << body;
}

// Binary mode keeps the CRLF pairs, so two results compare equal only when the file is the same
// byte for byte.
std::string ReadHiveText() {
  std::ifstream file(Environment().Hive(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The "Settings" value of `path`, as its data bytes, read as any client of the hive reads it;
// empty when the key or its value is missing.
std::string SettingsOf(const std::string& path) {
  platform::RegistryKey key;
  if (!key.OpenReadOnly(path)) {
    // Only a missing key counts as empty. Any other failure gives a text of its own, so a test
    // expecting "" cannot pass because the hive failed to open.
    return platform::LastError() == platform::kErrorFileNotFound ? "" : "no hive";
  }
  std::vector<std::uint8_t> data;
  if (!key.ReadBinary("Settings", data)) {
    return platform::LastError() == platform::kErrorUnsupportedType ? "not binary" : "";
  }
  // Built from the iterator range because the data may hold zero bytes.
  return std::string(data.begin(), data.end());
}

// `values` must end with its own CRLF; the one added here makes the blank line before the next
// section.
std::string Instance(const std::string& path, const std::string& values) {
  return "[HKEY_LOCAL_MACHINE\\" + path + "]\r\n" + values + "\r\n";
}

std::string PortName(const std::string& name) { return "\"PortName\"=\"" + name + "\"\r\n"; }

// The length is given because the literal holds zero bytes; without it the string would stop after
// 0x01 and have two bytes, not four.
const std::string kSettingsBytes("\x02\x01\x00\x00", 4);

// Eight instances around COM4: four under ENUM name it in differing case, and four must stay
// untouched. Those are COM04, COM5, one with the name only in FriendlyName, and one that names
// COM4 but lies under CurrentControlSet.
class PatchPortSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteHive(Instance("ENUM\\ACPI\\PNP0501\\1", PortName("COM4")) +
              Instance("ENUM\\ACPI\\PNP0501\\2", PortName("com4")) +
              Instance("ENUM\\ACPI\\PNP0501\\3", PortName("COM04")) +
              Instance("ENUM\\Root\\*PNP0500\\0000", PortName("Com4")) +
              Instance("ENUM\\Root\\*PNP0500\\0001", PortName("COM5")) +
              Instance("ENUM\\Root\\*PNP0500\\0002", "\"FriendlyName\"=\"COM4\"\r\n") +
              Instance("ENUM\\Root\\LEGACY\\0000", PortName("cOm4")) +
              Instance("SYSTEM\\CurrentControlSet\\Enum\\ACPI\\PNP0501\\1", PortName("COM4")));
  }
};

TEST_F(PatchPortSettingsTest, WritesEveryInstanceNamingThePortInAnyCaseInBothKeys) {
  winseria::PatchPortSettings(4);
  EXPECT_EQ(SettingsOf("ENUM\\ACPI\\PNP0501\\1"), kSettingsBytes);
  EXPECT_EQ(SettingsOf("ENUM\\ACPI\\PNP0501\\2"), kSettingsBytes);
  EXPECT_EQ(SettingsOf("ENUM\\Root\\*PNP0500\\0000"), kSettingsBytes);
  EXPECT_EQ(SettingsOf("ENUM\\Root\\LEGACY\\0000"), kSettingsBytes);
}

TEST_F(PatchPortSettingsTest, LeavesOtherNamesAndTheControlSetAlone) {
  winseria::PatchPortSettings(4);
  EXPECT_EQ(SettingsOf("ENUM\\ACPI\\PNP0501\\3"), "");  // COM04 is not COM4
  EXPECT_EQ(SettingsOf("ENUM\\Root\\*PNP0500\\0001"), "");
  EXPECT_EQ(SettingsOf("ENUM\\Root\\*PNP0500\\0002"), "");
  EXPECT_EQ(SettingsOf("SYSTEM\\CurrentControlSet\\Enum\\ACPI\\PNP0501\\1"), "");
}

// No instance names COM6, so the file must stay identical to the byte, not merely lack a Settings
// value.
TEST_F(PatchPortSettingsTest, NamesNoInstanceForAnotherPort) {
  const std::string before = ReadHiveText();
  winseria::PatchPortSettings(6);
  EXPECT_EQ(ReadHiveText(), before);
}

// The only match lies under CurrentControlSet. The missing top-level ENUM key must be neither
// created nor replaced by that one.
TEST(PatchPortSettings, AHiveWithoutEnumIsLeftAsItIs) {
  WriteHive(Instance("SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0500\\0000", PortName("COM4")));
  const std::string before = ReadHiveText();
  winseria::PatchPortSettings(4);
  EXPECT_EQ(ReadHiveText(), before);
}

// The order matters: pInitializePort goes first, while Settings is still absent, so the empty
// result shows that it skipped the step. After InitializePort the value would be there either way.
// Both calls return 2, yet the second has written the value.
TEST(PatchPortSettings, InitializePortRunsItEvenForAMissingPortAndPInitializePortDoesNot) {
  WriteHive(Instance("ENUM\\ACPI\\PNP0501\\1", PortName("COM9")));
  EXPECT_EQ(pInitializePort(9, 38400, 3, 3, 2), 2);
  EXPECT_EQ(SettingsOf("ENUM\\ACPI\\PNP0501\\1"), "");
  EXPECT_EQ(InitializePort(9, 38400, 3, 3), 2);
  EXPECT_EQ(SettingsOf("ENUM\\ACPI\\PNP0501\\1"), kSettingsBytes);
}

// `ip` is the dword as eight hex digits, so "c0000264" stands for 192.0.2.100. An empty `ip`
// leaves DestinationIp out altogether, which differs from a stored zero.
std::string Server(const std::string& path, const std::string& name, const std::string& ip) {
  std::string values = PortName(name);
  if (!ip.empty()) values += "\"DestinationIp\"=dword:" + ip + "\r\n";
  return Instance(path, values);
}

const std::string kLayout1 = "ENUM\\ROOT\\";
const std::string kLayout2 = "SYSTEM\\CurrentControlSet\\Enum\\Root\\";
// In the second layout PortName and DestinationIp are read from this subkey, in the first from the
// instance key itself.
const std::string kParameters = "\\Device Parameters";

// `hive` is the body without the header, and an `address` of "" means that no server was found.
// `name` becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct LookupCase {
  const char* name;
  std::string hive;
  std::uint8_t comNumber;
  const char* address;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class PIPAdressTest : public testing::TestWithParam<LookupCase> {};

TEST_P(PIPAdressTest, FindsTheDeviceServerOfThePort) {
  WriteHive(GetParam().hive);
  EXPECT_STREQ(PIPAdress(GetParam().comNumber), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PIPAdressTest,
    testing::Values(
        LookupCase{"Layout1", Server(kLayout1 + "*VSP\\0000", "COM5", "c0000264"), 5,
                   "192.0.2.100"},
        LookupCase{"SecondAddress", Server(kLayout1 + "*VSP\\0000", "COM5", "c6336407"), 5,
                   "198.51.100.7"},
        LookupCase{"LowerCaseName", Server(kLayout1 + "*VSP\\0000", "com5", "c0000264"), 5,
                   "192.0.2.100"},
        LookupCase{"LeadingZeroDoesNotMatch", Server(kLayout1 + "*VSP\\0000", "COM05", "c0000264"),
                   5, ""},
        LookupCase{"NoInstanceNamesThePort", Server(kLayout1 + "*VSP\\0000", "COM6", "c0000264"), 5,
                   ""},
        LookupCase{"EmptyHive", "", 5, ""},
        LookupCase{"LaterInstanceWins",
                   Server(kLayout1 + "*VSP\\0000", "COM5", "c0000264") +
                       Server(kLayout1 + "*VSP\\0001", "COM5", "c6336407"),
                   5, "198.51.100.7"},
        LookupCase{"TvspWhenVspIsMissing", Server(kLayout1 + "*TVSP\\0000", "COM5", "c0000264"), 5,
                   "192.0.2.100"},
        LookupCase{"TvspNotSearchedWhenVspOpens",
                   Server(kLayout1 + "*VSP\\0000", "COM6", "c6336407") +
                       Server(kLayout1 + "*TVSP\\0000", "COM5", "c0000264"),
                   5, ""},
        LookupCase{"Layout2WhenLayout1FoundNothing",
                   Server(kLayout1 + "*VSP\\0000", "COM6", "c6336407") +
                       Server(kLayout1 + "*TVSP\\0000", "COM5", "c0000264") +
                       Server(kLayout2 + "*VSP\\0000" + kParameters, "COM5", "c0000265"),
                   5, "192.0.2.101"},
        LookupCase{"Layout2ValuesLiveInDeviceParameters",
                   Server(kLayout2 + "*VSP\\0000", "COM5", "c0000264"), 5, ""},
        LookupCase{"Layout2Tvsp",
                   Server(kLayout2 + "*TVSP\\0000" + kParameters, "COM5", "c0000264"), 5,
                   "192.0.2.100"},
        LookupCase{"Layout1MatchStopsLayout2",
                   Server(kLayout1 + "*VSP\\0000", "COM5", "c0000264") +
                       Server(kLayout2 + "*VSP\\0000" + kParameters, "COM5", "c6336407"),
                   5, "192.0.2.100"},
        LookupCase{"ZeroAddressStopsLayout2",
                   Server(kLayout1 + "*VSP\\0000", "COM5", "00000000") +
                       Server(kLayout2 + "*VSP\\0000" + kParameters, "COM5", "c6336407"),
                   5, "0.0.0.0"},
        LookupCase{"MissingAddressIsZero",
                   Server(kLayout1 + "*VSP\\0000", "COM5", "") +
                       Server(kLayout2 + "*VSP\\0000" + kParameters, "COM5", "c6336407"),
                   5, "0.0.0.0"},
        LookupCase{"ComNumber255", Server(kLayout1 + "*VSP\\0000", "COM255", "0a000001"), 255,
                   "10.0.0.1"}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// The record is filled first, then one lookup succeeds and one fails. Code and text must both
// outlast the two.
TEST(PIPAdress, NeverTouchesTheLastErrorRecord) {
  WriteHive(Server(kLayout1 + "*VSP\\0000", "COM5", "c0000264"));
  winseria::ReportError(winseria::kTextAccessDenied, 5);
  EXPECT_STREQ(PIPAdress(5), "192.0.2.100");
  EXPECT_STREQ(PIPAdress(7), "");
  const auto kept = serial_test::TakeReportedError();
  EXPECT_EQ(kept.code, 5);
  EXPECT_EQ(kept.text, serial_test::Cp1250("Zabroniony dostęp do urządzenia."));
}

// The failed first lookup must not be remembered: the second call has to read the hive file as it
// is by then.
TEST(PIPAdress, SeesAPortAddedWhileTheProgramRuns) {
  WriteHive("");
  EXPECT_STREQ(PIPAdress(5), "");
  WriteHive(Server(kLayout1 + "*VSP\\0000", "COM5", "c0000264"));
  EXPECT_STREQ(PIPAdress(5), "192.0.2.100");
}

// 0xC0000264 splits into C0, 00, 02 and 64, that is 192, 0, 2 and 100. The other two values check
// the ends of the range.
TEST(DottedAddress, PutsTheMostSignificantByteFirst) {
  EXPECT_EQ(winseria::DottedAddress(0xC0000264), "192.0.2.100");
  EXPECT_EQ(winseria::DottedAddress(0), "0.0.0.0");
  EXPECT_EQ(winseria::DottedAddress(0xFFFFFFFF), "255.255.255.255");
}

}  // namespace
