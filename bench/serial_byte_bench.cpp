// Bytes per second through the serial port unit's WriteByte then ReadByte, each byte echoed by
// the far side of a pseudo-terminal, against plain blocking write()/read() of the same byte on
// the same pseudo-terminal in the same run. The difference per byte is the unit's own cost: two
// hand-overs to the transfer worker and back, and the device layer's overlapped transfer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/pseudo_terminal.h"
#include "winseria.h"

namespace {

constexpr std::uint8_t kCom = 9;
constexpr int kEchoWaitMs = 100;

// The pseudo-terminal and the far side that echoes every byte back, shared by both runs.
class EchoLine {
 public:
  EchoLine() {
    char pattern[] = "/tmp/kesta-serial-bench-XXXXXX";
    directory_ = mkdtemp(pattern);
    setenv("KESTA_DOSDEVICES", directory_.c_str(), 1);
    pty_ = platform::PseudoTerminal::Create();
    if (!pty_ || !pty_->LinkAs(directory_, kCom)) std::abort();
    echo_ = std::thread([this] {
      std::uint8_t buffer[256];
      while (!stop_.load()) {
        const long count = pty_->Read(buffer, sizeof buffer, kEchoWaitMs);
        if (count < 0) return;
        if (count > 0) pty_->Write(buffer, static_cast<std::size_t>(count));
      }
    });
  }
  ~EchoLine() {
    stop_.store(true);
    echo_.join();
    pty_.reset();
    std::filesystem::remove_all(directory_);
  }
  const std::string& SubordinatePath() const { return pty_->SubordinatePath(); }

 private:
  std::string directory_;
  std::unique_ptr<platform::PseudoTerminal> pty_;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

EchoLine& Line() {
  static EchoLine line;
  return line;
}

void BM_UnitWriteReadByte(benchmark::State& state) {
  Line();
  if (InitializePort(kCom, 38400, 3, 3) != 0) {
    state.SkipWithError("the port could not be opened");
    return;
  }
  std::uint8_t value = 0;
  std::uint8_t next = 0;
  for (auto _ : state) {
    if (WriteByte(next) != 1 || ReadByte(&value) != 1 || value != next) {
      state.SkipWithError("a byte was lost");
      break;
    }
    ++next;
  }
  UnInitializePort();
  state.SetBytesProcessed(state.iterations());
}

void BM_PlainWriteReadByte(benchmark::State& state) {
  const int fd = open(Line().SubordinatePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("the subordinate could not be opened");
    return;
  }
  std::uint8_t value = 0;
  std::uint8_t next = 0;
  for (auto _ : state) {
    if (write(fd, &next, 1) != 1 || read(fd, &value, 1) != 1 || value != next) {
      state.SkipWithError("a byte was lost");
      break;
    }
    ++next;
  }
  close(fd);
  state.SetBytesProcessed(state.iterations());
}

// The plain calls run first, on the line as the pseudo-terminal was made (raw); the unit then
// sets its own line settings (parity with error marking), which outlast its close.
BENCHMARK(BM_PlainWriteReadByte)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UnitWriteReadByte)->UseRealTime()->MinTime(2.0);

// Keeps the time per byte of each run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const double microseconds =
          run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
      if (run.benchmark_name().find("Unit") != std::string::npos) unitUs_ = microseconds;
      if (run.benchmark_name().find("Plain") != std::string::npos) plainUs_ = microseconds;
    }
  }
  void PrintRatio() const {
    if (unitUs_ <= 0 || plainUs_ <= 0) return;
    std::printf("per byte: unit %.2f us, plain %.2f us, unit's own cost %.2f us, ratio %.2fx\n",
                unitUs_, plainUs_, unitUs_ - plainUs_, unitUs_ / plainUs_);
  }

 private:
  double unitUs_ = 0;
  double plainUs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
