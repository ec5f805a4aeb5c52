// The whole firmware update (64 blocks) as the loader runs it, against the printer simulator
// program on a pseudo-terminal:
//  - paced: the simulator paces its side at 38400 baud 8E1; the wall time is set against the
//    wire's own time for the same bytes (goal: within 1.02 of it);
//  - unpaced: as fast as the pseudo-terminal allows, side by side with a straightforward peer
//    (one write() per half-block, blocking one-byte reads of the answers) on the same kind of
//    line and the same simulator (goals: within 1.5x of the peer, the loader's CPU time under
//    5% of the wire time).
// The simulator runs as its own process, so the CPU time of this process is the loader's
// (its main thread and the serial unit's threads). Reported as counters, never asserted.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/connection/connection.h"
#include "driver/state/crc16.h"
#include "driver/state/driver_state.h"
#include "loader/block_transfer.h"
#include "loader/dialogue.h"
#include "loader/firmware_image.h"

extern char** environ;

namespace {

constexpr int kBenchCom = 1;
constexpr double kBitsPerFrame = 11.0;  // 8E1
constexpr double kBytesOutPerBlock = 2 + 2 * 130;
constexpr double kBytesBackPerBlock = 3;
constexpr double kWireSeconds =
    loader::kBlockCount * (kBytesOutPerBlock + kBytesBackPerBlock) * kBitsPerFrame / 38400.0;

// The run's temporary directory, removed at exit.
class WorkDirectory {
 public:
  WorkDirectory() {
    char pattern[] = "/tmp/kesta-loader-bench.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
    mkdir(Dosdevices().c_str(), 0700);
    // Set before the first port is opened: only this directory's links are COM ports.
    setenv("KESTA_DOSDEVICES", Dosdevices().c_str(), 1);
    setenv("KESTA_REGISTRY", (path_ + "/system.reg").c_str(), 1);
  }
  ~WorkDirectory() {
    std::remove(Ready().c_str());
    rmdir(Dosdevices().c_str());
    rmdir(path_.c_str());
  }
  std::string Dosdevices() const { return path_ + "/dosdevices"; }
  std::string Ready() const { return path_ + "/ready"; }

 private:
  std::string path_;
};

const WorkDirectory& WorkDir() {
  static const WorkDirectory dir;
  return dir;
}

// The simulator program on COM1 for one run.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(bool paced) {
    const std::string ready = WorkDir().Ready();
    std::remove(ready.c_str());
    std::vector<std::string> args = {KESTA_PRINTER_SIM,
                                     "--com",
                                     std::to_string(kBenchCom),
                                     "--dosdevices",
                                     WorkDir().Dosdevices(),
                                     "--ready-file",
                                     ready};
    if (paced) {
      args.insert(args.end(), {"--pace", "38400:8E1"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 400 && pid_ > 0 && access(ready.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(ready);
    std::getline(in, port_);
  }
  ~SimulatorProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool Ok() const { return pid_ > 0 && !port_.empty(); }
  const std::string& Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct RunResult {
  bool ok = false;
  double wall = 0;
  double cpu = 0;
};

// The loader's transfer over the driver, the port opened as the loader opens it.
RunResult RunLoaderTransfer() {
  driver::RestoreInitialDriverSettings();
  driver::PortNumber = kBenchCom;
  driver::LineSpeed = loader::kLoaderLineSpeed;
  driver::OpenConnection();
  if (!driver::PortOpen) {
    return {};
  }
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  loader::TransferFirmware(loader::FirmwareImage, [](std::uint32_t) {});
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  RunResult result{driver::DriverError == 0, wall.count(), CpuSeconds() - cpuStart};
  driver::CloseConnection();
  return result;
}

bool ReadOne(int fd, std::uint8_t& byte) { return read(fd, &byte, 1) == 1; }

// The straightforward peer: the same bytes, one write() per half-block.
RunResult RunPeerTransfer(const std::string& port) {
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (std::size_t i = 0; i < loader::kBlockCount && ok; ++i) {
    const std::uint8_t* block = loader::FirmwareImage.data() + i * loader::kBlockSize;
    std::array<std::uint8_t, 130> first{};
    std::array<std::uint8_t, 130> second{};
    const std::uint16_t address = loader::BlockAddress(static_cast<std::uint32_t>(i));
    first[0] = static_cast<std::uint8_t>(address >> 8);
    first[1] = static_cast<std::uint8_t>(address);
    std::copy(block, block + 128, first.begin() + 2);
    std::copy(block + 128, block + 256, second.begin());
    std::uint32_t crc = 0;
    for (auto b : first) crc = driver::kCrc16Step(crc, b);
    for (std::size_t k = 0; k < 128; ++k) crc = driver::kCrc16Step(crc, second[k]);
    second[128] = static_cast<std::uint8_t>(crc >> 8);
    second[129] = static_cast<std::uint8_t>(crc);
    const std::uint8_t prefix[2] = {0x1B, 0x01};
    std::uint8_t ack = 0, status1 = 0xFF, status2 = 0xFF;
    ok = write(fd, prefix, 2) == 2 && ReadOne(fd, ack) && ack == 0x06 &&
         write(fd, first.data(), first.size()) == 130 && ReadOne(fd, status1) && status1 == 0 &&
         write(fd, second.data(), second.size()) == 130 && ReadOne(fd, status2) && status2 == 0;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  RunResult result{ok, wall.count(), CpuSeconds() - cpuStart};
  close(fd);
  return result;
}

void Report(benchmark::State& state, const RunResult& run, const char* prefix) {
  const std::string p = prefix;
  state.counters[p + "wall_s"] = run.wall;
  state.counters[p + "ms_per_block"] = run.wall * 1000.0 / loader::kBlockCount;
  state.counters[p + "cpu_s"] = run.cpu;
  state.counters[p + "cpu_of_wire_pct"] = 100.0 * run.cpu / kWireSeconds;
}

void BM_PacedUpdate(benchmark::State& state) {
  for (auto _ : state) {
    SimulatorProcess simulator(true);
    if (!simulator.Ok()) {
      state.SkipWithError("the printer simulator did not start");
      return;
    }
    const RunResult run = RunLoaderTransfer();
    if (!run.ok) {
      state.SkipWithError("the update failed");
      return;
    }
    state.SetIterationTime(run.wall);
    Report(state, run, "loader_");
    state.counters["wire_s"] = kWireSeconds;
    state.counters["ratio_to_wire"] = run.wall / kWireSeconds;  // goal: <= 1.02
  }
}

void BM_UnpacedUpdate(benchmark::State& state) {
  for (auto _ : state) {
    RunResult loaderRun;
    RunResult peerRun;
    {
      SimulatorProcess simulator(false);
      if (!simulator.Ok()) {
        state.SkipWithError("the printer simulator did not start");
        return;
      }
      loaderRun = RunLoaderTransfer();
    }
    {
      SimulatorProcess simulator(false);
      if (!simulator.Ok()) {
        state.SkipWithError("the printer simulator did not start");
        return;
      }
      peerRun = RunPeerTransfer(simulator.Port());
    }
    if (!loaderRun.ok || !peerRun.ok) {
      state.SkipWithError(loaderRun.ok ? "the peer's update failed" : "the update failed");
      return;
    }
    state.SetIterationTime(loaderRun.wall);
    Report(state, loaderRun, "loader_");
    Report(state, peerRun, "peer_");
    state.counters["loader_to_peer"] = loaderRun.wall / peerRun.wall;  // goal: <= 1.5
  }
}

BENCHMARK(BM_PacedUpdate)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UnpacedUpdate)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
