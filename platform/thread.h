// Worker threads with the owner-thread hand-off that the serial port unit relies on.
//
// A Thread is created suspended and runs its Execute() once resumed. A worker can hand a
// function over with Synchronize(): the worker blocks until it has been run. Each Thread's
// hand-offs are its own, and are served
// - by its home thread, the thread that created it, whenever that thread checks its queue
//   (ProcessHandoffs) or waits in WaitServingHandoffs;
// - by any thread that waits for it to end (WaitFor), so that a thread can be ended from any
//   thread, even after its home thread has gone;
// - by any thread that names it in WaitServingHandoffs (a caller waiting inside the calls of
//   the port the thread serves).
// A hand-off that is pending while someone waits for the handing thread can never deadlock.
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

// The hand-offs of one Thread, as WaitServingHandoffs names them.
struct HandoffQueue;

class Thread {
 public:
  Thread();  // suspended; the calling thread is its home thread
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
  // Waits until the body has ended, carrying out its hand-offs (and, on a home thread, those
  // of every thread it made) meanwhile.
  // A thread that was never resumed is started first, as a suspended Windows thread that is
  // waited for would never end otherwise. Returns 0; called by the body itself it would never
  // return, so it fails at once with kWaitFailed (kErrorInvalidFunction).
  std::uint32_t WaitFor();
  // This thread's hand-offs, for a waiter that serves them; they live as long as anyone holds
  // them.
  std::shared_ptr<HandoffQueue> Handoffs() const;

 protected:
  virtual void Execute() = 0;
  // Has `work` run by a thread that serves this thread's hand-offs and blocks until it has run;
  // on the home thread itself it runs at once. An exception thrown by `work` is thrown again
  // here. If no thread serves them again, the caller stays blocked.
  void Synchronize(const std::function<void()>& work);

 private:
  struct State;
  void RunBody();
  std::shared_ptr<State> state_;
};

// The queue check of a home thread: carries out every pending hand-off of the threads it made;
// true when any ran. On a thread that made none it does nothing.
bool ProcessHandoffs();
// The same, and the pending hand-offs of `also` (a thread's queue) on any thread.
bool ProcessHandoffs(HandoffQueue* also);

// The calling thread's own event, signalled while hand-offs of the threads it made wait: a wait
// of the home thread elsewhere (its message queue) includes it and calls ProcessHandoffs when it
// ends the wait.
EventHandle HandoffPendingEvent();

// WaitForEvents that carries out, while it waits, the hand-offs of the threads the calling
// thread made and those of `also` (a thread's queue, see Thread::Handoffs); on a thread that
// made none and without `also` it is a plain WaitForEvents. The time-out counts from the call,
// whatever hand-offs ran meanwhile; at most kMaximumWaitObjects - 2 events.
std::uint32_t WaitServingHandoffs(std::span<const EventHandle> events, std::uint32_t timeoutMs,
                                  HandoffQueue* also = nullptr);
inline std::uint32_t WaitServingHandoffs(std::initializer_list<EventHandle> events,
                                         std::uint32_t timeoutMs, HandoffQueue* also = nullptr) {
  return WaitServingHandoffs(std::span<const EventHandle>(events.begin(), events.size()), timeoutMs,
                             also);
}

// True on a thread that has made a Thread, and so is home to hand-offs.
bool IsOwnerThread();

// Ends the ownership of a thread that has been told to stop: joins it, unless it is the
// calling thread itself, which cannot join itself and is detached to end on its own (destroying
// a std::thread that still runs would end the process). Does nothing for an empty thread.
void JoinUnlessSelf(std::thread& thread);

}  // namespace platform
