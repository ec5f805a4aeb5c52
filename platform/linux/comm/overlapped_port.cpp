// The shared Windows communications semantics of overlapped_port.h.
//
// Transfers are kept in order (reads in one queue, writes in another, at most one event wait);
// only the first of each queue moves bytes. A transfer that can finish in the caller's thread
// does so at once and signals its event there; the service thread is woken only when what it
// waits for changes (a new descriptor interest or an earlier time-out), so the per-byte path of
// a byte that fits the output or waits in the input costs no hand-over to another thread.
#include "platform/linux/comm/overlapped_port.h"

#include <poll.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <utility>

#include "platform/last_error.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/thread.h"
#include "platform/tick_count.h"

namespace platform::detail {
namespace {

constexpr std::uint32_t kDefaultInQueue = 4096;
// The speed a device has in force may differ from the one asked by what a UART tolerates
// (adapters report the rate their divisor achieves): 2.5 %.
constexpr std::uint64_t kBaudTolerancePerMille = 25;
constexpr std::uint64_t kPerMille = 1000;
constexpr std::uint32_t kDefaultOutQueue = 4096;
// Longest total time-out taken literally; longer ones (a multiplier of "maximum") mean "never",
// and capping keeps the deadline arithmetic inside the clock's range.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{1} << 40;
constexpr std::uint32_t kLineErrorEvents = CE_FRAME | CE_OVERRUN | CE_RXPARITY;

std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<TimePoint> DeadlineAfter(TimePoint now, std::uint64_t milliseconds) {
  if (milliseconds == 0 || milliseconds > kLongestTimeoutMs) return std::nullopt;
  return now + std::chrono::milliseconds(milliseconds);
}

bool ReadsAtOnce(const CommTimeouts& t) {
  return t.readInterval == kMaxTimeout && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
}

bool ReadsFirstByte(const CommTimeouts& t) {
  return t.readInterval == kMaxTimeout && t.readTotalMultiplier == kMaxTimeout &&
         t.readTotalConstant != 0 && t.readTotalConstant != kMaxTimeout;
}

void ArmReadTimeouts(TransferState& read, const CommTimeouts& t, TimePoint now) {
  if (ReadsFirstByte(t)) {
    read.returnOnFirstByte = true;
    read.totalDeadline = DeadlineAfter(now, t.readTotalConstant);
    return;
  }
  const std::uint64_t total =
      std::uint64_t{t.readTotalMultiplier} * read.count + t.readTotalConstant;
  read.totalDeadline = DeadlineAfter(now, total);
  if (t.readInterval != 0 && t.readInterval != kMaxTimeout)
    read.interval = std::chrono::milliseconds(t.readInterval);
}

void ArmWriteTimeout(TransferState& write, const CommTimeouts& t, TimePoint now) {
  const std::uint64_t total =
      std::uint64_t{t.writeTotalMultiplier} * write.count + t.writeTotalConstant;
  write.totalDeadline = DeadlineAfter(now, total);
}

bool ReadSatisfied(const TransferState& read) {
  return read.transferred == read.count || (read.returnOnFirstByte && read.transferred > 0);
}

// The caller's record holds the transfer through a second owner whose release marks it
// detached under the port lock, so that the port stops writing into the caller's memory before
// the caller can free it.
void Install(AsyncTransfer& record, std::shared_ptr<TransferState> state) {
  TransferState* raw = state.get();
  record.state = std::shared_ptr<TransferState>(raw, [keep = std::move(state)](TransferState*) {
    std::lock_guard guard(*keep->lock);
    keep->detached = true;
    keep->readBuffer = nullptr;
    keep->eventsOut = nullptr;
  });
}

// The completion events of transfers this thread has finished under a port lock.
// Once a thread's list has been destroyed (the thread or, for the main thread, the program is
// ending), the flag says so and events are set at once instead: the list is never touched again.
thread_local bool finishedListGone = false;

struct FinishedList {
  std::vector<std::shared_ptr<TransferState>> events;
  std::vector<std::shared_ptr<TransferState>> signalling;  // the batch being set
  ~FinishedList() { finishedListGone = true; }
};

FinishedList& ThisThreadsFinished() {
  thread_local FinishedList list;
  return list;
}

// The completion is set once: by the first to take what is owed.
void SignalIfOwed(TransferState& state) {
  if (state.signalOwed.exchange(false)) SetEvent(state.completion);
}

void SignalWhenUnlocked(const std::shared_ptr<TransferState>& state) {
  state->signalOwed.store(true);
  if (finishedListGone) {
    SignalIfOwed(*state);
    return;
  }
  ThisThreadsFinished().events.push_back(state);
}

bool ValidSettings(const LineSettings& s) {
  return s.baudRate != 0 && s.byteSize >= 5 && s.byteSize <= 8 && s.parity <= kSpaceParity &&
         s.stopBits <= kTwoStopBits;
}

}  // namespace

void SignalFinishedTransfers() {
  if (finishedListGone) return;
  FinishedList& list = ThisThreadsFinished();
  if (list.events.empty()) return;
  // Taken out first: setting an event never finishes a transfer, but the list stays consistent
  // whatever runs meanwhile.
  list.signalling.swap(list.events);
  for (const auto& state : list.signalling) SignalIfOwed(*state);
  list.signalling.clear();
}

CommPort::CommPort(std::unique_ptr<CommBackend> backend, bool overlapped)
    : backend_(std::move(backend)),
      lock_(backend_->SharedLock()),
      overlapped_(overlapped),
      settings_(backend_->InitialSettings()),
      inLimit_(kDefaultInQueue),
      outLimit_(kDefaultOutQueue),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (!lock_) lock_ = std::make_shared<std::mutex>();
}

