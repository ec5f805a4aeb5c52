// Linux pseudo-terminals for the simulators of the outside devices and the tests: the master
// side is the device's end of the line, the subordinate side is the port a program opens
// (through a dosdevices link "comN" that LinkAs creates). The system's own programs never make
// one, so the facility is Linux's alone and stands beside the implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Read, Write and Hangup may be called from different threads; Hangup ends a Read or Write
// that waits in another thread.
class PseudoTerminal {
 public:
  // A new pair in raw mode (every byte passes unchanged both ways); nullptr with the last error
  // set when none can be made.
  static std::unique_ptr<PseudoTerminal> Create();
  ~PseudoTerminal();  // removes its link and closes the master
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SubordinatePath() const;
  // Creates (replacing) the symbolic link `<dosdevicesDir>/com<comNumber>` to the subordinate.
  bool LinkAs(const std::string& dosdevicesDir, int comNumber);

  // Master-side I/O. Read waits up to timeoutMs (0: not at all, -1: without limit) for at least
  // one byte and returns the count, 0 on time-out, -1 on failure or hang-up.
  long Read(void* buffer, std::size_t count, int timeoutMs);
  // The same, waiting until `deadline` to the clock's precision (a paced device waits for
  // less than a millisecond between bytes, and takes in what arrives meanwhile).
  long ReadUntil(void* buffer, std::size_t count, std::chrono::steady_clock::time_point deadline);
  // Writes all of it (waiting while the line is full); false on failure or hang-up.
  bool Write(const void* buffer, std::size_t count);
  // Drops the line: the master closes, so the program's side sees a hang-up. A Read or Write
  // waiting in another thread ends at once.
  void Hangup();
  // Ends a Read or Write waiting in another thread at once, and makes every later one fail at
  // once, without dropping the line (a simulator that stops): Read then returns -1 while
  // HungUp() stays false.
  void Interrupt();
  bool HungUp() const;
  // Read and Write calls now waiting for the line, for Hangup or for Interrupt: a test that
  // ends a waiting call waits until one is waiting, rather than guessing how long that takes.
  int WaitingCalls() const;
  // Bytes written here that the program's side has not yet read from the line.
  std::size_t UnreadByProgram() const;
  // The subordinate's speed as the program set it (any rate), so that a device can follow
  // the program's speed. (A Linux pseudo-terminal keeps no framing: the kernel always reports
  // 8 data bits without parity, so only the speed can be followed.)
  bool ReadSubordinateSpeed(std::uint32_t& baudRate) const;

 private:
  PseudoTerminal() = default;
  long ReadBy(void* buffer, std::size_t count,
              std::optional<std::chrono::steady_clock::time_point> deadline);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
