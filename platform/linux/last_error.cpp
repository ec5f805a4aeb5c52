// The per-thread last-error value and the errno translation.
#include "platform/last_error.h"

#include <cerrno>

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

}  // namespace platform