CommPort::~CommPort() { Close(); }

// The service thread holds no owner of its own port, so it is never the one that destroys it;
// were that ever to change, JoinUnlessSelf detaches it rather than aborting the program.
void CommPort::EndServiceThread() { JoinUnlessSelf(service_); }

// The backend is attached and the lines read under the lock, so that no change of the device
// made meanwhile (the other end of a pair opening) is reported twice or lost.
bool CommPort::Start() {
  if (!wake_.Valid() || !timer_.Valid()) return FailFromErrno();
  {
    Lock lock(*lock_);
    if (!backend_->Attach(*this)) {
      closed_ = true;
      return false;
    }
    backend_->SetQueueSizes(inLimit_, outLimit_);
    lines_ = backend_->ModemLines();
  }
  try {
    service_ = std::thread([this] { ServiceLoop(); });
  } catch (const std::system_error&) {
    Close();
    return Fail(kErrorInvalidFunction);
  }
  return true;
}

std::shared_ptr<CommPort> StartPort(std::unique_ptr<CommBackend> backend, bool overlapped) {
  auto port = std::make_shared<CommPort>(std::move(backend), overlapped);
  if (!port->Start()) return nullptr;
  return port;
}

void CommPort::Close() {
  {
    Lock lock(*lock_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    AbortReads(kErrorOperationAborted);
    AbortWrites(kErrorOperationAborted);
    AbortWait(kErrorOperationAborted);
    // Discarding the output first means neither a flush in another thread nor the release of
    // the device can wait for bytes that may never drain.
    backend_->DiscardOutput();
    changed_.notify_all();
    SignalFinishedTransfers();
    changed_.wait(lock, [this] { return deviceCalls_ == 0; });
  }
  wake_.Signal();
  EndServiceThread();
  backend_->Release();
}

void CommPort::Invalidate() {
  dead_ = true;
  AbortReads(kErrorOperationAborted);
  AbortWrites(kErrorOperationAborted);
  AbortWait(kErrorOperationAborted);
  changed_.notify_all();
}

// A line that hangs up (the far end of a pseudo-terminal closed, an adapter pulled out) never
// comes back on this descriptor. Its transfers end at once, as on a gone end of the virtual
// pair; left pending they would wait for their time-out, and a write held by CTS flow control,
// whose line dropped with the hang-up, for ever. The port itself stays, so that its lines and
// errors can still be asked and the bytes received before the hang-up still be read.
void CommPort::LineGone() {
  if (lineGone_) return;
  lineGone_ = true;
  if (backend_->HangUp()) NoteLines();
  AbortReads(kErrorOperationAborted);
  AbortWrites(kErrorOperationAborted);
  changed_.notify_all();
  RefreshService();
}

bool CommPort::AbortHold() const { return (settings_.flags & kFlagAbortOnError) && errors_ != 0; }

// The opening checks of a read or a write; true (with the last error set) when it is refused.
bool CommPort::TransferRefused(const void* buffer, std::uint32_t count, bool fromQueue) const {
  if (!Usable()) return !Fail(kErrorInvalidHandle);
  if (count != 0 && buffer == nullptr) return !Fail(kErrorInvalidParameter);
  if (AbortHold()) return !Fail(kErrorOperationAborted);
  if (lineGone_ && !(fromQueue && !input_.empty())) return !Fail(kErrorInvalidHandle);
  return false;
}

// ---- settings -------------------------------------------------------------------------------

bool CommPort::GetLineSettings(LineSettings& settings) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  settings = settings_;
  return true;
}

