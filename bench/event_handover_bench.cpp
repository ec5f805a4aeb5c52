// The cost of one hand-over between two threads through events, as each byte of the serial
// unit pays twice (caller to worker and back), next to the same hand-over through a bare
// condition variable and through bare futex words, and a synchronous hand-off to the owner
// thread. Each reports the process's CPU time and voluntary context switches per iteration
// (process_usage.h).
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"
#include "process_usage.h"

namespace {

using platform::CreateEvent;
using platform::EventHandle;
using platform::kInfinite;

// Request and done events, as the serial unit's caller and worker use them.
void BM_EventRoundTrip(benchmark::State& state) {
  EventHandle request = CreateEvent(false, false);
  EventHandle done = CreateEvent(false, false);
  EventHandle stop = CreateEvent(true, false);
  std::thread worker([&] {
    while (platform::WaitForEvents({stop, request}, kInfinite) == 1) platform::SetEvent(done);
  });
  const bench::ProcessUsage usage;
  for (auto _ : state) {
    platform::SetEvent(request);
    platform::WaitForEvents({stop, done}, kInfinite);
  }
  usage.Report(state);
  platform::SetEvent(stop);
  worker.join();
}
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

// The same round trip with one mutex and two flags: the floor for a sleeping hand-over.
void BM_ConditionVariableRoundTrip(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable wake;
  bool request = false;
  bool done = false;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock guard(lock);
    for (;;) {
      wake.wait(guard, [&] { return request || stop; });
      if (stop) return;
      request = false;
      done = true;
      wake.notify_all();
    }
  });
  const bench::ProcessUsage usage;
  for (auto _ : state) {
    std::unique_lock guard(lock);
    request = true;
    wake.notify_all();
    wake.wait(guard, [&] { return done; });
    done = false;
  }
  usage.Report(state);
  {
    std::lock_guard guard(lock);
    stop = true;
  }
  wake.notify_all();
  worker.join();
}
BENCHMARK(BM_ConditionVariableRoundTrip)->UseRealTime();

// The same round trip with a bare futex word each way and nothing else: what sleeping and
// being woken costs on this machine, below any lock or event.
class FutexFlag {
 public:
  void Wait() {
    while (word_.exchange(0) == 0) {
      ::syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 0U, nullptr, nullptr, 0);
    }
  }
  void Wake() {
    word_.store(1);
    ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

void BM_FutexRoundTrip(benchmark::State& state) {
  FutexFlag request;
  FutexFlag done;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (;;) {
      request.Wait();
      if (stop.load()) return;
      done.Wake();
    }
  });
  const bench::ProcessUsage usage;
  for (auto _ : state) {
    request.Wake();
    done.Wait();
  }
  usage.Report(state);
  stop.store(true);
  request.Wake();
  worker.join();
}
BENCHMARK(BM_FutexRoundTrip)->UseRealTime();

class HandsOff : public platform::Thread {
 public:
  explicit HandsOff(int count) : count_(count) {}
  ~HandsOff() override { WaitFor(); }

 protected:
  void Execute() override {
    for (int i = 0; i < count_; ++i) Synchronize([] {});
  }

 private:
  int count_;
};

// A worker's hand-off to the owner thread while the owner waits for it to end.
void BM_HandoffToOwner(benchmark::State& state) {
  constexpr int kBatch = 1000;
  const bench::ProcessUsage usage;
  for (auto _ : state) {
    HandsOff thread(kBatch);
    thread.Resume();
    thread.WaitFor();
  }
  usage.Report(state);  // per batch of kBatch hand-offs
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HandoffToOwner)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
