// COM names resolved through the dosdevices directory (see dos_devices.h).
#include "platform/linux/comm/dos_devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace platform::detail {
namespace {

// Turns a COM name into a number and the number into a path, looking at the environment and the
// file system afresh on each call. ResolveCom serves an open and keeps the errno of a failed
// lookup for the report, while ComTarget only answers what the name stands for. Both build the
// same link path, but ResolveCom hands out the fallback unchecked and ComTarget requires it to
// exist.
constexpr const char* kDefaultDirectory = "/etc/kesta/dosdevices";
constexpr const char* kFallbackPrefix = "/dev/ttyS";
constexpr std::string_view kComPrefix = "com";

bool DirectoryFromEnvironment(std::string& directory) {
  const char* value = std::getenv(kDosDevicesVariable);
  if (value == nullptr) {
    directory = kDefaultDirectory;
    return false;
  }
  directory = value;
  return true;
}

std::string LinkPath(const std::string& directory, int comNumber, bool redirected) {
  return directory + (redirected ? "/tsclient/" : "/") + std::string(kComPrefix) +
         std::to_string(comNumber);
}

bool Exists(const std::string& path, bool followLink) {
  struct stat info {};
  return (followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0;
}

// COM1 gives /dev/ttyS0, so the number must be at least 1, as ParseComName ensures.
std::string FallbackPath(int comNumber) { return kFallbackPrefix + std::to_string(comNumber - 1); }

// The link's target as it reads; false when `link` is no symbolic link.
bool ReadLink(const std::string& link, std::string& target) {
  char buffer[4096];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // On failure `target` stays untouched, which ResolveCom relies on to leave it empty for a device
  // node.
  if (length < 0) return false;
  target.assign(buffer, static_cast<std::size_t>(length));
  return true;
}

int StatErrno(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

}  // namespace

std::optional<int> ParseComName(std::string_view name) {
  if (name.size() <= kComPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kComPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != kComPrefix[i]) return std::nullopt;
  const std::string_view digits = name.substr(kComPrefix.size());
  // The size check above guarantees a first digit to look at; this refuses "COM0" and "COM07".
  if (digits.front() == '0') return std::nullopt;
  int number = 0;
  const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || rest != digits.data() + digits.size()) return std::nullopt;
  // from_chars accepts a minus sign, so "COM-5" gets this far and fails here.
  if (number < 1 || number > kMaxComNumber) return std::nullopt;
  return number;
}

ComResolution ResolveCom(int comNumber, bool redirected) {
  ComResolution r;
  r.fromEnvironment = DirectoryFromEnvironment(r.directory);
  r.link = LinkPath(r.directory, comNumber, redirected);
  struct stat info {};
  // lstat does not follow the link, so a dangling one still counts as found and its open fails
  // instead of reaching the fallback device.
  r.linkFound = ::lstat(r.link.c_str(), &info) == 0;
  if (r.linkFound) {
    ReadLink(r.link, r.target);
    // Opening the link rather than its text lets the kernel resolve a relative target against the
    // link's directory.
    r.path = r.link;
    r.bound = !redirected && BoundDevice(r.directory, comNumber, r.boundDevice);
    return r;
  }
  // Saved first, because the stat in StatErrno can overwrite errno.
  r.linkErrno = errno;
  r.directoryErrno = StatErrno(r.directory);
  if (r.fromEnvironment || redirected) return r;
  r.path = FallbackPath(comNumber);
  r.fallback = true;
  return r;
}

bool ComTarget(int comNumber, std::string& target) {
  std::string directory;
  const bool fromEnvironment = DirectoryFromEnvironment(directory);
  const std::string link = LinkPath(directory, comNumber, false);
  if (ReadLink(link, target)) return true;
  if (Exists(link, false)) {  // a device node or file placed in the directory itself
    target = link;
    return true;
  }
  if (fromEnvironment) return false;
  const std::string fallback = FallbackPath(comNumber);
  if (!Exists(fallback, true)) return false;
  target = fallback;
  return true;
}

}  // namespace platform::detail
