// Device identification: the device's answers to the identification commands, the family
// table, the description, and the file of known devices, which is searched line by line and
// appended to with the line reader and writer of the data files.
#include "util/device_identification.h"

#include <array>
#include <initializer_list>
#include <string>

#include "driver/state/driver_state.h"
#include "driver/state/printer_commands.h"
#include "driver/transaction/command_dispatch.h"
#include "util/data_file.h"
#include "util/driver_paths.h"
#include "util/run_errors.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace util {

namespace {

struct FamilyRow {
  std::initializer_list<std::uint8_t> typeCodes;
  ModelFamily family;
};

// The first row that names a type code gives its family; the Havlo models share one row of
// the maker's table and differ only in their names.
const std::array<FamilyRow, 11> kFamilyTable{{
    {{0x1C, 0x1F, 0x67, 0x68}, {"Korvel", 4, 40, FamilyKind::Ordinary}},
    {{0x16, 0x17, 0x1D, 0x20, 0x23, 0x26, 0x64, 0x65}, {"Bastin", 4, 40, FamilyKind::Ordinary}},
    {{0x2B, 0x66}, {"Quenda", 6, 18, FamilyKind::Ordinary}},
    {{0x6B}, {"Torrik", 5, 18, FamilyKind::Ordinary}},
    {{0x74}, {"Wendal", 6, 24, FamilyKind::Ordinary}},
    {{0x27, 0x39, 0x6D, 0x6E, 0x77, 0x78}, {"Sprawdzarka cen", 0, 0, FamilyKind::Service}},
    {{0x25, 0x3D}, {"Grisel", 0, 0, FamilyKind::Service}},
    {{0x75}, {"Havlo One", 6, 24, FamilyKind::Havlo}},
    {{0x76}, {"Havlo Two", 6, 24, FamilyKind::Havlo}},
    {{0x7F}, {"Havlo Three", 6, 24, FamilyKind::Havlo}},
    {{0x24}, {"Programator do kas", 0, 0, FamilyKind::Service}},
}};
constexpr ModelFamily kOtherFamily{"Varno", 4, 40, FamilyKind::Ordinary};

constexpr std::uint8_t kFirstSecondGenerationCode = 0x64;
constexpr std::initializer_list<std::uint8_t> kFirstGenerationAbove = {0x6F, 0x70};
constexpr std::string_view kFirstGenerationText = "I";
constexpr std::string_view kSecondGenerationText = "II";

// The identifier forms: the short and long answers of command 113, the Havlo models using the
// first 9 characters of the short one.
constexpr std::size_t kHavloIdentifierLength = 9;
constexpr std::initializer_list<std::uint8_t> kLongIdentifierTypes = {0x64, 0x65, 0x66};
constexpr std::uint8_t kLongIdentifierVersion = 1;
constexpr std::uint8_t kLongIdentifierLetter = 'A';
// A second-generation code whose identifier has no space.
constexpr std::uint8_t kIdentifierWithoutSpaceType = 0x72;
constexpr std::size_t kSpacePosition = 3;

// 91 gives the version in the high four bits of its byte.
constexpr unsigned kVersionShift = 4;
constexpr std::size_t kDeviceNumberLength = 2;
constexpr std::size_t kMinVersionDigits = 2;

// The eight fields of a device line.
enum LineField : std::uint8_t {
  kFieldIdentifier = 1,
  kFieldNumber,
  kFieldTypeCode,
  kFieldModel,
  kFieldCapacity,
  kFieldGeneration,
  kFieldVersion,
  kFieldDescription,
};
constexpr std::size_t kLineFieldCount = kFieldDescription;

bool IsOneOf(std::uint8_t value, std::initializer_list<std::uint8_t> values) noexcept {
  for (std::uint8_t candidate : values) {
    if (candidate == value) return true;
  }
  return false;
}

std::uint8_t AnswerByte(std::size_t index) noexcept {
  return driver::Driver.CommandBuffer[driver::kAnswerAreaFirst + index];
}

bool TextEmpty(const char* text) noexcept { return text[0] == '\0'; }

// The description of a model, generation and version.
void BuildDescription(char* text, const char* model, const char* generation,
                      const char* version) noexcept {
  AppendDescriptionPart(text, kDescriptionClear, "");
  AppendDescriptionPart(text, kDescriptionModel, model);
  AppendDescriptionPart(text, kDescriptionGeneration, generation);
  AppendDescriptionPart(text, kDescriptionVersion, version);
}

void CloseIdentifierFile() noexcept {
  if (Util.IdentifierFileHandle != kClosedHandle) ZamknieciePliku(&Util.IdentifierFileHandle);
}

std::int32_t FilePosition(std::int32_t handle, std::uint8_t origin) noexcept {
  std::int32_t position = -1;
  SeekFile(handle, origin, 0, position);
  return position;
}

// Reads the open identifier file to its end; whether its last line lacks its terminator.
bool LastLineLacksTerminator() noexcept {
  const std::int32_t size = FilePosition(Util.IdentifierFileHandle, kSeekEnd);
  if (size <= 0 || FilePosition(Util.IdentifierFileHandle, kSeekStart) != 0) return false;
  TextStore line{};
  for (;;) {
    const std::int32_t before = FilePosition(Util.IdentifierFileHandle, kSeekCurrent);
    ReadRawLine(Util.IdentifierFileHandle, line.data());
    if (Moje_feof(Util.IdentifierFileHandle) != 0) return !Util.LineEndedWithTerminator;
    // A read that does not move on cannot tell how the file ends.
    if (FilePosition(Util.IdentifierFileHandle, kSeekCurrent) == before) return false;
  }
}

// The fields of a device line and their numbers, when every field is there and valid.
struct DeviceLine {
  std::array<TextStore, kLineFieldCount + 1> fields{};  // by field number; 0 unused
  std::uint32_t capacity = 0;
  const char* Field(LineField field) const noexcept { return fields[field].data(); }
};

bool ParseDeviceLine(const char* line, DeviceLine& parsed) noexcept {
  for (std::uint8_t n = kFieldIdentifier; n <= kFieldDescription; ++n) {
    if (NapisZawieraDana(line, n, parsed.fields[n].data()) == 0) return false;
  }
  std::uint8_t byte = 0;
  const char* number = parsed.Field(kFieldNumber);
  if (!TextsEqual(number, kUnknownDeviceNumberText.data()) &&
      PoprawnaLiczbaTypuByte(number, &byte) == 0) {
    return false;
  }
  if (PoprawnaLiczbaTypuByte(parsed.Field(kFieldTypeCode), &byte) == 0 ||
      PoprawnaLiczbaTypuByte(parsed.Field(kFieldVersion), &byte) == 0) {
    return false;
  }
  // The capacity this system writes, since it never reads one, is a capacity not read.
  const char* capacity = parsed.Field(kFieldCapacity);
  if (TextsEqual(capacity, kCapacityNotReadText.data())) {
    parsed.capacity = kCapacityNotRead;
    return true;
  }
  return PoprawnaLiczbaTypuWord(capacity, &parsed.capacity) != 0;
}

// Whether a valid device line is the connected device's, with the description it should have.
bool DescribesConnectedDevice(const DeviceLine& parsed) noexcept {
  TextStore description{};
  BuildDescription(description.data(), parsed.Field(kFieldModel), parsed.Field(kFieldGeneration),
                   parsed.Field(kFieldVersion));
  return TextsEqual(description.data(), parsed.Field(kFieldDescription));
}

// The device's line for the file: the record's texts in the order of the fields.
TextStore DeviceLineText() noexcept {
  DeviceRecord& d = Util.ConnectedDevice;
  std::uint8_t number = 0;
  if (PoprawnaLiczbaTypuByte(d.DeviceNumberText, &number) == 0) {
    CopyIntoStore(d.DeviceNumberText, kUnknownDeviceNumberText);
  }
  TextStore line{};
  bool first = true;
  for (const char* field : {d.IdentifierText, d.DeviceNumberText, d.TypeCodeText, d.ModelName,
                            d.CapacityText, d.GenerationText, d.VersionText, d.DescriptionText}) {
    if (!first) AppendChar(line.data(), kTabSeparator);
    first = false;
    AppendText(line.data(), TextView(field));
  }
  return line;
}

// The device's line at the end of the open identifier file, behind the terminator that the
// file's last line lacks (when `endLastLine`).
bool WriteDeviceLine(bool endLastLine) noexcept {
  if (endLastLine && !WriteFileText(Util.IdentifierFileHandle, Util.LineTerminator.data()))
    return false;
  return ZapisanoDoPlikuLinieDanych(Util.IdentifierFileHandle, DeviceLineText().data()) != 0;
}

// A byte that the lines of the file of known devices give a meaning to: the field separator,
// the line ends CR and LF, a byte of the terminator in force, and 0, which ends a text.
bool HasLineMeaning(char byte) noexcept {
  constexpr std::string_view kLineEnds = "\r\n";
  return byte == '\0' || byte == kTabSeparator || kLineEnds.find(byte) != std::string_view::npos ||
         TextHasChar(Util.LineTerminator.data(), byte);
}

// Whether the identifier characters of the answer can stand as a field of the file's lines.
// The device's answer goes there as it came, and plain mode has no checksum, so line noise can
// bring such a byte: a damaged line would fail every later search of the file, for any device.
bool IdentifierFitsALine(const IdentifierForm& form) noexcept {
  for (std::size_t i = 0; i < form.length; ++i) {
    if (HasLineMeaning(static_cast<char>(AnswerByte(i)))) return false;
  }
  return true;
}

void StoreIdentifier(const IdentifierForm& form) noexcept {
  std::string identifier;
  for (std::size_t i = 0; i < form.length; ++i) {
    if (form.spaceAfterThird && i == kSpacePosition) identifier.push_back(' ');
    identifier.push_back(static_cast<char>(AnswerByte(i)));
  }
  CopyIntoStore(Util.ConnectedDevice.IdentifierText, identifier);
}

void StoreFamilyFields() noexcept {
  DeviceRecord& d = Util.ConnectedDevice;
  CopyIntoStore(d.TypeCodeText, std::to_string(d.DeviceTypeCode));
  std::string version = std::to_string(d.DeviceVersion);
  if (version.size() < kMinVersionDigits)
    version.insert(0, kMinVersionDigits - version.size(), '0');
  CopyIntoStore(d.VersionText, version);
  ClearText(d.LetterText);
  if (d.DeviceLetter != 0) AppendChar(d.LetterText, static_cast<char>(d.DeviceLetter));
  d.Generation = GenerationOf(d.DeviceTypeCode);
  CopyIntoStore(d.GenerationText, d.Generation == 2 ? kSecondGenerationText : kFirstGenerationText);
  const ModelFamily family = FamilyOf(d.DeviceTypeCode);
  CopyIntoStore(d.ModelName, family.modelName);
  d.ModelParameter1 = family.parameter1;
  d.ModelParameter2 = family.parameter2;
}

// The batch run's third header text names the device and how it was identified, keeping the
// link field behind the configuration identifier.
void RewriteDeviceHeader() noexcept {
  char* header = Util.HeaderTexts[2].data();
  TextStore aside{};
  NapisZawieraDana(header, 2, aside.data());
  const DeviceRecord& d = Util.ConnectedDevice;
  CopyIntoStore(header, TextView(d.DescriptionText));
  if (!TextEmpty(d.SourceText)) {
    AppendText(header, " (");
    AppendText(header, TextView(d.SourceText));
    AppendText(header, ")");
  }
  if (!TextEmpty(aside.data())) {
    AppendChar(header, kTabSeparator);
    AppendText(header, TextView(aside.data()));
  }
}

}  // namespace

