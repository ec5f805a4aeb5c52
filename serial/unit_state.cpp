// Storage of the unit-wide state.
#include "serial/unit_state.h"

#include <mutex>

#include "serial/tcomm.h"

namespace winseria {

UnitState Unit;

namespace {

struct UnitEvents {
  std::mutex lock;
  TransferEvents transfer;
  platform::EventHandle stopIo;
};

// Built on first use, which the language makes thread-safe, so the lock exists before any thread
// takes it.
UnitEvents& Events() {
  // Never destroyed: a worker may still read the set while the process exits.
  static UnitEvents* events = new UnitEvents;
  return *events;
}

void CloseIfOpen(platform::EventHandle& event) {
  if (!event.Empty()) platform::CloseEvent(event);
}

}  // namespace

std::array<std::unique_ptr<TComm>, kLastSlot + 1>& Ports() {
  static auto* ports = new std::array<std::unique_ptr<TComm>, kLastSlot + 1>;
  return *ports;
}

TComm* PortInSlot(std::uint8_t slot) {
  // No upper check is needed: a std::uint8_t ends at 255, the last index of the table.
  if (slot < kFirstSlot) return nullptr;
  return Ports()[slot].get();
}

TComm* SelectedPort() { return PortInSlot(Unit.ComSelector); }

// Returns a copy taken under the lock, so the four handles belong to one worker.
TransferEvents CurrentTransferEvents() {
  std::lock_guard guard(Events().lock);
  return Events().transfer;
}

// The new set must not share handles with the current one, since those are closed before the copy.
// Closing and replacing under one lock keeps a reader from copying a closed handle.
void PublishTransferEvents(const TransferEvents& events) {
  std::lock_guard guard(Events().lock);
  TransferEvents& current = Events().transfer;
  CloseIfOpen(current.transferDone);
  CloseIfOpen(current.writeRequest);
  CloseIfOpen(current.readRequest);
  CloseIfOpen(current.workerEnded);
  current = events;
}

platform::EventHandle CurrentStopIoEvent() {
  std::lock_guard guard(Events().lock);
  return Events().stopIo;
}

void ReplaceStopIoEvent(const platform::EventHandle& event) {
  std::lock_guard guard(Events().lock);
  CloseIfOpen(Events().stopIo);
  Events().stopIo = event;
}

}  // namespace winseria
