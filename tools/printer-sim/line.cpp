// The two kinds of the printer's line end (pseudo-terminal master, virtual null-modem end)
// and the paced, logged Wire above them.
#include "tools/printer-sim/line.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/comm/comm_device.h"
#include "platform/event.h"
#include "platform/last_error.h"
#include "platform/linux/pseudo_terminal.h"

namespace printersim {
namespace {

using Clock = std::chrono::steady_clock;

// Pause before the next read when the master reads an error with the line up.
constexpr int kNoProgramRetryMs = 20;
constexpr std::size_t kReadChunk = 512;
constexpr std::size_t kLogBytesPerLine = 32;

std::string SystemError(const char* what) {
  return std::string(what) + " (system error " + std::to_string(platform::LastError()) + ")";
}

class PseudoTerminalLine final : public Line {
 public:
  explicit PseudoTerminalLine(std::unique_ptr<platform::PseudoTerminal> pty)
      : pty_(std::move(pty)) {}

  long Read(std::uint8_t* buffer, std::size_t count, int timeoutMs) override {
    if (woken_.load()) return 0;
    const long got = pty_->Read(buffer, count, timeoutMs);
    if (got >= 0 || pty_->HungUp()) return got;
    // A failed read while the line is up means that no program holds the port right now: the
    // device waits for the next program rather than giving up the line.
    std::this_thread::sleep_for(std::chrono::milliseconds(kNoProgramRetryMs));
    return 0;
  }

  long ReadUntil(std::uint8_t* buffer, std::size_t count, Clock::time_point deadline) override {
    if (woken_.load()) return 0;
    const long got = pty_->ReadUntil(buffer, count, deadline);
    if (got >= 0 || pty_->HungUp()) return got;
    std::this_thread::sleep_until(
        std::min(deadline, Clock::now() + std::chrono::milliseconds(kNoProgramRetryMs)));
    return 0;
  }

  bool Write(const std::uint8_t* data, std::size_t count) override {
    return pty_->Write(data, count);
  }
  void Hangup() override { pty_->Hangup(); }
  // Only Stop() wakes the device, and the line goes with it: the hang-up also ends a read or
  // a write that waits in the device's thread at once.
  void Wake() override {
    woken_.store(true);
    pty_->Hangup();
  }

  std::optional<std::uint32_t> ProgramSpeed() const override {
    std::uint32_t baud = 0;
    if (!pty_->ReadSubordinateSpeed(baud) || baud == 0) return std::nullopt;
    return baud;
  }
  std::string ProgramPath() const override { return pty_->SubordinatePath(); }

 private:
  std::unique_ptr<platform::PseudoTerminal> pty_;
  std::atomic<bool> woken_{false};
};

// One end of the virtual pair. One one-byte read stays pending across calls, so that a read
// that timed out never loses the byte that completes it later. A device whose DSR follows the
// program's RTS keeps a wait for CTS changes pending beside it and answers each one while it
// waits for bytes, as a printer that loops the line back does at once.
class VirtualLine final : public Line {
 public:
  VirtualLine(platform::DeviceHandle device, bool dsrFollowsRts) : device_(device) {
    transfer_.completion = platform::CreateEvent(true, false);
    lineWait_.completion = platform::CreateEvent(true, false);
    wake_ = platform::CreateEvent(true, false);
    if (dsrFollowsRts) {
      platform::SetEventMask(device_, platform::EV_CTS);
      FollowRts();
    }
  }
  ~VirtualLine() override { Close(); }

  long Read(std::uint8_t* buffer, std::size_t count, int timeoutMs) override {
    if (device_ == platform::kInvalidDevice || count == 0) return -1;
    if (!pending_) {
      std::uint32_t got = 0;
      if (platform::StartRead(device_, &byte_, 1, got, transfer_)) return Deliver(buffer, got);
      if (platform::LastError() != platform::kErrorIoPending) return -1;
      pending_ = true;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (true) {
      const std::uint32_t which = platform::WaitForEvents(
          {transfer_.completion, wake_, lineWait_.completion}, WaitMs(timeoutMs, deadline));
      if (which == kLineChanged) {
        FollowRts();
        continue;
      }
      if (which != 0) return which == platform::kWaitFailed ? -1 : 0;
      pending_ = false;
      std::uint32_t got = 0;
      if (!platform::GetTransferResult(device_, transfer_, got, false)) return -1;
      return Deliver(buffer, got);
    }
  }

  bool Write(const std::uint8_t* data, std::size_t count) override {
    if (device_ == platform::kInvalidDevice) return false;
    platform::AsyncTransfer write;
    write.completion = platform::CreateEvent(true, false);
    std::uint32_t sent = 0;
    const auto size = static_cast<std::uint32_t>(count);
    if (!platform::StartWrite(device_, data, size, sent, write)) {
      if (platform::LastError() != platform::kErrorIoPending) return false;
      if (!platform::GetTransferResult(device_, write, sent, true)) return false;
    }
    return sent == size;
  }

  void Hangup() override {
    if (device_ == platform::kInvalidDevice) return;
    platform::LineFunction(device_, platform::kClearDtr);
    platform::LineFunction(device_, platform::kClearRts);
    Close();
  }
  void Wake() override { platform::SetEvent(wake_); }

 private:
  // The index of the line-change wait among the events that Read waits for.
  static constexpr std::uint32_t kLineChanged = 2;

  static std::uint32_t WaitMs(int timeoutMs, Clock::time_point deadline) {
    if (timeoutMs < 0) return platform::kInfinite;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0));
  }

