// Process priority classes and thread priorities on nice values: the class read back is the
// class set, raised classes give the best nice value permitted and never a real-time policy,
// and nothing fails or hangs without privileges (checked in child processes that give up root).
#include "platform/priority.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/last_error.h"
#include "platform/thread.h"

namespace platform {
namespace {

constexpr unsigned kChildAlarmSeconds = 20;  // a child that hangs dies of SIGALRM
constexpr uid_t kNobody = 65534;
constexpr int kChildCannotSetUp = 77;  // the machine does not let the child set its limits
// Set in the environment of a fresh copy of this program that only reports its initial class.
constexpr const char* kInitialClassVariable = "KESTA_TEST_INITIAL_CLASS_AT_NICE";

// In a fresh copy of the program nothing has set a class yet: it sets the nice value it is
// given, exits with 0 when the query then gives the class it is given, and never reaches the
// tests.
const bool initialClassProbe = [] {
  const char* value = std::getenv(kInitialClassVariable);
  if (value == nullptr) return false;
  int nice = 0;
  unsigned long expected = 0;
  if (std::sscanf(value, "%d %lu", &nice, &expected) != 2) _exit(1);
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), nice) != 0) _exit(1);
  _exit(GetProcessPriorityClass() == expected ? 0 : 2);
}();

int NiceOf(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// Runs `check` in a child process; returns its exit status (0 when every check held), or -1
// when it died of a signal.
int RunInChild(const std::function<int()>& check) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildAlarmSeconds);
    _exit(check());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool DropRoot() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0;
}

// The classes by name, so that the rows that take them say which.
struct NamedClass {
  const char* name;
  std::uint32_t value;
};
constexpr NamedClass kNamedClasses[] = {
    {"Idle", kIdlePriorityClass},     {"BelowNormal", kBelowNormalPriorityClass},
    {"Normal", kNormalPriorityClass}, {"AboveNormal", kAboveNormalPriorityClass},
    {"High", kHighPriorityClass},     {"Realtime", kRealtimePriorityClass},
};

std::string ClassName(std::uint32_t value) {
  for (const NamedClass& named : kNamedClasses) {
    if (named.value == value) return named.name;
  }
  return std::to_string(value);
}

// Puts the whole process back to normal after a test that changed its class.
class ProcessPriority : public ::testing::Test {
 protected:
  void TearDown() override { SetProcessPriorityClass(kNormalPriorityClass); }
};

class ClassRoundTrip : public ProcessPriority,
                       public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ClassRoundTrip, QueryReturnsTheClassSetAndTheThreadTakesItsNiceValue) {
  if (geteuid() != 0) GTEST_SKIP() << "exact nice values need root here";
  ASSERT_TRUE(SetProcessPriorityClass(GetParam()));
  EXPECT_EQ(GetProcessPriorityClass(), GetParam());
  EXPECT_EQ(NiceOf(gettid()), NiceValueFor(GetParam(), kThreadPriorityNormal));
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

INSTANTIATE_TEST_SUITE_P(Priority, ClassRoundTrip,
                         ::testing::Values(kIdlePriorityClass, kBelowNormalPriorityClass,
                                           kNormalPriorityClass, kAboveNormalPriorityClass,
                                           kHighPriorityClass, kRealtimePriorityClass),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return ClassName(info.param);
                         });

TEST_F(ProcessPriority, RealTimeClassGivesTheBestNiceValueAndNoRealTimePolicy) {
  if (geteuid() != 0) GTEST_SKIP() << "exact nice values need root here";
  ASSERT_TRUE(SetProcessPriorityClass(kRealtimePriorityClass));
  EXPECT_EQ(NiceOf(gettid()), -20);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  ASSERT_TRUE(SetProcessPriorityClass(kNormalPriorityClass));
  EXPECT_EQ(NiceOf(gettid()), 0);
}

