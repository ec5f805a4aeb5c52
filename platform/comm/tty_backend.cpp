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
// A real port's line changes and the end of its output cannot be waited for with poll(), so
// the service thread samples them (TIOCMGET, TIOCOUTQ) every kSamplePeriod while anything
// depends on them: a modem-line event in the mask, a write held by CTS or DSR, or an
// EV_TXEMPTY still owed. Where the driver counts overruns (TIOCGICOUNT), the same sampling
// reports them as CE_OVERRUN (the UART's) and CE_RXOVER (the kernel buffer's) while EV_ERR is
// in the mask.
#include "platform/comm/tty_backend.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/last_error.h"
#include "platform/terminal_line.h"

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

class TtyPort final : public CommPort {
 public:
  TtyPort(UniqueFd fd, bool overlapped)
      : CommPort(std::make_shared<std::mutex>(), overlapped), fd_(std::move(fd)) {}
  ~TtyPort() override { Close(); }

  bool Prepare();
  std::uint32_t FileType() const override { return character_ ? kFileTypeChar : kFileTypeDisk; }

 protected:
  bool ApplyLine(const LineSettings& settings) override;
  std::size_t Send(const std::uint8_t* data, std::size_t count, std::uint32_t& error) override;
  void Receive() override;
  std::uint32_t DeviceInputCount() override;
  std::uint32_t DeviceOutputCount() override;
  std::uint32_t ModemLines() override;
  bool DriveLine(std::uint32_t function) override;
  void DiscardDeviceOutput() override;
  void DiscardDeviceInput() override;
  void WaitDeviceDrained(Lock& lock) override;
  ServiceWait ServiceRequest() override;
  void ServiceEvents(short revents, TimePoint now) override;
  void ReleaseDevice() override;

 private:
  bool Polled() const { return tty_ && !hungUp_; }
  bool NeedsSampling();
  void Sample(TimePoint now);
  void SampleOverruns();
  void MarkHungUp();
  void Parse(const std::uint8_t* data, std::size_t count);

  enum class Mark { None, SawMark, SawMarkZero };

  UniqueFd fd_;
  bool character_ = false;
  bool tty_ = false;
  bool wiredOn_ = false;
  bool hungUp_ = false;
  bool markErrors_ = false;
  Mark mark_ = Mark::None;
  std::uint32_t lastLines_ = 0;
  TimePoint nextSample_{};
  bool counters_ = false;  // the driver counts overruns
  serial_icounter_struct lastCounts_{};
};

bool TtyPort::Prepare() {
  struct stat info {};
  if (::fstat(fd_.Get(), &info) != 0) return FailFromErrno();
  character_ = S_ISCHR(info.st_mode);
  tty_ = character_ && ::isatty(fd_.Get());
  if (!tty_) return true;
  // TIOCEXCL keeps other processes out without privileges; the flock taken at open covers root.
  ::ioctl(fd_.Get(), TIOCEXCL);
  int tiocm = 0;
  wiredOn_ = ::ioctl(fd_.Get(), TIOCMGET, &tiocm) != 0;
  lastLines_ = wiredOn_ ? kWiredOnLines : ModemBits(tiocm);
  counters_ = !wiredOn_ && ::ioctl(fd_.Get(), TIOCGICOUNT, &lastCounts_) == 0;
  TtyLine line;
  if (!ReadTtyLine(fd_.Get(), line) || !MakeTtyRaw(fd_.Get(), false)) return FailFromErrno();
  LineSettings settings;
  settings.baudRate = line.baudRate;
  settings.byteSize = line.byteSize;
  settings.parity = line.parity;
  settings.stopBits = line.stopBits;
  settings.flags = kOpenPortFlags;
  InitSettings(settings);
  // A freshly opened port starts empty, as a Windows port does.
  ::tcflush(fd_.Get(), TCIOFLUSH);
  return true;
}

bool TtyPort::ApplyLine(const LineSettings& settings) {
  if (!tty_) return Fail(kErrorInvalidFunction);
  const bool markErrors = settings.flags & kFlagParityCheck;
  const TtyLine line{settings.baudRate, settings.byteSize, settings.parity, settings.stopBits};
  if (!WriteTtyLine(fd_.Get(), line, markErrors)) return FailFromErrno();
  if (markErrors != markErrors_) mark_ = Mark::None;
  markErrors_ = markErrors;
  return true;
}

std::size_t TtyPort::Send(const std::uint8_t* data, std::size_t count, std::uint32_t& error) {
  if (hungUp_) {
    error = kErrorInvalidFunction;
    return 0;
  }
  for (;;) {
    const ssize_t written = ::write(fd_.Get(), data, count);
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) error = ErrorFromErrno(errno);
    return 0;
  }
}

void TtyPort::Receive() {
  if (!Polled()) return;
  std::uint8_t chunk[kReadChunk];
  for (std::size_t room = InputRoom(); room > 0; room = InputRoom()) {
    const std::size_t asked = std::min(room, sizeof chunk);
    const ssize_t got = ::read(fd_.Get(), chunk, asked);
    if (got > 0) {
      if (markErrors_) {
        Parse(chunk, static_cast<std::size_t>(got));
      } else {
        DeliverInput(chunk, static_cast<std::size_t>(got));
      }
      if (static_cast<std::size_t>(got) < asked) return;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || errno == EIO) MarkHungUp();
    return;
  }
}