// A control field moves its line only when its mode changes, as on Windows: the first
// settings that disable DTR or RTS control drop the line, and later settings with the same mode
// leave it where the line functions put it. Handshake modes keep the line raised; the layer
// never drives it by itself.
bool CommPort::ApplyLineControl(std::uint32_t newFlags) {
  struct Control {
    std::uint32_t mask;
    std::uint32_t disable;
    std::uint32_t raise;
    std::uint32_t drop;
  };
  static constexpr Control kControls[] = {
      {kFlagDtrControlMask, kDtrControlDisable, kSetDtr, kClearDtr},
      {kFlagRtsControlMask, kRtsControlDisable, kSetRts, kClearRts},
  };
  for (const Control& control : kControls) {
    const std::uint32_t mode = newFlags & control.mask;
    if (mode == (settings_.flags & control.mask)) continue;
    if (!backend_->DriveLine(mode == control.disable ? control.drop : control.raise)) return false;
  }
  return true;
}

// A device may refuse part of a line without failing the call (a USB adapter without mark
// parity, a driver that rounds a custom speed): what it has in force must be what was asked,
// the speed within what a UART tolerates.
bool CommPort::DeviceTookLine(const LineSettings& asked) {
  const std::optional<LineSettings> inForce = backend_->LineInForce();
  if (!inForce) return true;
  const auto deviation = static_cast<std::uint64_t>(inForce->baudRate > asked.baudRate
                                                        ? inForce->baudRate - asked.baudRate
                                                        : asked.baudRate - inForce->baudRate);
  return inForce->byteSize == asked.byteSize && inForce->parity == asked.parity &&
         inForce->stopBits == asked.stopBits &&
         deviation * kPerMille <= std::uint64_t{asked.baudRate} * kBaudTolerancePerMille;
}

bool CommPort::SetLineSettings(const LineSettings& settings) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  if (!ValidSettings(settings)) return Fail(kErrorInvalidParameter);
  if (!backend_->ApplyLine(settings)) return false;
  if (!DeviceTookLine(settings)) return Fail(kErrorInvalidParameter);
  if (!ApplyLineControl(settings.flags)) return false;
  settings_ = settings;
  ProgressWrites();  // flow control may have been switched off
  RefreshService();
  return true;
}

bool CommPort::SetQueueSizes(std::uint32_t inQueue, std::uint32_t outQueue) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  if (inQueue == 0 || outQueue == 0) return Fail(kErrorInvalidParameter);
  inLimit_ = inQueue;
  outLimit_ = outQueue;
  backend_->SetQueueSizes(inQueue, outQueue);
  RefreshService();
  return true;
}

bool CommPort::GetTimeouts(CommTimeouts& timeouts) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  timeouts = timeouts_;
  return true;
}

bool CommPort::SetTimeouts(const CommTimeouts& timeouts) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  if (timeouts.readInterval == kMaxTimeout && timeouts.readTotalMultiplier == kMaxTimeout &&
      timeouts.readTotalConstant == kMaxTimeout)
    return Fail(kErrorInvalidParameter);
  timeouts_ = timeouts;
  return true;
}

// ---- transfers ------------------------------------------------------------------------------

std::shared_ptr<TransferState> CommPort::NewTransfer(TransferKind kind, AsyncTransfer& record) {
  auto state = std::make_shared<TransferState>();
  state->kind = kind;
  state->lock = lock_;
  state->owner = this;
  state->completion = record.completion;
  if (state->completion) ResetEvent(state->completion);
  Install(record, state);
  return state;
}

bool CommPort::Immediate(const std::shared_ptr<TransferState>& state, std::uint32_t& transferred) {
  Finish(state, kErrorSuccess);
  transferred = state->transferred;
  return true;
}

