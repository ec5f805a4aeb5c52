// Events and the wait for the first of several: which index wins, what an auto-reset event
// does to its waiters, time-outs, empty handles, and many threads at once.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "wait_until.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a test waits for other threads to reach a point: far beyond what a loaded machine
// takes, yet a test whose threads never get there ends.
constexpr auto kReachLimit = 20s;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits until exactly `count` waits are counted in on `event`, so that a set from then on has
// sleepers to wake; false when they are not there within kReachLimit.
bool WaitersReach(const EventHandle& event, std::size_t count) {
  return testsupport::WaitUntil([&] { return EventWaiterCount(event) == count; }, kReachLimit);
}

struct LowestIndexCase {
  std::vector<bool> signalled;
  std::uint32_t expected;
};

// The events' states as digits, "011" when the first is not signalled and the others are.
std::string StatesOf(const LowestIndexCase& c) {
  std::string states;
  for (bool on : c.signalled) states += on ? '1' : '0';
  return states;
}

void PrintTo(const LowestIndexCase& c, std::ostream* out) {
  *out << "signalled " << StatesOf(c) << ", lowest " << c.expected;
}

class LowestIndex : public ::testing::TestWithParam<LowestIndexCase> {};

TEST_P(LowestIndex, WaitReturnsTheLowestSignalledIndex) {
  std::vector<EventHandle> events;
  for (bool on : GetParam().signalled) events.push_back(CreateEvent(true, on));
  EXPECT_EQ(WaitForEvents(events, 0), GetParam().expected);
  EXPECT_EQ(WaitForEvents(events, kInfinite), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Events, LowestIndex,
                         ::testing::Values(LowestIndexCase{{true, true, true}, 0},
                                           LowestIndexCase{{false, true, true}, 1},
                                           LowestIndexCase{{false, false, true}, 2},
                                           LowestIndexCase{{true, false, false}, 0},
                                           LowestIndexCase{{false, true}, 1}),
                         [](const ::testing::TestParamInfo<LowestIndexCase>& info) {
                           std::string name = "Signalled";
                           name += StatesOf(info.param);
                           return name;
                         });

TEST(Events, ManualResetStaysSignalledUntilReset) {
  EventHandle event = CreateEvent(true, false);
  EXPECT_FALSE(IsEventSignalled(event));
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForEvents({event}, 0), 0u);
  EXPECT_EQ(WaitForEvents({event}, 0), 0u);
  EXPECT_TRUE(IsEventSignalled(event));
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForEvents({event}, 0), kWaitTimeout);
}

TEST(Events, AutoResetIsConsumedByTheWaitItEndsAndOnlyThatOne) {
  EventHandle first = CreateEvent(false, true);
  EventHandle second = CreateEvent(false, true);
  EXPECT_EQ(WaitForEvents({first, second}, 0), 0u);
  EXPECT_FALSE(IsEventSignalled(first));
  EXPECT_TRUE(IsEventSignalled(second));  // not the one that ended the wait: left as it was
  EXPECT_EQ(WaitForEvents({first, second}, 0), 1u);
  EXPECT_EQ(WaitForEvents({first, second}, 0), kWaitTimeout);
}

TEST(Events, OneSetOfAnAutoResetEventReleasesExactlyOneWaiter) {
  constexpr int kWaiters = 6;
  EventHandle once = CreateEvent(false, false);
  EventHandle release = CreateEvent(true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (WaitForEvents({once, release}, kInfinite) == 0) ++woken;
    });
  }
  // Once every waiter is in its wait, set once: whoever takes the set consumes it, the rest
  // wait on and can only leave through `release`.
  const bool allWaiting = WaitersReach(once, kWaiters);
  EXPECT_TRUE(allWaiting);
  if (allWaiting) {
    ASSERT_TRUE(SetEvent(once));
    EXPECT_TRUE(WaitersReach(once, kWaiters - 1)) << "the waiter that took the set has not left";
  }
  ASSERT_TRUE(SetEvent(release));
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(IsEventSignalled(once));
}