// Splits marked input into good runs, errors and breaks, keeping a mark that a read cut in two.
void TtyPort::Parse(const std::uint8_t* data, std::size_t count) {
  std::vector<std::uint8_t> run;
  run.reserve(count);
  auto flush = [&] {
    DeliverInput(run.data(), run.size());
    run.clear();
  };
  const std::uint32_t byteError = Settings().parity == kNoParity ? CE_FRAME : CE_RXPARITY;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = data[i];
    switch (mark_) {
      case Mark::None:
        if (byte == kMarkByte) {
          mark_ = Mark::SawMark;
        } else {
          run.push_back(byte);
        }
        break;
      case Mark::SawMark:
        mark_ = byte == 0 ? Mark::SawMarkZero : Mark::None;
        if (byte != 0) run.push_back(byte);  // 0xFF 0xFF: one data byte 0xFF
        break;
      case Mark::SawMarkZero:
        mark_ = Mark::None;
        flush();
        NoteLineErrors(byte == 0 ? CE_BREAK : byteError);
        if (byte != 0) run.push_back(byte);
        break;
    }
  }
  flush();
}

std::uint32_t TtyPort::DeviceInputCount() {
  int count = 0;
  if (!Polled() || ::ioctl(fd_.Get(), FIONREAD, &count) != 0) return 0;
  return static_cast<std::uint32_t>(count);
}

// A pseudo-terminal hands written bytes straight to the other side, so nothing waits in it.
std::uint32_t TtyPort::DeviceOutputCount() {
  int count = 0;
  if (!Polled() || wiredOn_ || ::ioctl(fd_.Get(), TIOCOUTQ, &count) != 0) return 0;
  return static_cast<std::uint32_t>(count);
}

std::uint32_t TtyPort::ModemLines() {
  if (!tty_) return 0;
  if (wiredOn_) return hungUp_ ? 0 : kWiredOnLines;
  int tiocm = 0;
  if (::ioctl(fd_.Get(), TIOCMGET, &tiocm) != 0) return lastLines_;
  return ModemBits(tiocm);
}

bool TtyPort::DriveLine(std::uint32_t function) {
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

void TtyPort::DiscardDeviceOutput() {
  if (tty_) ::tcflush(fd_.Get(), TCOFLUSH);
}

void TtyPort::DiscardDeviceInput() {
  if (tty_) ::tcflush(fd_.Get(), TCIFLUSH);
  mark_ = Mark::None;
}

// The kernel's drain cannot be woken, so Close discards the output before it releases the
// descriptor and waits for this call to leave (BeginDeviceCall/EndDeviceCall).
void TtyPort::WaitDeviceDrained(Lock& lock) {
  if (!Polled() || wiredOn_) return;
  BeginDeviceCall();
  const int fd = fd_.Get();
  lock.UnlockForWait();
  ::tcdrain(fd);
  lock.lock();
  EndDeviceCall();
}

bool TtyPort::NeedsSampling() {
  if (!Polled() || wiredOn_) return false;
  return (EventMask() & kModemEvents) || (counters_ && (EventMask() & EV_ERR)) || TxOwed() ||
         (WritesWaiting() && OutputHeld());
}

CommPort::ServiceWait TtyPort::ServiceRequest() {
  ServiceWait wait;
  if (!Polled()) return wait;
  wait.fd = fd_.Get();
  if (InputRoom() > 0) wait.events |= POLLIN;
  if (WritesWaiting() && !OutputHeld()) wait.events |= POLLOUT;
  if (NeedsSampling()) wait.deadline = nextSample_;
  return wait;
}

void TtyPort::ServiceEvents(short revents, TimePoint now) {
  if (!Polled()) return;
  if (revents & (POLLIN | POLLHUP | POLLERR)) Receive();
  if (revents & POLLOUT) ProgressWrites();
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) MarkHungUp();
  if (NeedsSampling() && now >= nextSample_) Sample(now);
}

void TtyPort::Sample(TimePoint now) {
  nextSample_ = now + kSamplePeriod;
  const std::uint32_t lines = ModemLines();
  if (lines != lastLines_) {
    const std::uint32_t before = lastLines_;
    lastLines_ = lines;
    NoteModemChange(before, lines);
  }
  SampleOverruns();
  ProgressWrites();
  CheckOutputDrained();
}

void TtyPort::SampleOverruns() {
  serial_icounter_struct counts{};
  if (!counters_ || ::ioctl(fd_.Get(), TIOCGICOUNT, &counts) != 0) return;
  std::uint32_t errors = 0;
  if (counts.overrun != lastCounts_.overrun) errors |= CE_OVERRUN;
  if (counts.buf_overrun != lastCounts_.buf_overrun) errors |= CE_RXOVER;
  lastCounts_ = counts;
  NoteLineErrors(errors);
}

void TtyPort::MarkHungUp() {
  if (hungUp_) return;
  const std::uint32_t before = ModemLines();
  hungUp_ = true;
  if (wiredOn_) NoteModemChange(before, 0);
  lastLines_ = 0;
}

void TtyPort::ReleaseDevice() {
  if (tty_) ::ioctl(fd_.Get(), TIOCNXCL);  // a later open of the same line must not see it
  fd_.Reset();
}

}  // namespace

std::shared_ptr<CommPort> OpenTtyPort(const std::string& path, bool overlapped) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    FailFromErrno();
    return nullptr;
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    Fail(errno == EWOULDBLOCK ? kErrorAccessDenied : ErrorFromErrno(errno));
    return nullptr;
  }
  auto port = std::make_shared<TtyPort>(std::move(fd), overlapped);
  if (!port->Prepare() || !port->StartService()) return nullptr;
  return port;
}

}  // namespace platform::detail
