// The registry pre-step of a port's initialisation: the walk through the device trees of the
// machine hive and the "Settings" value written into each instance that names the port.
#include "serial/settings_value.h"

#include <array>
#include <exception>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "serial/com_name.h"

namespace winseria {
namespace {

// The device keys of the machine hive that may describe the port, in the order gone through.
constexpr std::array<const char*, 2> kDeviceTrees{"ENUM\\ACPI", "ENUM\\Root"};
constexpr const char* kSettingsValue = "Settings";
constexpr std::array<unsigned char, 4> kSettingsBytes{0x02, 0x01, 0x00, 0x00};

void PatchInstance(const std::string& path, const std::string& comName) {
  platform::RegistryKey instance;
  if (!instance.Open(path)) return;
  std::string portName;
  instance.ReadString(kPortNameValue, portName);  // missing: empty, which never matches
  if (!PortNameMatches(portName, comName)) return;
  instance.WriteBinary(kSettingsValue, kSettingsBytes.data(), kSettingsBytes.size());
}

void PatchDevice(const std::string& devicePath, const std::string& comName) {
  std::vector<std::string> instances;
  {
    platform::RegistryKey device;
    if (!device.Open(devicePath) || !device.HasSubKeys()) return;
    instances = device.SubKeyNames();
  }
  for (const std::string& instance : instances)
    PatchInstance(devicePath + "\\" + instance, comName);
}

void PatchTree(const std::string& treePath, const std::string& comName) {
  std::vector<std::string> devices;
  {
    platform::RegistryKey tree;
    if (!tree.Open(treePath) || !tree.HasSubKeys()) return;
    devices = tree.SubKeyNames();
  }
  for (const std::string& device : devices) PatchDevice(treePath + "\\" + device, comName);
}

}  // namespace

void PatchPortSettings(std::uint8_t portNumber) {
  try {
    const std::string comName = ComName(portNumber);
    for (const char* tree : kDeviceTrees) PatchTree(tree, comName);
  } catch (const std::exception&) {
    // A registry that cannot be gone through leaves the port's settings as they are.
  }
}

}  // namespace winseria