TEST_F(ProcessPriority, ClassReachesEveryThreadOfTheProcess) {
  EventHandle release = CreateEvent(true, false);
  std::atomic<pid_t> tid{0};
  EventHandle ready = CreateEvent(true, false);
  std::thread other([&] {
    tid = gettid();
    SetEvent(ready);
    WaitForEvents({release}, kInfinite);
  });
  ASSERT_EQ(WaitForEvents({ready}, 10000), 0u);
  ASSERT_TRUE(SetProcessPriorityClass(kHighPriorityClass));
  EXPECT_EQ(NiceOf(tid.load()), NiceValueFor(kHighPriorityClass, kThreadPriorityNormal));
  SetEvent(release);
  other.join();
}

TEST_F(ProcessPriority, UnknownClassFailsAndChangesNothing) {
  ASSERT_TRUE(SetProcessPriorityClass(kAboveNormalPriorityClass));
  SetLastError(0);
  EXPECT_FALSE(SetProcessPriorityClass(0x1234));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(GetProcessPriorityClass(), kAboveNormalPriorityClass);
}

struct InitialCase {
  int nice;
  std::uint32_t expected;
};

void PrintTo(const InitialCase& c, std::ostream* out) {
  *out << "nice " << c.nice << " reads as " << ClassName(c.expected);
}

class InitialClass : public ::testing::TestWithParam<InitialCase> {};

