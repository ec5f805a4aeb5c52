// Device identification against the printer simulator behind the network interface of the link
// simulator (loopback TCP, which opens at once) and, for a refused command, on the virtual
// null-modem pair: a table of
// the families' devices (what the record holds, the commands the device heard, whether a line
// was appended), the device number, and the file of known devices: created by the first
// identification and found by the second, a damaged line that fails the search and changes
// nothing, a last line without its terminator, a line with a capacity, and a file that cannot
// be appended to. Also the record's reset and the rewritten header text.
#include "util/device_identification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "driver/connection/connection.h"
#include "driver/state/driver_state.h"
#include "network_interface.h"
#include "platform/comm/virtual/virtual_null_modem.h"
#include "run_directory_fixture.h"
#include "test_support.h"
#include "tools/link-sim/link_simulator.h"
#include "tools/printer-sim/printer_simulator.h"
#include "util/data_file.h"
#include "util/driver_paths.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace {

using namespace util;
using platform::virtual_pair::VirtualNullModem;

constexpr int kPrinterCom = 7;
constexpr const char* kIdentifierFile = "ECRTBUF.TXT";
constexpr const char* kWendalLine =
    "$ABC 12345678\txx\t116\tWendal\t?????\tII\t03\tWendal II gen. ver. 03\r\n";
constexpr const char* kOtherLine =
    "$XYZ 99999999\t05\t116\tWendal\t?????\tII\t03\tWendal II gen. ver. 03";

std::string Text(const char* store) { return std::string(TextView(store)); }

class Identification : public utiltest::RunDirectory {
 protected:
  void SetUp() override {
    drivertest::TestDirectory();  // no COM number reaches a port of the machine
    utiltest::RunDirectory::SetUp();
    CopyIntoStore(Util.IdentifierPath.data(), kIdentifierFile);
  }
  void TearDown() override {
    drivertest::ResetDriver();
    if (link_) link_->Stop();
    if (simulator_) simulator_->Stop();
    utiltest::RunDirectory::TearDown();
  }

  // A device of the profile behind the network interface and the driver's connection to it
  // (a connection made before is replaced).
  void Connect(const printersim::DeviceProfile& profile) {
    linksim::LinkOptions options;
    options.profile = profile;
    link_ = drivertest::ServeNetworkInterface(std::move(options));
    drivertest::UseNetworkInterface(link_->Port());
    OpenOrThrow();
  }
  void Connect(const char* family) { Connect(*printersim::FamilyProfile(family)); }

  // A device of the profile on a plain line, whose answers a fault script changes.
  void ConnectByLine(const printersim::DeviceProfile& profile, const std::string& faults) {
    printersim::SimulatorOptions options;
    options.profile = profile;
    std::string error;
    if (!faults.empty()) options.faults = *printersim::ParseFaultScript(faults, error);
    simulator_ = std::make_unique<printersim::PrinterSimulator>(std::move(options));
    line_ = std::make_unique<drivertest::TestLine>(drivertest::LineKind::VirtualPair, kPrinterCom);
    if (!simulator_->AttachVirtualEnd(*line_->Modem(), VirtualNullModem::End::B, error) ||
        !simulator_->Start()) {
      throw std::runtime_error("printer simulator not attached: " + error);
    }
    driver::Driver.PortNumber = kPrinterCom;
    driver::Driver.LineSpeed = 38400;
    driver::Driver.ReadTimeout = 1;
    driver::Driver.WriteTimeout = 1;
    OpenOrThrow();
  }

  static void OpenOrThrow() {
    driver::OpenConnection();
    if (!driver::Driver.PortOpen) throw std::runtime_error("the connection did not open");
  }

  // The command codes the device behind the network interface received, in order.
  std::vector<std::uint8_t> Commands() const {
    std::vector<std::uint8_t> codes;
    for (const printersim::Exchange& e : link_->Printer(1).State().exchanges) {
      codes.push_back(e.command);
    }
    return codes;
  }

  std::unique_ptr<linksim::LinkSimulator> link_;
  std::unique_ptr<drivertest::TestLine> line_;
  std::unique_ptr<printersim::PrinterSimulator> simulator_;
};

// ---- The families' devices

struct DeviceCase {
  const char* family;
  std::vector<std::uint8_t> commands;
  std::uint8_t typeCode;
  const char* typeCodeText;
  const char* versionText;
  const char* letterText;
  const char* generationText;
  const char* modelName;
  std::uint8_t parameter1;
  std::uint8_t parameter2;
  const char* identifier;
  const char* description;
  bool recorded;  // a line is appended to the file of known devices
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.family; }

