// The Windows communications semantics shared by every COM device backend: the input queue,
// overlapped transfers with their time-outs, comm events, line errors with abort on error,
// purge, the line functions and flush. A backend (a termios tty, an end of the virtual
// null-modem pair) supplies only the device: moving bytes, the modem lines, what it has queued.
//
// Every member runs under the port's lock, which a backend may share between ports (the two
// ends of the virtual pair share one, so that a write on one end completes a read on the other
// in the writer's thread). A service thread per port sleeps in poll() on the backend's
// descriptor and a wake eventfd until the nearest time-out, and carries on whatever cannot
// finish in the caller's thread: pending reads and writes, time-outs, line changes. Time-outs
// are kept in a timerfd on the steady clock that any thread may bring forward, so a transfer
// that goes pending never has to wake the service thread just to tell it a new deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/comm/comm_device.h"
#include "platform/unique_fd.h"

namespace platform::detail {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class TransferKind { Read, Write, EventWait };

// Completion events are set once the port lock has been let go, not while it is held: a thread
// woken by its event then never runs straight into the lock of the thread that woke it. The
// events of transfers finished under the lock wait in a list of the finishing thread, which
// SignalFinishedTransfers empties; PortLock does so whenever it lets go of the lock, and every
// wait that lets go of it meanwhile does so first.
void SignalFinishedTransfers();

class PortLock : public std::unique_lock<std::mutex> {
 public:
  explicit PortLock(std::mutex& lock) : std::unique_lock<std::mutex>(lock) {}
  ~PortLock() {
    if (owns_lock()) unlock();
    SignalFinishedTransfers();
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  // Lets go of the lock for a wait outside it; the caller takes it again with lock().
  void UnlockForWait() {
    unlock();
    SignalFinishedTransfers();
  }
};

// One transfer or event wait. The port keeps it while pending; the caller's AsyncTransfer
// holds it through a handle whose release detaches it (see comm_port.cpp), after which the
// port never touches the caller's buffer or event mask again.
struct TransferState {
  TransferKind kind = TransferKind::Read;
  std::shared_ptr<std::mutex> lock;  // the owning port's lock
  const void* owner = nullptr;       // the port that started it
  EventHandle completion;
  bool done = false;
  bool detached = false;
  std::uint32_t error = 0;
  std::uint32_t transferred = 0;
  std::uint32_t count = 0;
  std::uint8_t* readBuffer = nullptr;
  std::vector<std::uint8_t> unsent;  // a pending write's bytes not yet sent, copied at start
  std::size_t unsentOffset = 0;
  std::uint32_t* eventsOut = nullptr;
  std::uint32_t events = 0;
  std::optional<TimePoint> totalDeadline;
  std::optional<TimePoint> intervalDeadline;
  std::chrono::milliseconds interval{0};  // 0: no interval time-out
  bool returnOnFirstByte = false;
  std::condition_variable finished;
  // Finished, its completion event not yet set: whoever takes it first (the finishing thread
  // once it lets go of the lock, or a result query) sets the event, exactly once.
  std::atomic<bool> signalOwed{false};
};

class CommPort {
 public:
  CommPort(std::shared_ptr<std::mutex> lock, bool overlapped);
  virtual ~CommPort();
  CommPort(const CommPort&) = delete;
  CommPort& operator=(const CommPort&) = delete;

  bool StartService();  // once, after the backend is ready; false with last error set
  void Close();         // ends every transfer with 995, stops the service, releases the device
  virtual std::uint32_t FileType() const { return kFileTypeChar; }

  bool GetLineSettings(LineSettings& settings);
  bool SetLineSettings(const LineSettings& settings);
  bool SetQueueSizes(std::uint32_t inQueue, std::uint32_t outQueue);
  bool GetTimeouts(CommTimeouts& timeouts);
  bool SetTimeouts(const CommTimeouts& timeouts);
  bool StartRead(void* buffer, std::uint32_t count, std::uint32_t& transferred,
                 AsyncTransfer& record);
  bool StartWrite(const void* buffer, std::uint32_t count, std::uint32_t& transferred,
                  AsyncTransfer& record);
  bool GetResult(AsyncTransfer& record, std::uint32_t& transferred, bool wait);
  bool CancelAll();
  bool SetEventMask(std::uint32_t mask);
  bool GetEventMask(std::uint32_t& mask);
  bool StartEventWait(std::uint32_t& events, AsyncTransfer& record);
  bool ClearLineErrors(std::uint32_t& errors, QueueStatus& status);
  bool Purge(std::uint32_t flags);
  bool LineFunction(std::uint32_t function);
  bool GetModemStatus(std::uint32_t& status);
  bool FlushOutput();

 protected:
  using Lock = PortLock;

  // What the service thread waits for on behalf of the backend.
  struct ServiceWait {
    int fd = -1;
    short events = 0;
    std::optional<TimePoint> deadline;
  };

