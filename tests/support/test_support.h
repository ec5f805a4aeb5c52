// Helpers for the driver's tests: a private dosdevices directory and registry hive for the
// test process, a loopback address of its own for device-server simulators, and the far end
// of a test line (the other end of the virtual null-modem pair, or the master of a
// pseudo-terminal) that a test drives byte by byte as the printer would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/comm/virtual/virtual_null_modem.h"
#include "platform/linux/pseudo_terminal.h"
#include "platform/linux/unique_fd.h"

namespace drivertest {

// Creates the process's temporary directory and points KESTA_DOSDEVICES, KESTA_REGISTRY and
// KESTA_RUNTIME_DIR (the message queues' directory, made on first use) into it (once, before the
// platform layer first looks), and records the wire trace that a failing test prints; returns
// the directory.
const std::string& TestDirectory();
std::string DosDevicesDirectory();
// Replaces the registry hive with the given lines after the "REGEDIT4" header.
void WriteRegistry(const std::string& body);
// A hive that makes COM `comNumber` a virtual port of a device server at `address`.
void RegisterDeviceServerPort(int comNumber, const std::string& address);

// A loopback address that no other running test process uses (derived from the process id).
std::string OwnLoopbackAddress();

// A TCP socket bound to a free port of `address` that does not listen: a connect to it is
// refused, and no other process takes the port meanwhile.
platform::UniqueFd BoundOnLoopback(const std::string& address, std::uint16_t& port);
// A listening TCP socket on a loopback address, port chosen by the system (stored in `port`).
platform::UniqueFd ListenOnLoopback(const std::string& address, std::uint16_t& port);

// A TCP listener on a loopback address, port chosen by the system; accepts one connection.
class StreamListener {
 public:
  explicit StreamListener(const std::string& address);
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  std::uint16_t Port() const { return port_; }
  void Accept();
  // Writes the bytes to the accepted connection; whether they went out whole.
  bool Send(const std::vector<std::uint8_t>& bytes);
  void DropConnection();

 private:
  std::uint16_t port_ = 0;  // before the listener, whose making sets it
  platform::UniqueFd listener_;
  platform::UniqueFd connection_;  // after the listener, so that it is closed first
};

// Waits until the port that the driver holds open in the selected slot has at least `count`
// received bytes that nobody has read yet, or `limit` has passed; returns whether they are
// there. A byte that the far end wrote is then where the driver's next read finds it.
bool WaitForDriverInput(std::size_t count, std::chrono::milliseconds limit);

// Every floor's state at its program-start value, as each test case starts: a fresh record of
// each floor (driver, frame codec and exchange, presence, control channel, serial unit, socket
// layer, utility library), the CRC accumulator 0 and the control channel off. What a test left
// open must be closed first (ResetDriver does).
void UseFreshStateOfEveryFloor();

// Closes what a test left open, then UseFreshStateOfEveryFloor.
void ResetDriver();

// The settings of network mode toward a network interface on a loopback port: channel 1, the
// printer at 38400 baud with even parity, a read time-out of one second.
void UseNetworkInterface(std::uint16_t port);

enum class LineKind { VirtualPair, PseudoTerminal };
const char* LineKindName(LineKind kind);
// Shows a line kind by its name wherever a test prints its parameter.
void PrintTo(LineKind kind, std::ostream* os);

// One test line: the program's end is reachable as COM `comNumber`, the far end is driven by
// the test or by the printer simulator.
class TestLine {
 public:
  TestLine(LineKind kind, int comNumber);
  ~TestLine();
  TestLine(const TestLine&) = delete;
  TestLine& operator=(const TestLine&) = delete;

  LineKind Kind() const { return kind_; }
  platform::virtual_pair::VirtualNullModem* Modem() { return modem_.get(); }
  platform::PseudoTerminal* Terminal() { return terminal_.get(); }

  // Far end driven by the test itself (opened on first use).
  bool Write(const std::vector<std::uint8_t>& bytes);
  // Reads until `count` bytes have come or `limit` has passed; returns what came.
  std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds limit);

 private:
  bool OpenFarEnd();

  LineKind kind_;
  int comNumber_;
  std::unique_ptr<platform::virtual_pair::VirtualNullModem> modem_;
  std::unique_ptr<platform::PseudoTerminal> terminal_;
  std::intptr_t farEnd_ = -1;
};

}  // namespace drivertest

namespace drivertest {

// A printer played by a script on the far end of a test line, on a thread of its own, so that
// the driver keeps running on the main thread: each step reads a number of bytes, then writes
// its answer.
struct PrinterStep {
  std::size_t read = 0;
  std::vector<std::uint8_t> write;
};

class ScriptedPrinter {
 public:
  ScriptedPrinter(TestLine& line, std::vector<PrinterStep> steps);
  ~ScriptedPrinter();  // waits for the script to end
  // Waits for the script to end and returns every byte it read.
  std::vector<std::uint8_t> Finish();

 private:
  TestLine& line_;
  std::vector<std::uint8_t> received_;
  std::thread worker_;
};

}  // namespace drivertest