class DeviceTable : public Identification, public testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceTable, FillsTheRecordFromTheDeviceAndItsFamily) {
  const DeviceCase& c = GetParam();
  Connect(c.family);
  ASSERT_TRUE(OdczytanieTypuUrzadzenia()) << int(driver::Driver.DriverError);
  EXPECT_EQ(driver::Driver.DriverError, 0);
  EXPECT_EQ(Commands(), c.commands);
  const DeviceRecord& d = Util.ConnectedDevice;
  EXPECT_EQ(d.DeviceTypeCode, c.typeCode);
  EXPECT_EQ(driver::Driver.DeviceTypeCode, c.typeCode);
  EXPECT_EQ(Text(d.TypeCodeText), c.typeCodeText);
  EXPECT_EQ(Text(d.VersionText), c.versionText);
  EXPECT_EQ(Text(d.LetterText), c.letterText);
  EXPECT_EQ(Text(d.GenerationText), c.generationText);
  EXPECT_EQ(d.Generation, Text(d.GenerationText) == "II" ? 2 : 1);
  EXPECT_EQ(Text(d.ModelName), c.modelName);
  EXPECT_EQ(d.ModelParameter1, c.parameter1);
  EXPECT_EQ(d.ModelParameter2, c.parameter2);
  EXPECT_EQ(Text(d.IdentifierText), c.identifier);
  EXPECT_EQ(Text(d.DescriptionText), c.description);
  EXPECT_EQ(Text(d.CapacityText), "?????");
  EXPECT_EQ(d.PluCapacity, kCapacityNotRead);
  EXPECT_EQ(Text(d.SourceText), "identyfikator odczytany z urzadzenia");
  EXPECT_FALSE(Util.IdentifierFromFile);
  EXPECT_EQ(Exists(kIdentifierFile), c.recorded);
}

