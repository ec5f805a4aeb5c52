// The transfer worker: its events, its wait for a write or read request, and the one-byte
// overlapped transfers it carries out on the selected port.
//
// A transfer that is still pending when its wait ends another way (the port being closed, a
// failed wait) is aborted and collected before its event is closed, so the device never
// completes into a record that has been given up. A transfer that ended leaves its event to
// the next.
#include "serial/transfer_worker.h"

#include "platform/last_error.h"
#include "serial/error_record.h"
#include "serial/tcomm.h"
#include "serial/unit_state.h"
#include "serial/unit_texts.h"

namespace winseria {
namespace {

using platform::AsyncTransfer;
using platform::EventHandle;

// What tells a write from a read in the worker's transfer. A count other than the one asked
// for at once, a failed result and a failed wait all report the kind's one `failed` text.
struct TransferKind {
  bool write;
  EventHandle TransferEvents::*request;
  AsyncTransfer TComm::*record;
  platform::PurgeFlags abortPurge;
  bool goesOnWithoutEvent;  // a read goes on without its event; its wait then fails
  const Cp1250Text& eventNotCreated;
  const Cp1250Text& failed;
  const Cp1250Text& refused;          // the device did not take the transfer
  const Cp1250Text& abortedBySystem;  // its result says the system aborted it
  const Cp1250Text& shortCount;       // it completed with fewer bytes than asked for
  const Cp1250Text& stopped;          // StopIoEvent or the worker's stop ended its wait
  const Cp1250Text& otherWait;        // its wait ended in any other way
};

const TransferKind kWrite{
    .write = true,
    .request = &TransferEvents::writeRequest,
    .record = &TComm::WriteOverlapped,
    .abortPurge = platform::PurgeFlags::TxAbort,
    .goesOnWithoutEvent = false,
    .eventNotCreated = kTextWorkerEventNotCreated,
    .failed = kTextWriteFailed,
    .refused = kTextWriteRefused,
    .abortedBySystem = kTextWriteFailed,
    .shortCount = kTextWriteTimeout,
    .stopped = kTextWriteStopped,
    .otherWait = kTextWriteRefused,
};

const TransferKind kRead{
    .write = false,
    .request = &TransferEvents::readRequest,
    .record = &TComm::ReadOverlapped,
    .abortPurge = platform::PurgeFlags::RxAbort,
    .goesOnWithoutEvent = true,
    .eventNotCreated = kTextReadEventNotCreated,
    .failed = kTextReadFailed,
    .refused = kTextReadFailed,
    .abortedBySystem = kTextReadAborted,
    .shortCount = kTextReadTimeout,
    .stopped = kTextReadStopped,
    .otherWait = kTextReadFailed,
};

// Positions in the worker's wait (its stop event is the first) and in the transfer's wait.
constexpr std::uint32_t kWorkerWrite = 1;
constexpr std::uint32_t kWorkerRead = 2;
constexpr std::uint32_t kTransferCompleted = 0;
constexpr std::uint32_t kTransferStopped = 1;
constexpr std::uint32_t kTransferWorkerStopped = 2;

// Aborts a transfer that may still be pending and waits for its outcome; returns the bytes it
// moved all the same.
std::uint32_t AbortAndCollect(platform::DeviceHandle handle, AsyncTransfer& record,
                              platform::PurgeFlags abortPurge) {
  if (!platform::Purge(handle, abortPurge)) platform::CancelTransfers(handle);
  std::uint32_t moved = 0;
  if (!platform::GetTransferResult(handle, record, moved, true)) moved = 0;
  // A transfer given up leaves no event behind; the next makes its own.
  if (!record.completion.Empty() && !platform::CloseEvent(record.completion)) {
    ReportSystemError(kTextHandleNotClosed);
  }
  return moved;
}

// The worker's own stop event ends the wait as StopIoEvent does: Close shuts the worker down
// and waits for it before it signals StopIoEvent, so a transfer that waited for StopIoEvent
// alone would hold a close from another thread until the port's time-out (for ever with none).
std::uint32_t AwaitTransfer(const TransferKind& kind, TComm& port, AsyncTransfer& record,
                            std::uint32_t count, const EventHandle& workerStop) {
  const EventHandle stopIo = CurrentStopIoEvent();
  const std::uint32_t wait =
      platform::WaitForEvents({record.completion, stopIo, workerStop}, platform::kInfinite);
  if (wait == kTransferCompleted) {
    platform::SetLastError(platform::kErrorSuccess);
    std::uint32_t moved = 0;
    if (!platform::GetTransferResult(port.Handle, record, moved, true)) {
      const bool aborted = platform::LastError() == platform::kErrorOperationAborted;
      ReportSystemError(aborted ? kind.abortedBySystem : kind.failed);
      return 0;
    }
    if (moved != count) ReportSystemError(kind.shortCount);
    return moved;
  }
  if (wait == kTransferStopped || wait == kTransferWorkerStopped) {
    ReportSystemError(kind.stopped);
  } else if (wait == platform::kWaitFailed) {
    ReportSystemError(kind.failed);
  } else {
    ReportSystemError(kind.otherWait);
  }
  return AbortAndCollect(port.Handle, record, kind.abortPurge);
}

std::uint32_t TransferOnPort(const TransferKind& kind, TComm& port, std::uint8_t* buffer,
                             std::uint32_t count, const EventHandle& workerStop) {
  // The record keeps its completion event from one transfer to the next (starting a transfer
  // resets it), so that a byte costs no event made and closed; the transfer before has been
  // collected, whichever way it ended.
  AsyncTransfer& record = port.*kind.record;
  record.state.reset();
  if (record.completion.Empty()) record.completion = platform::CreateEvent(true, false);
  if (record.completion.Empty()) {
    ReportSystemError(kind.eventNotCreated);
    if (!kind.goesOnWithoutEvent) return 0;
  }
  std::uint32_t moved = 0;
  const bool atOnce = kind.write ? platform::StartWrite(port.Handle, buffer, count, moved, record)
                                 : platform::StartRead(port.Handle, buffer, count, moved, record);
  if (atOnce) {
    if (moved != count) ReportSystemError(kind.failed);
  } else if (platform::LastError() != platform::kErrorIoPending) {
    ReportSystemError(kind.refused);
    moved = 0;
  } else {
    moved = AwaitTransfer(kind, port, record, count, workerStop);
  }
  return moved;
}

std::uint32_t Transfer(const TransferKind& kind, TComm* port, std::uint8_t* buffer,
                       std::uint32_t count, const TransferEvents& events,
                       const EventHandle& workerStop) {
  // Nothing has moved until the transfer's count says otherwise, whichever way it fails.
  Unit.TimeoutFlag = 1;
  std::uint32_t moved = 0;
  try {
    // The request is taken first, whatever follows, so that it is not carried out twice.
    if (!platform::ResetEvent(events.*kind.request)) {
      ReportSystemError(kTextHandleNotClosed);
    } else if (port == nullptr) {
      ReportError(kTextPortNotOpen, kCodePortNotOpen);
    } else {
      moved = TransferOnPort(kind, *port, buffer, count, workerStop);
      Unit.TimeoutFlag = moved == 0 ? 1 : 0;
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

}  // namespace

std::uint32_t OverlappedWrite(TComm* port, std::uint8_t value, const TransferEvents& events,
                              const EventHandle& workerStop) {
  return Transfer(kWrite, port, &value, 1, events, workerStop);
}

std::uint32_t OverlappedRead(TComm* port, std::uint8_t* destination, std::uint32_t count,
                             const TransferEvents& events, const EventHandle& workerStop) {
  return Transfer(kRead, port, destination, count, events, workerStop);
}

TZapisOdczytThread::TZapisOdczytThread(platform::DeviceHandle handle) : PortThread(handle) {
  SetPriority(platform::kThreadPriorityTimeCritical);
  Resume();
}

TZapisOdczytThread::~TZapisOdczytThread() { EndThread(); }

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

void TZapisOdczytThread::DoWrite() {
  OverlappedWrite(SelectedPort(), Unit.WriteByteValue, OwnEvents, StopEvent);
}

void TZapisOdczytThread::DoRead() {
  OverlappedRead(SelectedPort(), &Unit.ReadByteValue, 1, OwnEvents, StopEvent);
}

}  // namespace winseria
