// The millisecond tick count, the plain sleep, and the socket library's user count.
#include "platform/tick_count.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/last_error.h"
#include "platform/socket_library.h"

namespace platform {
namespace {

TEST(TickCount, FollowsTheSteadyClockInMilliseconds) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t before = TickCount();
  SleepMs(200);
  // The subtraction is modulo 2^32: a count of 4294967200 before and 104 after gives 200.
  const std::uint32_t elapsed = TickCount() - before;  // unsigned: right across a wrap too
  const auto measured = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  EXPECT_GE(elapsed, 200u);
  // Whole milliseconds at both ends can add one: readings at 10.9 and 211.0 ms give 211 - 10 =
  // 201, while the 200.1 ms between them truncate to 200.
  EXPECT_LE(elapsed, static_cast<std::uint32_t>(measured) + 1);
}

TEST(SocketLibrary, CountsUsersAndRefusesACleanupWithoutStartup) {
  ASSERT_EQ(SocketLibraryUsers(), 0);
  // Cleared first, so that the code checked below can only come from the refused cleanup.
  SetLastError(0);
  EXPECT_FALSE(SocketLibraryCleanup());
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
  EXPECT_TRUE(SocketLibraryStartup());
  EXPECT_TRUE(SocketLibraryStartup());
  EXPECT_EQ(SocketLibraryUsers(), 2);
  EXPECT_TRUE(SocketLibraryCleanup());
  EXPECT_TRUE(SocketLibraryCleanup());
  EXPECT_EQ(SocketLibraryUsers(), 0);
  // The refusal must also leave the count at 0, not take it to -1.
  EXPECT_FALSE(SocketLibraryCleanup());
  EXPECT_EQ(SocketLibraryUsers(), 0);
}

}  // namespace
}  // namespace platform
