// What the fuzz targets of the data files share: the input as a file in memory (memfd), read
// through the driver's numbered handles like any file, and the check that a text stays inside
// its 256-byte store.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/validators.h"

namespace fuzzfiles {

// A file in memory holding `size` bytes, positioned at its start; -1 when none can be made.
inline int MemoryFile(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("kesta-fuzz-file", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void CheckStore(const util::TextStore& store) {
  if (strnlen(store.data(), store.size()) > util::kMaxTextLength) std::abort();
}

}  // namespace fuzzfiles