ModelFamily FamilyOf(std::uint8_t typeCode) noexcept {
  for (const FamilyRow& row : kFamilyTable) {
    if (IsOneOf(typeCode, row.typeCodes)) return row.family;
  }
  return kOtherFamily;
}

std::uint8_t GenerationOf(std::uint8_t typeCode) noexcept {
  return typeCode >= kFirstSecondGenerationCode && !IsOneOf(typeCode, kFirstGenerationAbove) ? 2
                                                                                             : 1;
}

IdentifierForm IdentifierFormOf(std::uint8_t typeCode, std::uint8_t version,
                                std::uint8_t letter) noexcept {
  const driver::PrinterCommand& shortForm = driver::kIdentifierQuery;
  const driver::PrinterCommand& longForm = driver::kLongIdentifierQuery;
  const std::size_t shortLength = shortForm.r - 1U;
  if (FamilyOf(typeCode).kind == FamilyKind::Havlo) {
    return {shortForm.r, kHavloIdentifierLength, false};
  }
  if (IsOneOf(typeCode, kLongIdentifierTypes) && version == kLongIdentifierVersion &&
      letter == kLongIdentifierLetter) {
    return {longForm.r, longForm.r - 1U, false};
  }
  const bool space = GenerationOf(typeCode) == 2 && typeCode != kIdentifierWithoutSpaceType;
  return {shortForm.r, shortLength, space};
}

