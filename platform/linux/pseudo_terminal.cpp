// Pseudo-terminals for the simulators. The pair is made with posix_openpt; both sides are put
// in raw mode, so every byte value passes unchanged.
//
// The pair keeps a descriptor of its own on the subordinate side: without one, the master
// reads end with EIO and polls with POLLHUP whenever the program has closed its side, and the
// simulator would lose the line between two opens of the port. That descriptor takes no lock
// and is opened before the program sets TIOCEXCL, so it never stands in the way of the
// program's exclusive open.
//
// Read and Write may run in other threads than Hangup: they hold the descriptors shared and
// sleep in poll() together with a wake eventfd that Hangup (and Interrupt) signals; Hangup
// closes the descriptors only once they have left.
#include "platform/linux/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "platform/last_error.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/terminal_line.h"
#include "platform/linux/unique_fd.h"

namespace platform {

struct PseudoTerminal::Impl {
  UniqueFd master;
  UniqueFd subordinate;  // held so that the master survives the program's close and reopen
  WakeFd wake;
  std::string subordinatePath;
  std::vector<std::string> links;
  std::shared_mutex descriptors;  // shared by Read/Write, exclusive for Hangup
  std::atomic<bool> hungUp{false};
  std::atomic<bool> interrupted{false};
  // Counted once the call has passed its check for a stop: the wake eventfd stays readable, so
  // a Hangup or Interrupt from then on ends the call's wait whether it has begun or not.
  std::atomic<int> waiting{0};
  bool Stopped() const { return hungUp || interrupted; }
  // WaitFor on the master, counted in `waiting`.
  int Wait(short events, std::optional<std::chrono::steady_clock::time_point> deadline);
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd or a wake-up; 1 ready, 0 timed out, -1 woken or failed.
int WaitFor(int fd, short events, const WakeFd& wake, std::optional<Clock::time_point> deadline) {
  for (;;) {
    timespec left{};
    if (deadline) {
      const auto rest = std::max(*deadline - Clock::now(), Clock::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rest);
      left.tv_sec = static_cast<time_t>(seconds.count());
      left.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(rest - seconds).count());
    }
    pollfd fds[2] = {{fd, events, 0}, {wake.Get(), POLLIN, 0}};
    const int ready = ::ppoll(fds, 2, deadline ? &left : nullptr, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents) return -1;
    if (ready == 0) return 0;
    return 1;
  }
}

bool LinkPointsTo(const std::string& link, const std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  return length >= 0 && std::string(buffer, static_cast<std::size_t>(length)) == target;
}

}  // namespace

int PseudoTerminal::Impl::Wait(short events, std::optional<Clock::time_point> deadline) {
  ++waiting;
  const int ready = WaitFor(master.Get(), events, wake, deadline);
  --waiting;
  return ready;
}

std::unique_ptr<PseudoTerminal> PseudoTerminal::Create() {
  auto impl = std::make_unique<Impl>();
  impl->master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!impl->master.Valid() || !impl->wake.Valid()) {
    FailFromErrno();
    return nullptr;
  }
  char name[PATH_MAX];
  if (::grantpt(impl->master.Get()) != 0 || ::unlockpt(impl->master.Get()) != 0 ||
      ::ptsname_r(impl->master.Get(), name, sizeof name) != 0) {
    FailFromErrno();
    return nullptr;
  }
  impl->subordinatePath = name;
  impl->subordinate = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!impl->subordinate.Valid() || !MakeTtyRaw(impl->master.Get(), false) ||
      !MakeTtyRaw(impl->subordinate.Get(), false)) {
    FailFromErrno();
    return nullptr;
  }
  std::unique_ptr<PseudoTerminal> terminal(new PseudoTerminal());
  terminal->impl_ = std::move(impl);
  return terminal;
}

PseudoTerminal::~PseudoTerminal() {
  Hangup();
  for (const std::string& link : impl_->links)
    if (LinkPointsTo(link, impl_->subordinatePath)) ::unlink(link.c_str());
}

const std::string& PseudoTerminal::SubordinatePath() const { return impl_->subordinatePath; }

bool PseudoTerminal::LinkAs(const std::string& dosdevicesDir, int comNumber) {
  const std::string link = dosdevicesDir + "/com" + std::to_string(comNumber);
  // A new link under a temporary name renamed over the old one: the name never goes missing.
  const std::string temporary = link + ".new." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(impl_->subordinatePath.c_str(), temporary.c_str()) != 0) return FailFromErrno();
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    const bool result = FailFromErrno();
    ::unlink(temporary.c_str());
    return result;
  }
  impl_->links.push_back(link);
  return true;
}

long PseudoTerminal::Read(void* buffer, std::size_t count, int timeoutMs) {
  std::optional<Clock::time_point> deadline;
  if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return ReadBy(buffer, count, deadline);
}

long PseudoTerminal::ReadUntil(void* buffer, std::size_t count, Clock::time_point deadline) {
  return ReadBy(buffer, count, deadline);
}

long PseudoTerminal::ReadBy(void* buffer, std::size_t count,
                            std::optional<Clock::time_point> deadline) {
  std::shared_lock guard(impl_->descriptors);
  if (impl_->Stopped()) return -1;
  for (;;) {
    const ssize_t got = ::read(impl_->master.Get(), buffer, count);
    if (got > 0) return static_cast<long>(got);
    if (got == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    const int ready = impl_->Wait(POLLIN, deadline);
    if (ready <= 0) return ready;
  }
}

bool PseudoTerminal::Write(const void* buffer, std::size_t count) {
  std::shared_lock guard(impl_->descriptors);
  if (impl_->hungUp) return Fail(kErrorInvalidHandle);
  if (impl_->interrupted) return Fail(kErrorOperationAborted);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t written = ::write(impl_->master.Get(), bytes + done, count - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return FailFromErrno();
    if (impl_->Wait(POLLOUT, std::nullopt) < 0) return Fail(kErrorOperationAborted);
  }
  return true;
}

void PseudoTerminal::Hangup() {
  if (impl_->hungUp.exchange(true)) return;
  impl_->wake.Signal();
  std::unique_lock guard(impl_->descriptors);
  impl_->subordinate.Reset();
  impl_->master.Reset();
}

void PseudoTerminal::Interrupt() {
  impl_->interrupted = true;
  impl_->wake.Signal();
}

bool PseudoTerminal::HungUp() const { return impl_->hungUp; }

int PseudoTerminal::WaitingCalls() const { return impl_->waiting; }

// The subordinate descriptor held here shares the line's input buffer with the program's own.
std::size_t PseudoTerminal::UnreadByProgram() const {
  std::shared_lock guard(impl_->descriptors);
  int count = 0;
  if (impl_->hungUp || ::ioctl(impl_->subordinate.Get(), FIONREAD, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

bool PseudoTerminal::ReadSubordinateSpeed(std::uint32_t& baudRate) const {
  std::shared_lock guard(impl_->descriptors);
  if (impl_->hungUp) return Fail(kErrorInvalidHandle);
  TtyLine line;
  if (!ReadTtyLine(impl_->subordinate.Get(), line)) return FailFromErrno();
  baudRate = line.baudRate;
  return true;
}

}  // namespace platform
