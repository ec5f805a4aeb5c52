// Worker threads and their hand-offs to the owner thread (the test program's main thread, which
// makes the first Thread of each test process).
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/last_error.h"
#include "platform/tick_count.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kGuardMs = 10000;  // far beyond any wait that works

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A thread whose body is a function given by the test; it ends itself before its members go.
class FunctionThread : public Thread {
 public:
  explicit FunctionThread(std::function<void(FunctionThread&)> body) : body_(std::move(body)) {}
  ~FunctionThread() override {
    Terminate();
    WaitFor();
  }
  using Thread::Synchronize;

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(FunctionThread&)> body_;
};

TEST(Threads, CreatedSuspendedAndRunOnceResumed) {
  std::atomic<int> runs{0};
  FunctionThread thread([&runs](FunctionThread&) { ++runs; });
  EXPECT_EQ(WaitForEvents({CreateEvent(true, false)}, 50), kWaitTimeout);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(thread.Finished());
  thread.Resume();
  thread.Resume();
  EXPECT_EQ(thread.WaitFor(), 0u);
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(runs.load(), 1);
}

TEST(Threads, WaitForStartsAThreadThatWasNeverResumed) {
  std::atomic<bool> ran{false};
  FunctionThread thread([&ran](FunctionThread&) { ran = true; });
  EXPECT_EQ(thread.WaitFor(), 0u);
  EXPECT_TRUE(ran.load());
}

TEST(Threads, BodySeesTheTerminatedFlag) {
  EventHandle stop = CreateEvent(true, false);
  std::atomic<bool> seen{false};
  FunctionThread thread([&](FunctionThread& self) {
    WaitForEvents({stop}, kInfinite);
    seen = self.Terminated();
  });
  thread.Resume();
  EXPECT_FALSE(thread.Terminated());
  thread.Terminate();
  SetEvent(stop);
  thread.WaitFor();
  EXPECT_TRUE(seen.load());
}

TEST(Threads, WaitForFromTheBodyItselfFailsInsteadOfHanging) {
  std::atomic<std::uint32_t> result{0};
  std::atomic<std::uint32_t> error{0};
  FunctionThread thread([&](FunctionThread& self) {
    result = self.WaitFor();
    error = LastError();
  });
  thread.WaitFor();
  EXPECT_EQ(result.load(), kWaitFailed);
  EXPECT_EQ(error.load(), kErrorInvalidFunction);
}

// A thread with no members of its own, left to the base destructor to end.
std::atomic<bool> spinnerStarted{false};
std::atomic<bool> spinnerEnded{false};

class SpinsUntilTerminated : public Thread {
 public:
  explicit SpinsUntilTerminated(EventHandle started) : started_(std::move(started)) {}

 protected:
  void Execute() override {
    SetEvent(started_);
    while (!Terminated()) SleepMs(1);
    spinnerEnded = true;
  }

 private:
  EventHandle started_;  // set before the body can be waited for: never used past that
};

TEST(Threads, DestructorTerminatesAndWaitsForARunningBody) {
  EventHandle started = CreateEvent(true, false);
  {
    SpinsUntilTerminated thread(started);
    thread.Resume();
    ASSERT_EQ(WaitForEvents({started}, kGuardMs), 0u);
  }
  EXPECT_TRUE(spinnerEnded.load());
}

TEST(Threads, DestroyingAThreadThatWasNeverResumedNeverRunsItsBody) {
  EventHandle started = CreateEvent(true, false);
  { SpinsUntilTerminated thread(started); }
  EXPECT_FALSE(IsEventSignalled(started));
}

