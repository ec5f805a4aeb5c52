// Device identification: the connected device's record (include/varnodrv.h, DeviceRecord), the
// model families its type code falls into, the length and form of its identifier, and the
// file of known devices (IdentifierPath, ECRTBUF.TXT of a batch run) with one line per device:
// identifier, number, type code, model, capacity, generation, version and description,
// separated by TAB. The exports OdczytanieTypuUrzadzenia ... ZerowanieSzczegolowychDanych-
// OTypieUrzadzenia are implemented here too.
//
// The type code also lives in the driver's state (driver::DeviceTypeCode), where the command
// engine reads it for the few answers that differ between families; it is written from here
// only, together with the record's field. All state is process-wide, for one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "varnodrv.h"

namespace util {

// The record of the connected device and the flags of identification are members of the
// library's record (util/util_state.h).

// A capacity that has not been read from the device.
inline constexpr std::uint32_t kCapacityNotRead = 0xFFFF;
// What this system writes as the capacity of a device line: the capacity is never read.
inline constexpr std::string_view kCapacityNotReadText = "?????";
// The number field of a device line whose number is not known.
inline constexpr std::string_view kUnknownDeviceNumberText = "xx";

inline constexpr std::string_view kSourceDevice = "identyfikator odczytany z urzadzenia";
inline constexpr std::string_view kSourceDeviceAndFile =
    "identyfikator odczytany z urzadzenia i pliku ";

// What a type code says of the device.
enum class FamilyKind : std::uint8_t {
  Ordinary,  // a printer or cash register of its own model
  Havlo,     // the Havlo models: a 9-character identifier, no generation in the description
  Service,   // price checkers, the Grisel devices and the register programmer: never recorded
};
struct ModelFamily {
  std::string_view modelName;
  std::uint8_t parameter1;
  std::uint8_t parameter2;
  FamilyKind kind;
};
// The family of a type code (the last row, "Varno", for every code no other row names).
ModelFamily FamilyOf(std::uint8_t typeCode) noexcept;
// 2 for the second-generation codes (0x64 and above, except 0x6F and 0x70), else 1.
std::uint8_t GenerationOf(std::uint8_t typeCode) noexcept;

// How the identifier is asked for and built from the characters the device sends.
struct IdentifierForm {
  std::uint8_t answerLength;  // R of command 113: ACK and the characters sent
  std::size_t length;         // the characters used
  bool spaceAfterThird;
};
IdentifierForm IdentifierFormOf(std::uint8_t typeCode, std::uint8_t version,
                                std::uint8_t letter) noexcept;

// Sets the type code in the record and in the driver's state.
void StoreDeviceTypeCode(std::uint8_t typeCode) noexcept;

// Type code, version and letter from the device (254; after a NAK 255 and 91).
bool ReadDeviceType() noexcept;
// ReadDeviceType, the identifier and the family fields of the record.
bool ReadDeviceIdentity() noexcept;

// The parts of a description.
inline constexpr std::uint8_t kDescriptionClear = 0;
inline constexpr std::uint8_t kDescriptionModel = 1;
inline constexpr std::uint8_t kDescriptionGeneration = 3;
inline constexpr std::uint8_t kDescriptionVersion = 4;
// Adds one part to a description (a store); the generation is left out for the connected
// device's Havlo and service families.
void AppendDescriptionPart(char* text, std::uint8_t kind, const char* value) noexcept;
// The record's capacity text and its description, built from its model, generation and
// version: what an identification fills once the device has told who it is.
void DescribeConnectedDevice() noexcept;

// Whether the file of known devices holds the device's line (the capacity is then taken from
// it); false with DriverError 60 at a damaged line or a line of the device with another
// description, with DriverError unchanged when the file cannot be read or holds no such line.
bool LookupIdentifierFile() noexcept;
// Appends the device's line, ending the file's last line first when it lacks its terminator.
bool AppendIdentifierFile() noexcept;

}  // namespace util
