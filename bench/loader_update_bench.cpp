// The whole firmware update (64 blocks) as the loader runs it, against the printer simulator
// program on a pseudo-terminal, side by side in one run with two straightforward peers that
// send the same bytes (one write() per message, a blocking one-byte read of each answer): a C
// peer in this process and a Python peer (python_peer.py). Each run has a fresh simulator, and
// every time is taken from the first command byte to the last answer.
//  - paced: the simulator paces its side at 38400 baud 8E1; the loader's wall time against the
//    C peer's (goal: within 1.005) and against the wire's own time for the same bytes;
//  - unpaced: as fast as the pseudo-terminal allows; the loader's wall and CPU time against
//    the peers' (goals: CPU under 5 % of the wire time, wall within 5x the Python peer's).
// The simulator runs as its own process, so the CPU time of this process is the loader's
// (its main thread and the serial unit's threads), user and system. Five repetitions each;
// the medians are the figures. Reported as counters, never asserted.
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
#include "update_wire.h"

extern char** environ;

namespace {

constexpr int kBenchCom = 1;
constexpr double kWireSeconds = bench::kUpdateWireSeconds;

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
    std::remove(PeerMessages().c_str());
    rmdir(Dosdevices().c_str());
    rmdir(path_.c_str());
  }
  std::string Dosdevices() const { return path_ + "/dosdevices"; }
  std::string Ready() const { return path_ + "/ready"; }
  std::string PeerMessages() const { return path_ + "/peer-messages"; }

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
  driver::Driver.PortNumber = kBenchCom;
  driver::Driver.LineSpeed = loader::kLoaderLineSpeed;
  driver::OpenConnection();
  if (!driver::Driver.PortOpen) {
    return {};
  }
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  loader::TransferFirmware(loader::FirmwareImage, [](std::uint32_t) {});
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  RunResult result{driver::Driver.DriverError == 0, wall.count(), CpuSeconds() - cpuStart};
  driver::CloseConnection();
  return result;
}

// What the peers send: per message its bytes and the printer's answer to it.
struct PeerMessage {
  std::vector<std::uint8_t> bytes;
  std::uint8_t answer = 0;
};

constexpr std::uint8_t kAcknowledge = 0x06;
constexpr std::uint8_t kBlockTaken = 0x00;

std::vector<PeerMessage> PeerMessages() {
  std::vector<PeerMessage> messages;
  for (std::size_t i = 0; i < loader::kBlockCount; ++i) {
    const std::uint8_t* block = loader::FirmwareImage.data() + i * loader::kBlockSize;
    const std::uint16_t address = loader::BlockAddress(static_cast<std::uint32_t>(i));
    std::vector<std::uint8_t> first = {static_cast<std::uint8_t>(address >> 8),
                                       static_cast<std::uint8_t>(address)};
    first.insert(first.end(), block, block + loader::kHalfBlockSize);
    std::vector<std::uint8_t> second(block + loader::kHalfBlockSize, block + loader::kBlockSize);
    std::uint32_t crc = 0;
    for (auto b : first) crc = driver::kCrc16Step(crc, b);
    for (auto b : second) crc = driver::kCrc16Step(crc, b);
    second.push_back(static_cast<std::uint8_t>(crc >> 8));
    second.push_back(static_cast<std::uint8_t>(crc));
    messages.push_back({{0x1B, 0x01}, kAcknowledge});
    messages.push_back({std::move(first), kBlockTaken});
    messages.push_back({std::move(second), kBlockTaken});
  }
  return messages;
}

bool ReadOne(int fd, std::uint8_t& byte) { return read(fd, &byte, 1) == 1; }