  // Sets DTR (the program's DSR) as the program's RTS (the device's CTS) stands now, then
  // waits for its next change; a change that comes in between is remembered by the device
  // and ends the new wait at once. Without a wait pending its event stays reset.
  void FollowRts() {
    std::uint32_t events = 0;
    if (lineWaitPending_) {
      platform::GetTransferResult(device_, lineWait_, events, false);
      lineWaitPending_ = false;
    }
    std::uint32_t lines = 0;
    if (!platform::GetModemStatus(device_, lines)) return;
    const bool rts = (lines & platform::MS_CTS_ON) != 0;
    platform::LineFunction(device_, rts ? platform::kSetDtr : platform::kClearDtr);
    lineWaitPending_ = !platform::StartEventWait(device_, lineEvents_, lineWait_) &&
                       platform::LastError() == platform::kErrorIoPending;
    // A wait that ended at once (a change already remembered) leaves its event set, and the
    // next pass through Read answers it.
  }

  long Deliver(std::uint8_t* buffer, std::uint32_t got) {
    if (got == 0) return 0;
    buffer[0] = byte_;
    return 1;
  }
  void Close() {
    if (device_ == platform::kInvalidDevice) return;
    platform::CancelTransfers(device_);
    platform::CloseDevice(device_);
    device_ = platform::kInvalidDevice;
  }

  platform::DeviceHandle device_;
  platform::AsyncTransfer transfer_;
  platform::AsyncTransfer lineWait_;
  platform::EventHandle wake_;
  std::uint32_t lineEvents_ = 0;
  bool lineWaitPending_ = false;
  std::uint8_t byte_ = 0;
  bool pending_ = false;
};

std::string Hex(std::uint8_t byte) {
  char text[4];
  std::snprintf(text, sizeof text, " %02X", byte);
  return text;
}

}  // namespace

std::unique_ptr<Line> OpenPseudoTerminalLine(const std::string& dosdevicesDir, int comNumber,
                                             std::string& error) {
  auto pty = platform::PseudoTerminal::Create();
  if (!pty) {
    error = SystemError("cannot create a pseudo-terminal");
    return nullptr;
  }
  if (!pty->LinkAs(dosdevicesDir, comNumber)) {
    error =
        SystemError(("cannot link " + dosdevicesDir + "/com" + std::to_string(comNumber)).c_str());
    return nullptr;
  }
  return std::make_unique<PseudoTerminalLine>(std::move(pty));
}

std::unique_ptr<Line> OpenVirtualLine(platform::virtual_pair::VirtualNullModem& modem,
                                      platform::virtual_pair::VirtualNullModem::End end,
                                      Handshake handshake, std::string& error) {
  using platform::virtual_pair::VirtualNullModem;
  const platform::DeviceHandle device = platform::OpenCommDevice(modem.DevicePath(end), true);
  if (device == platform::kInvalidDevice) {
    error = SystemError("cannot open the virtual line end");
    return nullptr;
  }
  // Reads wait for their byte without a time-out of their own; the Wire sets the waits.
  platform::SetTimeouts(device, platform::CommTimeouts{});
  // A powered printer holds its RTS on: it lets the program's CTS-gated output through.
  platform::LineFunction(device, platform::kSetRts);
  const bool follows = handshake == Handshake::DsrFollowsRts || handshake == Handshake::NoCarrier;
  if (handshake == Handshake::LinesOn) platform::LineFunction(device, platform::kSetDtr);
  if (handshake == Handshake::DsrOff) platform::LineFunction(device, platform::kClearDtr);
  // The pair shows the device's DTR as both DSR and carrier; where DSR follows RTS the
  // carrier has a wire of its own, which the device holds through the pair's override of the
  // program's end. The other forms leave the overrides to whoever set them (a test).
  if (follows) {
    const VirtualNullModem::End program =
        end == VirtualNullModem::End::A ? VirtualNullModem::End::B : VirtualNullModem::End::A;
    modem.OverrideLine(program, platform::MS_RLSD_ON, handshake == Handshake::DsrFollowsRts);
  }
  return std::make_unique<VirtualLine>(device, follows);
}

