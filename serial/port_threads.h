// The two threads of an open port: the comm-event watcher, which waits for the port's
// communications events and hands each to the main thread, and the transfer worker, which
// carries out the one-byte transfers that WriteByte and ReadByte hand it through the unit-wide
// events (unit_state.h).
//
// Both threads are created and destroyed by TComm on the main thread. Each signals its started
// event once its own events exist (or once it has given up), and Open waits for that, so that
// neither a transfer request nor a Shutdown can come before the events do.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/comm/comm_device.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "serial/unit_state.h"

namespace winseria {

class TComm;

class TZdarzeniaCommThread : public platform::Thread {
 public:
  using EventCallback = std::function<void(TZdarzeniaCommThread& sender, std::uint32_t mask)>;

  // Raises the process priority class (saving the class found), sets the event mask of the
  // device from `eventSet` (positions of CommEventTable) and starts the thread.
  TZdarzeniaCommThread(platform::DeviceHandle handle, std::uint16_t eventSet,
                       EventCallback onEvent);
  ~TZdarzeniaCommThread() override;

  void Shutdown();
  // Waits (serving hand-offs) until the thread's events exist or it has ended.
  void WaitStarted();

 protected:
  void Execute() override;
  virtual void DoEvent();

 private:
  void Leave(platform::AsyncTransfer& record);

  platform::DeviceHandle CommHandle;
  std::uint32_t EventMask = 0;
  EventCallback OnEvent;
  platform::EventHandle StopEvent;
  platform::EventHandle StartedEvent;
};

class TZapisOdczytThread : public platform::Thread {
 public:
  explicit TZapisOdczytThread(platform::DeviceHandle handle);
  ~TZapisOdczytThread() override;

  void Shutdown();
  void WaitStarted();

 protected:
  void Execute() override;
  virtual void DoWrite();
  virtual void DoRead();

 private:
  bool CreateEvents();

  platform::DeviceHandle CommHandle;
  platform::EventHandle StopEvent;
  platform::EventHandle StartedEvent;
  TransferEvents OwnEvents;  // the set this worker created and published
};

// The worker's transfers on `port` (nullptr when the selected slot is empty), with the events
// of the worker that runs them. Each signals TransferDoneEvent at its end, whichever way it ended,
// and leaves TimeoutFlag at 1 unless a byte moved.
std::uint32_t OverlappedWrite(TComm* port, std::uint8_t value, const TransferEvents& events);
std::uint32_t OverlappedRead(TComm* port, std::uint8_t* destination, std::uint32_t count,
                             const TransferEvents& events);

}  // namespace winseria
