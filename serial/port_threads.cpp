// The comm-event watcher, the transfer worker, their one-byte overlapped transfers, and the
// caller's side of the hand-over: the exported WriteByte and ReadByte.
//
// A transfer that is still pending when its wait ends another way (the port being closed, a
// failed wait) is aborted and collected before its event is closed, so the device never
// completes into a record that has been given up. The caller's waits include the worker's
// ended event, so that a caller never waits for a worker that is gone, and they carry out the
// watcher's pending hand-offs, so that line errors are cleared while a transfer waits.
#include "serial/port_threads.h"

#include <array>
#include <utility>

#include "platform/last_error.h"
#include "platform/priority.h"
#include "serial/error_record.h"
#include "serial/tcomm.h"
#include "serial/unit_texts.h"
#include "winseria.h"

namespace winseria {
namespace {

using platform::AsyncTransfer;
using platform::EventHandle;

// What tells a write from a read in the worker's transfer.
struct TransferKind {
  bool write;
  EventHandle TransferEvents::*request;
  AsyncTransfer TComm::*record;
  const Cp1250Text& eventNotCreated;
  bool goesOnWithoutEvent;  // a read goes on without its event; its wait then fails
  const Cp1250Text& wrongCount;
  const Cp1250Text& refused;
  const Cp1250Text& resultFailed;
  const Cp1250Text& abortedBySystem;
  const Cp1250Text& shortCount;
  const Cp1250Text& stopped;
  const Cp1250Text& waitFailed;
  const Cp1250Text& otherWait;
  std::uint32_t abortPurge;
};

const TransferKind kWrite{true,
                          &TransferEvents::writeRequest,
                          &TComm::WriteOverlapped,
                          kTextWorkerEventNotCreated,
                          false,
                          kTextWriteFailed,
                          kTextWriteRefused,
                          kTextWriteFailed,
                          kTextWriteFailed,
                          kTextWriteTimeout,
                          kTextWriteStopped,
                          kTextWriteFailed,
                          kTextWriteRefused,
                          platform::PURGE_TXABORT};

const TransferKind kRead{false,
                         &TransferEvents::readRequest,
                         &TComm::ReadOverlapped,
                         kTextReadEventNotCreated,
                         true,
                         kTextReadFailed,
                         kTextReadFailed,
                         kTextReadFailed,
                         kTextReadAborted,
                         kTextReadTimeout,
                         kTextReadStopped,
                         kTextReadFailed,
                         kTextReadFailed,
                         platform::PURGE_RXABORT};

// Positions in the worker's wait and in the transfer's wait.
constexpr std::uint32_t kWorkerStop = 0;
constexpr std::uint32_t kWorkerWrite = 1;
constexpr std::uint32_t kWorkerRead = 2;
constexpr std::uint32_t kTransferCompleted = 0;
constexpr std::uint32_t kTransferStopped = 1;

// Aborts a transfer that may still be pending and waits for its outcome; returns the bytes it
// moved all the same.
std::uint32_t AbortAndCollect(platform::DeviceHandle handle, AsyncTransfer& record,
                              std::uint32_t abortPurge) {
  if (!platform::Purge(handle, abortPurge)) platform::CancelTransfers(handle);
  std::uint32_t moved = 0;
  if (!platform::GetTransferResult(handle, record, moved, true)) return 0;
  return moved;
}

std::uint32_t AwaitTransfer(const TransferKind& kind, TComm& port, AsyncTransfer& record,
                            std::uint32_t count) {
  const EventHandle stopIo = CurrentStopIoEvent();
  const std::uint32_t wait =
      platform::WaitForEvents({record.completion, stopIo}, platform::kInfinite);
  if (wait == kTransferCompleted) {
    platform::SetLastError(platform::kErrorSuccess);
    std::uint32_t moved = 0;
    if (!platform::GetTransferResult(port.Handle, record, moved, true)) {
      const bool aborted = platform::LastError() == platform::kErrorOperationAborted;
      ReportSystemError(aborted ? kind.abortedBySystem : kind.resultFailed);
      return 0;
    }
    if (moved != count) ReportSystemError(kind.shortCount);
    return moved;
  }
  if (wait == kTransferStopped) {
    ReportSystemError(kind.stopped);
  } else if (wait == platform::kWaitFailed) {
    ReportSystemError(kind.waitFailed);
  } else {
    ReportSystemError(kind.otherWait);
  }
  return AbortAndCollect(port.Handle, record, kind.abortPurge);
}

std::uint32_t TransferOnPort(const TransferKind& kind, TComm& port, std::uint8_t* buffer,
                             std::uint32_t count) {
  AsyncTransfer& record = port.*kind.record;
  record = AsyncTransfer{};
  record.completion = platform::CreateEvent(true, false);
  if (record.completion.Empty()) {
    ReportSystemError(kind.eventNotCreated);
    if (!kind.goesOnWithoutEvent) return 0;
  }
  std::uint32_t moved = 0;
  const bool atOnce = kind.write ? platform::StartWrite(port.Handle, buffer, count, moved, record)
                                 : platform::StartRead(port.Handle, buffer, count, moved, record);
  if (atOnce) {
    if (moved != count) ReportSystemError(kind.wrongCount);
  } else if (platform::LastError() != platform::kErrorIoPending) {
    ReportSystemError(kind.refused);
    moved = 0;
  } else {
    moved = AwaitTransfer(kind, port, record, count);
  }
  if (!record.completion.Empty() && !platform::CloseEvent(record.completion)) {
    ReportSystemError(kTextHandleNotClosed);
  }
  return moved;
}

std::uint32_t Transfer(const TransferKind& kind, TComm* port, std::uint8_t* buffer,
                       std::uint32_t count, const TransferEvents& events) {
  // Nothing has moved until the transfer's count says otherwise, whichever way it fails.
  TimeoutFlag = 1;
  std::uint32_t moved = 0;
  try {
    // The request is taken first, whatever follows, so that it is not carried out twice.
    if (!platform::ResetEvent(events.*kind.request)) {
      ReportSystemError(kTextHandleNotClosed);
    } else if (port == nullptr) {
      ReportError(kTextPortNotOpen, kCodePortNotOpen);
    } else {
      moved = TransferOnPort(kind, *port, buffer, count);
      TimeoutFlag = moved == 0 ? 1 : 0;
    }
  } catch (...) {
    ReportError(kTextPortNotOpen, kCodePortNotOpen);
    moved = 0;
  }
  if (!platform::SetEvent(events.transferDone)) {
    ReportSystemError(kTextEventNotReset);
    moved = 0;
  }
  return moved;
}

// Sets the started event when the thread body leaves, however it leaves.
class StartedSignal {
 public:
  explicit StartedSignal(const EventHandle& event) : event_(event) {}
  ~StartedSignal() { Signal(); }
  StartedSignal(const StartedSignal&) = delete;
  StartedSignal& operator=(const StartedSignal&) = delete;
  void Signal() { platform::SetEvent(event_); }

