// The termios backend: a device descriptor opened non-blocking, without becoming the controlling
// terminal, and locked against every other open.
//
// Received bytes are moved into the port's own input queue as they arrive (the service thread
// reads on POLLIN while the queue has room), so that EV_RXCHAR is an arrival and a waiter never
// spins on bytes that sit unread. Parity and framing errors and breaks are read from the data
// stream, marked by the line discipline (PARMRK: 0xFF 0x00 x is a byte x received with an
// error, 0xFF 0x00 0x00 a break, 0xFF 0xFF a data byte 0xFF).
//
// A terminal whose modem lines cannot be read (a pseudo-terminal) behaves as a port whose lines
// are wired on: DTR and RTS are remembered, CTS, DSR and DCD read on until the line hangs up.
// Its output drains as a UART's would (ModelledWire): a pseudo-terminal hands written bytes
// straight to the other side and reports nothing queued, which would raise EV_TXEMPTY after
// every byte and cost the watcher a round trip per byte. The model never delays a byte.
// A real port's line changes cannot be waited for with poll(): a watch thread waits for them
// in the kernel and keeps them (modem_line_watch.h), so that no write or event asks the
// device; where the device cannot report changes, the lines are read whenever they count.
// The end of the output cannot be waited for either, so the service thread samples it
// (TIOCOUTQ) every kSamplePeriod while anything depends on it: an EV_TXEMPTY still owed, a
// write held by CTS or DSR (whose lines are then read as well, in case a change fell between
// two waits of the watch), or a modem-line event in the mask without a watch. Where the driver
// counts overruns (TIOCGICOUNT), the same sampling reports them as CE_OVERRUN (the UART's)
// and CE_RXOVER (the kernel buffer's) while EV_ERR is in the mask.
//
// A real port is asked for low latency (ASYNC_LOW_LATENCY through TIOCSSERIAL) when it opens,
// and the flag is put back when it closes: a USB adapter otherwise holds a one-byte answer up
// to its latency timer (16 ms on common adapters). Where the driver refuses, nothing changes.
#include "platform/linux/comm/tty_backend.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/last_error.h"
#include "platform/linux/comm/modelled_wire.h"
#include "platform/linux/comm/modem_line_watch.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/terminal_line.h"
#include "platform/linux/unique_fd.h"

namespace platform::detail {
namespace {

constexpr auto kSamplePeriod = std::chrono::milliseconds(10);
constexpr std::size_t kReadChunk = 4096;
constexpr std::uint8_t kMarkByte = 0xFF;
constexpr std::uint32_t kWiredOnLines = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;
constexpr std::uint32_t kModemEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING;

std::uint32_t ModemBits(int tiocm) {
  std::uint32_t bits = 0;
  if (tiocm & TIOCM_CTS) bits |= MS_CTS_ON;
  if (tiocm & TIOCM_DSR) bits |= MS_DSR_ON;
  if (tiocm & TIOCM_RNG) bits |= MS_RING_ON;
  if (tiocm & TIOCM_CAR) bits |= MS_RLSD_ON;
  return bits;
}

class TtyBackend final : public CommBackend {
 public:
  explicit TtyBackend(UniqueFd fd, bool directory)
      : fd_(std::move(fd)), directory_(directory), lock_(std::make_shared<std::mutex>()) {}

  bool Prepare();
  // The watch of the lines reports under the port's lock, so the backend provides it.
  std::shared_ptr<std::mutex> SharedLock() const override { return lock_; }
  bool Attach(PortWake& port) override;
  std::uint32_t FileType() const override { return character_ ? kFileTypeChar : kFileTypeDisk; }
  LineSettings InitialSettings() const override { return initial_; }
  bool ApplyLine(const LineSettings& settings) override;
  std::optional<LineSettings> LineInForce() override;
  SendResult Send(const std::uint8_t* data, std::size_t count) override;
  void ReadInput(std::size_t room, DeviceInput& input) override;
  std::uint32_t InputCount() override;
  std::uint32_t OutputCount() override;
  std::uint32_t ModemLines() override;
  bool ReportsLineChanges() override { return !RealLines() || watching_; }
  bool DriveLine(std::uint32_t function) override;
  void DiscardOutput() override;
  void DiscardInput() override;
  DrainWait HowDrainWaits() override;
  void WaitDrained() override { ::tcdrain(fd_.Get()); }
  ServiceWait ServiceRequest(const PortNeeds& needs) override;
  DeviceEvents Events(const DeviceReadiness& ready) override;
  bool HangUp() override;
  DeviceTick Tick(TimePoint now, const PortNeeds& needs) override;
  void Release() override;

