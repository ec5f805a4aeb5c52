// Fuzz target of the data-file line reader: the first input byte chooses a terminator of one to
// four bytes taken from the input, the rest is the file. Every line read stays inside its
// 256-byte store (at most 255 characters and the terminating zero), every read moves the file
// position forward and never past the end, and the marked-line readers end on the same file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "memory_file.h"
#include "util/data_file.h"
#include "util/text_utilities.h"
#include "util/util_state.h"

namespace {

using namespace util;
using fuzzfiles::CheckStore;
using fuzzfiles::MemoryFile;

constexpr std::size_t kMaxTerminatorLength = 4;

// Reads the whole file with `read` (a raw or a marked reader): every call either moves the
// position forward or ends the reading without a line, so the file ends within size + 1 calls.
template <typename Reader>
void ReadAll(int fd, std::size_t size, Reader read) {
  off_t last = 0;
  for (std::size_t calls = 0; calls <= size + 1; ++calls) {
    TextStore line;
    line.fill('x');
    const bool more = read(fd, line);
    CheckStore(line);
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < last || static_cast<std::size_t>(position) > size) std::abort();
    if (position == last) {
      if (more) std::abort();
      return;
    }
    last = position;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t length = 1 + data[0] % kMaxTerminatorLength;
  if (size < 1 + length) return 0;
  Util.LineTerminator.fill('\0');
  for (std::size_t i = 0; i < length; ++i) {
    AppendChar(Util.LineTerminator.data(),
               static_cast<char>(data[1 + i] == 0 ? '\n' : data[1 + i]));
  }
  const std::uint8_t* file = data + 1 + length;
  const std::size_t fileSize = size - 1 - length;
  const int fd = MemoryFile(file, fileSize);
  if (fd < 0) return 0;

  ReadAll(fd, fileSize,
          [](int handle, TextStore& line) { return ReadRawLine(handle, line.data()); });
  lseek(fd, 0, SEEK_SET);
  ReadAll(fd, fileSize, [](int handle, TextStore& line) {
    std::uint8_t status = 9;
    const bool read = OdczytanoZPlikuLinieDanych(handle, line.data(), &status) != 0;
    if (status > kLineStatusOtherKind) std::abort();
    // A line of another kind counts as read: the reading goes on behind it.
    return read || status == kLineStatusOtherKind;
  });
  close(fd);
  RestoreDefaultLineTerminator();
  return 0;
}