// A fresh process, where nothing has been set, reads the class off its nice value.
TEST_P(InitialClass, FollowsTheNiceValueUntilAClassIsSet) {
  const InitialCase c = GetParam();
  const std::string value = std::to_string(c.nice) + " " + std::to_string(c.expected);
  EXPECT_EQ(RunInChild([&value] {
              setenv(kInitialClassVariable, value.c_str(), 1);
              execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
              return 1;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Priority, InitialClass,
                         ::testing::Values(InitialCase{0, kNormalPriorityClass},
                                           InitialCase{2, kNormalPriorityClass},
                                           InitialCase{10, kBelowNormalPriorityClass},
                                           InitialCase{19, kIdlePriorityClass},
                                           InitialCase{-5, kAboveNormalPriorityClass},
                                           InitialCase{-20, kRealtimePriorityClass}),
                         [](const ::testing::TestParamInfo<InitialCase>& info) {
                           std::string name = info.param.nice < 0 ? "NiceMinus" : "Nice";
                           name += std::to_string(std::abs(info.param.nice));
                           return name;
                         });

// Without privilege a raised class cannot lower the nice value: it stays, the call succeeds,
// the query still says what was set, and a class that lowers the priority still works.
TEST(PriorityWithoutPrivilege, RaisingAndRestoringSucceedAsFarAsPermitted) {
  EXPECT_EQ(RunInChild([] {
              rlimit none{0, 0};
              if (setrlimit(RLIMIT_NICE, &none) != 0 || !DropRoot()) return 1;
              const int start = NiceOf(gettid());
              if (!SetProcessPriorityClass(kRealtimePriorityClass)) return 2;
              if (GetProcessPriorityClass() != kRealtimePriorityClass) return 3;
              if (NiceOf(gettid()) != start) return 4;
              if (sched_getscheduler(0) != SCHED_OTHER) return 5;
              if (!SetProcessPriorityClass(kIdlePriorityClass)) return 6;
              if (NiceOf(gettid()) != 19) return 7;
              if (!SetProcessPriorityClass(kNormalPriorityClass)) return 8;  // best effort
              if (GetProcessPriorityClass() != kNormalPriorityClass) return 9;
              return 0;
            }),
            0);
}

// A nice limit lets an unprivileged process go part of the way: it gets exactly that far.
TEST(PriorityWithoutPrivilege, RaisingStopsAtTheNiceLimit) {
  const int result = RunInChild([] {
    rlimit limit{25, 25};  // permits nice values down to 20 - 25 = -5
    if (setrlimit(RLIMIT_NICE, &limit) != 0) return kChildCannotSetUp;
    if (!DropRoot()) return 1;
    if (!SetProcessPriorityClass(kRealtimePriorityClass)) return 2;
    return NiceOf(gettid()) == -5 ? 0 : 3;
  });
  if (result == kChildCannotSetUp) GTEST_SKIP() << "root may not raise RLIMIT_NICE here";
  EXPECT_EQ(result, 0);
}

class BodyRecordsNice : public Thread {
 public:
  std::atomic<int> nice{100};

  ~BodyRecordsNice() override { WaitFor(); }

 protected:
  void Execute() override { nice = NiceOf(gettid()); }
};

TEST_F(ProcessPriority, TimeCriticalThreadRunsAtTheBestNiceValueAndKeepsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "exact nice values need root here";
  BodyRecordsNice thread;
  ASSERT_TRUE(thread.SetPriority(kThreadPriorityTimeCritical));
  EXPECT_EQ(thread.Priority(), kThreadPriorityTimeCritical);
  thread.WaitFor();
  EXPECT_EQ(thread.nice.load(), -20);
}

class WaitsForRelease : public Thread {
 public:
  EventHandle running = CreateEvent(true, false);
  EventHandle release = CreateEvent(true, false);
  std::atomic<pid_t> tid{0};

  ~WaitsForRelease() override {
    SetEvent(release);
    WaitFor();
  }

 protected:
  void Execute() override {
    tid = gettid();
    SetEvent(running);
    WaitForEvents({release}, kInfinite);
  }
};

TEST_F(ProcessPriority, PriorityOfARunningThreadIsAppliedToItAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "exact nice values need root here";
  ASSERT_TRUE(SetProcessPriorityClass(kNormalPriorityClass));
  WaitsForRelease thread;
  thread.Resume();
  ASSERT_EQ(WaitForEvents({thread.running}, 10000), 0u);
  ASSERT_TRUE(thread.SetPriority(kThreadPriorityHighest));
  EXPECT_EQ(NiceOf(thread.tid.load()), NiceValueFor(kNormalPriorityClass, kThreadPriorityHighest));
  ASSERT_TRUE(SetProcessPriorityClass(kHighPriorityClass));
  EXPECT_EQ(NiceOf(thread.tid.load()), NiceValueFor(kHighPriorityClass, kThreadPriorityHighest));
}

TEST(ThreadPriority, UnknownPriorityFailsAndIsNotRemembered) {
  BodyRecordsNice thread;
  ASSERT_TRUE(thread.SetPriority(kThreadPriorityHighest));
  SetLastError(0);
  EXPECT_FALSE(thread.SetPriority(7));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(thread.Priority(), kThreadPriorityHighest);
}

// A running thread's own priority survives a change of the process class.
TEST_F(ProcessPriority, ClassChangeKeepsARunningThreadsOwnPriority) {
  if (geteuid() != 0) GTEST_SKIP() << "exact nice values need root here";
  EventHandle release = CreateEvent(true, false);
  EventHandle ready = CreateEvent(true, false);
  std::atomic<pid_t> tid{0};
  std::thread other([&] {
    ApplyThreadPriorityToCallingThread(kThreadPriorityTimeCritical);
    tid = gettid();
    SetEvent(ready);
    WaitForEvents({release}, kInfinite);
  });
  ASSERT_EQ(WaitForEvents({ready}, 10000), 0u);
  ASSERT_TRUE(SetProcessPriorityClass(kRealtimePriorityClass));
  ASSERT_TRUE(SetProcessPriorityClass(kNormalPriorityClass));
  EXPECT_EQ(NiceOf(tid.load()), -20);
  EXPECT_EQ(NiceOf(gettid()), 0);
  SetEvent(release);
  other.join();
}

TEST(PriorityWithoutPrivilege, TimeCriticalThreadStillRuns) {
  EXPECT_EQ(RunInChild([] {
              if (!DropRoot()) return 1;
              BodyRecordsNice thread;
              if (!thread.SetPriority(kThreadPriorityTimeCritical)) return 2;
              thread.WaitFor();
              return thread.nice.load() == 100 ? 3 : 0;
            }),
            0);
}

}  // namespace
}  // namespace platform
