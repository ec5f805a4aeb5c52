// Process priority classes and thread priorities on Linux nice values.
//
// Linux keeps the nice value per thread, so a class is applied to every thread of the process
// (the tasks listed in /proc/self/task), each at the class's nice value moved by the priority
// that thread was given. Lowering a nice value needs privilege or a nice limit (RLIMIT_NICE);
// where the wanted value is not permitted the thread gets the lowest value it may take, and
// nothing fails. Real-time scheduling policies are never used.
#include "platform/priority.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/last_error.h"
#include "platform/linux/errno_error.h"
#include "platform/linux/thread_priority.h"
#include "platform/thread.h"

namespace platform {
namespace {

constexpr int kNiceHighest = -20;  // the most favourable ordinary nice value
constexpr int kNiceLowest = 19;
// Nice steps per step of thread priority (lowest .. highest span -2 .. +2).
constexpr int kNicePerThreadStep = 2;

struct ClassNice {
  std::uint32_t priorityClass;
  int nice;
};

// Ordered from the lowest class to the highest.
constexpr std::array<ClassNice, 6> kClassNice{{
    {kIdlePriorityClass, kNiceLowest},
    {kBelowNormalPriorityClass, 10},
    {kNormalPriorityClass, 0},
    {kAboveNormalPriorityClass, -5},
    {kHighPriorityClass, -10},
    {kRealtimePriorityClass, kNiceHighest},
}};

constexpr std::array<int, 7> kThreadPriorities{kThreadPriorityIdle,        kThreadPriorityLowest,
                                               kThreadPriorityBelowNormal, kThreadPriorityNormal,
                                               kThreadPriorityAboveNormal, kThreadPriorityHighest,
                                               kThreadPriorityTimeCritical};

const ClassNice* FindClass(std::uint32_t priorityClass) {
  for (const ClassNice& entry : kClassNice) {
    if (entry.priorityClass == priorityClass) return &entry;
  }
  return nullptr;
}

// The class whose nice value lies nearest to `nice`; a tie goes to the class nearer normal.
std::uint32_t ClassForNice(int nice) {
  const ClassNice* best = FindClass(kNormalPriorityClass);
  for (const ClassNice& entry : kClassNice) {
    const int distance = std::abs(entry.nice - nice);
    const int bestDistance = std::abs(best->nice - nice);
    if (distance < bestDistance ||
        (distance == bestDistance && std::abs(entry.nice) < std::abs(best->nice))) {
      best = &entry;
    }
  }
  return best->priorityClass;
}

// 0 while no class has been set: the query then reads the nice value.
std::atomic<std::uint32_t> lastSetClass{0};

// The thread priorities given to threads of this process, by kernel thread id; a thread that
// is missing here has the normal priority.
struct PriorityTable {
  std::mutex lock;
  std::map<int, int> byTid;
};

PriorityTable& Table() {
  static PriorityTable* table = new PriorityTable;  // lives until the very end of the process
  return *table;
}

// Drops the calling thread's entry when the thread ends, so a reused thread id starts normal.
struct TableEntryGuard {
  int tid = 0;
  ~TableEntryGuard() {
    if (tid != 0) detail::ForgetThreadPriority(tid);
  }
};

// The lowest nice value an unprivileged thread may take under its nice limit.
int LowestPermittedNice() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == 0) return kNiceLowest + 1;
  const auto ceiling = std::min<rlim_t>(limit.rlim_cur, 40);
  return 20 - static_cast<int>(ceiling);
}

// Sets the thread's nice value to `wanted` or, when that is not permitted, as near to it as
// permitted. Never fails: a thread that has ended meanwhile is simply skipped.
void ApplyNice(int tid, int wanted) {
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (current == -1 && errno != 0) return;
  if (current == wanted) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), wanted) == 0) return;
  if (wanted > current) return;  // a weaker value is always permitted: the thread is gone
  const int permitted = std::max(wanted, LowestPermittedNice());
  if (permitted < current) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), permitted);
}

int ThreadPriorityOf(const PriorityTable& table, int tid) {
  const auto found = table.byTid.find(tid);
  return found == table.byTid.end() ? kThreadPriorityNormal : found->second;
}

// Applies `priorityClass` to every thread of the process; without /proc only to the calling
// thread.
void ApplyClassToAllThreads(std::uint32_t priorityClass) {
  PriorityTable& table = Table();
  std::lock_guard guard(table.lock);
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    const int self = gettid();
    ApplyNice(self, NiceValueFor(priorityClass, ThreadPriorityOf(table, self)));
    return;
  }
  while (const dirent* entry = readdir(tasks)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    ApplyNice(tid, NiceValueFor(priorityClass, ThreadPriorityOf(table, tid)));
  }
  closedir(tasks);
}

}  // namespace

bool IsValidThreadPriority(int priority) {
  return std::find(kThreadPriorities.begin(), kThreadPriorities.end(), priority) !=
         kThreadPriorities.end();
}

int NiceValueFor(std::uint32_t priorityClass, int threadPriority) {
  if (threadPriority == kThreadPriorityTimeCritical) return kNiceHighest;
  if (threadPriority == kThreadPriorityIdle) return kNiceLowest;
  const ClassNice* entry = FindClass(priorityClass);
  const int base = entry ? entry->nice : 0;
  return std::clamp(base - kNicePerThreadStep * threadPriority, kNiceHighest, kNiceLowest);
}

std::uint32_t GetProcessPriorityClass() {
  const std::uint32_t set = lastSetClass.load();
  if (set != 0) return set;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (nice == -1 && errno != 0) {
    FailFromErrno();
    return 0;
  }
  return ClassForNice(nice);
}

bool SetProcessPriorityClass(std::uint32_t priorityClass) {
  if (FindClass(priorityClass) == nullptr) return Fail(kErrorInvalidParameter);
  lastSetClass.store(priorityClass);
  ApplyClassToAllThreads(priorityClass);
  return true;
}

namespace detail {

void ApplyThreadPriority(int tid, int priority) {
  if (!IsValidThreadPriority(priority)) return;
  PriorityTable& table = Table();
  std::lock_guard guard(table.lock);
  table.byTid[tid] = priority;
  ApplyNice(tid, NiceValueFor(GetProcessPriorityClass(), priority));
}

void ForgetThreadPriority(int tid) {
  PriorityTable& table = Table();
  std::lock_guard guard(table.lock);
  table.byTid.erase(tid);
}

}  // namespace detail

void ApplyThreadPriorityToCallingThread(int priority) {
  thread_local TableEntryGuard entryGuard;
  entryGuard.tid = gettid();
  detail::ApplyThreadPriority(entryGuard.tid, priority);
}

}  // namespace platform
