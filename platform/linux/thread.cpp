// Worker threads and their hand-off queues.
//
// A hand-off is a record on the caller's stack, queued in its thread's own queue; the caller
// sleeps on a futex word in the record until a server has run it. A manual-reset event of the
// queue stays signalled while it holds anything, and so does the home thread's own event while
// any queue of the threads it made does, so every serving wait simply includes the events it
// serves and wakes for them without polling. A server takes a whole queue at once and runs it,
// so a worker that hands off again and again cannot keep it in one check for ever. Queues are
// not bound to a thread that may end: whoever waits for a thread to end serves its queue.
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
#include "platform/linux/thread_priority.h"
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

// The calling thread's own event, made once per thread and never closed: a queue of a thread
// it made may signal it after the home thread has gone.
const EventHandle& HomeEvent() {
  thread_local const EventHandle event = CreateEvent(true, false);
  return event;
}

thread_local bool madeThread = false;

}  // namespace

struct HandoffQueue {
  pid_t home = 0;
  EventHandle homeEvent;  // the home thread's own event
  std::mutex lock;
  std::vector<Handoff*> pending;
  EventHandle pendingEvent = CreateEvent(true, false);  // signalled while `pending` holds any

  // Carries out what is pending; true when anything ran.
  bool Serve() {
    std::vector<Handoff*> batch;
    {
      std::lock_guard guard(lock);
      if (pending.empty()) return false;
      batch.swap(pending);
      ResetEvent(pendingEvent);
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
};

namespace {

// The queues of all threads, for the queue checks of their home threads. Never destroyed: a
// worker may still be blocked in a hand-off while the process exits.
struct QueueList {
  std::mutex lock;
  std::vector<std::weak_ptr<HandoffQueue>> queues;
};

QueueList& Queues() {
  static QueueList* list = new QueueList;
  return *list;
}

std::shared_ptr<HandoffQueue> NewQueue() {
  auto queue = std::make_shared<HandoffQueue>();
  queue->home = CurrentTid();
  queue->homeEvent = HomeEvent();
  madeThread = true;
  QueueList& list = Queues();
  std::lock_guard guard(list.lock);
  std::erase_if(list.queues, [](const std::weak_ptr<HandoffQueue>& q) { return q.expired(); });
  list.queues.push_back(queue);
  return queue;
}

// The live queues whose home is the calling thread.
std::vector<std::shared_ptr<HandoffQueue>> HomeQueues() {
  const pid_t self = CurrentTid();
  std::vector<std::shared_ptr<HandoffQueue>> mine;
  QueueList& list = Queues();
  std::lock_guard guard(list.lock);
  for (const std::weak_ptr<HandoffQueue>& weak : list.queues) {
    std::shared_ptr<HandoffQueue> queue = weak.lock();
    if (queue && queue->home == self) mine.push_back(std::move(queue));
  }
  return mine;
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
  std::shared_ptr<HandoffQueue> handoffs = NewQueue();

  void MarkFinished() {
    finished.store(true);
    SetEvent(finishedEvent);
  }
};

Thread::Thread() : state_(std::make_shared<State>()) {}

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
  WaitServingHandoffs({finished}, kInfinite, state_->handoffs.get());
  return 0;
}

std::shared_ptr<HandoffQueue> Thread::Handoffs() const { return state_->handoffs; }

void Thread::Synchronize(const std::function<void()>& work) {
  HandoffQueue& queue = *state_->handoffs;
  if (queue.home == CurrentTid()) {
    work();
    return;
  }
  Handoff handoff;
  handoff.work = &work;
  {
    std::lock_guard guard(queue.lock);
    queue.pending.push_back(&handoff);
    if (queue.pending.size() == 1) {
      SetEvent(queue.pendingEvent);
      SetEvent(queue.homeEvent);
    }
  }
  WaitHandedBack(handoff);
  if (handoff.error) std::rethrow_exception(handoff.error);
}

EventHandle HandoffPendingEvent() { return HomeEvent(); }

void JoinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  thread.join();
}

bool IsOwnerThread() { return madeThread; }

bool ProcessHandoffs() {
  if (!madeThread) return false;
  // Every hand-off queued for this thread sets its home event, so without it nothing waits:
  // the check that a caller makes once per byte then takes no lock and allocates nothing.
  if (!IsEventSignalled(HomeEvent())) return false;
  // Reset before the queues are taken: a hand-off queued meanwhile sets it again.
  ResetEvent(HomeEvent());
  bool ran = false;
  for (const std::shared_ptr<HandoffQueue>& queue : HomeQueues()) ran = queue->Serve() || ran;
  return ran;
}

bool ProcessHandoffs(HandoffQueue* also) {
  const bool ran = ProcessHandoffs();
  return (also != nullptr && also->Serve()) || ran;
}

std::uint32_t WaitServingHandoffs(std::span<const EventHandle> events, std::uint32_t timeoutMs,
                                  HandoffQueue* also) {
  if (events.empty() || events.size() >= kMaximumWaitObjects - 1) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  // A queue of the calling thread's own is served through its home event already.
  if (also != nullptr && madeThread && also->home == CurrentTid()) also = nullptr;
  if (!madeThread && also == nullptr) return WaitForEvents(events, timeoutMs);

  // Past the caller's events, one per server: the home thread's queues (nullptr), `also`.
  // On the stack: the callers wait once per byte.
  constexpr std::size_t kServers = 2;
  std::array<EventHandle, kMaximumWaitObjects> slots;
  std::array<HandoffQueue*, kServers> servers{};
  std::copy(events.begin(), events.end(), slots.begin());
  std::size_t count = events.size();
  std::size_t serverCount = 0;
  if (madeThread) {
    slots[count++] = HomeEvent();
    servers[serverCount++] = nullptr;
  }
  if (also != nullptr) {
    slots[count++] = also->pendingEvent;
    servers[serverCount++] = also;
  }
  const std::span<const EventHandle> all(slots.data(), count);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::uint32_t wait = timeoutMs;
  for (;;) {
    const std::uint32_t result = WaitForEvents(all, wait);
    if (result < events.size() || result >= all.size()) return result;
    HandoffQueue* const server = servers[result - events.size()];
    if (server == nullptr) {
      ProcessHandoffs();
    } else {
      server->Serve();
    }
    if (timeoutMs != kInfinite) wait = RemainingMs(deadline);
  }
}

}  // namespace platform