TEST(Events, TimeOutEndsTheWaitWithinABand) {
  EventHandle never = CreateEvent(true, false);
  const auto start = Clock::now();
  EXPECT_EQ(WaitForEvents({never}, 300), kWaitTimeout);
  const long long elapsed = MsSince(start);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 3000);
}

TEST(Events, SetFromAnotherThreadEndsAnEndlessWait) {
  EventHandle event = CreateEvent(false, false);
  // Set only once the wait below has begun.
  std::thread setter([event] {
    EXPECT_TRUE(WaitersReach(event, 1));
    SetEvent(event);
  });
  EXPECT_EQ(WaitForEvents({CreateEvent(true, false), event}, kInfinite), 1u);
  setter.join();
  EXPECT_FALSE(IsEventSignalled(event));
}

TEST(Events, EmptyHandleFailsAtOnceEvenAmongSignalledOnes) {
  EventHandle signalled = CreateEvent(true, true);
  EventHandle empty;
  const auto start = Clock::now();
  SetLastError(0);
  EXPECT_EQ(WaitForEvents({signalled, empty}, kInfinite), kWaitFailed);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_LT(MsSince(start), 1000);

  EXPECT_FALSE(SetEvent(empty));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  SetLastError(0);
  EXPECT_FALSE(ResetEvent(empty));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_FALSE(IsEventSignalled(empty));
}

TEST(Events, ClosedHandleIsEmptyAndClosingTwiceFails) {
  EventHandle event = CreateEvent(true, true);
  ASSERT_TRUE(CloseEvent(event));
  EXPECT_TRUE(event.Empty());
  EXPECT_FALSE(CloseEvent(event));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_EQ(WaitForEvents({event}, 0), kWaitFailed);
}

TEST(Events, WaitWithoutEventsOrWithTooManyFails) {
  SetLastError(0);
  EXPECT_EQ(WaitForEvents(std::span<const EventHandle>(), 0), kWaitFailed);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  std::vector<EventHandle> many(kMaximumWaitObjects + 1, CreateEvent(true, true));
  SetLastError(0);
  EXPECT_EQ(WaitForEvents(many, 0), kWaitFailed);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  many.pop_back();
  EXPECT_EQ(WaitForEvents(many, 0), 0u);
}

TEST(Events, ClosingTheCallersHandleDoesNotEndAnotherThreadsWait) {
  EventHandle event = CreateEvent(true, false);
  EventHandle copy = event;
  std::atomic<std::uint32_t> result{kWaitFailed};
  std::thread waiter([&result, copy] { result = WaitForEvents({copy}, kInfinite); });
  // Closed while the other thread waits; its wait goes on until the event is set.
  EXPECT_TRUE(WaitersReach(copy, 1));
  ASSERT_TRUE(CloseEvent(event));
  EXPECT_EQ(EventWaiterCount(copy), 1u);
  ASSERT_TRUE(SetEvent(copy));
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
}

// Pairs of threads play ping-pong over auto-reset events while other pairs do the same: a
// lost wake-up would leave a pair waiting until the guard time-out.
TEST(Events, ManyThreadsSettingAndWaitingLoseNoWakeUp) {
  constexpr int kPairs = 4;
  constexpr int kRounds = 2000;
  constexpr std::uint32_t kGuardMs = 20000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int pair = 0; pair < kPairs; ++pair) {
    EventHandle ping = CreateEvent(false, false);
    EventHandle pong = CreateEvent(false, false);
    threads.emplace_back([=, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        SetEvent(ping);
        if (WaitForEvents({pong}, kGuardMs) != 0) ++failures;
      }
    });
    threads.emplace_back([=, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        if (WaitForEvents({ping}, kGuardMs) != 0) ++failures;
        SetEvent(pong);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace platform