long Line::ReadUntil(std::uint8_t* buffer, std::size_t count, Clock::time_point deadline) {
  const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - Clock::now());
  return Read(buffer, count, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
}

std::chrono::nanoseconds ByteTime(std::uint32_t baudRate, std::uint32_t bitsPerFrame) {
  if (baudRate == 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::uint64_t{bitsPerFrame} * 1'000'000'000ULL / baudRate);
}

Wire::Wire(std::unique_ptr<Line> line, Pacing pacing, std::function<void(std::string_view)> log)
    : line_(std::move(line)), pacing_(pacing), log_(std::move(log)), started_(Clock::now()) {
  byteTime_ = pacing_.enabled ? ByteTime(pacing_.baudRate, pacing_.bitsPerFrame)
                              : std::chrono::nanoseconds(0);
  rxDone_ = txDone_ = started_;
}

Wire::~Wire() { FlushLog(); }

std::chrono::nanoseconds Wire::CurrentByteTime() {
  if (!pacing_.enabled || !pacing_.followLine) return byteTime_;
  if (const auto baud = line_->ProgramSpeed()) {
    byteTime_ = ByteTime(*baud, pacing_.bitsPerFrame);
  }
  return byteTime_;
}

// Keeps what a read gave with the time it came.
void Wire::Take(const std::uint8_t* bytes, long got) {
  if (got < 0) lost_ = true;
  if (got <= 0) return;
  input_.insert(input_.end(), bytes, bytes + got);
  arrived_.insert(arrived_.end(), static_cast<std::size_t>(got), Clock::now());
}

Wire::Read Wire::ReadByte(std::uint8_t& byte, int timeoutMs) {
  if (inputPos_ == input_.size()) {
    input_.clear();
    arrived_.clear();
    inputPos_ = 0;
    if (lost_) return Read::Lost;
    std::uint8_t chunk[kReadChunk];
    const long got = line_->Read(chunk, sizeof chunk, timeoutMs);
    Take(chunk, got);
    if (got < 0) return Read::Lost;
    if (got == 0) return Read::Timeout;
    // The program's speed is looked up once a chunk, not once a byte.
    CurrentByteTime();
  }
  const Clock::time_point arrived = arrived_[inputPos_];
  byte = input_[inputPos_++];
  // A byte is complete one byte time after the one before it, and never before it arrived.
  if (byteTime_.count() > 0) {
    rxDone_ = std::max(rxDone_, arrived) + byteTime_;
    AwaitWireTime(rxDone_);
  }
  Log(Direction::Rx, byte);
  return Read::Byte;
}

// Waits until `until`, taking in the bytes that arrive meanwhile with their own arrival time:
// stamped only when the wait was over, the bytes of a program that writes one at a time
// would seem to arrive late, and pacing would charge it wire time it did not take.
void Wire::AwaitWireTime(Clock::time_point until) {
  std::uint8_t chunk[kReadChunk];
  while (!lost_ && Clock::now() < until) {
    const long got = line_->ReadUntil(chunk, sizeof chunk, until);
    Take(chunk, got);
    if (got == 0) break;
  }
  std::this_thread::sleep_until(until);
}

bool Wire::Send(const std::vector<std::uint8_t>& bytes) {
  const auto byteTime = CurrentByteTime();
  // Deadlines follow one another from the first byte, so a late wake-up never adds up drift.
  if (byteTime.count() > 0) txDone_ = std::max(txDone_, Clock::now());
  for (const std::uint8_t byte : bytes) {
    if (byteTime.count() > 0) {
      txDone_ += byteTime;
      std::this_thread::sleep_until(txDone_);
    }
    Log(Direction::Tx, byte);
    if (!line_->Write(&byte, 1)) return false;
  }
  return true;
}

void Wire::Log(Direction direction, std::uint8_t byte) {
  if (!log_) return;
  if (direction != logDirection_ || logCount_ == kLogBytesPerLine) FlushLog();
  if (logCount_ == 0) {
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    char head[32];
    std::snprintf(head, sizeof head, "+%.3f %s", seconds, direction == Direction::Rx ? "rx" : "tx");
    logLine_ = head;
    logDirection_ = direction;
  }
  logLine_ += Hex(byte);
  ++logCount_;
}

void Wire::FlushLog() {
  if (!log_ || logCount_ == 0) return;
  log_(logLine_);
  logLine_.clear();
  logCount_ = 0;
  logDirection_ = Direction::None;
}

void Wire::Hangup() {
  FlushLog();
  line_->Hangup();
}

void Wire::Wake() { line_->Wake(); }

}  // namespace printersim
