// The printer's end of the line: the master of a pseudo-terminal or one end of the virtual
// null-modem pair behind one small interface, and the Wire above it that the device speaks
// through (one byte at a time, paced like a real line, logged in hex).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comm/virtual/virtual_null_modem.h"
#include "tools/printer-sim/printer_simulator.h"

namespace printersim {

class Line {
 public:
  virtual ~Line() = default;
  // Waits up to timeoutMs for bytes: the count read, 0 on time-out (or after Wake), -1 when
  // the line is gone.
  virtual long Read(std::uint8_t* buffer, std::size_t count, int timeoutMs) = 0;
  // The same until `deadline`; a line that waits only in whole milliseconds may return 0
  // before it.
  virtual long ReadUntil(std::uint8_t* buffer, std::size_t count,
                         std::chrono::steady_clock::time_point deadline);
  virtual bool Write(const std::uint8_t* data, std::size_t count) = 0;
  // Drops the line for good: the program's side sees the device go away.
  virtual void Hangup() = 0;
  // Ends a Read that waits in another thread; later reads return at once.
  virtual void Wake() = 0;
  // The speed that the program set on its side, when the line can tell.
  virtual std::optional<std::uint32_t> ProgramSpeed() const { return std::nullopt; }
  // The program's device path (pseudo-terminal subordinate), empty otherwise.
  virtual std::string ProgramPath() const { return {}; }
};

std::unique_ptr<Line> OpenPseudoTerminalLine(const std::string& dosdevicesDir, int comNumber,
                                             std::string& error);
// The device's end of the virtual pair, driving its lines as `handshake` says.
std::unique_ptr<Line> OpenVirtualLine(platform::virtual_pair::VirtualNullModem& modem,
                                      platform::virtual_pair::VirtualNullModem::End end,
                                      Handshake handshake, std::string& error);

// Receives the line's settings each time a network client changes one
// ("line: speed 38400, data 8, parity even, stop 1, flow none").
using SettingsReport = std::function<void(std::string_view)>;

// A line offered over RFC 2217 (Telnet with the COM-PORT-OPTION) on a loopback address, one
// client at a time: the line, the port it listens on, and whether a client holds it now.
struct NetworkLineEnd {
  std::unique_ptr<Line> line;
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> connected;
};
// Listens on `address:port` (port 0: any free one); an empty line with `error` otherwise.
NetworkLineEnd OpenRfc2217Line(const std::string& address, std::uint16_t port,
                               SettingsReport report, std::string& error);

// The time one byte takes on the wire.
std::chrono::nanoseconds ByteTime(std::uint32_t baudRate, std::uint32_t bitsPerFrame);

class Wire {
 public:
  enum class Read { Byte, Timeout, Lost };

  Wire(std::unique_ptr<Line> line, Pacing pacing, std::function<void(std::string_view)> log);
  ~Wire();

  // One byte, delivered no earlier than the wire would have carried it.
  Read ReadByte(std::uint8_t& byte, int timeoutMs);
  // Sends the bytes one wire time apart; false when the line failed.
  bool Send(const std::vector<std::uint8_t>& bytes);
  // Writes out the log line being gathered (at the end of a dialogue or when the line idles).
  void FlushLog();
  void Hangup();
  void Wake();
  std::string ProgramPath() const { return line_->ProgramPath(); }

 private:
  enum class Direction { None, Rx, Tx };
  void Log(Direction direction, std::uint8_t byte);
  void Take(const std::uint8_t* bytes, long got);
  void AwaitWireTime(std::chrono::steady_clock::time_point until);
  std::chrono::nanoseconds CurrentByteTime();

  std::unique_ptr<Line> line_;
  Pacing pacing_;
  std::function<void(std::string_view)> log_;
  std::chrono::steady_clock::time_point started_;

  std::vector<std::uint8_t> input_;  // read from the line, not yet delivered
  std::vector<std::chrono::steady_clock::time_point> arrived_;  // when each came
  std::size_t inputPos_ = 0;
  bool lost_ = false;  // the line went while a byte's wire time was waited for
  std::chrono::steady_clock::time_point rxDone_;  // end of the last byte received
  std::chrono::steady_clock::time_point txDone_;  // end of the last byte sent
  std::chrono::nanoseconds byteTime_{0};

  Direction logDirection_ = Direction::None;
  std::string logLine_;
  std::size_t logCount_ = 0;
};

}  // namespace printersim
