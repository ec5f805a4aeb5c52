// Files on numbered handles over POSIX descriptors, with the sharing check as flock.
#include "platform/numbered_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/last_error.h"

namespace platform {
namespace {

constexpr mode_t kNewFileMode = 0666;  // read and write for all, less the umask

int AccessFlags(FileAccess access) {
  switch (access) {
    case FileAccess::Read:
      return O_RDONLY;
    case FileAccess::Write:
      return O_WRONLY;
    case FileAccess::ReadWrite:
      return O_RDWR;
  }
  return O_RDONLY;
}

// The open flags of a creation rule; truncation is left to TruncateIfAsked, after the lock.
int CreationFlags(FileCreation creation) {
  switch (creation) {
    case FileCreation::OpenExisting:
    case FileCreation::TruncateExisting:
      return 0;
    case FileCreation::CreateAlways:
    case FileCreation::OpenAlways:
      return O_CREAT;
    case FileCreation::CreateNew:
      return O_CREAT | O_EXCL;
  }
  return 0;
}

bool Truncates(FileCreation creation) {
  return creation == FileCreation::CreateAlways || creation == FileCreation::TruncateExisting;
}

std::uint32_t OpenError(int errnoValue) {
  switch (errnoValue) {
    case EEXIST:
      return kErrorFileExists;
    case EISDIR:
      return kErrorAccessDenied;
    default:
      return ErrorFromErrno(errnoValue);
  }
}

// Closes `fd` (when open) and fails with `error`.
int FailOpen(int fd, std::uint32_t error) {
  if (fd >= 0) close(fd);
  SetLastError(error);
  return -1;
}

}  // namespace

int FileOpen(const std::string& path, FileAccess access, FileCreation creation,
             FileSharing sharing) {
  const int flags = AccessFlags(access) | CreationFlags(creation) | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  do {
    fd = open(path.c_str(), flags, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailOpen(-1, OpenError(errno));

  struct stat info {};
  if (fstat(fd, &info) != 0) return FailOpen(fd, ErrorFromErrno(errno));
  if (S_ISDIR(info.st_mode)) return FailOpen(fd, kErrorAccessDenied);

  const int lock = (sharing == FileSharing::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int locked = -1;
  do {
    locked = flock(fd, lock);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return FailOpen(fd, kErrorAccessDenied);

  if (Truncates(creation) && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    return FailOpen(fd, ErrorFromErrno(errno));
  }
  return fd;
}

long FileRead(int handle, void* buffer, std::size_t count) {
  ssize_t got = -1;
  do {
    got = read(handle, buffer, count);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    FailFromErrno();
    return -1;
  }
  return static_cast<long>(got);
}

long FileWrite(int handle, const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = write(handle, bytes + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      FailFromErrno();
      return -1;
    }
    if (put == 0) break;  // no room left (a full device): report what went out
    done += static_cast<std::size_t>(put);
  }
  return static_cast<long>(done);
}

long long FileSeek(int handle, long long offset, SeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == SeekOrigin::Current) whence = SEEK_CUR;
  if (origin == SeekOrigin::End) whence = SEEK_END;
  const off_t position = lseek(handle, static_cast<off_t>(offset), whence);
  if (position < 0) {
    FailFromErrno();
    return -1;
  }
  return static_cast<long long>(position);
}

bool FileClose(int handle) {
  if (handle < 0) return Fail(kErrorInvalidHandle);
  // The descriptor is gone after close() whatever it reports, so it is never retried; EINTR
  // leaves the outcome open and counts as done, any other error (written data lost) is reported.
  if (close(handle) == 0 || errno == EINTR) return true;
  return FailFromErrno();
}

bool FileDelete(const std::string& path) {
  if (unlink(path.c_str()) == 0) return true;
  return Fail(errno == EISDIR ? kErrorAccessDenied : ErrorFromErrno(errno));
}

}  // namespace platform
