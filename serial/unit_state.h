// The unit-wide state of the serial port unit: the port table and its selector, the settings
// that new port objects take, the saved priority class, and the one-byte hand-over between the
// caller and the transfer worker.
//
// The hand-over variables (WriteByteValue, ReadByteValue, TimeoutFlag) need no lock: the events
// hand them between the caller and the worker, and only one side touches them at a time. The one
// exception is a caller whose wait for the worker's end fails (the port is closed under it): it
// marks TimeoutFlag while a worker that had already taken the request may still mark it too, so
// the flag is atomic. The event handles themselves are replaced by each new worker and each new
// Open while another port's worker may still run, so they are read and replaced as one set under
// a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/event.h"
#include "platform/line_framing.h"

namespace winseria {

class TComm;

inline constexpr int kFirstSlot = 1;
inline constexpr int kLastSlot = 255;

// Slots 1 to 255 of the port table; there is no slot 0. The table is never destroyed: port
// objects are not closed at the unit's end.
std::array<std::unique_ptr<TComm>, kLastSlot + 1>& Ports();
// The port object in `slot`, or nullptr for an empty slot and for slot 0.
TComm* PortInSlot(std::uint8_t slot);
TComm* SelectedPort();

// Settings of the unit.
inline constexpr std::uint8_t kInitialComSelector = 1;
inline constexpr std::uint8_t kInitialCtsFlowControl = 1;
inline constexpr std::uint8_t kInitialDefaultParity = platform::kEvenParity;

// A byte that two threads may mark at once, kept in the record: std::atomic itself cannot be
// copied, so a record could not be put back by assigning a fresh one.
class SharedFlag {
 public:
  constexpr SharedFlag(std::uint8_t value = 0) noexcept : value_(value) {}  // NOLINT: a byte
  SharedFlag(const SharedFlag& other) noexcept : value_(other.value_.load()) {}
  SharedFlag& operator=(const SharedFlag& other) noexcept {
    value_ = other.value_.load();
    return *this;
  }
  SharedFlag& operator=(std::uint8_t value) noexcept {
    value_ = value;
    return *this;
  }
  operator std::uint8_t() const noexcept { return value_.load(); }  // NOLINT: reads as a byte

 private:
  std::atomic<std::uint8_t> value_;
};

// The unit's variables, each member with its value at program start.
struct UnitState {
  std::uint8_t ComSelector = kInitialComSelector;
  std::uint8_t CtsFlowControl = kInitialCtsFlowControl;
  std::uint8_t DefaultParity = kInitialDefaultParity;
  std::uint32_t SavedPriorityClass = 0;
  bool PortInitialised = false;

  // The one-byte hand-over.
  std::uint8_t WriteByteValue = 0;
  std::uint8_t ReadByteValue = 0;
  SharedFlag TimeoutFlag = 0;
};

extern UnitState Unit;

// The events that a worker creates when it starts. workerEnded is signalled when that worker
// has ended, so that a caller never waits for a worker that is gone.
struct TransferEvents {
  platform::EventHandle transferDone;
  platform::EventHandle writeRequest;
  platform::EventHandle readRequest;
  platform::EventHandle workerEnded;
};
TransferEvents CurrentTransferEvents();
// Replaces the set; the handles of the earlier worker are closed here.
void PublishTransferEvents(const TransferEvents& events);

// StopIoEvent: created by each Open (replacing and closing the earlier one), signalled by
// Close; every transfer wait ends when it is signalled.
platform::EventHandle CurrentStopIoEvent();
void ReplaceStopIoEvent(const platform::EventHandle& event);

}  // namespace winseria
