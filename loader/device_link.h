// The device that --device names for one run: a private dosdevices directory holding the one
// link comN to it, which the process takes as its dosdevices directory while the link lives.
// The COM layer then resolves, opens and checks the device exactly as it would through an
// operator's link, and no other COM number is reached by accident.
#pragma once

#include <cstdint>
#include <string>

namespace loader {

class DeviceLink {
 public:
  DeviceLink() = default;
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // Makes the directory and the link comN -> `device` (a relative path is taken from the
  // current directory) and points $KESTA_DOSDEVICES at it; false with the reason otherwise.
  bool Make(std::uint8_t comNumber, const std::string& device, std::string& problem);
  // Removes the link and its directory (the device, once open, stays open); the environment
  // keeps naming the directory that is gone, so no COM number resolves to another device.
  void Remove() noexcept;

 private:
  std::string directory_;
};

}  // namespace loader