TEST(Handoffs, RunOnTheOwnerThreadWhileTheWorkerWaits) {
  const pid_t owner = gettid();
  std::atomic<pid_t> ranOn{0};
  std::atomic<bool> returnedAfterRun{false};
  FunctionThread thread([&](FunctionThread& self) {
    self.Synchronize([&] { ranOn = gettid(); });
    returnedAfterRun = ranOn.load() != 0;
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(IsOwnerThread());
  EXPECT_EQ(ranOn.load(), owner);
  EXPECT_TRUE(returnedAfterRun.load());
}

TEST(Handoffs, SynchronizeOnTheOwnerRunsAtOnce) {
  FunctionThread thread([](FunctionThread&) {});
  bool ran = false;
  thread.Synchronize([&ran] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ProcessHandoffs());
}

// The owner waits for a worker that keeps handing off: every one of them must be carried out
// by the wait itself, else the worker could never end.
TEST(Handoffs, WaitForCarriesOutHandoffsOfTheThreadItWaitsFor) {
  constexpr int kHandoffs = 200;
  int counted = 0;  // touched on the owner thread only
  FunctionThread thread([&](FunctionThread& self) {
    for (int i = 0; i < kHandoffs; ++i) self.Synchronize([&counted] { ++counted; });
  });
  thread.Resume();
  const auto start = Clock::now();
  EXPECT_EQ(thread.WaitFor(), 0u);
  EXPECT_EQ(counted, kHandoffs);
  EXPECT_LT(MsSince(start), kGuardMs);
}

TEST(Handoffs, QueueCheckRunsPendingHandoffsOnce) {
  int runs = 0;
  FunctionThread thread([&runs](FunctionThread& self) { self.Synchronize([&runs] { ++runs; }); });
  thread.Resume();
  ASSERT_EQ(WaitForEvents({HandoffPendingEvent()}, kGuardMs), 0u);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(ProcessHandoffs());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(ProcessHandoffs());
  thread.WaitFor();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(IsEventSignalled(HandoffPendingEvent()));
}

TEST(Handoffs, QueueCheckOnAnotherThreadRunsNothing) {
  std::atomic<int> runs{0};
  std::atomic<bool> otherRan{true};
  FunctionThread worker([&runs](FunctionThread& self) { self.Synchronize([&runs] { ++runs; }); });
  worker.Resume();
  ASSERT_EQ(WaitForEvents({HandoffPendingEvent()}, kGuardMs), 0u);
  // Plain threads, joined without serving: only the owner may carry the hand-off out.
  std::thread other([&otherRan] { otherRan = ProcessHandoffs(); });
  EventHandle never = CreateEvent(true, false);
  std::atomic<std::uint32_t> otherWaitResult{0};
  std::thread otherWait(
      [never, &otherWaitResult] { otherWaitResult = WaitServingHandoffs({never}, 50); });
  other.join();
  otherWait.join();
  EXPECT_EQ(otherWaitResult.load(), kWaitTimeout);
  EXPECT_FALSE(otherRan.load());
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(IsEventSignalled(HandoffPendingEvent()));
  worker.WaitFor();
  EXPECT_EQ(runs.load(), 1);
}

// A thread that waits for another to end carries out that thread's hand-offs, whichever
// thread it is: a thread can be ended from any thread, not only from the one that made it.
TEST(Handoffs, AnyThreadWaitingForAThreadCarriesOutItsHandoffs) {
  std::atomic<pid_t> ranOn{0};
  FunctionThread worker(
      [&ranOn](FunctionThread& self) { self.Synchronize([&] { ranOn = gettid(); }); });
  worker.Resume();
  ASSERT_EQ(WaitForEvents({HandoffPendingEvent()}, kGuardMs), 0u);
  EventHandle ended = CreateEvent(true, false);
  std::atomic<pid_t> waiter{0};
  std::thread other([&] {
    waiter = gettid();
    worker.WaitFor();
    SetEvent(ended);
  });
  // Waiting without serving: only the other thread's wait can carry the hand-off out.
  const std::uint32_t wait = WaitForEvents({ended}, kGuardMs);
  ProcessHandoffs();  // lets a failing case end
  other.join();
  EXPECT_EQ(wait, 0u);
  EXPECT_EQ(ranOn.load(), waiter.load());
}

TEST(Handoffs, ServingWaitRunsHandoffsAndReturnsTheEventsIndex) {
  EventHandle idle = CreateEvent(true, false);
  EventHandle done = CreateEvent(true, false);
  int runs = 0;
  FunctionThread thread([&](FunctionThread& self) {
    self.Synchronize([&runs] { ++runs; });
    SetEvent(done);
  });
  thread.Resume();
  EXPECT_EQ(WaitServingHandoffs({idle, done}, kGuardMs), 1u);
  EXPECT_EQ(runs, 1);
}

TEST(Handoffs, ServingWaitKeepsItsTimeOutWhileServing) {
  EventHandle never = CreateEvent(true, false);
  EventHandle stop = CreateEvent(true, false);
  int runs = 0;
  FunctionThread thread([&](FunctionThread& self) {
    while (WaitForEvents({stop}, 20) == kWaitTimeout) self.Synchronize([&runs] { ++runs; });
  });
  thread.Resume();
  const auto start = Clock::now();
  EXPECT_EQ(WaitServingHandoffs({never}, 400), kWaitTimeout);
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 400);
  EXPECT_LT(elapsed, 4000);
  EXPECT_GT(runs, 0);
  SetEvent(stop);
  thread.WaitFor();
}

TEST(Handoffs, ServingWaitFailsAtOnceOnAnEmptyHandle) {
  FunctionThread thread([](FunctionThread&) {});  // makes this thread the owner
  SetLastError(0);
  EXPECT_EQ(WaitServingHandoffs({CreateEvent(true, true), EventHandle()}, kInfinite), kWaitFailed);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

TEST(Handoffs, ExceptionOfAHandoffReachesTheHandingThread) {
  std::atomic<bool> caught{false};
  FunctionThread thread([&caught](FunctionThread& self) {
    try {
      self.Synchronize([] { throw std::runtime_error("handed back"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  thread.Resume();
  thread.WaitFor();
  EXPECT_TRUE(caught.load());
}

// Several workers hand off at once while the owner waits for each in turn; the counter is
// plain, so a hand-off run anywhere but on the owner would show under TSan.
TEST(Handoffs, ManyWorkersHandingOffAtOnce) {
  constexpr int kWorkers = 4;
  constexpr int kEach = 300;
  int counted = 0;
  std::vector<std::unique_ptr<FunctionThread>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<FunctionThread>([&counted](FunctionThread& self) {
      for (int n = 0; n < kEach; ++n) self.Synchronize([&counted] { ++counted; });
    }));
  }
  for (auto& worker : workers) worker->Resume();
  for (auto& worker : workers) worker->WaitFor();
  EXPECT_EQ(counted, kWorkers * kEach);
}

}  // namespace
}  // namespace platform
