// Opening and closing a port again and again leaves no thread, descriptor or event behind:
// every worker's events and every StopIoEvent that a new Open replaces are released.
#include <gtest/gtest.h>
#include <malloc.h>

#include "serial_fixture.h"
#include "winseria.h"

namespace {

constexpr std::uint8_t kCom = 4;
constexpr int kCycles = 200;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsCountable = false;  // the sanitizers keep their own heap
#else
constexpr bool kHeapIsCountable = true;
#endif
// Slack for allocator bookkeeping; one leaked event set per cycle would exceed it many times.
constexpr std::size_t kHeapSlackBytes = 16 * 1024;

std::size_t HeapInUse() { return mallinfo2().uordblks; }

TEST(OpenCloseCycles, LeakNoThreadDescriptorOrEvent) {
  const serial_test::TestEnvironment environment;
  const auto pty = serial_test::LinkPty(environment, kCom);
  ASSERT_NE(pty, nullptr);
  auto cycle = [&pty] {
    if (InitializePort(kCom, 38400, 1, 1) != 0) return false;
    const bool written = WriteByte(0x55) == 1;
    char echoed = 0;
    const bool arrived = pty->Read(&echoed, 1, 3000) == 1;
    return UnInitializePort() == 0 && written && arrived;
  };
  ASSERT_TRUE(cycle());  // the first open sets up what lives for the whole process
  const int threads = serial_test::CountThreads();
  const int descriptors = serial_test::CountDescriptors();
  const std::size_t heap = HeapInUse();
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
  EXPECT_EQ(serial_test::CountThreads(), threads);
  EXPECT_EQ(serial_test::CountDescriptors(), descriptors);
  if (kHeapIsCountable) {
    EXPECT_LT(HeapInUse(), heap + kHeapSlackBytes);
  }
}

}  // namespace