void StoreDeviceTypeCode(std::uint8_t typeCode) noexcept {
  Util.ConnectedDevice.DeviceTypeCode = typeCode;
  driver::Driver.DeviceTypeCode = typeCode;
}

bool ReadDeviceType() noexcept {
  driver::DispatchCommand(driver::kDeviceTypeQuery);
  if (driver::DriverOk()) {
    StoreDeviceTypeCode(AnswerByte(0));
    Util.ConnectedDevice.DeviceVersion = AnswerByte(1);
    Util.ConnectedDevice.DeviceLetter = AnswerByte(2);
    return true;
  }
  // An older device refuses 254 and tells its type and version by two other commands.
  if (driver::Driver.DriverError != driver::MapErrorCode(driver::kErrorAnsweredNak)) return false;
  driver::RaiseError(driver::kErrorNone);
  driver::DispatchCommand(driver::kTypeCodeQuery);
  if (!driver::DriverOk()) return false;
  StoreDeviceTypeCode(AnswerByte(0));
  driver::DispatchCommand(driver::kVersionQuery);
  if (!driver::DriverOk()) return false;
  Util.ConnectedDevice.DeviceVersion = static_cast<std::uint8_t>(AnswerByte(0) >> kVersionShift);
  Util.ConnectedDevice.DeviceLetter = 0;
  return true;
}

