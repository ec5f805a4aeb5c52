// Events: one process-wide lock guards every event's state and its list of sleeping waiters;
// each wait sleeps on its own condition variable, and setting an event wakes exactly the
// threads that wait on it.
#include "platform/event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/last_error.h"

namespace platform {

namespace detail {
struct Waiter {
  std::condition_variable wake;
};

struct EventState {
  bool manualReset = true;
  bool signalled = false;
  std::vector<Waiter*> waiters;
};
}  // namespace detail

namespace {

std::mutex& EventLock() {
  static std::mutex lock;
  return lock;
}

// Lowest signalled index, consuming an auto-reset event; -1 when none is signalled.
int TakeFirstSignalled(const std::vector<detail::EventState*>& states) {
  for (std::size_t i = 0; i < states.size(); ++i) {
    detail::EventState* state = states[i];
    if (!state->signalled) continue;
    if (!state->manualReset) state->signalled = false;
    return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

EventHandle CreateEvent(bool manualReset, bool initiallySignalled) {
  EventHandle handle;
  handle.state_ = std::make_shared<detail::EventState>();
  handle.state_->manualReset = manualReset;
  handle.state_->signalled = initiallySignalled;
  return handle;
}

bool SetEvent(const EventHandle& event) {
  if (!event.state_) return Fail(kErrorInvalidHandle);
  std::lock_guard guard(EventLock());
  event.state_->signalled = true;
  for (detail::Waiter* waiter : event.state_->waiters) waiter->wake.notify_one();
  return true;
}

bool ResetEvent(const EventHandle& event) {
  if (!event.state_) return Fail(kErrorInvalidHandle);
  std::lock_guard guard(EventLock());
  event.state_->signalled = false;
  return true;
}

bool CloseEvent(EventHandle& event) {
  if (event.Empty()) return Fail(kErrorInvalidHandle);
  event = EventHandle();
  return true;
}

bool IsEventSignalled(const EventHandle& event) {
  if (!event.state_) return false;
  std::lock_guard guard(EventLock());
  return event.state_->signalled;
}

std::uint32_t WaitForEvents(std::span<const EventHandle> events, std::uint32_t timeoutMs) {
  if (events.empty() || events.size() > kMaximumWaitObjects) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  // Hold references of our own: a handle closed by another thread meanwhile must not free an
  // event this wait still sleeps on.
  std::vector<std::shared_ptr<detail::EventState>> held;
  std::vector<detail::EventState*> states;
  held.reserve(events.size());
  states.reserve(events.size());
  for (const EventHandle& event : events) {
    if (!event.state_) {
      SetLastError(kErrorInvalidHandle);
      return kWaitFailed;
    }
    held.push_back(event.state_);
    states.push_back(event.state_.get());
  }

  std::unique_lock guard(EventLock());
  int index = TakeFirstSignalled(states);
  if (index >= 0) return static_cast<std::uint32_t>(index);
  if (timeoutMs == 0) return kWaitTimeout;

  detail::Waiter waiter;
  for (detail::EventState* state : states) state->waiters.push_back(&waiter);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while ((index = TakeFirstSignalled(states)) < 0) {
    if (timeoutMs == kInfinite) {
      waiter.wake.wait(guard);
    } else if (waiter.wake.wait_until(guard, deadline) == std::cv_status::timeout) {
      index = TakeFirstSignalled(states);
      break;
    }
  }
  for (detail::EventState* state : states) {
    auto& list = state->waiters;
    list.erase(std::find(list.begin(), list.end(), &waiter));
  }
  return index >= 0 ? static_cast<std::uint32_t>(index) : kWaitTimeout;
}

}  // namespace platform
