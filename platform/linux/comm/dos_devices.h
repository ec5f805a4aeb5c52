// The mapping of Windows COM names onto Linux devices through the dosdevices directory:
// "<dir>/comN" is a link to the device ("/dev/ttyUSB0", a pseudo-terminal, ...), and
// "<dir>/tsclient/comN" one for a port that a remote-desktop client redirects. The directory is
// $KESTA_DOSDEVICES, else /etc/kesta/dosdevices; without a link COMn falls back to
// /dev/ttyS<n-1>, but only while $KESTA_DOSDEVICES is unset, so that tests and demos never reach
// a port of the machine by accident. The environment is read at every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::detail {

inline constexpr int kMaxComNumber = 255;
// The environment variable that names the dosdevices directory.
inline constexpr const char* kDosDevicesVariable = "KESTA_DOSDEVICES";

// "COM7" in any case gives 7; anything else (leading zeros, 0, above 255) nothing.
std::optional<int> ParseComName(std::string_view name);

// How COMn resolved, as the trace and an open failure's report tell it.
struct ComResolution {
  std::string directory;         // the dosdevices directory
  bool fromEnvironment = false;  // the directory is $KESTA_DOSDEVICES (no fallback)
  std::string link;              // "<dir>/comN" or "<dir>/tsclient/comN"
  bool linkFound = false;        // something stands at `link` (a link, or a device node itself)
  std::string target;            // the link's target as it reads; empty when `link` is no link
  int linkErrno = 0;             // why nothing stands at `link`
  int directoryErrno = 0;        // why the directory cannot be looked at (0: it is there)
  std::string path;       // what is opened: the link or the fallback; empty when COMn has none
  bool fallback = false;  // `path` is /dev/ttyS<n-1>
  // The link is a one-run binding's (ComDeviceBinding): the user named the device, and the
  // directory is the process's own, which no report should send the user to.
  bool bound = false;
  std::string boundDevice;  // the device as the user gave it
};
ComResolution ResolveCom(int comNumber, bool redirected);

// The device a live ComDeviceBinding of `directory` gave `comNumber`, as the user named it;
// false when that directory is no binding's.
bool BoundDevice(const std::string& directory, int comNumber, std::string& device);

// What a DOS device query reports for COMn: the link's target, or the fallback device if it
// exists; false when COMn is unknown.
bool ComTarget(int comNumber, std::string& target);

}  // namespace platform::detail