bool ReadDeviceIdentity() noexcept {
  if (!ReadDeviceType()) return false;
  const DeviceRecord& d = Util.ConnectedDevice;
  const IdentifierForm form = IdentifierFormOf(d.DeviceTypeCode, d.DeviceVersion, d.DeviceLetter);
  driver::DispatchCommand(driver::kIdentifierQuery.code, form.answerLength, 0, 0);
  if (!driver::DriverOk()) return false;
  if (!IdentifierFitsALine(form)) {
    driver::RaiseError(driver::kErrorUnexpectedAnswer);
    return false;
  }
  StoreFamilyFields();
  StoreIdentifier(form);
  return true;
}

void AppendDescriptionPart(char* text, std::uint8_t kind, const char* value) noexcept {
  if (kind == kDescriptionClear) {
    ClearText(text);
    return;
  }
  if (TextEmpty(value)) return;
  if (kind == kDescriptionGeneration &&
      FamilyOf(Util.ConnectedDevice.DeviceTypeCode).kind != FamilyKind::Ordinary) {
    return;
  }
  if (kind != kDescriptionModel && kind != kDescriptionGeneration && kind != kDescriptionVersion) {
    return;
  }
  if (!TextEmpty(text)) AppendChar(text, ' ');
  if (kind == kDescriptionVersion) AppendText(text, "ver. ");
  AppendText(text, TextView(value));
  if (kind == kDescriptionGeneration) AppendText(text, " gen.");
}

void DescribeConnectedDevice() noexcept {
  DeviceRecord& d = Util.ConnectedDevice;
  CopyIntoStore(d.CapacityText, kCapacityNotReadText);
  BuildDescription(d.DescriptionText, d.ModelName, d.GenerationText, d.VersionText);
}