 private:
  bool Polled() const { return tty_ && !hungUp_; }
  bool RealLines() const { return tty_ && !wiredOn_; }
  bool NeedsSampling(const PortNeeds& needs) const;
  void ReadLines();
  void AskLowLatency();
  void RestoreLatency();
  std::uint32_t SampleOverruns();
  void Parse(const std::uint8_t* data, std::size_t count, DeviceInput& input);

  enum class Mark { None, SawMark, SawMarkZero };

  UniqueFd fd_;
  const bool directory_;
  bool character_ = false;
  bool tty_ = false;
  bool wiredOn_ = false;
  bool hungUp_ = false;
  bool markErrors_ = false;
  std::uint8_t parity_ = kNoParity;
  Mark mark_ = Mark::None;
  std::uint32_t lastLines_ = 0;
  TimePoint nextSample_{};
  bool counters_ = false;  // the driver counts overruns
  serial_icounter_struct lastCounts_{};
  LineSettings initial_;
  ModelledWire wire_;  // a wired-on terminal's output, as a UART would send it
  std::shared_ptr<std::mutex> lock_;
  PortWake* port_ = nullptr;
  bool watching_ = false;  // the watch keeps lastLines_
  bool lowLatencySet_ = false;
  ModemLineWatch watch_;
};

bool TtyBackend::Prepare() {
  struct stat info {};
  if (::fstat(fd_.Get(), &info) != 0) return FailFromErrno();
  character_ = S_ISCHR(info.st_mode);
  tty_ = character_ && ::isatty(fd_.Get());
  initial_.flags = kOpenPortFlags;
  if (!tty_) return true;
  // TIOCEXCL keeps other processes out without privileges; the flock taken at open covers root.
  ::ioctl(fd_.Get(), TIOCEXCL);
  int tiocm = 0;
  wiredOn_ = ::ioctl(fd_.Get(), TIOCMGET, &tiocm) != 0;
  lastLines_ = wiredOn_ ? kWiredOnLines : ModemBits(tiocm);
  counters_ = !wiredOn_ && ::ioctl(fd_.Get(), TIOCGICOUNT, &lastCounts_) == 0;
  TtyLine line;
  if (!ReadTtyLine(fd_.Get(), line) || !MakeTtyRaw(fd_.Get(), false)) return FailFromErrno();
  initial_.baudRate = line.baudRate;
  initial_.byteSize = line.byteSize;
  initial_.parity = line.parity;
  initial_.stopBits = line.stopBits;
  parity_ = line.parity;
  wire_.SetFrameTime(FrameTime(line));
  // A freshly opened port starts empty, as a Windows port does.
  ::tcflush(fd_.Get(), TCIOFLUSH);
  if (!wiredOn_) AskLowLatency();
  return true;
}

void TtyBackend::AskLowLatency() {
  serial_struct serial{};
  if (::ioctl(fd_.Get(), TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY)) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  lowLatencySet_ = ::ioctl(fd_.Get(), TIOCSSERIAL, &serial) == 0;
}

void TtyBackend::RestoreLatency() {
  serial_struct serial{};
  if (!lowLatencySet_ || ::ioctl(fd_.Get(), TIOCGSERIAL, &serial) != 0) return;
  serial.flags &= ~ASYNC_LOW_LATENCY;
  ::ioctl(fd_.Get(), TIOCSSERIAL, &serial);
}

bool TtyBackend::Attach(PortWake& port) {
  port_ = &port;
  if (!RealLines()) return true;
  watching_ = watch_.Start(fd_.Get(), lock_, [this](std::optional<int> tiocm) {
    if (tiocm) {
      lastLines_ = ModemBits(*tiocm);
    } else {
      watching_ = false;
      ReadLines();
    }
    port_->Wake(PortWake::What::kLines);
  });
  return true;
}

bool TtyBackend::ApplyLine(const LineSettings& settings) {
  if (!tty_) return Fail(kErrorInvalidFunction);
  const bool markErrors = settings.flags & kFlagParityCheck;
  const TtyLine line{settings.baudRate, settings.byteSize, settings.parity, settings.stopBits};
  if (!WriteTtyLine(fd_.Get(), line, markErrors)) return FailFromErrno();
  if (markErrors != markErrors_) mark_ = Mark::None;
  markErrors_ = markErrors;
  parity_ = settings.parity;
  wire_.SetFrameTime(FrameTime(line));
  return true;
}

// A pseudo-terminal keeps only the speed (the kernel reports 8 data bits without parity
// whatever it was given), so only a terminal with real modem lines is read back.
std::optional<LineSettings> TtyBackend::LineInForce() {
  if (!tty_ || wiredOn_) return std::nullopt;
  TtyLine line;
  if (!ReadTtyLine(fd_.Get(), line)) return std::nullopt;
  LineSettings inForce;
  inForce.baudRate = line.baudRate;
  inForce.byteSize = line.byteSize;
  inForce.parity = line.parity;
  inForce.stopBits = line.stopBits;
  return inForce;
}

// A directory takes no bytes: a write fails as Windows fails one on a handle that is no file.
SendResult TtyBackend::Send(const std::uint8_t* data, std::size_t count) {
  if (hungUp_ || directory_) return {0, kErrorInvalidFunction};
  for (;;) {
    const ssize_t written = ::write(fd_.Get(), data, count);
    if (written >= 0) {
      if (wiredOn_) wire_.Sent(static_cast<std::size_t>(written), Clock::now());
      return {static_cast<std::size_t>(written), kErrorSuccess};
    }
    if (errno == EINTR) continue;
    return {0, errno == EAGAIN ? kErrorSuccess : ErrorFromErrno(errno)};
  }
}

void TtyBackend::ReadInput(std::size_t room, DeviceInput& input) {
  if (!Polled() || room == 0) return;
  std::uint8_t chunk[kReadChunk];
  const std::size_t asked = std::min(room, sizeof chunk);
  for (;;) {
    const ssize_t got = ::read(fd_.Get(), chunk, asked);
    if (got > 0) {
      if (markErrors_) {
        Parse(chunk, static_cast<std::size_t>(got), input);
      } else {
        input.bytes.insert(input.bytes.end(), chunk, chunk + got);
      }
      input.more = static_cast<std::size_t>(got) == asked;
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || errno == EIO) input.hungUp = true;
    return;
  }
}

// Splits marked input into good bytes, errors and breaks, keeping a mark that a read cut in two.
void TtyBackend::Parse(const std::uint8_t* data, std::size_t count, DeviceInput& input) {
  const std::uint32_t byteError = parity_ == kNoParity ? CE_FRAME : CE_RXPARITY;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = data[i];
    switch (mark_) {
      case Mark::None:
        if (byte == kMarkByte) {
          mark_ = Mark::SawMark;
        } else {
          input.bytes.push_back(byte);
        }
        break;
      case Mark::SawMark:
        mark_ = byte == 0 ? Mark::SawMarkZero : Mark::None;
        if (byte != 0) input.bytes.push_back(byte);  // 0xFF 0xFF: one data byte 0xFF
        break;
      case Mark::SawMarkZero:
        mark_ = Mark::None;
        input.errors.push_back({input.bytes.size(), byte == 0 ? CE_BREAK : byteError});
        if (byte != 0) input.bytes.push_back(byte);
        break;
    }
  }
}

std::uint32_t TtyBackend::InputCount() {
  int count = 0;
  if (!Polled() || ::ioctl(fd_.Get(), FIONREAD, &count) != 0) return 0;
  return static_cast<std::uint32_t>(count);
}

// A pseudo-terminal hands written bytes straight to the other side: what it has "on the wire"
// is the model's.
std::uint32_t TtyBackend::OutputCount() {
  if (!Polled()) return 0;
  if (wiredOn_) return wire_.OnWire(Clock::now());
  int count = 0;
  if (::ioctl(fd_.Get(), TIOCOUTQ, &count) != 0) return 0;
  return static_cast<std::uint32_t>(count);
}

std::uint32_t TtyBackend::ModemLines() {
  if (!tty_) return 0;
  if (wiredOn_) return hungUp_ ? 0 : kWiredOnLines;
  if (!watching_) ReadLines();
  return lastLines_;
}

void TtyBackend::ReadLines() {
  int tiocm = 0;
  if (::ioctl(fd_.Get(), TIOCMGET, &tiocm) == 0) lastLines_ = ModemBits(tiocm);
}

bool TtyBackend::DriveLine(std::uint32_t function) {
  if (!tty_) return Fail(kErrorInvalidFunction);
  if (wiredOn_) return true;  // nothing to drive: the lines of a wired-on port stay as set
  int bits = 0;
  unsigned long request = 0;
  switch (function) {
    case kSetRts:
      bits = TIOCM_RTS;
      request = TIOCMBIS;
      break;
    case kClearRts:
      bits = TIOCM_RTS;
      request = TIOCMBIC;
      break;
    case kSetDtr:
      bits = TIOCM_DTR;
      request = TIOCMBIS;
      break;
    case kClearDtr:
      bits = TIOCM_DTR;
      request = TIOCMBIC;
      break;
    case kSetBreak:
      return ::ioctl(fd_.Get(), TIOCSBRK) == 0 ? true : FailFromErrno();
    case kClearBreak:
      return ::ioctl(fd_.Get(), TIOCCBRK) == 0 ? true : FailFromErrno();
    default:
      return Fail(kErrorInvalidParameter);
  }
  return ::ioctl(fd_.Get(), request, &bits) == 0 ? true : FailFromErrno();
}

void TtyBackend::DiscardOutput() {
  if (tty_) ::tcflush(fd_.Get(), TCOFLUSH);
  wire_.Discard();
}

void TtyBackend::DiscardInput() {
  if (tty_) ::tcflush(fd_.Get(), TCIFLUSH);
  mark_ = Mark::None;
}

// A pseudo-terminal's bytes are with the other side already; a flush does not wait for the
// modelled wire, which only paces EV_TXEMPTY and the output count.
DrainWait TtyBackend::HowDrainWaits() {
  return !Polled() || wiredOn_ ? DrainWait::kNone : DrainWait::kBlockingCall;
}

bool TtyBackend::NeedsSampling(const PortNeeds& needs) const {
  if (!Polled() || wiredOn_) return false;
  return (!watching_ && (needs.eventMask & kModemEvents)) ||
         (counters_ && (needs.eventMask & EV_ERR)) || needs.txEmptyOwed || needs.heldOutput;
}

ServiceWait TtyBackend::ServiceRequest(const PortNeeds& needs) {
  ServiceWait wait;
  if (!Polled()) return wait;
  wait.device = fd_.Get();
  wait.input = needs.input;
  wait.output = needs.output;
  if (NeedsSampling(needs)) wait.deadline = nextSample_;
  // Only a time still to come: with a write pending behind a full line, a time gone would
  // wake the service thread again and again.
  if (wiredOn_ && needs.txEmptyOwed && wire_.FreeAt() > Clock::now())
    wait.deadline = wire_.FreeAt();
  return wait;
}

DeviceEvents TtyBackend::Events(const DeviceReadiness& ready) {
  if (!Polled()) return {};
  DeviceEvents events;
  // A hang-up or an error is read too, so that what the line still held is not lost.
  events.input = ready.readable || ready.hungUp || ready.failed;
  events.output = ready.writable;
  events.hangUp = ready.hungUp || ready.failed;
  return events;
}

// A wired-on port's lines drop with the line; a real port's are read as they are.
bool TtyBackend::HangUp() {
  if (hungUp_) return false;
  hungUp_ = true;
  lastLines_ = 0;
  return wiredOn_;
}

// A wired-on terminal's tick is the modelled wire falling idle, when EV_TXEMPTY is owed.
DeviceTick TtyBackend::Tick(TimePoint now, const PortNeeds& needs) {
  if (Polled() && wiredOn_) return {needs.txEmptyOwed && now >= wire_.FreeAt(), 0};
  if (!NeedsSampling(needs) || now < nextSample_) return {};
  nextSample_ = now + kSamplePeriod;
  if (watching_ && needs.heldOutput) ReadLines();
  return {true, SampleOverruns()};
}

std::uint32_t TtyBackend::SampleOverruns() {
  serial_icounter_struct counts{};
  if (!counters_ || ::ioctl(fd_.Get(), TIOCGICOUNT, &counts) != 0) return 0;
  std::uint32_t errors = 0;
  if (counts.overrun != lastCounts_.overrun) errors |= CE_OVERRUN;
  if (counts.buf_overrun != lastCounts_.buf_overrun) errors |= CE_RXOVER;
  lastCounts_ = counts;
  return errors;
}

void TtyBackend::Release() {
  watch_.Stop();
  RestoreLatency();
  if (tty_) ::ioctl(fd_.Get(), TIOCNXCL);  // a later open of the same line must not see it
  fd_.Reset();
}

// A directory cannot be opened for writing; it is opened to be read, as the file it is.
UniqueFd OpenDevice(const std::string& path, bool& directory) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  directory = !fd.Valid() && errno == EISDIR;
  if (!directory) return fd;
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

std::unique_ptr<CommBackend> OpenTtyBackend(const std::string& path) {
  bool directory = false;
  UniqueFd fd = OpenDevice(path, directory);
  if (!fd.Valid()) {
    FailFromErrno();
    return nullptr;
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    Fail(errno == EWOULDBLOCK ? kErrorAccessDenied : ErrorFromErrno(errno));
    return nullptr;
  }
  auto backend = std::make_unique<TtyBackend>(std::move(fd), directory);
  if (!backend->Prepare()) return nullptr;
  return backend;
}

}  // namespace platform::detail
