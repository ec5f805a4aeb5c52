// The Windows communications semantics shared by every COM device: the input queue, overlapped
// transfers with their time-outs, comm events, line errors with abort on error, purge, the line
// functions and flush. The port owns its backend (comm_backend.h, a termios tty or an end of the
// virtual null-modem pair), which supplies only the device: moving bytes, the modem lines,
// what it has queued. The port asks, and acts on what the backend answers.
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

#include "platform/comm/comm_backend.h"
#include "platform/comm/comm_device.h"
#include "platform/linux/unique_fd.h"

namespace platform::detail {

enum class TransferKind { Read, Write, EventWait };

// One transfer or event wait. The port keeps it while pending; the caller's AsyncTransfer
// holds it through a handle whose release detaches it (see overlapped_port.cpp), after which the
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

class CommPort final : public PortWake {
 public:
  CommPort(std::unique_ptr<CommBackend> backend, bool overlapped);
  ~CommPort();  // closes
  CommPort(const CommPort&) = delete;
  CommPort& operator=(const CommPort&) = delete;

  bool Start();  // once: attaches the backend and starts the service; false with last error set
  void Close();  // ends every transfer with 995, stops the service, releases the device
  std::uint32_t FileType() const { return backend_->FileType(); }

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
  bool Purge(PurgeFlags flags);
  bool LineFunction(std::uint32_t function);
  bool GetModemStatus(std::uint32_t& status);
  bool FlushOutput();

  void Wake(What what) override;  // from the backend, with the lock held

 private:
  using Lock = PortLock;

  bool Usable() const { return !closed_ && !dead_; }
  bool AbortHold() const;
  bool TransferRefused(const void* buffer, std::uint32_t count, bool fromQueue) const;
  bool ApplyLineControl(std::uint32_t newFlags);   // moves DTR/RTS whose control mode changes
  bool DeviceTookLine(const LineSettings& asked);  // what the device read back is what was asked
  std::shared_ptr<TransferState> NewTransfer(TransferKind kind, AsyncTransfer& record);
  bool Immediate(const std::shared_ptr<TransferState>& state, std::uint32_t& transferred);
  bool Pending(const std::shared_ptr<TransferState>& state, std::uint32_t& transferred, Lock& lock);
  void TakeInput(TransferState& read, TimePoint now);
  void ProgressReads(TimePoint now);
  void ProgressWrites();
  void ExpireTransfers(TimePoint now);
  bool FinishExpired(std::deque<std::shared_ptr<TransferState>>& queue, TimePoint now);
  std::optional<TimePoint> NearestTransferDeadline() const;
  void Finish(const std::shared_ptr<TransferState>& state, std::uint32_t error);
  void AbortReads(std::uint32_t error);
  void AbortWrites(std::uint32_t error);
  void AbortWait(std::uint32_t error);
  void Invalidate();  // the device is gone: transfers end with 995, later calls fail with 6
  void LineGone();    // the line hung up: transfers end with 995, later ones fail with 6

  // What the device has, what it says, what it needs.
  std::size_t InputRoom() const;
  PortNeeds Needs();
  bool OutputHeld();
  std::uint32_t KnownLines();  // the kept lines, or the device's own where it reports no change
  void ReceiveInput();
  void DeliverInput(const std::uint8_t* data, std::size_t count);
  void NoteLineErrors(std::uint32_t errors);
  void NoteLines();
  void NoteModemChange(std::uint32_t before, std::uint32_t after);
  void CheckOutputDrained();
  void ServeDevice(const DeviceReadiness& ready, TimePoint now);
  void TickDevice(TimePoint now);
  void WaitDeviceDrained(Lock& lock);

  void RaiseEvents(std::uint32_t events);
  void ServiceLoop();
  void EndServiceThread();
  void Kick();
  void RefreshService(std::optional<TimePoint> newDeadline = std::nullopt);
  void BringTimerForward(TimePoint deadline);
  void ArmTimer(TimePoint deadline);

  const std::unique_ptr<CommBackend> backend_;
  std::shared_ptr<std::mutex> lock_;
  const bool overlapped_;
  bool closed_ = false;
  bool dead_ = false;
  bool lineGone_ = false;  // hung up: only the input queue's bytes can still be read
  bool stopping_ = false;
  LineSettings settings_;
  CommTimeouts timeouts_;
  std::uint32_t inLimit_;
  std::uint32_t outLimit_;
  std::deque<std::uint8_t> input_;
  DeviceInput received_;  // one read's worth, reused; delivering it never calls the backend
  std::deque<std::shared_ptr<TransferState>> reads_;
  std::deque<std::shared_ptr<TransferState>> writes_;
  std::shared_ptr<TransferState> waiter_;
  std::uint32_t mask_ = 0;
  std::uint32_t history_ = 0;
  std::uint32_t errors_ = 0;
  std::uint32_t lines_ = 0;  // the modem lines as last reported by events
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
  ServiceWait planned_;
};

// A port on `backend`, started; nullptr with the last error set when it cannot start.
std::shared_ptr<CommPort> StartPort(std::unique_ptr<CommBackend> backend, bool overlapped);

}  // namespace platform::detail
