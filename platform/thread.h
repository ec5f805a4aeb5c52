// Worker threads with the owner-thread hand-off that the serial port unit relies on.
//
// A Thread is created suspended and runs its Execute() once resumed. The owner thread is the
// thread that created the first Thread of the process (the program's main thread). A worker
// can hand a function to the owner with Synchronize(): the worker blocks until the owner has run
// it. The owner runs pending hand-offs whenever it checks its queue (ProcessHandoffs), while it
// waits for a thread to end (WaitFor), and while it waits in WaitServingHandoffs, so a hand-off
// that is pending while the owner waits for the handing thread can never deadlock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "platform/event.h"

namespace platform {

// Thread priorities by their Windows numbers; raising is best effort (see priority.h).
inline constexpr int kThreadPriorityIdle = -15;
inline constexpr int kThreadPriorityLowest = -2;
inline constexpr int kThreadPriorityBelowNormal = -1;
inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityAboveNormal = 1;
inline constexpr int kThreadPriorityHighest = 2;
inline constexpr int kThreadPriorityTimeCritical = 15;

class Thread {
 public:
  Thread();  // suspended; the first Thread ever made fixes the owner thread
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Terminates and waits for the body if it still runs (carrying out hand-offs on the owner
  // thread). A thread that was never resumed is not started: its body never runs. A derived
  // class whose Execute() uses its own members must end the thread (Terminate + WaitFor) in its
  // own destructor.
  virtual ~Thread();

  void Resume();            // starts the body; later calls do nothing
  void Terminate();         // sets the terminated flag
  bool Terminated() const;  // read by the body
  bool Finished() const;    // the body has returned
  // Best effort: never fails for lack of privileges; the value is remembered and read back.
  // An unknown priority number fails with kErrorInvalidParameter and changes nothing.
  bool SetPriority(int priority);
  int Priority() const;
  // Waits until the body has ended; on the owner thread it carries out hand-offs meanwhile.
  // A thread that was never resumed is started first, as a suspended Windows thread that is
  // waited for would never end otherwise. Returns 0; called by the body itself it would never
  // return, so it fails at once with kWaitFailed (kErrorInvalidFunction).
  std::uint32_t WaitFor();

 protected:
  virtual void Execute() = 0;
  // Runs `work` on the owner thread and blocks until it has run; on the owner thread itself it
  // runs at once. An exception thrown by `work` is thrown again here. If the owner never checks
  // its queue again, the caller stays blocked.
  void Synchronize(const std::function<void()>& work);

 private:
  struct State;
  void RunBody();
  std::shared_ptr<State> state_;
};

// The owner's queue check: carries out every pending hand-off; true when any ran. On another
// thread it does nothing.
bool ProcessHandoffs();

// Signalled while hand-offs wait for the owner: a wait of the owner elsewhere (its message
// queue) includes it and calls ProcessHandoffs when it ends the wait.
EventHandle HandoffPendingEvent();

// WaitForEvents that, on the owner thread, carries out hand-offs while it waits (on other
// threads it is a plain WaitForEvents). The time-out counts from the call, whatever hand-offs
// ran meanwhile; at most kMaximumWaitObjects - 1 events.
std::uint32_t WaitServingHandoffs(std::span<const EventHandle> events, std::uint32_t timeoutMs);
inline std::uint32_t WaitServingHandoffs(std::initializer_list<EventHandle> events,
                                         std::uint32_t timeoutMs) {
  return WaitServingHandoffs(std::span<const EventHandle>(events.begin(), events.size()),
                             timeoutMs);
}

// True on the owner thread; false on every thread while no Thread has been made.
bool IsOwnerThread();

// Ends the ownership of a thread that has been told to stop: joins it, unless it is the
// calling thread itself, which cannot join itself and is detached to end on its own (destroying
// a std::thread that still runs would end the process). Does nothing for an empty thread.
void JoinUnlessSelf(std::thread& thread);

}  // namespace platform
