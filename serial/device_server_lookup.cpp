// Virtual COM ports of serial device servers: the device nodes "*VSP" and "*TVSP", in either
// of the two registry layouts, and the exported PIPAdress with its answer buffer.
//
// Layout 1 keeps "PortName" and "DestinationIp" in each instance key under ENUM\ROOT; layout 2
// keeps them in the instance's "Device Parameters" under SYSTEM\CurrentControlSet\Enum\Root.
// Layout 2 is searched only when layout 1 found nothing; within a layout the later matching
// instance wins.
#include "serial/device_server_lookup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/registry/registry.h"
#include "serial/com_name.h"
#include "winseria.h"

namespace winseria {
namespace {

constexpr std::array<const char*, 2> kDeviceIdentifiers{"*VSP", "*TVSP"};
constexpr const char* kLayout1Root = "ENUM\\ROOT";
constexpr const char* kLayout2Root = "SYSTEM\\CurrentControlSet\\Enum\\Root";
constexpr const char* kLayout1ValuesKey = "";
constexpr const char* kLayout2ValuesKey = "\\Device Parameters";
constexpr const char* kDestinationValue = "DestinationIp";
constexpr std::size_t kAddressBufferSize = 256;

struct Layout {
  const char* root;
  const char* valuesKey;  // appended to an instance's path
};
constexpr Layout kLayout1{kLayout1Root, kLayout1ValuesKey};
constexpr Layout kLayout2{kLayout2Root, kLayout2ValuesKey};

// The first device identifier that opens below `root` ("*TVSP" only when "*VSP" does not),
// with its instances; false when neither opens or it has none.
bool FindIdentifier(const Layout& layout, std::string& identifierPath,
                    std::vector<std::string>& instances) {
  for (const char* identifier : kDeviceIdentifiers) {
    platform::RegistryKey key;
    const std::string path = std::string(layout.root) + "\\" + identifier;
    if (!key.OpenReadOnly(path)) continue;
    if (!key.HasSubKeys()) return false;
    identifierPath = path;
    instances = key.SubKeyNames();
    return true;
  }
  return false;
}

// Makes `answer` the address of each matching instance in turn, so the last match stands and
// a failure part-way leaves what was found so far.
void SearchLayout(const Layout& layout, const std::string& comName, std::string& answer) {
  std::string identifierPath;
  std::vector<std::string> instances;
  if (!FindIdentifier(layout, identifierPath, instances)) return;
  for (const std::string& instance : instances) {
    platform::RegistryKey values;
    if (!values.OpenReadOnly(identifierPath + "\\" + instance + layout.valuesKey)) continue;
    std::string portName;
    values.ReadString(kPortNameValue, portName);  // missing: empty, which never matches
    if (!PortNameMatches(portName, comName)) continue;
    std::uint32_t address = 0;  // missing: 0.0.0.0, still a device server
    values.ReadInteger(kDestinationValue, address);
    answer = DottedAddress(address);
  }
}

char AddressBuffer[kAddressBufferSize];

}  // namespace

std::string DottedAddress(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string FindDeviceServerAddress(std::uint8_t comNumber) {
  std::string answer;
  try {
    const std::string comName = ComName(comNumber);
    SearchLayout(kLayout1, comName, answer);
    if (answer.empty()) SearchLayout(kLayout2, comName, answer);
  } catch (const std::exception&) {
    // The search ends with what it has found so far.
  }
  return answer;
}

}  // namespace winseria

extern "C" char* PIPAdress(uint8_t comNumber) {
  using winseria::AddressBuffer;
  try {
    const std::string address = winseria::FindDeviceServerAddress(comNumber);
    const std::size_t size = std::min(address.size(), sizeof(AddressBuffer) - 1);
    std::memcpy(AddressBuffer, address.data(), size);
    AddressBuffer[size] = '\0';
  } catch (...) {
    AddressBuffer[0] = '\0';
  }
  return AddressBuffer;
}
