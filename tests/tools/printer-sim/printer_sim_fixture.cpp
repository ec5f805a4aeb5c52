// Helpers for the printer simulator's tests (see printer_sim_fixture.h).
#include "printer_sim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace simtest {

// mkdtemp swaps the six X characters for a unique suffix inside the buffer itself, so `pattern`
// names a real directory only once the call has succeeded.
TempDir::TempDir() {
  std::string pattern = testing::TempDir() + "printer_sim_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal instead of throwing; an exception leaving a
  // destructor would end the whole test run.
  std::filesystem::remove_all(path_, ignored);
}

// O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_NONBLOCK leaves all
// waiting to poll. A failed open does not throw; Open() tells.
ProgramEnd::ProgramEnd(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}

void ProgramEnd::Write(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Nothing was taken, so wait up to 2 s for room and try the rest again. The ASSERT leaves only
    // this method, not the calling test.
    pollfd p{fd_.Get(), POLLOUT, 0};
    ASSERT_GE(::poll(&p, 1, 2000), 1) << "the pseudo-terminal takes no more bytes";
  }
}

// `wait` starts anew for each chunk, so bytes that trickle in can stretch the whole call beyond
// it.
Bytes ProgramEnd::Read(std::size_t count, std::chrono::milliseconds wait) {
  Bytes bytes;
  while (bytes.size() < count) {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1 || !(p.revents & POLLIN)) break;
    std::uint8_t buffer[256];
    // Never takes more than was asked for, so bytes beyond `count` stay on the line for the next
    // Read.
    const ssize_t n = ::read(fd_.Get(), buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// Waits in 50 ms slices and throws away bytes that still arrive, so answers that matter must be
// read before.
bool ProgramEnd::SeesHangup(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, 50) < 0) return true;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    if (p.revents & POLLIN) {
      std::uint8_t byte;
      if (::read(fd_.Get(), &byte, 1) <= 0) return true;
    }
  }
  return false;
}

std::uint16_t ReferenceCrc(const Bytes& bytes) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // Works from the low bit up, hence the mirrored polynomial. The single byte 0x01 ends as
      // 0xC0C1; no bytes at all give 0.
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

Bytes TestImage() {
  Bytes image(16384);
  for (std::size_t k = 0; k < image.size(); ++k) {
    // k * 7 alone repeats every 256 bytes; the block number added to it makes byte 256 a 1 where
    // byte 0 is 0.
    image[k] = static_cast<std::uint8_t>((k * 7 + k / 256) & 0xFF);
  }
  return image;
}

BlockHalves MakeBlock(const Bytes& image, unsigned index, std::uint16_t address) {
  const auto start = image.begin() + static_cast<std::ptrdiff_t>(index) * 256;
  BlockHalves block;
  // Built by size and copy: an optimised g++ 12 warns falsely on an insert behind a two-byte list.
  block.first.resize(2 + 128);
  block.first[0] = static_cast<std::uint8_t>(address >> 8);
  block.first[1] = static_cast<std::uint8_t>(address);
  std::copy(start, start + 128, block.first.begin() + 2);
  block.second.assign(start + 128, start + 256);
  // The checksum covers the address as well as the 256 data bytes, so it is taken before its own
  // two bytes are appended.
  Bytes covered = block.first;
  covered.insert(covered.end(), block.second.begin(), block.second.end());
  const std::uint16_t crc = ReferenceCrc(covered);
  block.second.push_back(static_cast<std::uint8_t>(crc >> 8));
  block.second.push_back(static_cast<std::uint8_t>(crc));
  return block;
}

Bytes SendBlock(LineEnd& end, const BlockHalves& block) {
  end.Write({0x1B, 0x01});
  Bytes answers = end.Read(1);
  // A timeout gives an empty read, which ends the dialogue here too; the length of the result
  // shows how far it got.
  if (answers != Bytes{0x06}) return answers;
  end.Write(block.first);
  const Bytes status = end.Read(1);
  answers.insert(answers.end(), status.begin(), status.end());
  if (status != Bytes{0x00}) return answers;
  end.Write(block.second);
  const Bytes verdict = end.Read(1);
  answers.insert(answers.end(), verdict.begin(), verdict.end());
  return answers;
}

std::string TextName(std::string text) {
  // "block=0:answer=1" becomes "block_0_answer_1".
  std::replace_if(
      text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) == 0; }, '_');
  return text;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace simtest
