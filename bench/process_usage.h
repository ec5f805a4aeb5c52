// The process's CPU time (all threads, kernel included) and voluntary context switches over a
// benchmark run, reported per iteration as the counters "cpu_us" and "switches". On a shared
// machine these are steadier than the wall time, and nearly all of the cost of a hand-over
// between threads is threads going to sleep and being woken.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>

namespace bench {

class ProcessUsage {
 public:
  ProcessUsage() { ::getrusage(RUSAGE_SELF, &start_); }
  void Report(benchmark::State& state) const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double cpuUs = Microseconds(end.ru_utime) + Microseconds(end.ru_stime) -
                         Microseconds(start_.ru_utime) - Microseconds(start_.ru_stime);
    state.counters["cpu_us"] = cpuUs / iterations;
    state.counters["switches"] = static_cast<double>(end.ru_nvcsw - start_.ru_nvcsw) / iterations;
  }

 private:
  static double Microseconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  }
  rusage start_{};
};

}  // namespace bench