// A transfer that goes on: an overlapped handle reports it pending; a non-overlapped one
// waits here for its end, as a blocking call does.
bool CommPort::Pending(const std::shared_ptr<TransferState>& state, std::uint32_t& transferred,
                       Lock& lock) {
  if (overlapped_) return Fail(kErrorIoPending);
  SignalFinishedTransfers();
  state->finished.wait(lock, [&] { return state->done; });
  SignalIfOwed(*state);
  transferred = state->transferred;
  return state->error == kErrorSuccess ? true : Fail(state->error);
}

bool CommPort::StartRead(void* buffer, std::uint32_t count, std::uint32_t& transferred,
                         AsyncTransfer& record) {
  // The record's previous transfer is released only after the lock (its release takes it).
  std::shared_ptr<TransferState> previous = std::move(record.state);
  Lock lock(*lock_);
  if (TransferRefused(buffer, count, true)) return false;
  const TimePoint now = Clock::now();
  auto state = NewTransfer(TransferKind::Read, record);
  state->readBuffer = static_cast<std::uint8_t*>(buffer);
  state->count = count;
  ArmReadTimeouts(*state, timeouts_, now);
  if (reads_.empty()) {
    if (input_.size() < count) ReceiveInput();
    TakeInput(*state, now);
    // The line may have hung up in this very call; what it gave before is read, and no more.
    if (lineGone_ && state->transferred == 0) {
      Finish(state, kErrorInvalidHandle);
      return Fail(kErrorInvalidHandle);
    }
    if (ReadSatisfied(*state) || ReadsAtOnce(timeouts_) || lineGone_) {
      backend_->InputConsumed();
      RefreshService();
      return Immediate(state, transferred);
    }
  }
  reads_.push_back(state);
  backend_->InputConsumed();
  RefreshService(Earliest(state->totalDeadline, state->intervalDeadline));
  return Pending(state, transferred, lock);
}

bool CommPort::StartWrite(const void* buffer, std::uint32_t count, std::uint32_t& transferred,
                          AsyncTransfer& record) {
  std::shared_ptr<TransferState> previous = std::move(record.state);
  Lock lock(*lock_);
  if (TransferRefused(buffer, count, false)) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  auto state = NewTransfer(TransferKind::Write, record);
  state->count = count;
  if (writes_.empty() && !OutputHeld()) {
    const SendResult sent = count == 0 ? SendResult{} : backend_->Send(bytes, count);
    if (sent.error != kErrorSuccess) {
      Finish(state, sent.error);
      return Fail(sent.error);
    }
    state->transferred = static_cast<std::uint32_t>(sent.taken);
    if (sent.taken > 0) txOwed_ = true;
    if (sent.taken == count) {
      const bool result = Immediate(state, transferred);
      CheckOutputDrained();
      // Bytes the device holds for later (a paced wire) may need the service thread.
      if (sent.taken > 0) RefreshService();
      return result;
    }
  }
  state->unsent.assign(bytes + state->transferred, bytes + count);
  ArmWriteTimeout(*state, timeouts_, Clock::now());
  writes_.push_back(state);
  RefreshService(state->totalDeadline);
  return Pending(state, transferred, lock);
}

bool CommPort::GetResult(AsyncTransfer& record, std::uint32_t& transferred, bool wait) {
  std::shared_ptr<TransferState> state = record.state;  // released after the lock
  if (!state) return Fail(kErrorInvalidParameter);
  Lock lock(*lock_);
  if (state->owner != this) return Fail(kErrorInvalidParameter);
  if (!state->done) {
    if (!wait) return Fail(kErrorIoIncomplete);
    SignalFinishedTransfers();
    state->finished.wait(lock, [&] { return state->done; });
  }
  // A transfer reported finished has its event set, even if its finisher has not got to it.
  SignalIfOwed(*state);
  transferred = state->transferred;
  return state->error == kErrorSuccess ? true : Fail(state->error);
}

bool CommPort::CancelAll() {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  AbortReads(kErrorOperationAborted);
  AbortWrites(kErrorOperationAborted);
  AbortWait(kErrorOperationAborted);
  RefreshService();
  return true;
}

void CommPort::TakeInput(TransferState& read, TimePoint now) {
  const std::size_t n = std::min<std::size_t>(input_.size(), read.count - read.transferred);
  if (n == 0) return;
  if (read.readBuffer) std::copy_n(input_.begin(), n, read.readBuffer + read.transferred);
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
  read.transferred += static_cast<std::uint32_t>(n);
  if (read.interval.count() == 0) return;
  // Bytes may come in another port's thread (the virtual pair), so the timer is set here.
  read.intervalDeadline = now + read.interval;
  BringTimerForward(*read.intervalDeadline);
}

