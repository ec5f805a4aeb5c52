// The device profiles of the maker's model families: one device of each family as it answers
// the identification commands, so that tests and integrators can put any of them on the line.
#include <array>

#include "printer_simulator.h"

namespace printersim {
namespace {

struct NamedProfile {
  std::string_view name;
  std::uint8_t typeCode;
  std::uint8_t version;
  std::uint8_t letter;  // 0: none
  bool knowsCommand254;
  std::uint8_t versionLowBits;
  std::string_view identifier;
  std::string_view deviceNumber;
};

// The long identifier (12 characters) belongs to the 0x64 to 0x66 devices of version 1 with
// letter "A"; the Havlo devices send 11 characters, of which the driver uses 9. The Grisel
// device is one of the older ones that refuse 254 and tell their version through 91.
constexpr std::array<NamedProfile, 12> kProfiles{{
    {"korvel", 0x67, 5, 'B', true, 0, "KRV12345678", "01"},
    {"bastin", 0x16, 2, 0, true, 0, "BST00000042", "02"},
    {"quenda", 0x66, 1, 'A', true, 0, "QND123456789", "03"},
    {"torrik", 0x6B, 4, 'C', true, 0, "TRK87654321", "04"},
    {"wendal", 0x74, 3, 'A', true, 0, "ABC12345678", "07"},
    {"sprawdzarka", 0x27, 1, 0, true, 0, "SPR11111111", "05"},
    {"grisel", 0x25, 2, 0, false, 5, "GRS22222222", "06"},
    {"havlo-one", 0x75, 6, 0, true, 0, "HV1234567XY", "08"},
    {"havlo-two", 0x76, 7, 0, true, 0, "HV2345678XY", "09"},
    {"havlo-three", 0x7F, 8, 0, true, 0, "HV3456789XY", "10"},
    {"programator", 0x24, 1, 0, true, 0, "PRG33333333", "11"},
    {"varno", 0x50, 9, 'Z', true, 0, "VRN44444444", "12"},
}};

}  // namespace

std::optional<DeviceProfile> FamilyProfile(std::string_view name) {
  for (const NamedProfile& named : kProfiles) {
    if (named.name != name) continue;
    DeviceProfile profile;
    profile.typeCode = named.typeCode;
    profile.version = named.version;
    profile.letter = named.letter;
    profile.knowsCommand254 = named.knowsCommand254;
    profile.versionLowBits = named.versionLowBits;
    profile.identifier = named.identifier;
    profile.deviceNumber = named.deviceNumber;
    return profile;
  }
  return std::nullopt;
}

std::vector<std::string_view> FamilyProfileNames() {
  std::vector<std::string_view> names;
  for (const NamedProfile& named : kProfiles) names.push_back(named.name);
  return names;
}

}  // namespace printersim
