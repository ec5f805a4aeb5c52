// N firmware updates at once from one machine, each by its own kesta-loader process through its
// own RFC 2217 connection to its own printer simulator (kesta-printer-sim --rfc2217 on loopback,
// paced at 38400 baud 8E1): N = 1, 8 and 32. COM1..COMN are dosdevices links naming
// rfc2217://127.0.0.1:PORT, and every loader runs as a script would run it, `kesta-loader
// --port K --no-wait`. All loaders start together. Each update has two times over the update's
// wire time, reported as the minimum, median and maximum of the N: its process's, from its start
// to its exit (the serial unit's own pauses while it opens and sets up the line included), and
// its dialogue's, from the first command byte to the last answer as the simulator's log stamps
// them (goal at N = 32: every update within 1.02). The CPU time of the loaders and of the
// simulators (user and system, all their threads) is reported in total and per update. Run it
// under `taskset -c 0,1` for two cores. Three repetitions; reported, never asserted.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "update_wire.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyPoll = std::chrono::milliseconds(10);
constexpr auto kReadyLimit = std::chrono::seconds(10);

// The run's temporary directory, removed at exit.
class WorkDirectory {
 public:
  WorkDirectory() {
    char pattern[] = "/tmp/kesta-scale-bench.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
    fs::create_directory(Dosdevices());
    // Only this directory's links are COM ports for the loaders, which inherit the environment.
    setenv("KESTA_DOSDEVICES", Dosdevices().c_str(), 1);
    setenv("KESTA_REGISTRY", (path_ + "/system.reg").c_str(), 1);
  }
  ~WorkDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string Dosdevices() const { return path_ + "/dosdevices"; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

const WorkDirectory& WorkDir() {
  static const WorkDirectory dir;
  return dir;
}

// Starts a program with its standard input from /dev/null and its output to `output`.
pid_t Spawn(std::vector<std::string> args, const std::string& output) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The URL a simulator wrote to its ready file, once it is there.
std::string AwaitReady(pid_t pid, const std::string& ready) {
  const auto deadline = Clock::now() + kReadyLimit;
  while (pid > 0 && Clock::now() < deadline) {
    std::ifstream in(ready);
    std::string url;
    if (std::getline(in, url) && !url.empty()) return url;
    std::this_thread::sleep_for(kReadyPoll);
  }
  return {};
}

double CpuSeconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Ended {
  int status = -1;
  double cpu = 0;
  Clock::time_point at;
};

// Seconds from the first byte the printer received to the last it sent, from its wire log
// (`+0.012 rx 1B 01`, `+0.012 tx 06`); 0 where the log has neither.
double DialogueSeconds(const std::string& log) {
  std::ifstream in(log);
  double first = -1;
  double last = -1;
  double at = 0;
  std::string direction;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    if (words.get() != '+' || !(words >> at >> direction)) continue;
    if (direction == "rx" && first < 0) first = at;
    if (direction == "tx") last = at;
  }
  return first < 0 || last < first ? 0 : last - first;
}

bool Succeeded(const Ended& e) { return WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0; }

// One printer simulator on its own loopback port, linked as COMn, and the loader updating it.
struct Update {
  int com = 0;
  pid_t printer = -1;
  pid_t loader = -1;
  Clock::time_point started;
  Ended printerEnded;
  Ended loaderEnded;
};

std::string LogOf(int com) { return WorkDir().File("sim" + std::to_string(com) + ".log"); }

bool StartPrinter(Update& update) {
  const std::string name = "sim" + std::to_string(update.com);
  const std::string ready = WorkDir().File(name + ".ready");
  fs::remove(ready);
  update.printer = Spawn({KESTA_PRINTER_SIM, "--rfc2217", "127.0.0.1:0", "--pace", "38400:8E1",
                          "--exit-when-done", "--ready-file", ready, "--log", LogOf(update.com)},
                         WorkDir().File(name + ".err"));
  const std::string url = AwaitReady(update.printer, ready);
  const fs::path link = WorkDir().Dosdevices() + "/com" + std::to_string(update.com);
  fs::remove(link);
  if (url.empty()) return false;
  fs::create_symlink(url, link);
  return true;
}

void StartLoader(Update& update) {
  update.started = Clock::now();
  update.loader = Spawn({KESTA_LOADER, "--port", std::to_string(update.com), "--no-wait"},
                        WorkDir().File("loader" + std::to_string(update.com) + ".err"));
}

// Waits for every loader and printer, whichever ends first. A printer ends by itself once its
// loader has closed the connection after the whole image; one whose loader failed (or never
// started) is stopped.
void AwaitAll(std::vector<Update>& updates) {
  std::size_t left = 0;
  for (Update& update : updates) {
    if (update.loader <= 0 && update.printer > 0) kill(update.printer, SIGTERM);
    left += (update.loader > 0) + (update.printer > 0);
  }
  for (; left > 0; --left) {
    int status = 0;
    rusage usage{};
    const pid_t pid = wait4(-1, &status, 0, &usage);
    if (pid < 0) return;
    const Ended ended{status, CpuSeconds(usage), Clock::now()};
    for (Update& update : updates) {
      if (pid == update.printer) update.printerEnded = ended;
      if (pid != update.loader) continue;
      update.loaderEnded = ended;
      if (!Succeeded(ended) && update.printer > 0) kill(update.printer, SIGTERM);
    }
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void ReportSpread(benchmark::State& state, const std::string& prefix,
                  const std::vector<double>& values) {
  state.counters[prefix + "_min"] = *std::min_element(values.begin(), values.end());
  state.counters[prefix + "_median"] = Median(values);
  state.counters[prefix + "_max"] = *std::max_element(values.begin(), values.end());
}

std::string StatusText(const Ended& e) {
  if (WIFEXITED(e.status)) return "status " + std::to_string(WEXITSTATUS(e.status));
  return WIFSIGNALED(e.status) ? "signal " + std::to_string(WTERMSIG(e.status)) : "not run";
}

// Runs the N updates at once; what went wrong first, or nothing when every update succeeded.
std::string RunUpdates(std::vector<Update>& updates) {
  bool ready = true;
  for (Update& update : updates) {
    ready = ready && StartPrinter(update);
  }
  for (Update& update : updates) {
    if (ready) StartLoader(update);
  }
  AwaitAll(updates);
  if (!ready) return "a simulator did not get ready";
  for (const Update& update : updates) {
    const std::string com = "COM" + std::to_string(update.com);
    if (!Succeeded(update.loaderEnded))
      return com + ": the loader's " + StatusText(update.loaderEnded);
    if (!Succeeded(update.printerEnded)) {
      return com + ": the simulator's " + StatusText(update.printerEnded);
    }
  }
  return {};
}

void BM_UpdatesAtOnce(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<Update> updates(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) updates[static_cast<std::size_t>(i)].com = i + 1;
    const std::string failure = RunUpdates(updates);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    std::vector<double> processToWire;
    std::vector<double> dialogueToWire;
    double loaderCpu = 0;
    double printerCpu = 0;
    for (const Update& update : updates) {
      const std::chrono::duration<double> wall = update.loaderEnded.at - update.started;
      processToWire.push_back(wall.count() / bench::kUpdateWireSeconds);
      dialogueToWire.push_back(DialogueSeconds(LogOf(update.com)) / bench::kUpdateWireSeconds);
      loaderCpu += update.loaderEnded.cpu;
      printerCpu += update.printerEnded.cpu;
    }
    state.SetIterationTime(*std::max_element(processToWire.begin(), processToWire.end()) *
                           bench::kUpdateWireSeconds);
    state.counters["wire_s"] = bench::kUpdateWireSeconds;
    ReportSpread(state, "process_to_wire", processToWire);
    ReportSpread(state, "dialogue_to_wire", dialogueToWire);
    state.counters["loaders_cpu_s"] = loaderCpu;
    state.counters["simulators_cpu_s"] = printerCpu;
    state.counters["loader_cpu_of_wire_pct"] =
        100.0 * loaderCpu / count / bench::kUpdateWireSeconds;
  }
}

constexpr int kRepetitions = 3;
BENCHMARK(BM_UpdatesAtOnce)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
