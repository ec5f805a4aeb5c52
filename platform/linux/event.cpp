// Events: an event's state is an atomic flag, so setting, resetting and testing it, and a wait
// that finds an event already signalled, take no lock. One process-wide lock guards the lists
// of sleeping waiters. Each thread sleeps on a futex word of its own; setting an event that has
// waiters marks their words under the lock and wakes them only after the lock is released, so a
// woken thread never runs straight into a lock its waker still holds, and an event that nobody
// waits for is set without any lock or wake-up at all. (A waiter counts itself in before it
// looks at the flags, and a setter sets the flag before it looks at the count, both in
// sequentially consistent order, so at least one of them sees the other.)
#include "platform/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <span>
#include <vector>

#include "platform/last_error.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/tick_count.h"

namespace platform {

namespace detail {
// A thread's sleeping place: 0 while it sleeps, 1 once an event it waits for has been set.
// The word is written only under the event lock; the wake-up itself is a bare futex call on
// its address, which is harmless even should the thread have stopped waiting meanwhile.
struct Waiter {
  std::atomic<std::uint32_t> word{0};
};

struct EventState {
  bool manualReset = true;
  std::atomic<bool> signalled{false};
  std::atomic<int> waiterCount{0};  // entries of `waiters`, readable without the lock
  std::vector<Waiter*> waiters;     // guarded by the event lock
};
}  // namespace detail

namespace {

std::mutex& EventLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: threads may wait at exit
  return *lock;
}

detail::Waiter& ThisThreadsWaiter() {
  thread_local detail::Waiter waiter;
  return waiter;
}

void WakeWaiter(detail::Waiter* waiter) {
  ::syscall(SYS_futex, &waiter->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while the word is 0, until `deadline` (absolute, CLOCK_MONOTONIC, the steady clock's
// clock) when there is one. Returns early on any wake-up; the caller looks at the events again.
void SleepOn(detail::Waiter& waiter, const timespec* deadline) {
  ::syscall(SYS_futex, &waiter.word, FUTEX_WAIT_BITSET_PRIVATE, 0U, deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

// Lowest signalled index, consuming an auto-reset event; -1 when none is signalled.
int TakeFirstSignalled(std::span<detail::EventState* const> states) {
  for (std::size_t i = 0; i < states.size(); ++i) {
    detail::EventState* state = states[i];
    if (!state->signalled.load()) continue;
    if (state->manualReset || state->signalled.exchange(false)) return static_cast<int>(i);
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
  event.state_->signalled.store(true);
  if (event.state_->waiterCount.load() == 0) return true;
  // Waiters to wake once the lock is released: rarely more than a few, the rest in `more`.
  constexpr std::size_t kFewWaiters = 8;
  std::array<detail::Waiter*, kFewWaiters> few{};
  std::size_t fewCount = 0;
  std::vector<detail::Waiter*> more;
  {
    std::lock_guard guard(EventLock());
    for (detail::Waiter* waiter : event.state_->waiters) {
      if (waiter->word.load(std::memory_order_relaxed) != 0) continue;  // already woken
      waiter->word.store(1, std::memory_order_relaxed);
      if (fewCount < kFewWaiters) {
        few[fewCount++] = waiter;
      } else {
        more.push_back(waiter);
      }
    }
  }
  for (std::size_t i = 0; i < fewCount; ++i) WakeWaiter(few[i]);
  for (detail::Waiter* waiter : more) WakeWaiter(waiter);
  return true;
}

bool ResetEvent(const EventHandle& event) {
  if (!event.state_) return Fail(kErrorInvalidHandle);
  event.state_->signalled.store(false);
  return true;
}

bool CloseEvent(EventHandle& event) {
  if (event.Empty()) return Fail(kErrorInvalidHandle);
  event = EventHandle();
  return true;
}

bool IsEventSignalled(const EventHandle& event) {
  if (!event.state_) return false;
  return event.state_->signalled.load();
}

std::size_t EventWaiterCount(const EventHandle& event) {
  if (!event.state_) return 0;
  return static_cast<std::size_t>(event.state_->waiterCount.load());
}

std::uint32_t WaitForEvents(std::span<const EventHandle> events, std::uint32_t timeoutMs) {
  if (events.empty() || events.size() > kMaximumWaitObjects) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  // Hold references of our own: a handle closed by another thread meanwhile must not free an
  // event this wait still sleeps on. Kept on the stack, so that a wait allocates nothing.
  std::array<std::shared_ptr<detail::EventState>, kMaximumWaitObjects> held;
  std::array<detail::EventState*, kMaximumWaitObjects> stateSlots{};
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].state_) {
      SetLastError(kErrorInvalidHandle);
      return kWaitFailed;
    }
    held[i] = events[i].state_;
    stateSlots[i] = events[i].state_.get();
  }
  const std::span<detail::EventState* const> states(stateSlots.data(), events.size());

  int index = TakeFirstSignalled(states);
  if (index >= 0) return static_cast<std::uint32_t>(index);
  if (timeoutMs == 0) return kWaitTimeout;

  std::unique_lock guard(EventLock());
  detail::Waiter& waiter = ThisThreadsWaiter();
  for (detail::EventState* state : states) {
    state->waiters.push_back(&waiter);
    state->waiterCount.fetch_add(1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const timespec wakeAt = MonotonicTimespec(deadline);
  while ((index = TakeFirstSignalled(states)) < 0) {
    if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) break;
    // Cleared under the lock: a set from here on marks the word, so the sleep cannot miss it.
    waiter.word.store(0, std::memory_order_relaxed);
    guard.unlock();
    SleepOn(waiter, timeoutMs == kInfinite ? nullptr : &wakeAt);
    guard.lock();
  }
  for (detail::EventState* state : states) {
    auto& list = state->waiters;
    list.erase(std::find(list.begin(), list.end(), &waiter));
    state->waiterCount.fetch_sub(1);
  }
  return index >= 0 ? static_cast<std::uint32_t>(index) : kWaitTimeout;
}

}  // namespace platform