  // Backend hooks, all called with the port lock held (except ReleaseDevice).
  virtual bool ApplyLine(const LineSettings& settings) = 0;  // false with last error set
  // Takes what fits now; 0 when nothing fits. A failure sets `error`.
  virtual std::size_t Send(const std::uint8_t* data, std::size_t count, std::uint32_t& error) = 0;
  virtual void Receive() {}  // moves what the device has received into the input queue
  virtual std::uint32_t DeviceInputCount() { return 0; }
  virtual std::uint32_t DeviceOutputCount() = 0;       // accepted, not yet on the line
  virtual std::uint32_t ModemLines() = 0;              // MS_* bits
  virtual bool DriveLine(std::uint32_t function) = 0;  // RTS, DTR, break; last error on failure
  virtual void DiscardDeviceOutput() {}
  virtual void DiscardDeviceInput() {}
  virtual void InputConsumed() {}                    // the input queue has room again
  virtual void WaitDeviceDrained(Lock& /*lock*/) {}  // until the device's output has gone out
  virtual ServiceWait ServiceRequest() { return {}; }
  virtual void ServiceEvents(short /*revents*/, TimePoint /*now*/) {}
  virtual void ReleaseDevice() = 0;  // after the service has stopped, without the lock

  // For backends, with the lock held.
  void DeliverInput(const std::uint8_t* data, std::size_t count);
  void NoteLineErrors(std::uint32_t errors);
  void NoteModemChange(std::uint32_t before, std::uint32_t after);
  void ProgressWrites();
  void CheckOutputDrained();
  void Invalidate();  // the device is gone: transfers end with 995, later calls fail with 6
  void RefreshService(std::optional<TimePoint> newDeadline = std::nullopt);
  std::size_t InputRoom() const;
  bool WritesWaiting() const;  // pending writes that could go on if the device took bytes
  bool OutputHeld();
  bool TxOwed() const { return txOwed_; }
  std::uint32_t EventMask() const { return mask_; }
  const LineSettings& Settings() const { return settings_; }
  std::uint32_t OutQueueLimit() const { return outLimit_; }
  void BeginDeviceCall() { ++deviceCalls_; }
  void EndDeviceCall();
  void InitSettings(const LineSettings& settings) { settings_ = settings; }
  bool IsUsable() const { return Usable(); }
  // Sleeps until `done` holds; woken when writes finish, the output drains or the port closes.
  template <typename Predicate>
  void WaitChange(Lock& lock, Predicate done) {
    SignalFinishedTransfers();
    changed_.wait(lock, done);
  }

 private:
  bool Usable() const { return !closed_ && !dead_; }
  bool AbortHold() const;
  bool ApplyLineControl(std::uint32_t newFlags);  // moves DTR/RTS whose control mode changes
  std::shared_ptr<TransferState> NewTransfer(TransferKind kind, AsyncTransfer& record);
  bool Immediate(const std::shared_ptr<TransferState>& state, std::uint32_t& transferred);
  bool Pending(const std::shared_ptr<TransferState>& state, std::uint32_t& transferred, Lock& lock);
  void TakeInput(TransferState& read, TimePoint now);
  void ProgressReads(TimePoint now);
  void ExpireTransfers(TimePoint now);
  bool FinishExpired(std::deque<std::shared_ptr<TransferState>>& queue, TimePoint now);
  std::optional<TimePoint> NearestTransferDeadline() const;
  void Finish(const std::shared_ptr<TransferState>& state, std::uint32_t error);
  void AbortReads(std::uint32_t error);
  void AbortWrites(std::uint32_t error);
  void AbortWait(std::uint32_t error);
  void RaiseEvents(std::uint32_t events);
  void ServiceLoop();
  void EndServiceThread();
  void Kick();
  void BringTimerForward(TimePoint deadline);
  void ArmTimer(TimePoint deadline);

  std::shared_ptr<std::mutex> lock_;
  const bool overlapped_;
  bool closed_ = false;
  bool dead_ = false;
  bool stopping_ = false;
  LineSettings settings_;
  CommTimeouts timeouts_;
  std::uint32_t inLimit_;
  std::uint32_t outLimit_;
  std::deque<std::uint8_t> input_;
  std::deque<std::shared_ptr<TransferState>> reads_;
  std::deque<std::shared_ptr<TransferState>> writes_;
  std::shared_ptr<TransferState> waiter_;
  std::uint32_t mask_ = 0;
  std::uint32_t history_ = 0;
  std::uint32_t errors_ = 0;
  bool txOwed_ = false;
  bool xoffHold_ = false;
  bool breakOn_ = false;
  int deviceCalls_ = 0;
  std::condition_variable changed_;  // writes finished, output drained, device calls ended

  // The service thread, its timer and what it last decided to wait for.
  WakeFd wake_;
  UniqueFd timer_;
  std::optional<TimePoint> armed_;  // when the timer fires; it may fire early, never late
  std::thread service_;
  std::thread::id serviceId_;
  int plannedFd_ = -1;
  short plannedEvents_ = 0;
};

}  // namespace platform::detail