 private:
  const EventHandle& event_;
};

void WaitForStartedEvent(const platform::Thread& thread, const EventHandle& started) {
  // A thread that could not be made has already finished and will never signal.
  if (thread.Finished()) return;
  platform::WaitServingHandoffs({started}, platform::kInfinite);
}

std::uint32_t MaskOfEventSet(std::uint16_t eventSet) {
  std::uint32_t mask = 0;
  for (std::size_t position = 0; position < std::size(CommEventTable); ++position) {
    if ((eventSet >> position) & 1U) mask |= CommEventTable[position];
  }
  return mask;
}

}  // namespace

std::uint32_t OverlappedWrite(TComm* port, std::uint8_t value, const TransferEvents& events) {
  return Transfer(kWrite, port, &value, 1, events);
}

std::uint32_t OverlappedRead(TComm* port, std::uint8_t* destination, std::uint32_t count,
                             const TransferEvents& events) {
  return Transfer(kRead, port, destination, count, events);
}

// The watcher.

TZdarzeniaCommThread::TZdarzeniaCommThread(platform::DeviceHandle handle, std::uint16_t eventSet,
                                           EventCallback onEvent)
    : CommHandle(handle), OnEvent(std::move(onEvent)) {
  StartedEvent = platform::CreateEvent(true, false);
  const std::uint32_t priorityClass = platform::GetProcessPriorityClass();
  if (priorityClass == 0) SetLastErrorCode(static_cast<std::int32_t>(platform::LastError()));
  SavedPriorityClass = priorityClass;
  if (priorityClass != platform::kRealtimePriorityClass) {
    platform::SetProcessPriorityClass(platform::kRealtimePriorityClass);
  }
  SetPriority(platform::kThreadPriorityTimeCritical);
  platform::SetEventMask(CommHandle, MaskOfEventSet(eventSet));
  Resume();
}

TZdarzeniaCommThread::~TZdarzeniaCommThread() {
  if (!Finished()) {
    Shutdown();
    WaitFor();
  }
  if (!StopEvent.Empty()) platform::CloseEvent(StopEvent);
}

void TZdarzeniaCommThread::Shutdown() {
  platform::SetEvent(StopEvent);
  Terminate();
}

void TZdarzeniaCommThread::WaitStarted() { WaitForStartedEvent(*this, StartedEvent); }

void TZdarzeniaCommThread::DoEvent() {
  if (OnEvent) OnEvent(*this, EventMask);
}

void TZdarzeniaCommThread::Execute() {
  StartedSignal started(StartedEvent);
  AsyncTransfer record;
  StopEvent = platform::CreateEvent(true, false);
  record.completion = platform::CreateEvent(true, true);
  started.Signal();
  // Without its events the watcher could only spin; it ends instead.
  if (StopEvent.Empty() || record.completion.Empty()) return;
  for (;;) {
    platform::StartEventWait(CommHandle, EventMask, record);
    const std::uint32_t wait =
        platform::WaitForEvents({StopEvent, record.completion}, platform::kInfinite);
    if (wait == 0) break;
    if (wait == 1) {
      std::uint32_t unused = 0;
      if (!platform::GetTransferResult(CommHandle, record, unused, false)) break;
      Synchronize([this] { DoEvent(); });
    }
    if (Terminated()) break;
  }
  Leave(record);
}

void TZdarzeniaCommThread::Leave(AsyncTransfer& record) {
  platform::Purge(CommHandle, platform::PURGE_TXABORT | platform::PURGE_RXABORT |
                                  platform::PURGE_TXCLEAR | platform::PURGE_RXCLEAR);
  std::uint32_t unused = 0;
  const bool pending = !platform::GetTransferResult(CommHandle, record, unused, false) &&
                       platform::LastError() == platform::kErrorIoIncomplete;
  if (pending) {
    // Changing the mask completes the pending wait; collect it before the record goes.
    if (!platform::SetEventMask(CommHandle, 0)) platform::CancelTransfers(CommHandle);
    platform::GetTransferResult(CommHandle, record, unused, true);
  }
  platform::CloseEvent(record.completion);
}

// The worker.

TZapisOdczytThread::TZapisOdczytThread(platform::DeviceHandle handle) : CommHandle(handle) {
  StartedEvent = platform::CreateEvent(true, false);
  SetPriority(platform::kThreadPriorityTimeCritical);
  Resume();
}

TZapisOdczytThread::~TZapisOdczytThread() {
  if (!Finished()) {
    Shutdown();
    WaitFor();
  }
  if (!StopEvent.Empty()) platform::CloseEvent(StopEvent);
}

void TZapisOdczytThread::Shutdown() {
  platform::SetEvent(StopEvent);
  Terminate();
}

void TZapisOdczytThread::WaitStarted() { WaitForStartedEvent(*this, StartedEvent); }

bool TZapisOdczytThread::CreateEvents() {
  OwnEvents.transferDone = platform::CreateEvent(true, true);
  if (OwnEvents.transferDone.Empty()) return false;
  StopEvent = platform::CreateEvent(true, false);
  if (StopEvent.Empty()) return false;
  OwnEvents.writeRequest = platform::CreateEvent(true, false);
  if (OwnEvents.writeRequest.Empty()) return false;
  OwnEvents.readRequest = platform::CreateEvent(true, false);
  if (OwnEvents.readRequest.Empty()) return false;
  OwnEvents.workerEnded = platform::CreateEvent(true, false);
  return !OwnEvents.workerEnded.Empty();
}

void TZapisOdczytThread::Execute() {
  StartedSignal started(StartedEvent);
  if (!CreateEvents()) {
    ReportSystemError(kTextWorkerEventNotCreated);
    return;
  }
  PublishTransferEvents(OwnEvents);
  started.Signal();
  for (;;) {
    const std::uint32_t wait = platform::WaitForEvents(
        {StopEvent, OwnEvents.writeRequest, OwnEvents.readRequest}, platform::kInfinite);
    if (wait == kWorkerWrite) {
      platform::ResetEvent(OwnEvents.transferDone);
      DoWrite();
    } else if (wait == kWorkerRead) {
      platform::ResetEvent(OwnEvents.transferDone);
      DoRead();
    } else {
      break;
    }
    if (Terminated()) break;
  }
  platform::SetEvent(OwnEvents.workerEnded);
}

void TZapisOdczytThread::DoWrite() { OverlappedWrite(SelectedPort(), WriteByteValue, OwnEvents); }

void TZapisOdczytThread::DoRead() { OverlappedRead(SelectedPort(), &ReadByteValue, 1, OwnEvents); }

namespace {

// The caller's side of one hand-over, which differs between WriteByte and ReadByte only in
// its texts.
struct CallerSide {
  EventHandle TransferEvents::*request;
  const Cp1250Text& stopped;
  const Cp1250Text* otherWait;
  const Cp1250Text& finalSignalFailed;
};

const CallerSide kWriteCaller{&TransferEvents::writeRequest, kTextWriteStopped, nullptr,
                              kTextEventNotSignalled};
const CallerSide kReadCaller{&TransferEvents::readRequest, kTextReadStoppedByCaller,
                             &kTextWaitFailed, kTextEventNotReset};

// Positions in the caller's wait.
constexpr std::uint32_t kCallerStop = 0;
constexpr std::uint32_t kCallerDone = 1;

// Nothing was handed to the worker, so the call moves no byte: TimeOut must say so, as it
// does after a transfer that moved nothing.
void NothingHandedOver() { TimeoutFlag = 1; }

// Hands one transfer to the worker and waits for its end; true when a byte moved.
bool HandOver(const CallerSide& side, const std::uint8_t* valueToWrite) {
  // The transfer's wait is the main thread's message check: a hand-off that is already pending
  // (the line errors of an earlier byte) is carried out first, so that the transfer does not
  // meet errors that nobody has cleared.
  platform::ProcessHandoffs();
  TimeoutFlag = 0;
  const TransferEvents events = CurrentTransferEvents();
  const std::array<EventHandle, 3> waitSet{CurrentStopIoEvent(), events.transferDone,
                                           events.workerEnded};
  std::uint32_t wait = platform::WaitServingHandoffs(waitSet, platform::kInfinite);
  if (wait == kCallerDone) {
    if (valueToWrite != nullptr) WriteByteValue = *valueToWrite;
    if (!platform::ResetEvent(events.transferDone)) {
      ReportSystemError(kTextEventNotReset);
      NothingHandedOver();
      return false;
    }
    if (!platform::SetEvent(events.*side.request)) {
      ReportSystemError(kTextEventNotSignalled);
      NothingHandedOver();
      return false;
    }
  } else {
    if (wait == kCallerStop) {
      ReportSystemError(side.stopped);
    } else if (wait == platform::kWaitFailed) {
      ReportSystemError(kTextWriteFailed);
    } else if (side.otherWait != nullptr) {
      ReportSystemError(*side.otherWait);
    }
    NothingHandedOver();
  }
  bool moved = false;
  wait = platform::WaitServingHandoffs(waitSet, platform::kInfinite);
  if (wait == kCallerDone) {
    moved = TimeoutFlag == 0;
  } else {
    ReportSystemError(kTextWaitFailed);
  }
  if (!platform::SetEvent(events.transferDone)) {
    ReportSystemError(side.finalSignalFailed);
    moved = false;
  }
  return moved;
}

}  // namespace
}  // namespace winseria

extern "C" {

int32_t WriteByte(uint8_t value) {
  try {
    return winseria::HandOver(winseria::kWriteCaller, &value) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t ReadByte(uint8_t* value) {
  try {
    if (value == nullptr) {
      // Reading a byte that could not be stored would lose it: nothing is read.
      winseria::TimeoutFlag = 1;
      winseria::ReportError(winseria::kTextReadFailed,
                            static_cast<std::int32_t>(platform::kErrorInvalidParameter));
      return 0;
    }
    if (!winseria::HandOver(winseria::kReadCaller, nullptr)) return 0;
    *value = winseria::ReadByteValue;
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
