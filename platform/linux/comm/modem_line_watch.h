// The modem lines of a real serial port, kept by a thread that sleeps in the kernel until they
// change (TIOCMIWAIT), so that writes and comm events read the kept lines without a call to
// the device: on a USB adapter every TIOCMGET is a control transfer on the bus (0.1 to 1 ms),
// and CTS flow control would cost one per byte. A device that cannot wait for changes (the
// wait is refused) ends the watch, and its backend reads the lines whenever they count.
//
// Nothing but a signal ends TIOCMIWAIT (closing the descriptor waits for the call to leave),
// so stopping sends the watch's thread LineWatchSignal(), whose handler does nothing, until
// the thread has ended: the signal may come just before the thread enters its wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::detail {

// SIGRTMAX - 3. A program whose own handler holds it leaves its ports without a watch.
int LineWatchSignal();

class ModemLineWatch {
 public:
  // What the watch saw, called with `lock` held: the lines (TIOCM_* bits) after a change, or
  // nullopt when the device cannot report changes (or has gone) and the watch has ended.
  using Report = std::function<void(std::optional<int> tiocm)>;

  ModemLineWatch() = default;
  ~ModemLineWatch() { Stop(); }
  ModemLineWatch(const ModemLineWatch&) = delete;
  ModemLineWatch& operator=(const ModemLineWatch&) = delete;

  // Starts watching `fd`; false when no watch can run (no thread, the signal taken).
  bool Start(int fd, std::shared_ptr<std::mutex> lock, Report report);
  void Stop();  // without `lock` held; returns once the thread has ended

 private:
  void Run();

  int fd_ = -1;
  std::shared_ptr<std::mutex> lock_;
  Report report_;
  std::atomic<bool> stopping_{false};
  std::mutex endLock_;
  std::condition_variable endChanged_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace platform::detail
