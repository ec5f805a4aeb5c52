// Events and the wait for the first of several of them.
//
// An event is a shared object reached through an EventHandle; copies of a handle refer to the
// same event, and the event lives while any handle or any waiter still refers to it, so closing
// a handle while another thread waits on it is safe. A default-constructed (empty) handle stands
// for a handle that was never created or was closed: setting or resetting it fails with
// kErrorInvalidHandle and a wait that includes it fails at once.
//
// Waits sleep in the system until an event of theirs is set or the time-out has passed;
// nothing polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace platform {

namespace detail {
struct EventState;
}

class EventHandle {
 public:
  EventHandle() = default;
  bool Empty() const { return !state_; }
  explicit operator bool() const { return !Empty(); }
  bool operator==(const EventHandle& other) const { return state_ == other.state_; }

 private:
  friend EventHandle CreateEvent(bool, bool);
  friend bool SetEvent(const EventHandle&);
  friend bool ResetEvent(const EventHandle&);
  friend bool IsEventSignalled(const EventHandle&);
  friend std::size_t EventWaiterCount(const EventHandle&);
  friend std::uint32_t WaitForEvents(std::span<const EventHandle>, std::uint32_t);
  std::shared_ptr<detail::EventState> state_;
};

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
// The most events one wait takes; more fail with kErrorInvalidParameter, so that an index can
// never be mistaken for kWaitTimeout.
inline constexpr std::size_t kMaximumWaitObjects = 64;

// A manual-reset event stays signalled until reset; an auto-reset event is reset by the wait
// that it ends.
EventHandle CreateEvent(bool manualReset, bool initiallySignalled);
bool SetEvent(const EventHandle& event);
bool ResetEvent(const EventHandle& event);
// Drops this handle's reference; the handle becomes empty. Closing an empty handle fails.
bool CloseEvent(EventHandle& event);
// The state without waiting (false for an empty handle).
bool IsEventSignalled(const EventHandle& event);
// How many waits are now counted in on the event (a wait that names it twice counts twice; 0
// for an empty handle). A wait counts itself in before it sleeps, so a set that follows is sure
// to take the path that wakes sleepers: this lets a caller (a test) set only once a wait began.
std::size_t EventWaiterCount(const EventHandle& event);

// Waits until one of the events is signalled or `timeoutMs` has passed (kInfinite: no time-out)
// and returns the lowest signalled index, kWaitTimeout, or kWaitFailed (an empty handle among
// them, or no handles or more than kMaximumWaitObjects; last error kErrorInvalidHandle /
// kErrorInvalidParameter). Waiting on the same event twice is allowed.
std::uint32_t WaitForEvents(std::span<const EventHandle> events, std::uint32_t timeoutMs);
inline std::uint32_t WaitForEvents(std::initializer_list<EventHandle> events,
                                   std::uint32_t timeoutMs) {
  return WaitForEvents(std::span<const EventHandle>(events.begin(), events.size()), timeoutMs);
}

}  // namespace platform
