// The comm-event watcher: its start with the raised priorities, its wait for the port's events
// and the hand-off of each mask, and its end, which collects its own pending event wait before
// the record goes, so that the device never completes into a record that has been given up.
#include "serial/event_watcher.h"

#include <cstddef>
#include <iterator>
#include <utility>

#include "platform/last_error.h"
#include "platform/priority.h"
#include "serial/error_record.h"
#include "serial/tcomm.h"
#include "serial/unit_state.h"

namespace winseria {
namespace {

// Positions in the watcher's wait.
constexpr std::uint32_t kWatcherStop = 0;
constexpr std::uint32_t kWatcherEvent = 1;

std::uint32_t MaskOfEventSet(std::uint16_t eventSet) {
  std::uint32_t mask = 0;
  for (std::size_t position = 0; position < std::size(CommEventTable); ++position) {
    if ((eventSet >> position) & 1U) mask |= CommEventTable[position];
  }
  return mask;
}

}  // namespace

TZdarzeniaCommThread::TZdarzeniaCommThread(platform::DeviceHandle handle, std::uint16_t eventSet,
                                           EventCallback onEvent)
    : PortThread(handle), OnEvent(std::move(onEvent)) {
  const std::uint32_t priorityClass = platform::GetProcessPriorityClass();
  if (priorityClass == 0) SetLastErrorCode(static_cast<std::int32_t>(platform::LastError()));
  Unit.SavedPriorityClass = priorityClass;
  if (priorityClass != platform::kRealtimePriorityClass) {
    platform::SetProcessPriorityClass(platform::kRealtimePriorityClass);
  }
  SetPriority(platform::kThreadPriorityTimeCritical);
  platform::SetEventMask(CommHandle, MaskOfEventSet(eventSet));
  Resume();
}

TZdarzeniaCommThread::~TZdarzeniaCommThread() { EndThread(); }

void TZdarzeniaCommThread::DoEvent() {
  if (OnEvent) OnEvent(*this, EventMask);
}

void TZdarzeniaCommThread::Execute() {
  StartedSignal started(StartedEvent);
  platform::AsyncTransfer record;
  StopEvent = platform::CreateEvent(true, false);
  record.completion = platform::CreateEvent(true, true);
  started.Signal();
  // Without its events the watcher could only spin; it ends instead.
  if (StopEvent.Empty() || record.completion.Empty()) return;
  for (;;) {
    platform::StartEventWait(CommHandle, EventMask, record);
    const std::uint32_t wait =
        platform::WaitForEvents({StopEvent, record.completion}, platform::kInfinite);
    if (wait == kWatcherStop) break;
    if (wait == kWatcherEvent) {
      std::uint32_t unused = 0;
      if (!platform::GetTransferResult(CommHandle, record, unused, false)) break;
      Synchronize([this] { DoEvent(); });
    }
    if (Terminated()) break;
  }
  Leave(record);
}

void TZdarzeniaCommThread::Leave(platform::AsyncTransfer& record) {
  platform::Purge(CommHandle, platform::kPurgeAll);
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

}  // namespace winseria
