/*
 * Builds a temporary directory with one symbolic link to a device and publishes its path through
 * an environment variable. Make records the path in directory_, which alone tells Remove whether
 * anything needs deleting. The destructor calls Remove too, so an earlier explicit call leaves it
 * nothing to do.
 */
#include "loader/device_link.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace loader {
namespace {

constexpr const char* kDirectoryVariable = "KESTA_DOSDEVICES";
constexpr const char* kDirectoryTemplate = "kesta-device.XXXXXX";

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

}  // namespace

DeviceLink::~DeviceLink() { Remove(); }

bool DeviceLink::Make(std::uint8_t comNumber, const std::string& device, std::string& problem) {
  std::string pattern = TemporaryFolder() + "/" + kDirectoryTemplate;
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    problem = "cannot make a directory in " + TemporaryFolder() + ": " + std::strerror(errno);
    return false;
  }
  directory_ = name.data();
  std::error_code error;
  // A relative symlink target would resolve from the link's own directory, hence the absolute
  // path.
  const std::filesystem::path target = std::filesystem::absolute(device, error);
  const std::filesystem::path link =
      std::filesystem::path(directory_) / ("com" + std::to_string(comNumber));
  if (!error) {
    std::filesystem::create_symlink(target, link, error);
  }
  if (error || ::setenv(kDirectoryVariable, directory_.c_str(), 1) != 0) {
    problem = "cannot link " + link.string() + " to " + device + ": " +
              (error ? error.message() : std::strerror(errno));
    Remove();
    return false;
  }
  return true;
}

void DeviceLink::Remove() noexcept {
  if (directory_.empty()) {
    return;
  }
  std::error_code ignored;
  // remove_all deletes the symlink itself without following it, so the device node stays.
  std::filesystem::remove_all(directory_, ignored);
  directory_.clear();
}

}  // namespace loader
