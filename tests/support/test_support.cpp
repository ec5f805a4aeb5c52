// The driver tests' helpers: process-private directories and hive, loopback addresses and the
// far end of a test line.
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "driver/connection/connection.h"
#include "driver/control/control_channel.h"
#include "driver/presence/printer_presence.h"
#include "driver/state/crc16.h"
#include "driver/state/driver_state.h"
#include "driver/transaction/frame_codec.h"
#include "driver/transaction/frame_exchange.h"
#include "netserver/socket_layer.h"
#include "platform/comm/comm_device.h"
#include "serial/unit_state.h"
#include "util/util_state.h"
#include "wait_until.h"
#include "winseria.h"
#include "wire_trace.h"

namespace drivertest {

namespace {

// How long one read of the far end waits before the overall limit is checked again.
constexpr std::uint32_t kFarEndReadSliceMs = 20;

// The process's temporary directory, removed when the test program ends, so that repeated
// runs leave nothing behind.
class TemporaryTestDirectory {
 public:
  // mkdtemp writes the name it chose over the X's, so the pattern must be a writable array, and it
  // is copied into path_ only after the call. Only dosdevices is created here; system.reg and run
  // are just names inside the directory until something writes them.
  TemporaryTestDirectory() {
    char pattern[] = "/tmp/kesta-driver-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("no temporary directory");
    }
    path_ = pattern;
    std::filesystem::create_directory(path_ + "/dosdevices");
    ::setenv("KESTA_DOSDEVICES", (path_ + "/dosdevices").c_str(), 1);
    ::setenv("KESTA_REGISTRY", (path_ + "/system.reg").c_str(), 1);
    ::setenv("KESTA_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
  }
  ~TemporaryTestDirectory() {
    // Errors go into a code that nobody reads, because an exception leaving a destructor would end
    // the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryTestDirectory(const TemporaryTestDirectory&) = delete;
  TemporaryTestDirectory& operator=(const TemporaryTestDirectory&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

const std::string& TestDirectory() {
  // Built on the first call and destroyed at normal process exit, so a process that ends by a
  // signal or _exit keeps its directory. A child forked after the first call inherits the object
  // and would remove the parent's directory on a normal exit; fork before it, as the directory's
  // own test does.
  static const TemporaryTestDirectory directory;
  testsupport::PrintWireTraceOnFailure();
  return directory.Path();
}

std::string DosDevicesDirectory() { return TestDirectory() + "/dosdevices"; }

void WriteRegistry(const std::string& body) {
  // Truncation makes each call replace the whole hive: registering a second device server port
  // drops the first. The stream closes on return, so the file is complete by then.
  std::ofstream hive(TestDirectory() + "/system.reg", std::ios::trunc);
  hive << "REGEDIT4\r\n\r\n" << body;
}

void RegisterDeviceServerPort(int comNumber, const std::string& address) {
  unsigned octets[4] = {};
  std::sscanf(address.c_str(), "%u.%u.%u.%u", &octets[0], &octets[1], &octets[2], &octets[3]);
  const unsigned value = (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
  char dword[16];
  std::snprintf(dword, sizeof dword, "%08x", value);
  WriteRegistry(
      "[HKEY_LOCAL_MACHINE\\ENUM\\ROOT\\*VSP]\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\ENUM\\ROOT\\*VSP\\0000]\r\n"
      "\"PortName\"=\"COM" +
      std::to_string(comNumber) +
      "\"\r\n"
      "\"DestinationIp\"=dword:" +
      dword + "\r\n\r\n");
}

std::string OwnLoopbackAddress() {
  // Process ids are below 2^22, so the three lower octets never reach 127.255.255.255.
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(1 + ((pid >> 16) & 0x3F)) + "." +
         std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
}

platform::UniqueFd BoundOnLoopback(const std::string& address, std::uint16_t& port) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  // The port stays 0 from the initialization above, which lets bind pick a free one; getsockname
  // then reads the choice back in network byte order.
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error("no socket bound on " + address);
  }
  socklen_t length = sizeof local;
  ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &length);
  port = ntohs(local.sin_port);
  return socket;
}

platform::UniqueFd ListenOnLoopback(const std::string& address, std::uint16_t& port) {
  platform::UniqueFd listener = BoundOnLoopback(address, port);
  if (::listen(listener.Get(), 1) != 0) throw std::runtime_error("no listener on " + address);
  return listener;
}

StreamListener::StreamListener(const std::string& address)
    : listener_(ListenOnLoopback(address, port_)) {}

// Blocks until a client connects, so the connect must already be under way or come from another
// thread or process.
void StreamListener::Accept() {
  connection_ = platform::UniqueFd(::accept(listener_.Get(), nullptr, nullptr));
}

bool StreamListener::Send(const std::vector<std::uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE
  // would end the test program. A partial send counts as failure too.
  return ::send(connection_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

void StreamListener::DropConnection() { connection_.Reset(); }

bool WaitForDriverInput(std::size_t count, std::chrono::milliseconds limit) {
  std::uint8_t slot = 0;
  GetComSelector(&slot);
  const auto device = static_cast<platform::DeviceHandle>(GetCOMHandle(slot));
  // A port that cannot be asked ends the wait at once, as a failed one.
  bool asked = true;
  const bool arrived = testsupport::WaitUntil(
      [&] {
        std::uint32_t errors = 0;
        platform::QueueStatus status;
        asked = platform::ClearLineErrors(device, errors, status);
        // A failed query also returns true, only to stop the wait early; the check of asked after
        // the loop turns that case into false.
        return !asked || status.inQueue >= count;
      },
      limit);
  return arrived && asked;
}

// Only overwrites records and closes no connection: a handle still held in one of them would be
// lost. ResetControlChannel runs while driver::Control still has its old values, which the
// assignment below then replaces.
void UseFreshStateOfEveryFloor() {
  driver::ResetControlChannel();
  driver::Driver = driver::DriverState{};
  driver::Frame = driver::FrameState{};
  driver::Crc16 = 0;
  driver::Exchange = driver::FrameExchangeState{};
  driver::Presence = driver::PresenceState{};
  driver::Control = driver::ControlState{};
  winseria::Unit = winseria::UnitState{};
  netserver::Sockets = netserver::SocketLayerState{};
  util::Util = util::UtilState{};
}

void ResetDriver() {
  // The order matters: the environment variables must point into the private directory before the
  // driver is called, KeepPortOpen must be false when CloseConnection runs, and the records go
  // last because closing needs what they hold.
  TestDirectory();
  driver::Driver.KeepPortOpen = false;
  driver::CloseConnection();
  UseFreshStateOfEveryFloor();
}

// Fills in settings only and opens nothing. The test's listener must sit on OwnLoopbackAddress()
// too, and ResetDriver must come before this call, since it wipes these fields.
void UseNetworkInterface(std::uint16_t port) {
  driver::Driver.NetworkMode = true;
  driver::Driver.ChannelMode = 5;
  driver::Driver.PrinterBaud = 38400;
  driver::Driver.ParityMode = 2;
  driver::Driver.LinkChannel = 1;
  driver::Driver.LinkReadTimeout = 1;
  driver::Driver.ServerAddress = OwnLoopbackAddress();
  driver::Driver.ServerPort = port;
}

const char* LineKindName(LineKind kind) {
  return kind == LineKind::VirtualPair ? "VirtualPair" : "PseudoTerminal";
}

void PrintTo(LineKind kind, std::ostream* os) { *os << LineKindName(kind); }

// Exactly one of modem_ and terminal_ is set afterwards, and the other methods choose their path
// by it. TestDirectory comes first so that the directory for the COM link exists.
TestLine::TestLine(LineKind kind, int comNumber) : kind_(kind), comNumber_(comNumber) {
  TestDirectory();
  if (kind == LineKind::VirtualPair) {
    modem_ = std::make_unique<platform::virtual_pair::VirtualNullModem>();
    // The program gets end A under the COM number; end B is left for OpenFarEnd.
    modem_->BindCom(comNumber, platform::virtual_pair::VirtualNullModem::End::A);
    return;
  }
  terminal_ = platform::PseudoTerminal::Create();
  if (!terminal_ || !terminal_->LinkAs(DosDevicesDirectory(), comNumber)) {
    throw std::runtime_error("no pseudo-terminal for the test line");
  }
}

TestLine::~TestLine() {
  // The far end is closed and the COM number unbound while the modem still exists; the members are
  // destroyed only after this body.
  if (farEnd_ != platform::kInvalidDevice) {
    platform::CloseDevice(farEnd_);
  }
  if (modem_) {
    modem_->Unbind(comNumber_);
  }
}

bool TestLine::OpenFarEnd() {
  // A pseudo-terminal's master is open from construction, and a pair's end B is opened once, so
  // both cases have nothing left to do.
  if (kind_ != LineKind::VirtualPair || farEnd_ != platform::kInvalidDevice) {
    return true;
  }
  farEnd_ = platform::OpenCommDevice(
      modem_->DevicePath(platform::virtual_pair::VirtualNullModem::End::B), false);
  if (farEnd_ == platform::kInvalidDevice) {
    return false;
  }
  platform::CommTimeouts timeouts;
  // By the Win32 rule for COMMTIMEOUTS, this combination makes a read return at once with whatever
  // has arrived, or wait up to the constant, 20 ms, for a first byte. That lets Read check its own
  // deadline between slices.
  timeouts.readInterval = platform::kMaxTimeout;
  timeouts.readTotalMultiplier = platform::kMaxTimeout;
  timeouts.readTotalConstant = kFarEndReadSliceMs;
  return platform::SetTimeouts(farEnd_, timeouts);
}

bool TestLine::Write(const std::vector<std::uint8_t>& bytes) {
  if (!OpenFarEnd()) {
    return false;
  }
  if (terminal_) {
    return terminal_->Write(bytes.data(), bytes.size());
  }
  platform::AsyncTransfer transfer;
  transfer.completion = platform::CreateEvent(true, false);
  std::uint32_t written = 0;
  return platform::StartWrite(farEnd_, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                              written, transfer) &&
         written == bytes.size();
}

// Collects pieces of at most 512 bytes: for a count of 600 the first request is for 512, and if
// that is filled the next asks for 88. Never takes more than count, so later bytes stay for the
// next call. A short result means that the limit passed or the line failed.
std::vector<std::uint8_t> TestLine::Read(std::size_t count, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> received;
  if (!OpenFarEnd()) {
    return received;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t buffer[512];
    const std::size_t wanted = std::min(count - received.size(), sizeof buffer);
    long got = 0;
    if (terminal_) {
      got = terminal_->Read(buffer, wanted, static_cast<int>(kFarEndReadSliceMs));
    } else {
      platform::AsyncTransfer transfer;
      transfer.completion = platform::CreateEvent(true, false);
      std::uint32_t transferred = 0;
      // A failed or empty read leaves got at 0 and the loop tries again until the deadline; only a
      // negative result from the terminal ends it early.
      if (platform::StartRead(farEnd_, buffer, static_cast<std::uint32_t>(wanted), transferred,
                              transfer)) {
        got = transferred;
      }
    }
    if (got < 0) {
      break;
    }
    received.insert(received.end(), buffer, buffer + got);
  }
  return received;
}

}  // namespace drivertest

namespace drivertest {

namespace {
// How long a scripted printer waits for the bytes of one step.
constexpr std::chrono::milliseconds kStepLimit{5000};
}  // namespace

// The line is held by reference and must outlive this object. Nothing locks it, so the test should
// leave the far end alone until the script has ended.
ScriptedPrinter::ScriptedPrinter(TestLine& line, std::vector<PrinterStep> steps) : line_(line) {
  worker_ = std::thread([this, steps = std::move(steps)] {
    for (const PrinterStep& step : steps) {
      const auto got = line_.Read(step.read, kStepLimit);
      received_.insert(received_.end(), got.begin(), got.end());
      // A step that gets too few bytes within its five seconds ends the script without an answer.
      // The bytes that did come are already in received_, so Finish shows how far the driver got.
      if (got.size() < step.read) {
        return;
      }
      if (!step.write.empty()) {
        line_.Write(step.write);
      }
    }
  });
}

ScriptedPrinter::~ScriptedPrinter() {
  // Destroying a std::thread that is still joinable terminates the program; after Finish there is
  // nothing left to join.
  if (worker_.joinable()) {
    worker_.join();
  }
}

std::vector<std::uint8_t> ScriptedPrinter::Finish() {
  // The join must come before received_ is read, because the worker appends to it without a lock.
  // A second call skips the join and returns the same bytes.
  if (worker_.joinable()) {
    worker_.join();
  }
  return received_;
}

}  // namespace drivertest