void CommPort::ProgressReads(TimePoint now) {
  while (!reads_.empty() && !input_.empty()) {
    std::shared_ptr<TransferState> read = reads_.front();
    TakeInput(*read, now);
    if (!ReadSatisfied(*read)) return;
    reads_.pop_front();
    Finish(read, kErrorSuccess);
  }
}

void CommPort::ProgressWrites() {
  bool finished = false;
  while (!writes_.empty() && !OutputHeld()) {
    std::shared_ptr<TransferState> write = writes_.front();
    const std::size_t left = write->unsent.size() - write->unsentOffset;
    const SendResult sent = backend_->Send(write->unsent.data() + write->unsentOffset, left);
    if (sent.taken > 0) txOwed_ = true;
    write->unsentOffset += sent.taken;
    write->transferred += static_cast<std::uint32_t>(sent.taken);
    if (sent.error == kErrorSuccess && sent.taken < left) break;
    writes_.pop_front();
    Finish(write, sent.error);
    finished = true;
  }
  if (finished) CheckOutputDrained();
}

// Ends, as successful short transfers, the transfers of `queue` whose time-out has run out;
// true when any ended.
bool CommPort::FinishExpired(std::deque<std::shared_ptr<TransferState>>& queue, TimePoint now) {
  auto expired = [now](const TransferState& t) {
    return (t.totalDeadline && *t.totalDeadline <= now) ||
           (t.intervalDeadline && *t.intervalDeadline <= now);
  };
  bool ended = false;
  for (auto it = queue.begin(); it != queue.end();) {
    if (!expired(**it)) {
      ++it;
      continue;
    }
    std::shared_ptr<TransferState> transfer = *it;
    it = queue.erase(it);
    Finish(transfer, kErrorSuccess);
    ended = true;
  }
  return ended;
}

void CommPort::ExpireTransfers(TimePoint now) {
  const bool readsEnded = FinishExpired(reads_, now);
  const bool writesEnded = FinishExpired(writes_, now);
  if (readsEnded) ProgressReads(now);
  if (writesEnded) {
    ProgressWrites();
    CheckOutputDrained();
  }
}

std::optional<TimePoint> CommPort::NearestTransferDeadline() const {
  std::optional<TimePoint> nearest;
  for (const auto& read : reads_)
    nearest = Earliest(nearest, Earliest(read->totalDeadline, read->intervalDeadline));
  for (const auto& write : writes_) nearest = Earliest(nearest, write->totalDeadline);
  return nearest;
}

void CommPort::Finish(const std::shared_ptr<TransferState>& state, std::uint32_t error) {
  state->done = true;
  state->error = error;
  if (state->kind == TransferKind::EventWait && state->eventsOut && error == kErrorSuccess)
    *state->eventsOut = state->events;
  state->eventsOut = nullptr;
  state->readBuffer = nullptr;
  if (state->completion) SignalWhenUnlocked(state);
  state->finished.notify_all();
  if (state->kind == TransferKind::Write) changed_.notify_all();
}

void CommPort::AbortReads(std::uint32_t error) {
  while (!reads_.empty()) {
    std::shared_ptr<TransferState> read = std::move(reads_.front());
    reads_.pop_front();
    Finish(read, error);
  }
}

void CommPort::AbortWrites(std::uint32_t error) {
  while (!writes_.empty()) {
    std::shared_ptr<TransferState> write = std::move(writes_.front());
    writes_.pop_front();
    Finish(write, error);
  }
}

void CommPort::AbortWait(std::uint32_t error) {
  if (!waiter_) return;
  std::shared_ptr<TransferState> waiter = std::move(waiter_);
  waiter_.reset();
  Finish(waiter, error);
}

// ---- input, errors, lines -------------------------------------------------------------------

std::size_t CommPort::InputRoom() const {
  return input_.size() >= inLimit_ ? 0 : inLimit_ - input_.size();
}

