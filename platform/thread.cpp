// Worker threads and the hand-off queue of the owner thread.
//
// A hand-off is a record on the caller's stack, queued process-wide; the caller sleeps on a
// futex word in the record until the owner has run it. A manual-reset event stays signalled while
// the queue holds anything, so every wait of the owner that serves hand-offs simply includes that
// event and wakes for them without polling. The owner takes the whole queue at once and runs it,
// so a worker that hands off again and again cannot keep the owner in one check for ever.
#include "platform/thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/priority.h"

namespace platform {
namespace {

// The caller sleeps on `done`, a futex word that the owner sets (release) as its last touch of
// the record and then wakes; the caller may free the record as soon as it sees it set.
struct Handoff {
  const std::function<void()>* work = nullptr;
  std::exception_ptr error;
  std::atomic<std::uint32_t> done{0};
};

void WaitHandedBack(Handoff& handoff) {
  while (handoff.done.load(std::memory_order_acquire) == 0)
    ::syscall(SYS_futex, &handoff.done, FUTEX_WAIT_PRIVATE, 0U, nullptr, nullptr, 0);
}

void HandBack(Handoff& handoff) {
  std::atomic<std::uint32_t>* const done = &handoff.done;
  done->store(1, std::memory_order_release);
  // The record may be gone from here on; the wake-up only names the address.
  ::syscall(SYS_futex, done, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

struct HandoffQueue {
  std::mutex lock;
  std::vector<Handoff*> pending;
  EventHandle pendingEvent = CreateEvent(true, false);  // signalled while `pending` holds any
};

HandoffQueue& Queue() {
  // Never destroyed: a worker may still be blocked in a hand-off while the process exits.
  static HandoffQueue* queue = new HandoffQueue;
  return *queue;
}

// Kernel thread id of the owner thread; 0 until the first Thread is made.
std::atomic<pid_t> ownerTid{0};

// The calling thread's kernel id, asked of the kernel once per thread: the owner check runs
// several times per transferred byte. A forked child's thread has a new id, so the cache is
// cleared in the child.
thread_local pid_t cachedTid = 0;

void ForgetCachedTid() { cachedTid = 0; }

pid_t CurrentTid() {
  [[maybe_unused]] static const int registered =
      ::pthread_atfork(nullptr, nullptr, ForgetCachedTid);
  if (cachedTid == 0) cachedTid = gettid();
  return cachedTid;
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends early.
std::uint32_t RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<std::uint32_t>(std::min<long long>(ms, kInfinite - 1));
}

}  // namespace

struct Thread::State {
  std::mutex lock;
  std::thread thread;  // guarded by lock
  bool started = false;
  pid_t tid = 0;  // non-zero while the body runs
  int priority = kThreadPriorityNormal;
  std::atomic<bool> terminated{false};
  std::atomic<bool> finished{false};
  EventHandle finishedEvent = CreateEvent(true, false);

  void MarkFinished() {
    finished.store(true);
    SetEvent(finishedEvent);
  }
};

Thread::Thread() : state_(std::make_shared<State>()) {
  pid_t none = 0;
  ownerTid.compare_exchange_strong(none, CurrentTid());
}

Thread::~Thread() {
  bool started = false;
  {
    std::lock_guard guard(state_->lock);
    started = state_->started;
  }
  if (started && !Finished()) {
    Terminate();
    WaitFor();
  }
  std::thread body;
  {
    std::lock_guard guard(state_->lock);
    body = std::move(state_->thread);
  }
  // A body that destroys its own object cannot join itself; it ends on its own right after.
  JoinUnlessSelf(body);
}

void Thread::RunBody() {
  // The object may be destroyed as soon as the body is marked finished: keep the state alive.
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard guard(state->lock);
    state->tid = CurrentTid();
    // A normal thread keeps the nice value it inherited until a class or priority is set.
    if (state->priority != kThreadPriorityNormal) {
      ApplyThreadPriorityToCallingThread(state->priority);
    }
  }
  try {
    Execute();
  } catch (...) {
    // An exception must not end the process; the thread simply ends.
  }
  {
    std::lock_guard guard(state->lock);
    detail::ForgetThreadPriority(state->tid);
    state->tid = 0;
  }
  state->MarkFinished();
}

void Thread::Resume() {
  std::lock_guard guard(state_->lock);
  if (state_->started) return;
  state_->started = true;
  try {
    state_->thread = std::thread([this] { RunBody(); });
  } catch (const std::system_error&) {
    // No thread could be made: the body never runs, and waiting for it ends at once.
    state_->MarkFinished();
  }
}

void Thread::Terminate() { state_->terminated.store(true); }

bool Thread::Terminated() const { return state_->terminated.load(); }

bool Thread::Finished() const { return state_->finished.load(); }

bool Thread::SetPriority(int priority) {
  if (!IsValidThreadPriority(priority)) return Fail(kErrorInvalidParameter);
  std::lock_guard guard(state_->lock);
  state_->priority = priority;
  if (state_->tid != 0) detail::ApplyThreadPriority(state_->tid, priority);
  return true;
}

int Thread::Priority() const {
  std::lock_guard guard(state_->lock);
  return state_->priority;
}

std::uint32_t Thread::WaitFor() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->tid != 0 && state_->tid == CurrentTid()) {
      SetLastError(kErrorInvalidFunction);
      return kWaitFailed;
    }
  }
  Resume();
  const EventHandle finished = state_->finishedEvent;
  WaitServingHandoffs({finished}, kInfinite);
  return 0;
}

void Thread::Synchronize(const std::function<void()>& work) {
  if (IsOwnerThread()) {
    work();
    return;
  }
  HandoffQueue& queue = Queue();
  Handoff handoff;
  handoff.work = &work;
  {
    std::lock_guard guard(queue.lock);
    queue.pending.push_back(&handoff);
    if (queue.pending.size() == 1) SetEvent(queue.pendingEvent);
  }
  WaitHandedBack(handoff);
  if (handoff.error) std::rethrow_exception(handoff.error);
}

EventHandle HandoffPendingEvent() { return Queue().pendingEvent; }

void JoinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  thread.join();
}

bool IsOwnerThread() {
  const pid_t owner = ownerTid.load();
  return owner != 0 && owner == CurrentTid();
}

bool ProcessHandoffs() {
  if (!IsOwnerThread()) return false;
  HandoffQueue& queue = Queue();
  std::vector<Handoff*> batch;
  {
    std::lock_guard guard(queue.lock);
    if (queue.pending.empty()) return false;
    batch.swap(queue.pending);
    ResetEvent(queue.pendingEvent);
  }
  for (Handoff* handoff : batch) {
    try {
      (*handoff->work)();
    } catch (...) {
      handoff->error = std::current_exception();
    }
    HandBack(*handoff);
  }
  return true;
}

std::uint32_t WaitServingHandoffs(std::span<const EventHandle> events, std::uint32_t timeoutMs) {
  if (events.empty() || events.size() >= kMaximumWaitObjects) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  if (!IsOwnerThread()) return WaitForEvents(events, timeoutMs);

  std::vector<EventHandle> all(events.begin(), events.end());
  all.push_back(Queue().pendingEvent);
  const auto handoffIndex = static_cast<std::uint32_t>(events.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::uint32_t wait = timeoutMs;
  for (;;) {
    const std::uint32_t result = WaitForEvents(all, wait);
    if (result != handoffIndex) return result;
    ProcessHandoffs();
    if (timeoutMs != kInfinite) wait = RemainingMs(deadline);
  }
}

}  // namespace platform
