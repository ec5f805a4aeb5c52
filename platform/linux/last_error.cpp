// The per-thread last-error value and the errno translation.
#include "platform/last_error.h"

#include <cerrno>
#include <cstring>

#include "platform/linux/errno_error.h"

namespace platform {
namespace {
thread_local std::uint32_t lastError = kErrorSuccess;
}

std::uint32_t LastError() { return lastError; }

void SetLastError(std::uint32_t error) { lastError = error; }

bool Fail(std::uint32_t error) {
  lastError = error;
  return false;
}

std::uint32_t ErrorFromErrno(int errnoValue) {
  switch (errnoValue) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
    case EROFS:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case EINVAL:
    case ENOTTY:
      return kErrorInvalidParameter;
    case ECANCELED:
      return kErrorOperationAborted;
    default:
      return kErrorInvalidFunction;
  }
}

bool FailFromErrno() { return Fail(ErrorFromErrno(errno)); }

std::string ErrnoText(int errnoValue) {
  char buffer[128];
  // The GNU strerror_r returns its text, which may or may not be in the buffer.
  const char* text = ::strerror_r(errnoValue, buffer, sizeof buffer);
  return std::string(text) + " (errno " + std::to_string(errnoValue) + ")";
}

}  // namespace platform