bool LookupIdentifierFile() noexcept {
  CloseIdentifierFile();
  if (OtwartoPlik(&Util.IdentifierFileHandle, Util.IdentifierPath.data(), kOpenRead) == 0)
    return false;
  Util.ConnectedDevice.PluCapacity = 0;
  bool found = false;
  TextStore line{};
  std::uint8_t status = kLineStatusEnd;
  for (;;) {
    if (OdczytanoZPlikuLinieDanych(Util.IdentifierFileHandle, line.data(), &status) == 0) {
      if (status == kLineStatusOtherKind) continue;
      // The reader stops short of the end only when it cannot read on or at an overlong line.
      if (Moje_feof(Util.IdentifierFileHandle) == 0)
        driver::RaiseError(kErrorIdentifierFileDamaged);
      break;
    }
    driver::RaiseError(kErrorIdentifierFileDamaged);
    DeviceLine parsed;
    if (!ParseDeviceLine(line.data(), parsed)) break;
    if (!TextsEqual(parsed.Field(kFieldIdentifier), Util.ConnectedDevice.IdentifierText)) {
      driver::RaiseError(driver::kErrorNone);
      continue;
    }
    if (DescribesConnectedDevice(parsed)) {
      driver::RaiseError(driver::kErrorNone);
      Util.ConnectedDevice.PluCapacity = parsed.capacity;
      found = true;
    }
    break;
  }
  CloseIdentifierFile();
  return found;
}

bool AppendIdentifierFile() noexcept {
  CloseIdentifierFile();
  bool endLastLine = false;
  if (OtwartoPlik(&Util.IdentifierFileHandle, Util.IdentifierPath.data(), kOpenRead) != 0) {
    endLastLine = LastLineLacksTerminator();
    CloseIdentifierFile();
  }
  if (OtwartoPlik(&Util.IdentifierFileHandle, Util.IdentifierPath.data(), kOpenAppend) == 0) {
    driver::RaiseError(kErrorIdentifierFileAppend);
    return false;
  }
  // A write that goes out only in part (a full disk) is taken back: half a line would stop
  // every later search of the file with 60, for any device.
  const std::int32_t end = FilePosition(Util.IdentifierFileHandle, kSeekEnd);
  if (!WriteDeviceLine(endLastLine)) {
    if (end >= 0) CutFileTo(Util.IdentifierFileHandle, end);
    driver::RaiseError(kErrorIdentifierFileWrite);
  }
  CloseIdentifierFile();
  return driver::DriverOk();
}

}  // namespace util

// ---- Exports

using namespace util;

extern "C" {

std::uint8_t OdczytanieTypuUrzadzenia() {
  if (!ReadDeviceIdentity()) return false;
  DeviceRecord& d = Util.ConnectedDevice;
  if (LookupIdentifierFile()) {
    Util.IdentifierFromFile = true;
    CopyIntoStore(d.SourceText, kSourceDeviceAndFile);
    AppendText(d.SourceText, TextView(Util.IdentifierPath.data()));
  } else {
    if (!driver::DriverOk()) return false;
    Util.IdentifierFromFile = false;
    CopyIntoStore(d.SourceText, kSourceDevice);
    d.PluCapacity = kCapacityNotRead;
  }
  DescribeConnectedDevice();
  if (!Util.IdentifierFromFile && FamilyOf(d.DeviceTypeCode).kind != FamilyKind::Service &&
      !AppendIdentifierFile()) {
    return false;
  }
  RewriteDeviceHeader();
  return true;
}

std::uint8_t OdczytanieNumeruUrzadzenia() {
  driver::DispatchCommand(driver::kDeviceNumberQuery);
  if (!driver::DriverOk()) return false;
  DeviceRecord& d = Util.ConnectedDevice;
  ClearText(d.DeviceNumberText);
  for (std::size_t i = 0; i < kDeviceNumberLength; ++i) {
    AppendChar(d.DeviceNumberText, static_cast<char>(AnswerByte(i)));
  }
  return PoprawnaLiczbaTypuByte(d.DeviceNumberText, &d.DeviceNumber);
}

std::uint8_t SygnalizowanieBleduWeryfikacjiNumeruUrzadzenia(std::uint8_t flag) {
  Util.DeviceNumberErrorFlag = flag;
  return flag;
}

void ZerowanieSzczegolowychDanychOTypieUrzadzenia(DeviceRecord* record) {
  if (record == nullptr) return;
  // Every field is a number or a text: all of it zero, however the record grows.
  *record = DeviceRecord{};
  // The driver's own record: the type code the command engine reads goes with it.
  if (record == &Util.ConnectedDevice) driver::Driver.DeviceTypeCode = 0;
}

}  // extern "C"
