// The listing of the COM numbers that resolve here (ListComPorts): every dosdevices link
// comN and tsclient/comN with its target, and the fallback devices /dev/ttyS<n-1> that exist
// while the fallback is in force. A device is looked at with stat() and access() alone, never
// opened: an open raises DTR and RTS, and the port may belong to another program just then.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

#include "platform/comm/comm_device.h"
#include "platform/linux/comm/dos_devices.h"
#include "platform/linux/errno_error.h"

namespace platform {
namespace {

// udev's stable names of serial devices, by their USB identity.
constexpr const char* kSerialByIdDirectory = "/dev/serial/by-id";
// A target holding this is an address (a network port such as rfc2217://HOST:PORT), no path.
constexpr std::string_view kAddressMark = "://";

// The device's canonical path; empty when it cannot be resolved.
std::string CanonicalPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  return error ? std::string() : canonical.string();
}

// The by-id names, keyed by the canonical path of the device each names.
std::map<std::string, std::string> SerialIds() {
  std::map<std::string, std::string> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kSerialByIdDirectory, error)) {
    const std::string device = CanonicalPath(entry.path().string());
    if (!device.empty()) ids.emplace(device, entry.path().string());
  }
  return ids;
}

void Fill(ComPortListing& port, ComPortState state, int error) {
  port.state = state;
  port.error = error;
  if (error != 0) port.reason = ErrnoText(error);
}

// How the device at `path` looks, with stat() and access() only.
void LookAt(const std::string& path, ComPortListing& port) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Fill(port, ComPortState::kMissing, errno);
  if (!S_ISCHR(info.st_mode)) return Fill(port, ComPortState::kNotSerial, 0);
  if (::access(path.c_str(), R_OK | W_OK) != 0) return Fill(port, ComPortState::kNoAccess, errno);
  Fill(port, ComPortState::kUsable, 0);
}

// The entry for COMn when it resolves here; false when it does not.
bool Listing(int comNumber, bool redirected, const std::map<std::string, std::string>& ids,
             ComPortListing& port) {
  const detail::ComResolution r = detail::ResolveCom(comNumber, redirected);
  if (r.path.empty()) return false;
  struct stat info {};
  if (r.fallback && ::stat(r.path.c_str(), &info) != 0) return false;  // no such serial port
  port.comNumber = comNumber;
  port.redirected = redirected;
  port.link = r.fallback ? std::string() : r.link;
  port.target = r.fallback || r.target.empty() ? r.path : r.target;
  // A network port's address is shown as it stands; the backend that serves such addresses
  // is the one to tell whether it answers.
  if (port.target.find(kAddressMark) != std::string::npos) {
    Fill(port, ComPortState::kNotChecked, 0);
    return true;
  }
  LookAt(r.path, port);
  // A link that already names the by-id path needs it only once.
  const auto id = ids.find(CanonicalPath(r.path));
  if (id != ids.end() && id->second != port.target) port.serialId = id->second;
  return true;
}

}  // namespace

ComPortList ListComPorts() {
  ComPortList list;
  const std::map<std::string, std::string> ids = SerialIds();
  for (const bool redirected : {false, true}) {
    for (int comNumber = 1; comNumber <= detail::kMaxComNumber; ++comNumber) {
      ComPortListing port;
      if (Listing(comNumber, redirected, ids, port)) list.ports.push_back(std::move(port));
    }
  }
  const detail::ComResolution first = detail::ResolveCom(1, false);
  list.directory = first.directory;
  if (first.directoryErrno != 0) list.directoryReason = ErrnoText(first.directoryErrno);
  return list;
}

}  // namespace platform
