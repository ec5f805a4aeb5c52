// What the port's two threads (event_watcher.h, transfer_worker.h) have in common: the device
// they serve, the stop event that ends their wait, and the started event that Open waits for,
// so that neither a transfer request nor a Shutdown can come before the thread's events exist.
//
// A thread is created and destroyed by TComm on the main thread. Its body creates the stop
// event (a Windows thread makes its own events) and signals the started event once its events
// exist, or once it has given up. Shutdown reaches the stop event only after WaitStarted, which
// orders the body's creation of it before the main thread's use.
#pragma once

#include "platform/comm/comm_device.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace winseria {

class PortThread : public platform::Thread {
 public:
  ~PortThread() override;  // closes the stop event; the thread has ended by then

  // Signals the stop event and sets the terminated flag; the body ends at its next wait.
  void Shutdown();
  // Waits (serving hand-offs) until the thread's events exist or it has ended.
  void WaitStarted();

 protected:
  explicit PortThread(platform::DeviceHandle handle);

  // Ends a thread that still runs: Shutdown, then the wait for its end, which carries out its
  // pending hand-offs. The destructor of each derived class calls it, because the body uses the
  // derived object's members and virtual functions, which are gone by the time this class's
  // destructor runs.
  void EndThread();

  // Sets the started event when the body leaves, however it leaves, and earlier on Signal.
  class StartedSignal {
   public:
    explicit StartedSignal(const platform::EventHandle& event) : event_(event) {}
    ~StartedSignal() { Signal(); }
    StartedSignal(const StartedSignal&) = delete;
    StartedSignal& operator=(const StartedSignal&) = delete;
    void Signal() { platform::SetEvent(event_); }

   private:
    const platform::EventHandle& event_;
  };

  platform::DeviceHandle CommHandle;
  platform::EventHandle StopEvent;  // created by the body
  platform::EventHandle StartedEvent;
};

}  // namespace winseria
