// Files on numbered handles over POSIX descriptors, with the sharing check as flock. Only
// regular files are taken, and a writing open never follows a symbolic link at the end of its
// path.
#include "platform/numbered_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/last_error.h"
#include "platform/linux/errno_error.h"

namespace platform {
namespace {

constexpr mode_t kNewFileMode = 0666;  // read and write for all, less the umask

// The record locks that mark the sharing of writers lie far beyond any real file's end, so that
// they never cover data that another program locks by its own records. One byte says "an open
// refuses writers"; a range of slots says "an open may write", one slot per such open.
constexpr off_t kMarkBase = off_t{1} << 62;
constexpr off_t kRefusesWritersMark = kMarkBase;
constexpr off_t kWriterSlotsBase = kMarkBase + 1;
constexpr off_t kWriterSlotCount = 4096;

bool Writes(FileAccess access) { return access != FileAccess::Read; }

// Opens are made with O_NONBLOCK, so that none waits, as one would for a FIFO's other end (or a
// line's carrier); the regular files that alone are kept get their blocking transfers back.
bool KeepBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A writing open takes O_NOFOLLOW: a link planted where a file is to be created, emptied or
// appended to would turn the write to whatever file the link names (any file of a user who
// runs the program in a directory others may write). Reading through a link is harmless.
int LinkFlags(FileAccess access) { return Writes(access) ? O_NOFOLLOW : 0; }

int AccessFlags(FileAccess access) {
  switch (access) {
    case FileAccess::Read:
      return O_RDONLY;
    case FileAccess::Write:
      return O_WRONLY;
    case FileAccess::Append:
      return O_WRONLY | O_APPEND;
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
    case ELOOP:  // a symbolic link under a writing open
    case ENXIO:  // a FIFO without a reader, a device without its hardware, a socket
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

// A record lock of `length` bytes at `start`, of this open file description.
struct flock RecordLock(short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

// Takes a record lock (F_OFD_SETLK); false when another open file description holds one that
// conflicts.
bool TakeRecordLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = RecordLock(type, start, length);
  int result = -1;
  do {
    result = fcntl(fd, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Whether another open file description holds any lock in the records (F_OFD_GETLK).
bool OthersHoldRecords(int fd, off_t start, off_t length) {
  // A write lock conflicts with any lock of another description.
  struct flock lock = RecordLock(F_WRLCK, start, length);
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // unknown: refuse rather than share
  return lock.l_type != F_UNLCK;
}

// Marks the open as a writer in a free slot; the start slot is spread by process and call so
// that writers rarely meet, and a taken slot moves on to the next.
bool MarkWriter(int fd) {
  static unsigned calls = 0;
  const auto start = static_cast<off_t>((static_cast<unsigned>(getpid()) * 31U + calls++) %
                                        static_cast<unsigned>(kWriterSlotCount));
  for (off_t step = 0; step < kWriterSlotCount; ++step) {
    const off_t slot = kWriterSlotsBase + (start + step) % kWriterSlotCount;
    if (TakeRecordLock(fd, F_WRLCK, slot, 1)) return true;
  }
  return false;
}

// Marks the open as one that refuses writers: a read lock where the descriptor may read (so that
// several readers may refuse writers together), else a write lock.
bool MarkRefusesWriters(int fd, FileAccess access) {
  const short type =
      access == FileAccess::Read || access == FileAccess::ReadWrite ? F_RDLCK : F_WRLCK;
  return TakeRecordLock(fd, type, kRefusesWritersMark, 1);
}

// The sharing of a non-exclusive open beside the others: its own marks first, then the others'
// marks, so that of two opens racing each other at least one sees the other.
bool SharingAllowed(int fd, FileAccess access, FileSharing sharing) {
  const bool refusesWriters = sharing == FileSharing::ReadOnly;
  if (Writes(access) && !MarkWriter(fd)) return false;
  if (refusesWriters && !MarkRefusesWriters(fd, access)) return false;
  if (Writes(access) && OthersHoldRecords(fd, kRefusesWritersMark, 1)) return false;
  if (refusesWriters && OthersHoldRecords(fd, kWriterSlotsBase, kWriterSlotCount)) return false;
  return true;
}

}  // namespace

int FileOpen(const std::string& path, FileAccess access, FileCreation creation,
             FileSharing sharing) {
  const int flags = AccessFlags(access) | CreationFlags(creation) | LinkFlags(access) | O_NONBLOCK |
                    O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  do {
    fd = open(path.c_str(), flags, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailOpen(-1, OpenError(errno));

  struct stat info {};
  if (fstat(fd, &info) != 0) return FailOpen(fd, ErrorFromErrno(errno));
  // A directory, a FIFO or a device is no data file: reading /dev/zero or a FIFO that is never
  // written would never end.
  if (!S_ISREG(info.st_mode)) return FailOpen(fd, kErrorAccessDenied);
  if (!KeepBlocking(fd)) return FailOpen(fd, ErrorFromErrno(errno));

  const int lock = (sharing == FileSharing::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int locked = -1;
  do {
    locked = flock(fd, lock);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return FailOpen(fd, kErrorAccessDenied);
  if (sharing != FileSharing::Exclusive && !SharingAllowed(fd, access, sharing)) {
    return FailOpen(fd, kErrorAccessDenied);
  }

  if (Truncates(creation) && ftruncate(fd, 0) != 0) {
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

bool FileCommit(int handle) {
  if (fsync(handle) == 0) return true;
  return FailFromErrno();
}

bool FileCutTo(int handle, long long size) {
  int cut = -1;
  do {
    cut = ftruncate(handle, static_cast<off_t>(size));
  } while (cut != 0 && errno == EINTR);
  return cut == 0 || FailFromErrno();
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
