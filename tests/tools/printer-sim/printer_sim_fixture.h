// Helpers for the printer simulator's tests: a private temporary directory, the program's end
// of a pseudo-terminal driven with plain reads and writes, and the firmware blocks built the
// way the loader builds them (with a checksum computed here, not by the simulator).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A program's end of the printer's line, however it reaches the device.
class LineEnd {
 public:
  virtual ~LineEnd() = default;
  virtual void Write(const Bytes& bytes) = 0;
  // Reads up to `count` bytes, stopping early when none comes within `wait`.
  virtual Bytes Read(std::size_t count,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) = 0;
};

// The program's end: the subordinate of the simulator's pseudo-terminal.
class ProgramEnd final : public LineEnd {
 public:
  explicit ProgramEnd(const std::string& path);
  bool Open() const { return fd_.Valid(); }
  void Write(const Bytes& bytes) override;
  Bytes Read(std::size_t count,
             std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) override;
  // True when the device end has gone away (hang-up) within `wait`.
  bool SeesHangup(std::chrono::milliseconds wait);

 private:
  platform::UniqueFd fd_;
};

// CRC-16/ARC written out bit by bit, independent of the simulator's table.
std::uint16_t ReferenceCrc(const Bytes& bytes);

// A test image: byte k is (k * 7 + k / 256) & 0xFF, so that every block differs.
Bytes TestImage();

// The two 130-byte halves of block `index` of `image`, as the loader sends them.
struct BlockHalves {
  Bytes first;   // address high, low, first 128 bytes
  Bytes second;  // second 128 bytes, checksum high, low
};
BlockHalves MakeBlock(const Bytes& image, unsigned index, std::uint16_t address);
inline BlockHalves MakeBlock(const Bytes& image, unsigned index) {
  return MakeBlock(image, index, static_cast<std::uint16_t>(0x0100 + index));
}

// Sends one block the way the loader does (ESC 1, read ACK, first half, read status, second
// half, read answer); returns every byte the device answered.
Bytes SendBlock(LineEnd& end, const BlockHalves& block);

// A script or pacing text as a test name can hold it: every character but letters and digits
// becomes "_", so that a table row is named by the text it tries.
std::string TextName(std::string text);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

}  // namespace simtest