void CommPort::DeliverInput(const std::uint8_t* data, std::size_t count) {
  if (count == 0) return;
  std::uint32_t events = EV_RXCHAR;
  if (std::find(data, data + count, static_cast<std::uint8_t>(settings_.eventChar)) != data + count)
    events |= EV_RXFLAG;
  input_.insert(input_.end(), data, data + count);
  RaiseEvents(events);
  ProgressReads(Clock::now());
}

void CommPort::NoteLineErrors(std::uint32_t errors) {
  if (errors == 0) return;
  errors_ |= errors;
  if (settings_.flags & kFlagAbortOnError) {
    AbortReads(kErrorOperationAborted);
    AbortWrites(kErrorOperationAborted);
  }
  std::uint32_t events = 0;
  if (errors & kLineErrorEvents) events |= EV_ERR;
  if (errors & CE_BREAK) events |= EV_BREAK;
  RaiseEvents(events);
}

void CommPort::NoteModemChange(std::uint32_t before, std::uint32_t after) {
  const std::uint32_t changed = before ^ after;
  std::uint32_t events = 0;
  if (changed & MS_CTS_ON) events |= EV_CTS;
  if (changed & MS_DSR_ON) events |= EV_DSR;
  if (changed & MS_RLSD_ON) events |= EV_RLSD;
  if (changed & after & MS_RING_ON) events |= EV_RING;
  RaiseEvents(events);
  if (changed & (MS_CTS_ON | MS_DSR_ON)) ProgressWrites();
  RefreshService();
}

// Reports a change of the modem lines since they were last looked at.
void CommPort::NoteLines() {
  const std::uint32_t lines = backend_->ModemLines();
  if (lines == lines_) return;
  const std::uint32_t before = std::exchange(lines_, lines);
  NoteModemChange(before, lines);
}

// Reads what the device has while the input queue has room (and once even without room, so
// that a break is seen), handing on bytes and line errors in the order they came.
void CommPort::ReceiveInput() {
  for (;;) {
    received_.Clear();
    backend_->ReadInput(InputRoom(), received_);
    std::size_t delivered = 0;
    for (const DeviceInput::LineErrors& errors : received_.errors) {
      DeliverInput(received_.bytes.data() + delivered, errors.before - delivered);
      delivered = errors.before;
      NoteLineErrors(errors.flags);
    }
    DeliverInput(received_.bytes.data() + delivered, received_.bytes.size() - delivered);
    if (received_.hungUp) LineGone();
    if (!received_.more || InputRoom() == 0) return;
  }
}

PortNeeds CommPort::Needs() {
  PortNeeds needs;
  needs.input = InputRoom() > 0;
  if (!writes_.empty()) {
    const bool held = OutputHeld();
    needs.output = !held;
    needs.heldOutput = held;
  }
  needs.txEmptyOwed = txOwed_;
  needs.eventMask = mask_;
  return needs;
}

// What the service thread does after its wait: the device's readiness, then the backend's
// timed look at the device.
void CommPort::ServeDevice(const DeviceReadiness& ready, TimePoint now) {
  const DeviceEvents events = backend_->Events(ready);
  if (events.input) ReceiveInput();
  if (events.output) ProgressWrites();
  if (events.hangUp) LineGone();
  TickDevice(now);
}

void CommPort::TickDevice(TimePoint now) {
  const DeviceTick tick = backend_->Tick(now, Needs());
  if (!tick.ran) return;
  NoteLines();
  NoteLineErrors(tick.errors);
  ProgressWrites();
  CheckOutputDrained();
}

void CommPort::Wake(What what) {
  switch (what) {
    case What::kInput:
      ReceiveInput();
      RefreshService();
      return;
    case What::kLines:
      NoteLines();
      RefreshService();
      return;
    case What::kDue:
      TickDevice(Clock::now());
      RefreshService();
      return;
    case What::kGone:
      Invalidate();
      return;
  }
}

bool CommPort::OutputHeld() {
  if (xoffHold_ || breakOn_) return true;
  const bool ctsFlow = settings_.flags & kFlagOutxCtsFlow;
  const bool dsrFlow = settings_.flags & kFlagOutxDsrFlow;
  if (!ctsFlow && !dsrFlow) return false;
  const std::uint32_t lines = KnownLines();
  return (ctsFlow && !(lines & MS_CTS_ON)) || (dsrFlow && !(lines & MS_DSR_ON));
}

