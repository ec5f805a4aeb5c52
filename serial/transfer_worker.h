// The transfer worker of an open port: a thread that carries out the one-byte transfers that
// WriteByte and ReadByte hand it (byte_handover.cpp) through the unit-wide transfer events
// (unit_state.h), and the overlapped transfers themselves.
//
// Each worker creates its own set of transfer events when it starts and publishes it, replacing
// the set of the worker before; it waits only on its own set, so another port's worker never
// reads handles while they are replaced.
#pragma once

#include <cstdint>

#include "platform/comm/comm_device.h"
#include "serial/port_thread.h"
#include "serial/unit_state.h"

namespace winseria {

class TComm;

class TZapisOdczytThread : public PortThread {
 public:
  explicit TZapisOdczytThread(platform::DeviceHandle handle);  // starts the thread
  ~TZapisOdczytThread() override;

 protected:
  void Execute() override;
  virtual void DoWrite();
  virtual void DoRead();

 private:
  bool CreateEvents();

  TransferEvents OwnEvents;  // the set this worker created and published
};

// The worker's transfers on `port` (nullptr when the selected slot is empty), with the events
// of the worker that runs them and its stop event, which ends a pending transfer as StopIoEvent
// does. Each signals TransferDoneEvent at its end, whichever way it ended, and leaves
// TimeoutFlag at 1 unless a byte moved.
std::uint32_t OverlappedWrite(TComm* port, std::uint8_t value, const TransferEvents& events,
                              const platform::EventHandle& workerStop);
std::uint32_t OverlappedRead(TComm* port, std::uint8_t* destination, std::uint32_t count,
                             const TransferEvents& events, const platform::EventHandle& workerStop);

}  // namespace winseria
