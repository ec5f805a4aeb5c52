// The watch of a real port's modem lines (modem_line_watch.h).
#include "platform/linux/comm/modem_line_watch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/comm/comm_backend.h"

namespace platform::detail {
namespace {

constexpr int kWatchedLines = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG;
constexpr int kSignalBelowHighest = 3;
// How long a stop waits for the thread before it sends the signal again.
constexpr auto kResendPeriod = std::chrono::milliseconds(1);

void IgnoreWake(int /*signal*/) {}

// Installed once, where the program has no handler of its own: without SA_RESTART, so that
// the signal ends the wait instead of restarting it.
bool WakeSignalReady() {
  static const bool ready = [] {
    struct sigaction found {};
    if (::sigaction(LineWatchSignal(), nullptr, &found) != 0) return false;
    const bool ours = !(found.sa_flags & SA_SIGINFO) && found.sa_handler == IgnoreWake;
    if (!ours && (found.sa_flags & SA_SIGINFO || found.sa_handler != SIG_DFL)) return false;
    struct sigaction mine {};
    mine.sa_handler = IgnoreWake;
    sigemptyset(&mine.sa_mask);
    return ::sigaction(LineWatchSignal(), &mine, nullptr) == 0;
  }();
  return ready;
}

}  // namespace

int LineWatchSignal() { return SIGRTMAX - kSignalBelowHighest; }

bool ModemLineWatch::Start(int fd, std::shared_ptr<std::mutex> lock, Report report) {
  if (thread_.joinable() || !WakeSignalReady()) return false;
  fd_ = fd;
  lock_ = std::move(lock);
  report_ = std::move(report);
  stopping_.store(false);
  ended_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ModemLineWatch::Run() {
  // The thread may have been made by one that blocks the signal.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, LineWatchSignal());
  ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  while (!stopping_.load()) {
    const int waited = ::ioctl(fd_, TIOCMIWAIT, kWatchedLines);
    if (stopping_.load()) break;
    if (waited != 0 && errno == EINTR) continue;
    int tiocm = 0;
    const bool changed = waited == 0 && ::ioctl(fd_, TIOCMGET, &tiocm) == 0;
    PortLock lock(*lock_);
    report_(changed ? std::optional<int>(tiocm) : std::nullopt);
    if (!changed) break;
  }
  std::lock_guard guard(endLock_);
  ended_ = true;
  endChanged_.notify_all();
}

void ModemLineWatch::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  {
    std::unique_lock guard(endLock_);
    while (!ended_) {
      ::pthread_kill(thread_.native_handle(), LineWatchSignal());
      endChanged_.wait_for(guard, kResendPeriod);
    }
  }
  thread_.join();
}

}  // namespace platform::detail