// A device that reports its line changes costs no call per byte (on a USB adapter, reading
// the lines is a control transfer on the bus); one that cannot is asked, so that flow control
// never lets a byte out after CTS fell.
std::uint32_t CommPort::KnownLines() {
  return backend_->ReportsLineChanges() ? lines_ : backend_->ModemLines();
}

void CommPort::CheckOutputDrained() {
  if (!writes_.empty() || backend_->OutputCount() != 0) return;
  if (txOwed_) {
    txOwed_ = false;
    RaiseEvents(EV_TXEMPTY);
  }
  changed_.notify_all();
}

// ---- comm events ----------------------------------------------------------------------------

void CommPort::RaiseEvents(std::uint32_t events) {
  events &= mask_;
  if (events == 0) return;
  if (!waiter_) {
    history_ |= events;
    return;
  }
  std::shared_ptr<TransferState> waiter = std::move(waiter_);
  waiter_.reset();
  waiter->events = events | history_;
  history_ = 0;
  Finish(waiter, kErrorSuccess);
}

bool CommPort::SetEventMask(std::uint32_t mask) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  mask_ = mask;
  history_ = 0;
  if (waiter_) {
    std::shared_ptr<TransferState> waiter = std::move(waiter_);
    waiter_.reset();
    waiter->events = 0;
    Finish(waiter, kErrorSuccess);
  }
  RefreshService();
  return true;
}

bool CommPort::GetEventMask(std::uint32_t& mask) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  mask = mask_;
  return true;
}

bool CommPort::StartEventWait(std::uint32_t& events, AsyncTransfer& record) {
  std::shared_ptr<TransferState> previous = std::move(record.state);
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  if (waiter_ || mask_ == 0) return Fail(kErrorInvalidParameter);
  auto state = NewTransfer(TransferKind::EventWait, record);
  if (history_ & mask_) {
    state->events = history_ & mask_;
    history_ = 0;
    Finish(state, kErrorSuccess);
    events = state->events;
    return true;
  }
  state->eventsOut = &events;
  waiter_ = state;
  RefreshService();
  std::uint32_t ignored = 0;
  return Pending(state, ignored, lock);
}

// ---- errors, purge, lines, flush ------------------------------------------------------------

bool CommPort::ClearLineErrors(std::uint32_t& errors, QueueStatus& status) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  errors = errors_;
  errors_ = 0;
  std::uint64_t unsent = 0;
  for (const auto& write : writes_) unsent += write->unsent.size() - write->unsentOffset;
  status.inQueue = static_cast<std::uint32_t>(input_.size() + backend_->InputCount());
  status.outQueue = static_cast<std::uint32_t>(unsent + backend_->OutputCount());
  status.ctsHold = (settings_.flags & kFlagOutxCtsFlow) && !(KnownLines() & MS_CTS_ON);
  return true;
}

bool CommPort::Purge(PurgeFlags flags) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  // A value made from a number may hold bits that are no purge flag.
  if ((static_cast<std::uint32_t>(flags) & ~static_cast<std::uint32_t>(kPurgeAll)) != 0) {
    return Fail(kErrorInvalidParameter);
  }
  if (HasAny(flags, PurgeFlags::TxAbort)) AbortWrites(kErrorOperationAborted);
  if (HasAny(flags, PurgeFlags::RxAbort)) AbortReads(kErrorOperationAborted);
  if (HasAny(flags, PurgeFlags::TxClear)) backend_->DiscardOutput();
  if (HasAny(flags, PurgeFlags::RxClear)) {
    input_.clear();
    backend_->DiscardInput();
    backend_->InputConsumed();
  }
  CheckOutputDrained();
  RefreshService();
  return true;
}

bool CommPort::LineFunction(std::uint32_t function) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  switch (function) {
    case kSetXoff:
      xoffHold_ = true;
      return true;
    case kSetXon:
      xoffHold_ = false;
      ProgressWrites();
      RefreshService();
      return true;
    case kSetRts:
    case kClearRts:
    case kSetDtr:
    case kClearDtr:
      return backend_->DriveLine(function);
    case kSetBreak:
    case kClearBreak:
      if (!backend_->DriveLine(function)) return false;
      breakOn_ = function == kSetBreak;
      ProgressWrites();
      RefreshService();
      return true;
    default:
      return Fail(kErrorInvalidParameter);
  }
}

bool CommPort::GetModemStatus(std::uint32_t& status) {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  status = KnownLines();
  return true;
}

