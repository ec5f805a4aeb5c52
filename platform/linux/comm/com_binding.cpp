// A COM number bound for one process: a private dosdevices directory holding the one link comN
// to the device, which the process takes as its dosdevices directory while the link lives.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/comm/comm_device.h"
#include "platform/linux/comm/dos_devices.h"
#include "platform/linux/comm/rfc2217_backend.h"

namespace platform {
namespace {

constexpr const char* kDirectoryTemplate = "kesta-device.XXXXXX";

// The live binding: its directory, its COM number and the device as the user named it.
struct BindingNote {
  std::mutex lock;
  std::string place;
  int comNumber = 0;
  std::string device;
};

BindingNote& Note() {
  static BindingNote* note = new BindingNote;  // never destroyed, like the open record
  return *note;
}

void Remember(const std::string& place, int comNumber, const std::string& device) {
  BindingNote& note = Note();
  std::lock_guard guard(note.lock);
  note.place = place;
  note.comNumber = comNumber;
  note.device = device;
}

void Forget(const std::string& place) {
  BindingNote& note = Note();
  std::lock_guard guard(note.lock);
  if (note.place == place) note.place.clear();
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace

ComDeviceBinding::~ComDeviceBinding() { Release(); }

bool ComDeviceBinding::Bind(int comNumber, const std::string& device, std::string& problem) {
  std::string pattern = TemporaryFolder() + "/" + kDirectoryTemplate;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    problem = "cannot make a directory in " + TemporaryFolder() + ": " + std::strerror(errno);
    return false;
  }
  place_ = name.data();
  std::error_code error;
  // A network line's URL is the link's text as it is; a path is made absolute.
  const std::filesystem::path target = detail::IsNetworkLineUrl(device)
                                           ? std::filesystem::path(device)
                                           : std::filesystem::absolute(device, error);
  const std::filesystem::path link =
      std::filesystem::path(place_) / ("com" + std::to_string(comNumber));
  if (!error) {
    std::filesystem::create_symlink(target, link, error);
  }
  if (error || ::setenv(detail::kDosDevicesVariable, place_.c_str(), 1) != 0) {
    problem = "cannot bind COM" + std::to_string(comNumber) + " to " + device + ": " +
              (error ? error.message() : std::strerror(errno));
    Release();
    return false;
  }
  Remember(place_, comNumber, device);
  return true;
}

// The environment keeps naming the directory that is gone, so no COM number resolves to
// another device.
void ComDeviceBinding::Release() noexcept {
  if (place_.empty()) {
    return;
  }
  Forget(place_);
  std::error_code ignored;
  std::filesystem::remove_all(place_, ignored);
  place_.clear();
}

bool detail::BoundDevice(const std::string& directory, int comNumber, std::string& device) {
  BindingNote& note = Note();
  std::lock_guard guard(note.lock);
  if (note.place.empty() || note.place != directory || note.comNumber != comNumber) return false;
  device = note.device;
  return true;
}

}  // namespace platform
