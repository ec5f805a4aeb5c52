// Reading and atomically rewriting the hive file under the writers' lock.
#include "platform/linux/registry/registry_hive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/last_error.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/unique_fd.h"
#include "platform/registry/registry.h"

namespace platform::regfile {
namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTemporarySuffix = ".XXXXXX";
// A hive created by a write (none was there) is readable by everyone, as /etc files are.
constexpr mode_t kNewHiveMode = 0644;
constexpr mode_t kLockFileMode = 0644;
constexpr std::size_t kReadChunk = 65536;

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a rewrite replaces: the target of a symbolic link rather than the link.
std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool IsMissingFileError(int error) { return error == ENOENT || error == ENOTDIR; }

bool ReadWholeFile(const std::string& path, std::optional<std::string>& bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (IsMissingFileError(errno)) {
      bytes.reset();
      return true;
    }
    return FailFromErrno();
  }
  std::string content;
  char chunk[kReadChunk];
  while (true) {
    const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // A directory in the hive's place cannot be read as the hive: as a missing access right.
    if (got < 0) return errno == EISDIR ? Fail(kErrorAccessDenied) : FailFromErrno();
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  bytes = std::move(content);
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// The new file takes the old one's permissions and, where this process may give it, its owner.
void CopyOwnership(int fd, const std::string& path) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0) {
    ::fchmod(fd, kNewHiveMode);
    return;
  }
  ::fchmod(fd, old.st_mode & 07777);
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Only a privileged process can give the file away; it then stays this process's own.
  }
}

void SyncDirectory(const std::string& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has happened either way; the sync only makes it last through a crash.
  if (fd.Valid()) ::fsync(fd.Get());
}

bool StoreAtomically(const std::string& path, const std::string& bytes) {
  const std::string directory = DirectoryOf(path);
  std::string temporary = path + std::string(kTemporarySuffix);
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.Valid()) return Fail(kErrorAccessDenied);
  CopyOwnership(fd.Get(), path);
  const bool written = WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0 && fd.Reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return Fail(kErrorAccessDenied);
  }
  SyncDirectory(directory);
  return true;
}

// The exclusive lock that serialises the writers of one hive, held while the object lives.
class WriterLock {
 public:
  explicit WriterLock(const std::string& hivePath)
      : fd_(::open((hivePath + std::string(kLockSuffix)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC,
                   kLockFileMode)) {
    if (!fd_.Valid()) return;
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.Reset();
        return;
      }
    }
  }
  bool held() const { return fd_.Valid(); }

 private:
  UniqueFd fd_;
};

bool IsWritable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

bool LoadHive(const std::string& path, Hive& hive) {
  std::optional<std::string> bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  DecodedText decoded = DecodeFileBytes(bytes.value_or(std::string()));
  std::optional<Document> document = Document::Parse(std::move(decoded.text));
  if (!document) return Fail(kErrorRegistryCorrupt);
  hive.document = std::move(*document);
  hive.encoding = decoded.encoding;
  hive.strayByte = std::move(decoded.strayByte);
  return true;
}

bool CheckHiveWritable(const std::string& path) {
  const std::string target = ResolvedPath(path);
  struct stat file {};
  const bool exists = ::stat(target.c_str(), &file) == 0;
  if (exists && !IsWritable(target)) return Fail(kErrorAccessDenied);
  const std::string directory = DirectoryOf(target);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return Fail(kErrorAccessDenied);
  return true;
}

bool UpdateHive(const std::string& path, const std::function<bool(Document&)>& edit, Hive& hive) {
  const std::string target = ResolvedPath(path);
  if (!CheckHiveWritable(target)) return false;
  const WriterLock lock(target);
  if (!lock.held()) return Fail(kErrorAccessDenied);
  Hive current;
  if (!LoadHive(target, current)) return false;
  if (!edit(current.document)) return false;
  const std::optional<std::string> bytes =
      EncodeFileText(current.document.Text(), current.encoding, current.strayByte);
  if (!bytes) return Fail(kErrorInvalidParameter);
  if (!StoreAtomically(target, *bytes)) return false;
  hive = std::move(current);
  return true;
}

}  // namespace platform::regfile