bool CommPort::FlushOutput() {
  Lock lock(*lock_);
  if (!Usable()) return Fail(kErrorInvalidHandle);
  SignalFinishedTransfers();
  changed_.wait(lock, [this] { return !Usable() || writes_.empty(); });
  if (!Usable()) return Fail(kErrorInvalidHandle);
  WaitDeviceDrained(lock);
  return Usable() ? true : Fail(kErrorInvalidHandle);
}

// A blocking drain cannot be woken, so Close discards the output before it releases the device
// and waits for the call to leave (deviceCalls_).
void CommPort::WaitDeviceDrained(Lock& lock) {
  switch (backend_->HowDrainWaits()) {
    case DrainWait::kNone:
      return;
    case DrainWait::kOutputCount:
      SignalFinishedTransfers();
      changed_.wait(lock, [this] { return !Usable() || backend_->OutputCount() == 0; });
      return;
    case DrainWait::kBlockingCall:
      ++deviceCalls_;
      lock.UnlockForWait();
      backend_->WaitDrained();
      lock.lock();
      --deviceCalls_;
      changed_.notify_all();
      return;
  }
}

// ---- service thread -------------------------------------------------------------------------

void CommPort::Kick() {
  if (std::this_thread::get_id() == serviceId_) return;  // it recomputes before sleeping
  wake_.Signal();
}

// Wakes the service thread when what it waits for on the descriptor changes; a deadline
// earlier than the timer's only brings the timer forward.
void CommPort::RefreshService(std::optional<TimePoint> newDeadline) {
  const ServiceWait wait = backend_->ServiceRequest(Needs());
  if (!wait.SameDeviceWait(planned_)) Kick();
  const std::optional<TimePoint> nearest = Earliest(wait.deadline, newDeadline);
  if (nearest) BringTimerForward(*nearest);
}

void CommPort::BringTimerForward(TimePoint deadline) {
  if (!armed_ || deadline < *armed_) ArmTimer(deadline);
}

// The timer runs on CLOCK_MONOTONIC, the steady clock's own clock, at an absolute time. A
// timer left at a deadline that has gone (its transfer ended) fires once and is re-armed then.
void CommPort::ArmTimer(TimePoint deadline) {
  // A zero time would disarm the timer instead.
  const TimePoint at = std::max(deadline, TimePoint(std::chrono::nanoseconds(1)));
  itimerspec expiry{};
  expiry.it_value = MonotonicTimespec(at);
  if (::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &expiry, nullptr) == 0) armed_ = deadline;
}

namespace {

short PollEvents(const ServiceWait& wait) {
  return static_cast<short>((wait.input ? POLLIN : 0) | (wait.output ? POLLOUT : 0));
}

DeviceReadiness Readiness(short revents) {
  return {.readable = (revents & POLLIN) != 0,
          .writable = (revents & POLLOUT) != 0,
          .hungUp = (revents & POLLHUP) != 0,
          .failed = (revents & (POLLERR | POLLNVAL)) != 0};
}

}  // namespace

void CommPort::ServiceLoop() {
  Lock lock(*lock_);
  serviceId_ = std::this_thread::get_id();
  while (!stopping_) {
    const ServiceWait wait = backend_->ServiceRequest(Needs());
    const std::optional<TimePoint> deadline = Earliest(wait.deadline, NearestTransferDeadline());
    if (deadline) BringTimerForward(*deadline);
    planned_ = wait;
    lock.UnlockForWait();
    pollfd fds[3] = {{wake_.Get(), POLLIN, 0},
                     {timer_.Get(), POLLIN, 0},
                     {static_cast<int>(wait.device), PollEvents(wait), 0}};
    const nfds_t count = wait.device != kNoDeviceWaitable ? 3 : 2;
    // EINTR needs no special case: the loop looks at the clock and waits again.
    const int ready = ::poll(fds, count, -1);
    lock.lock();
    if (ready > 0 && fds[0].revents) wake_.Drain();
    if (stopping_) break;
    const TimePoint now = Clock::now();
    if (ready > 0 && fds[1].revents) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] ssize_t got = ::read(timer_.Get(), &expirations, sizeof expirations);
    }
    if (armed_ && *armed_ <= now) armed_.reset();
    ServeDevice(Readiness(ready > 0 && count == 3 ? fds[2].revents : 0), now);
    ExpireTransfers(now);
  }
}

}  // namespace platform::detail
