// The cost of one byte's round trip over a pseudo-terminal through the COM device layer (an
// asynchronous write and an asynchronous read completed through their events, as the serial
// unit's worker does them) against the same round trip with plain blocking write() and read()
// on the subordinate. The device side echoes each byte in both cases. The ratio of the two is
// printed at the end; the goal is to stay within twice the plain calls. Each run also reports
// the process's CPU time and voluntary context switches per round trip (process_usage.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/comm/comm_device.h"
#include "platform/event.h"
#include "platform/linux/pseudo_terminal.h"
#include "platform/linux/terminal_line.h"
#include "process_usage.h"

namespace {

using Clock = std::chrono::steady_clock;

double asyncNs = 0;
double plainNs = 0;

// Echoes every byte from the master back until stopped.
class Echo {
 public:
  explicit Echo(platform::PseudoTerminal& pty) : pty_(pty), thread_([this] { Run(); }) {}
  ~Echo() {
    stop_ = true;
    pty_.Hangup();  // ends the echo's wait
    thread_.join();
  }

 private:
  void Run() {
    char byte = 0;
    while (!stop_ && pty_.Read(&byte, 1, -1) == 1) pty_.Write(&byte, 1);
  }
  platform::PseudoTerminal& pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Await(platform::DeviceHandle port, platform::AsyncTransfer& transfer, bool started,
           std::uint32_t& count) {
  if (started) return true;
  platform::WaitForEvents({transfer.completion}, platform::kInfinite);
  return platform::GetTransferResult(port, transfer, count, false);
}

double NsPerIteration(Clock::duration elapsed, benchmark::IterationCount iterations) {
  return std::chrono::duration<double, std::nano>(elapsed).count() /
         static_cast<double>(iterations);
}

void BM_AsyncRoundTrip(benchmark::State& state) {
  auto pty = platform::PseudoTerminal::Create();
  const platform::DeviceHandle port = platform::OpenCommDevice(pty->SubordinatePath(), true);
  if (port == platform::kInvalidDevice) {
    state.SkipWithError("cannot open the pseudo-terminal as a COM port");
    return;
  }
  platform::CommTimeouts timeouts;
  timeouts.readTotalConstant = 3000;
  timeouts.readInterval = 3000;
  timeouts.writeTotalConstant = 3000;
  platform::SetTimeouts(port, timeouts);
  platform::AsyncTransfer write;
  write.completion = platform::CreateEvent(true, false);
  platform::AsyncTransfer read;
  read.completion = platform::CreateEvent(true, false);
  const std::uint8_t out = 0xA5;
  {
    Echo echo(*pty);
    const bench::ProcessUsage usage;
    const auto start = Clock::now();
    for (auto _ : state) {
      std::uint32_t count = 0;
      std::uint8_t in = 0;
      bool ok = Await(port, write, platform::StartWrite(port, &out, 1, count, write), count);
      ok = ok && Await(port, read, platform::StartRead(port, &in, 1, count, read), count);
      if (!ok || count != 1 || in != out) {
        state.SkipWithError("the byte did not come back");
        break;
      }
    }
    asyncNs = NsPerIteration(Clock::now() - start, state.iterations());
    usage.Report(state);
  }
  platform::CloseDevice(port);
}
BENCHMARK(BM_AsyncRoundTrip)->UseRealTime();

void BM_PlainRoundTrip(benchmark::State& state) {
  auto pty = platform::PseudoTerminal::Create();
  const int fd = ::open(pty->SubordinatePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || !platform::MakeTtyRaw(fd, false)) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  const std::uint8_t out = 0xA5;
  {
    Echo echo(*pty);
    const bench::ProcessUsage usage;
    const auto start = Clock::now();
    for (auto _ : state) {
      std::uint8_t in = 0;
      if (::write(fd, &out, 1) != 1 || ::read(fd, &in, 1) != 1 || in != out) {
        state.SkipWithError("the byte did not come back");
        break;
      }
    }
    plainNs = NsPerIteration(Clock::now() - start, state.iterations());
    usage.Report(state);
  }
  ::close(fd);
}
BENCHMARK(BM_PlainRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (asyncNs > 0 && plainNs > 0)
    std::printf("async/plain round trip: %.0f ns / %.0f ns = %.2f\n", asyncNs, plainNs,
                asyncNs / plainNs);
  return 0;
}