// The straightforward C peer.
RunResult RunPeerTransfer(const std::string& port) {
  static const std::vector<PeerMessage> messages = PeerMessages();
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (const PeerMessage& message : messages) {
    std::uint8_t answer = 0xFF;
    ok = write(fd, message.bytes.data(), message.bytes.size()) ==
             static_cast<ssize_t>(message.bytes.size()) &&
         ReadOne(fd, answer) && answer == message.answer;
    if (!ok) break;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  RunResult result{ok, wall.count(), CpuSeconds() - cpuStart};
  close(fd);
  return result;
}

// The messages in the file form that python_peer.py reads.
std::string PythonMessagesFile() {
  const std::string path = WorkDir().PeerMessages();
  std::ofstream out(path, std::ios::binary);
  for (const PeerMessage& message : PeerMessages()) {
    out.put(static_cast<char>(message.bytes.size() >> 8));
    out.put(static_cast<char>(message.bytes.size() & 0xFF));
    out.write(reinterpret_cast<const char*>(message.bytes.data()),
              static_cast<std::streamsize>(message.bytes.size()));
    out.put(static_cast<char>(message.answer));
  }
  return path;
}

// The Python peer as a process of its own; its times are what it reports.
RunResult RunPythonPeer(const std::string& port) {
  static const std::string messages = PythonMessagesFile();
  const std::string command =
      std::string("python3 ") + KESTA_PYTHON_PEER + " '" + port + "' '" + messages + "'";
  FILE* peer = popen(command.c_str(), "r");
  if (peer == nullptr) return {};
  char verdict[16] = {};
  RunResult result;
  result.ok = std::fscanf(peer, "%15s %lf %lf", verdict, &result.wall, &result.cpu) == 3 &&
              std::string(verdict) == "ok";
  result.ok = pclose(peer) == 0 && result.ok;
  return result;
}

void Report(benchmark::State& state, const RunResult& run, const char* prefix) {
  const std::string p = prefix;
  state.counters[p + "wall_s"] = run.wall;
  state.counters[p + "cpu_s"] = run.cpu;
  state.counters[p + "cpu_of_wire_pct"] = 100.0 * run.cpu / kWireSeconds;
}

// One run of `transfer` against a fresh simulator.
template <typename Transfer>
RunResult AgainstSimulator(bool paced, Transfer transfer) {
  SimulatorProcess simulator(paced);
  if (!simulator.Ok()) return {};
  return transfer(simulator.Port());
}

RunResult Loader(const std::string&) { return RunLoaderTransfer(); }

void BM_PacedUpdate(benchmark::State& state) {
  for (auto _ : state) {
    const RunResult loaderRun = AgainstSimulator(true, Loader);
    const RunResult peerRun = AgainstSimulator(true, RunPeerTransfer);
    if (!loaderRun.ok || !peerRun.ok) {
      state.SkipWithError(loaderRun.ok ? "the peer's update failed" : "the update failed");
      return;
    }
    state.SetIterationTime(loaderRun.wall);
    Report(state, loaderRun, "loader_");
    Report(state, peerRun, "peer_");
    state.counters["wire_s"] = kWireSeconds;
    state.counters["loader_to_wire"] = loaderRun.wall / kWireSeconds;
    state.counters["peer_to_wire"] = peerRun.wall / kWireSeconds;
    state.counters["loader_to_peer"] = loaderRun.wall / peerRun.wall;  // goal: <= 1.005
  }
}

void BM_UnpacedUpdate(benchmark::State& state) {
  for (auto _ : state) {
    const RunResult loaderRun = AgainstSimulator(false, Loader);
    const RunResult peerRun = AgainstSimulator(false, RunPeerTransfer);
    const RunResult pythonRun = AgainstSimulator(false, RunPythonPeer);
    if (!loaderRun.ok || !peerRun.ok || !pythonRun.ok) {
      state.SkipWithError(loaderRun.ok ? "a peer's update failed" : "the update failed");
      return;
    }
    state.SetIterationTime(loaderRun.wall);
    Report(state, loaderRun, "loader_");
    Report(state, peerRun, "peer_");
    Report(state, pythonRun, "python_");
    state.counters["loader_to_peer"] = loaderRun.wall / peerRun.wall;
    state.counters["loader_to_python"] = loaderRun.wall / pythonRun.wall;  // goal: <= 5
  }
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_PacedUpdate)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_UnpacedUpdate)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
