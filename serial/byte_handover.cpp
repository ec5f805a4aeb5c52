// The caller's side of the one-byte hand-over to the transfer worker: the exported WriteByte
// and ReadByte.
//
// The caller's waits include the worker's ended event, so that a caller never waits for a
// worker that is gone, and they carry out the watcher's pending hand-offs, so that line errors
// are cleared while a transfer waits, whichever thread calls: a port may be opened on one
// thread and used on another, and the opening thread may have ended.
#include <array>
#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "serial/error_record.h"
#include "serial/event_watcher.h"
#include "serial/tcomm.h"
#include "serial/unit_state.h"
#include "serial/unit_texts.h"
#include "winseria.h"

namespace winseria {
namespace {

using platform::EventHandle;

// The caller's side of one hand-over, which differs between WriteByte and ReadByte only in
// its texts.
struct CallerSide {
  EventHandle TransferEvents::*request;
  const Cp1250Text& stopped;
  const Cp1250Text* otherWait = nullptr;  // none: a wait that ends otherwise reports nothing
  const Cp1250Text& finalSignalFailed;
};

const CallerSide kWriteCaller{
    .request = &TransferEvents::writeRequest,
    .stopped = kTextWriteStopped,
    .finalSignalFailed = kTextEventNotSignalled,
};
const CallerSide kReadCaller{
    .request = &TransferEvents::readRequest,
    .stopped = kTextReadStoppedByCaller,
    .otherWait = &kTextWaitFailed,
    .finalSignalFailed = kTextEventNotReset,
};

// Positions in the caller's wait.
constexpr std::uint32_t kCallerStop = 0;
constexpr std::uint32_t kCallerDone = 1;

// Nothing was handed to the worker, so the call moves no byte: TimeOut must say so, as it
// does after a transfer that moved nothing.
void NothingHandedOver() { Unit.TimeoutFlag = 1; }

// The hand-offs of the selected port's watcher, taken before the transfer is handed over.
std::shared_ptr<platform::HandoffQueue> WatcherHandoffs() {
  const TComm* port = SelectedPort();
  if (port == nullptr || !port->EventThread) return nullptr;
  return port->EventThread->Handoffs();
}

// Hands one transfer to the worker and waits for its end; true when a byte moved.
bool HandOver(const CallerSide& side, const std::uint8_t* valueToWrite) {
  // The transfer's wait is the caller's message check: a hand-off that is already pending
  // (the line errors of an earlier byte) is carried out first, so that the transfer does not
  // meet errors that nobody has cleared.
  const std::shared_ptr<platform::HandoffQueue> watcher = WatcherHandoffs();
  platform::ProcessHandoffs(watcher.get());
  Unit.TimeoutFlag = 0;
  const TransferEvents events = CurrentTransferEvents();
  const std::array<EventHandle, 3> waitSet{CurrentStopIoEvent(), events.transferDone,
                                           events.workerEnded};
  std::uint32_t wait = platform::WaitServingHandoffs(waitSet, platform::kInfinite, watcher.get());
  if (wait == kCallerDone) {
    if (valueToWrite != nullptr) Unit.WriteByteValue = *valueToWrite;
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
  wait = platform::WaitServingHandoffs(waitSet, platform::kInfinite, watcher.get());
  if (wait == kCallerDone) {
    moved = Unit.TimeoutFlag == 0;
  } else {
    // The port was closed before the worker finished (or took) the request: no byte moved.
    ReportSystemError(kTextWaitFailed);
    NothingHandedOver();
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
      winseria::Unit.TimeoutFlag = 1;
      winseria::ReportError(winseria::kTextReadFailed,
                            static_cast<std::int32_t>(platform::kErrorInvalidParameter));
      return 0;
    }
    if (!winseria::HandOver(winseria::kReadCaller, nullptr)) return 0;
    *value = winseria::Unit.ReadByteValue;
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