const std::vector<std::uint8_t> kNewDevice = {254, 113};
const DeviceCase kDeviceCases[] = {
    {"wendal", kNewDevice, 0x74, "116", "03", "A", "II", "Wendal", 6, 24, "ABC 12345678",
     "Wendal II gen. ver. 03", true},
    // NAK to 254: the type from 255 and the version from the high four bits of 91's 0x25.
    {"grisel",
     {254, 255, 91, 113},
     0x25,
     "37",
     "02",
     "",
     "I",
     "Grisel",
     0,
     0,
     "GRS22222222",
     "Grisel ver. 02",
     false},
    // Version 1 with letter "A": the 12 characters of the long answer, no space.
    {"quenda", kNewDevice, 0x66, "102", "01", "A", "II", "Quenda", 6, 18, "QND123456789",
     "Quenda II gen. ver. 01", true},
    // 9 of the 11 characters, no generation in the description.
    {"havlo-two", kNewDevice, 0x76, "118", "07", "", "II", "Havlo Two", 6, 24, "HV2345678",
     "Havlo Two ver. 07", true},
    {"programator", kNewDevice, 0x24, "36", "01", "", "I", "Programator do kas", 0, 0,
     "PRG33333333", "Programator do kas ver. 01", false},
    {"korvel", kNewDevice, 0x67, "103", "05", "B", "II", "Korvel", 4, 40, "KRV 12345678",
     "Korvel II gen. ver. 05", true},
    {"varno", kNewDevice, 0x50, "80", "09", "Z", "I", "Varno", 4, 40, "VRN44444444",
     "Varno I gen. ver. 09", true},
};
INSTANTIATE_TEST_SUITE_P(Families, DeviceTable, testing::ValuesIn(kDeviceCases),
                         [](const testing::TestParamInfo<DeviceCase>& info) {
                           std::string name = info.param.family;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(Identification, AFailedCommandEndsWithItsCodeAndRecordsNothing) {
  // A NAK is absorbed only as the answer to 254.
  ConnectByLine(*printersim::FamilyProfile("wendal"), "cmd=113:nak");
  EXPECT_FALSE(OdczytanieTypuUrzadzenia());
  EXPECT_EQ(driver::Driver.DriverError, 24);
  EXPECT_FALSE(Exists(kIdentifierFile));
}

// ---- Identifiers that cannot stand in the file's lines

struct IdentifierCase {
  const char* name;
  std::string identifier;  // the 11 characters the device answers to 113
  std::string terminator;  // the terminator in force; empty: CR LF
};
void PrintTo(const IdentifierCase& c, std::ostream* os) { *os << c.name; }

class IdentifierBytes : public Identification,
                        public testing::WithParamInterface<IdentifierCase> {};

// An identifier holding a byte that the file's lines give a meaning to fails the identification
// as an answer that cannot be read, and the file of known devices stays as it was.
TEST_P(IdentifierBytes, ThatTheLinesGiveAMeaningToFailTheIdentification) {
  const IdentifierCase& c = GetParam();
  if (!c.terminator.empty()) CopyIntoStore(Util.LineTerminator.data(), c.terminator);
  printersim::DeviceProfile profile = *printersim::FamilyProfile("wendal");
  profile.identifier = c.identifier;
  Connect(profile);
  const std::string file = kOtherLine + Text(Util.LineTerminator.data());
  WriteFile(kIdentifierFile, file);
  EXPECT_FALSE(OdczytanieTypuUrzadzenia());
  EXPECT_EQ(driver::Driver.DriverError, 23);
  EXPECT_EQ(ReadFile(kIdentifierFile), file);
}

INSTANTIATE_TEST_SUITE_P(Answers, IdentifierBytes,
                         testing::Values(IdentifierCase{"Tab", "ABC\t2345678", ""},
                                         IdentifierCase{"CarriageReturn", "ABC\r2345678", ""},
                                         IdentifierCase{"LineFeed", "ABC1234567\n", ""},
                                         IdentifierCase{"Zero",
                                                        std::string("ABC\0"
                                                                    "2345678",
                                                                    11),
                                                        ""},
                                         IdentifierCase{"ByteOfTheTerminator", "ABC12|45678", "|"}),
                         [](const testing::TestParamInfo<IdentifierCase>& info) {
                           return info.param.name;
                         });

// ---- The device number

TEST_F(Identification, TakesTheDeviceNumberOnlyAsANumber) {
  printersim::DeviceProfile profile = *printersim::FamilyProfile("wendal");
  Connect(profile);
  EXPECT_TRUE(OdczytanieNumeruUrzadzenia());
  EXPECT_EQ(Text(Util.ConnectedDevice.DeviceNumberText), "07");
  EXPECT_EQ(Util.ConnectedDevice.DeviceNumber, 7);
  profile.deviceNumber = "AB";
  Connect(profile);
  EXPECT_FALSE(OdczytanieNumeruUrzadzenia());
  EXPECT_EQ(Text(Util.ConnectedDevice.DeviceNumberText), "AB");
  EXPECT_EQ(Util.ConnectedDevice.DeviceNumber, 7);
  EXPECT_EQ(driver::Driver.DriverError, 0);
}

// ---- The file of known devices

TEST_F(Identification, TheFirstIdentificationRecordsTheDeviceAndTheSecondFindsIt) {
  Connect("wendal");
  CopyIntoStore(Util.HeaderTexts[2].data(), "KASA\tMUX:1");
  ASSERT_TRUE(OdczytanieTypuUrzadzenia());
  EXPECT_EQ(ReadFile(kIdentifierFile), kWendalLine);
  EXPECT_EQ(Text(Util.HeaderTexts[2].data()),
            "Wendal II gen. ver. 03 (identyfikator odczytany z urzadzenia)\tMUX:1");

  ASSERT_TRUE(OdczytanieTypuUrzadzenia()) << int(driver::Driver.DriverError);
  EXPECT_TRUE(Util.IdentifierFromFile);
  EXPECT_EQ(Text(Util.ConnectedDevice.SourceText),
            "identyfikator odczytany z urzadzenia i pliku ECRTBUF.TXT");
  EXPECT_EQ(Util.ConnectedDevice.PluCapacity, kCapacityNotRead);
  EXPECT_EQ(ReadFile(kIdentifierFile), kWendalLine);
  EXPECT_EQ(Text(Util.HeaderTexts[2].data()),
            "Wendal II gen. ver. 03 (identyfikator odczytany z urzadzenia i pliku ECRTBUF.TXT)"
            "\tMUX:1");
}

TEST_F(Identification, ALineWithANumberedCapacityGivesTheCapacity) {
  Connect("wendal");
  const std::string file =
      std::string(kOtherLine) + "\r\n" +
      "$ABC 12345678\t07\t116\tWendal\t1234\tII\t03\tWendal II gen. ver. 03\r\n";
  WriteFile(kIdentifierFile, file);
  ASSERT_TRUE(OdczytanieTypuUrzadzenia());
  EXPECT_TRUE(Util.IdentifierFromFile);
  EXPECT_EQ(Util.ConnectedDevice.PluCapacity, 1234U);
  EXPECT_EQ(ReadFile(kIdentifierFile), file);
}

TEST_F(Identification, ADamagedLineFailsTheSearchAndChangesNothing) {
  Connect("wendal");
  const char* damaged[] = {
      "$XYZ\t05\t116\tWendal\t?????\tII\t03",                          // the description is missing
      "$XYZ\t5a\t116\tWendal\t?????\tII\t03\tWendal II gen. ver. 03",  // number
      "$XYZ\t05\t256\tWendal\t?????\tII\t03\tWendal II gen. ver. 03",  // type code
      "$XYZ\t05\t116\tWendal\t????\tII\t03\tWendal II gen. ver. 03",   // capacity
      "$XYZ\t05\t116\tWendal\t65536\tII\t03\tWendal II gen. ver. 03",  // capacity
      "$XYZ\t05\t116\tWendal\t?????\tII\tv3\tWendal II gen. ver. 03",  // version
      // The device's own line with a description its fields do not give.
      "$ABC 12345678\txx\t116\tWendal\t?????\tII\t03\tWendal II gen. ver. 04",
  };
  for (const char* line : damaged) {
    SCOPED_TRACE(line);
    const std::string file = std::string(line) + "\r\n" + kWendalLine;
    WriteFile(kIdentifierFile, file);
    EXPECT_FALSE(OdczytanieTypuUrzadzenia());
    EXPECT_EQ(driver::Driver.DriverError, 60);
    EXPECT_EQ(ReadFile(kIdentifierFile), file);
  }
}

TEST_F(Identification, ALastLineWithoutItsTerminatorIsEndedBeforeTheNewLine) {
  Connect("wendal");
  WriteFile(kIdentifierFile, kOtherLine);
  ASSERT_TRUE(OdczytanieTypuUrzadzenia());
  EXPECT_EQ(ReadFile(kIdentifierFile), std::string(kOtherLine) + "\r\n" + kWendalLine);
}

// A full disk takes only part of what the append writes (the new device's line, or the
// terminator the last line lacks): the file is left as it was, and once there is room the
// device is recorded whole.
TEST_F(Identification, AnAppendThatGoesOutInPartLeavesTheFileAsItWas) {
  Connect("wendal");
  const std::string ended = std::string(kOtherLine) + "\r\n";
  const std::pair<std::string, std::size_t> cases[] = {
      {ended, 10}, {kOtherLine, 1}, {kOtherLine, 10}};  // the file, the room left on the disk
  for (const auto& [file, room] : cases) {
    SCOPED_TRACE(file + " with room for " + std::to_string(room));
    WriteFile(kIdentifierFile, file);
    {
      const utiltest::FileSizeLimit full(file.size() + room);
      EXPECT_FALSE(OdczytanieTypuUrzadzenia());
      EXPECT_EQ(driver::Driver.DriverError, 61);
    }
    EXPECT_EQ(ReadFile(kIdentifierFile), file);
  }
  ASSERT_TRUE(OdczytanieTypuUrzadzenia()) << int(driver::Driver.DriverError);
  EXPECT_EQ(ReadFile(kIdentifierFile), ended + kWendalLine);
}

TEST_F(Identification, AFileThatCannotBeAppendedToGives59) {
  Connect("wendal");
  CopyIntoStore(Util.IdentifierPath.data(), "missing/ECRTBUF.TXT");
  EXPECT_FALSE(OdczytanieTypuUrzadzenia());
  EXPECT_EQ(driver::Driver.DriverError, 59);
}

// ---- The record

TEST(DeviceRecordReset, ClearsEveryFieldAndTheDriversTypeCodeWithItsOwnRecord) {
  DeviceRecord record;
  std::memset(&record, 0x41, sizeof record);
  ZerowanieSzczegolowychDanychOTypieUrzadzenia(&record);
  const DeviceRecord zero{};
  EXPECT_EQ(std::memcmp(&record.DeviceNumber, &zero.DeviceNumber, 7), 0);
  EXPECT_EQ(record.PluCapacity, 0U);
  for (const char* text :
       {record.IdentifierText, record.DeviceNumberText, record.TypeCodeText, record.DescriptionText,
        record.ModelName, record.VersionText, record.LetterText, record.GenerationText,
        record.CapacityText, record.SourceText}) {
    EXPECT_EQ(std::memcmp(text, zero.IdentifierText, sizeof zero.IdentifierText), 0);
  }
  StoreDeviceTypeCode(0x74);
  ZerowanieSzczegolowychDanychOTypieUrzadzenia(&record);
  EXPECT_EQ(driver::Driver.DeviceTypeCode, 0x74);
  ZerowanieSzczegolowychDanychOTypieUrzadzenia(&Util.ConnectedDevice);
  EXPECT_EQ(driver::Driver.DeviceTypeCode, 0);
  EXPECT_EQ(Util.ConnectedDevice.DeviceTypeCode, 0);
  ZerowanieSzczegolowychDanychOTypieUrzadzenia(nullptr);
}

TEST(DeviceNumberError, StoresAndReturnsTheFlag) {
  EXPECT_EQ(Util.DeviceNumberErrorFlag, 1);
  EXPECT_EQ(SygnalizowanieBleduWeryfikacjiNumeruUrzadzenia(0), 0);
  EXPECT_EQ(Util.DeviceNumberErrorFlag, 0);
  EXPECT_EQ(SygnalizowanieBleduWeryfikacjiNumeruUrzadzenia(1), 1);
}

}  // namespace
